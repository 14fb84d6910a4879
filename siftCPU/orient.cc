// Orientation assignment: the gradient histogram of a key point's window
// and its peaks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "siftCPU/siftCPU.h"
#include "siftCPU/window-samples.h"

namespace Fen {

namespace {

// Adds the batch's samples to the orientation histogram, in gathered order,
// and empties the batch: bin = floor(double(36 ang) / 2 pi), weight =
// fast_expn(warg), hist[bin] += mag * weight. The bins go four at a time;
// the quotient is never negative, so truncation is its floor.
void flushOrientationBatch(SampleBatch& b, float* hist) {
  const int m = b.size;
  if (m == 0) return;
  const int mv = (m + kRowLanes - 1) / kRowLanes * kRowLanes;
  float* const mag = b.f(kMag);
  float* const ang = b.f(kAng);
  float* const warg = b.f(kWarg);
  int* const bin = b.idx(kCell);
  for (int i = m; i < mv; ++i) ang[i] = 0.0f;
  for (int i = 0; i < mv; i += kRowLanes) {
    const row_d q = __builtin_convertvector(36.0f * loadRow(ang + i), row_d) / Detail::twoPiDouble;
    const row_i k = __builtin_convertvector(q, row_i);
    std::memcpy(bin + i, &k, sizeof k);
  }
  float* const weight = b.f(kWin);
  Detail::expnSamples(warg, weight, m);
  for (int i = 0; i < m; ++i) hist[bin[i]] += mag[i] * weight[i];
  b.size = 0;
}

}  // namespace

Sift::Window Sift::orientationWindow(const Setup& st) const {
  const float_t sigmaw = float_t(1.5) * st.sk;
  return window(st, int(std::floor(3.0 * double(sigmaw))));
}

int Sift::computeKeypointOrientations(float_t angles[4], Keypoint keypoint) {
  return orientations(scratch[0], angles, keypoint);
}

int Sift::orientations(Scratch& scratch, float_t angles[4], const Keypoint& keypoint) {
  Setup st;
  if (!setup(keypoint, st)) {
    std::fputs("!\n", stderr);
    return 0;
  }
  const int w = st.w, xi = st.xi, yi = st.yi;
  const float_t sigmaw = float_t(1.5) * st.sk;
  const int R = int(std::floor(3.0 * double(sigmaw)));
  const Window win = orientationWindow(st);
  ensureGradient(st, win);

  constexpr int nbins = 36;
  float_t hist[nbins] = {};
  pixel_t* const grad = gradientLevel(st);
  const pixel_t* const level = getLevel(st.o, st.si);
  const float_t wden = (sigmaw + sigmaw) * sigmaw;
  const double r2max = double(R * R) + 0.5;

  SampleBatch batch(scratch.batchValues, scratch.batchIndices);
  float* const mag = batch.f(kMag);
  float* const ang = batch.f(kAng);
  float* const warg = batch.f(kWarg);
  PendingSamples pending;
  const int nu = win.u1 - win.u0 + 1;
  const std::size_t cap = std::size_t(std::max(nu, 0) + kRowLanes - 1) / kRowLanes * kRowLanes;
  std::vector<float_t>& rowCoords = scratch.rowCoords;
  if (rowCoords.size() < 2 * cap) rowCoords.resize(2 * cap);
  float_t* const rr2 = rowCoords.data();
  float_t* const rarg = rr2 + cap;
  for (int v = win.v0; v <= win.v1; ++v) {
    const float_t dy = float_t(yi + v) - st.yk;
    pixel_t* const g = grad + 2 * (std::size_t(yi + v) * w + std::size_t(xi));
    const pixel_t* const L = level + std::size_t(yi + v) * w + std::size_t(xi);
    // r2 = dx^2 + dy^2 and the weight's argument r2 / wden for the whole
    // row, four samples per vector operation.
    const row_i step = {0, 1, 2, 3};
    for (std::size_t q = 0; q < cap; q += kRowLanes) {
      const row_i xs = int(xi + win.u0 + int(q)) + step;
      const row_f dx = __builtin_convertvector(xs, row_f) - st.xk;
      const row_f r2 = dx * dx + dy * dy;
      const row_f arg = r2 / wden;
      std::memcpy(rr2 + q, &r2, sizeof r2);
      std::memcpy(rarg + q, &arg, sizeof arg);
    }
    // Rows this short do not start the hardware prefetcher: ask for the
    // next window row's field entries and the level row below it.
    if (v < win.v1) {
      const pixel_t* const gn = g + 2 * std::size_t(w);
      const pixel_t* const Ln = L + 2 * std::size_t(w);
      for (int u = win.u0; u <= win.u1 + 16; u += 16) {
        __builtin_prefetch(gn + 2 * u);
        __builtin_prefetch(Ln + u);
      }
    }
    for (int q = 0; q < nu; ++q) {
      if (double(rr2[q]) >= r2max) continue;
      const int u = win.u0 + q;
      const int i = batch.size++;
      pending.gather(g + 2 * u, L + u, w, i, mag, ang);
      warg[i] = rarg[q];
      if (batch.size == SampleBatch::kCapacity) {
        pending.resolve(mag, ang);
        flushOrientationBatch(batch, hist);
      }
    }
  }
  pending.resolve(mag, ang);
  flushOrientationBatch(batch, hist);

  for (int iter = 0; iter < 6; ++iter) {
    float_t prev = hist[nbins - 1];
    const float_t first = hist[0];
    for (int i = 0; i < nbins; ++i) {
      const float_t self = hist[i];
      const float_t next = i + 1 < nbins ? hist[i + 1] : first;
      hist[i] = ((self + prev) + next) / float_t(3);
      prev = self;
    }
  }

  float_t maxh = 0;
  for (int i = 0; i < nbins; ++i) maxh = std::max(maxh, hist[i]);

  int n = 0;
  for (int i = 0; i < nbins; ++i) {
    const float_t c = hist[i];
    const float_t l = hist[(i + nbins - 1) % nbins];
    const float_t r = hist[(i + 1) % nbins];
    if (double(c) > 0.8 * double(maxh) && c > l && c > r) {
      const float_t di = float_t(-0.5 * double(r - l) / double((r + l) - 2 * c));
      const float_t th =
          float_t(Detail::twoPiDouble * (double(float_t(i) + di) + 0.5) / double(nbins));
      angles[n++] = th;
      if (n == 4) break;
    }
  }
  return n;
}

}  // namespace Fen
