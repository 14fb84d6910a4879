// Orientation assignment: the gradient histogram of a key point's window
// and its peaks. The plain form of the algorithm, one window sample at a
// time, is Fen::Reference::orientations (reference/reference.cc); this file
// computes its bits with the window's samples in batches and vectors.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "siftCPU/siftCPU.h"
#include "siftCPU/window_samples.h"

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
  Detail::kernels().expnSamples(warg, weight, m);
  for (int i = 0; i < m; ++i) hist[bin[i]] += mag[i] * weight[i];
  b.size = 0;
}

// The rows of an orientation window and their in-disc samples: offsets
// (u, v) from the key point's pixel (xi, yi), kept where r2 = dx^2 + dy^2
// (dx = float(xi + u) - xk, dy = float(yi + v) - yk) is below r2max, with
// the weight's argument r2 / wden.
struct DiscRows {
  int u0, u1, v0, v1, xi, yi;
  float_t xk, yk, wden;
  double r2max;

  float_t dy(int v) const { return float_t(yi + v) - yk; }
};

// The window rows in order, every in-disc sample gathered and binned: the
// team's path, where windows of other threads may compute the same field
// entries at once, so each entry is read and stored on its own (see
// PendingSamples).
void sharedHistogram(const DiscRows& disc, pixel_t* grad, const pixel_t* level, int w,
                     SampleBatch& batch, std::vector<float_t>& rowCoords, float_t* hist) {
  const int xi = disc.xi, yi = disc.yi;
  float* const mag = batch.f(kMag);
  float* const ang = batch.f(kAng);
  float* const warg = batch.f(kWarg);
  PendingSamples pending;
  const int nu = disc.u1 - disc.u0 + 1;
  const std::size_t cap = std::size_t(std::max(nu, 0) + kRowLanes - 1) / kRowLanes * kRowLanes;
  if (rowCoords.size() < 2 * cap) rowCoords.resize(2 * cap);
  float_t* const rr2 = rowCoords.data();
  float_t* const rarg = rr2 + cap;
  for (int v = disc.v0; v <= disc.v1; ++v) {
    const float_t dy = disc.dy(v);
    pixel_t* const g = grad + 2 * (std::size_t(yi + v) * w + std::size_t(xi));
    const pixel_t* const L = level + std::size_t(yi + v) * w + std::size_t(xi);
    // r2 = dx^2 + dy^2 and the weight's argument r2 / wden for the whole
    // row, four samples per vector operation.
    const row_i step = {0, 1, 2, 3};
    for (std::size_t q = 0; q < cap; q += kRowLanes) {
      const row_i xs = int(xi + disc.u0 + int(q)) + step;
      const row_f dx = __builtin_convertvector(xs, row_f) - disc.xk;
      const row_f r2 = dx * dx + dy * dy;
      const row_f arg = r2 / disc.wden;
      std::memcpy(rr2 + q, &r2, sizeof r2);
      std::memcpy(rarg + q, &arg, sizeof arg);
    }
    // Rows this short do not start the hardware prefetcher: ask for the
    // next window row's field entries and the level row below it.
    if (v < disc.v1) {
      const pixel_t* const gn = g + 2 * std::size_t(w);
      const pixel_t* const Ln = L + 2 * std::size_t(w);
      for (int u = disc.u0; u <= disc.u1 + 16; u += 16) {
        __builtin_prefetch(gn + 2 * u);
        __builtin_prefetch(Ln + u);
      }
    }
    for (int q = 0; q < nu; ++q) {
      if (double(rr2[q]) >= disc.r2max) continue;
      const int u = disc.u0 + q;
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
}

// Bit l set where lane l of a comparison result (all ones or zero) is true:
// the lanes narrowed to bytes, byte l masked to bit l, and the four bits
// gathered into the top byte by one multiplication.
inline unsigned laneBits(row_i t) {
  typedef signed char row_c __attribute__((vector_size(kRowLanes)));
  const row_c c = __builtin_convertvector(t, row_c);
  std::uint32_t u;
  std::memcpy(&u, &c, sizeof u);
  return ((u & 0x08040201u) * 0x01010101u) >> 24;
}

// The in-disc run of row v, u in [a, b) (empty: a == b, also for a window
// without columns, u0 > u1). dx is
// non-decreasing in u and each rounded step (square, sum) is monotone, so
// r2 falls and then rises along the row: its in-disc samples form one run,
// whose ends are the first and the last sample that passes the r2 test (run
// four samples per vector operation).
inline void discRun(const DiscRows& disc, int v, int& a, int& b) {
  const float_t dy = disc.dy(v);
  const int nu = disc.u1 - disc.u0 + 1;
  const row_i step = {0, 1, 2, 3};
  // double(r2) < r2max is r2 < float(r2max) where r2max is a float.
  const float_t lim = float_t(disc.r2max);
  const bool exact = double(lim) == disc.r2max;
  int first = std::max(nu, 0), last = -1;
  // 64 samples at a time: their test bits in one word, the run's ends from
  // its lowest and highest bit.
  for (int c = 0; c < nu; c += 64) {
    std::uint64_t bits = 0;
    for (int q = 0; q < 64 && c + q < nu; q += kRowLanes) {
      const row_f dx =
          __builtin_convertvector(int(disc.xi + disc.u0 + c + q) + step, row_f) - disc.xk;
      const row_f r2 = dx * dx + dy * dy;
      row_i in;
      if (exact) {
        in = r2 < lim;
      } else {
        const row_d r2d = __builtin_convertvector(r2, row_d);
        in = __builtin_convertvector(r2d < disc.r2max - row_d{}, row_i);
      }
      bits |= std::uint64_t(laneBits(in)) << q;
    }
    if (nu - c < 64) bits &= (std::uint64_t(1) << (nu - c)) - 1;
    if (bits) {
      first = std::min(first, c + __builtin_ctzll(bits));
      last = c + 63 - __builtin_clzll(bits);
    }
  }
  a = disc.u0 + std::min(first, last + 1);
  b = disc.u0 + last + 1;
}

// The one-thread path: nothing else writes the field, so each row's
// in-disc run takes its field entries through gatherField (vector loads,
// entries not computed yet computed a vector at a time and stored) straight
// into the sample batch: the same samples in the same order as on the
// team's path.
void aloneHistogram(const DiscRows& disc, pixel_t* grad, const pixel_t* level, int w,
                    SampleBatch& batch, float_t* hist) {
  const int xi = disc.xi, yi = disc.yi;
  constexpr int kAhead = 3;
  float* const mag = batch.f(kMag);
  float* const ang = batch.f(kAng);
  float* const warg = batch.f(kWarg);
  const row_i step = {0, 1, 2, 3};
  // The level rows that the first window rows read, before the rows' own
  // requests below take over.
  for (int v = disc.v0 - 1; v <= std::min(disc.v1 + 1, disc.v0 + kAhead); ++v) {
    const pixel_t* const L = level + std::size_t(yi + v) * w + std::size_t(xi);
    for (int u = disc.u0 - 1; u <= disc.u1 + 16; u += 16) __builtin_prefetch(L + u);
  }
  for (int v = disc.v0; v <= disc.v1; ++v) {
    int a, b;
    discRun(disc, v, a, b);
    pixel_t* const g = grad + 2 * (std::size_t(yi + v) * w + std::size_t(xi));
    const pixel_t* const L = level + std::size_t(yi + v) * w + std::size_t(xi);
    // Rows this short do not start the hardware prefetcher: ask for the
    // field entries kAhead window rows ahead and the level row below them.
    if (v + kAhead <= disc.v1) {
      const pixel_t* const gn = g + 2 * kAhead * std::size_t(w);
      const pixel_t* const Ln = L + (kAhead + 1) * std::size_t(w);
      for (int u = disc.u0; u <= disc.u1 + 16; u += 16) {
        __builtin_prefetch(gn + 2 * u);
        __builtin_prefetch(Ln + u);
      }
    }
    const float_t dy = disc.dy(v);
    while (a < b) {
      // gatherField may write one vector past the run, the weight
      // arguments three entries: the batch's padding takes them.
      const int count = std::min(b - a, SampleBatch::kCapacity - batch.size);
      const int i0 = batch.size;
      Detail::kernels().gatherField(g + 2 * a, L + a, w, count, mag + i0, ang + i0);
      for (int k = 0; k < count; k += kRowLanes) {
        const row_f dx = __builtin_convertvector(int(xi + a + k) + step, row_f) - disc.xk;
        const row_f arg = (dx * dx + dy * dy) / disc.wden;
        std::memcpy(warg + i0 + k, &arg, sizeof arg);
      }
      batch.size += count;
      a += count;
      if (batch.size == SampleBatch::kCapacity) flushOrientationBatch(batch, hist);
    }
  }
  flushOrientationBatch(batch, hist);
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
  if (!setup(keypoint, st)) return 0;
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
  const DiscRows disc{win.u0, win.u1, win.v0, win.v1, xi, yi, st.xk, st.yk, wden, r2max};
  if (fieldUnshared()) {
    aloneHistogram(disc, grad, level, w, batch, hist);
  } else {
    sharedHistogram(disc, grad, level, w, batch, scratch.rowCoords, hist);
  }

  // Six passes of the circular (1, 1, 1) / 3 smoothing, ((self + prev) +
  // next) / 3 of the last pass's values, four bins per vector operation: the
  // bins sit at 1 .. 36 of a 40-float ring with copies of the last and the
  // first at 0 and 37.
  static_assert(nbins % kRowLanes == 0, "whole vectors of bins");
  float_t ring[2][40];
  std::memcpy(ring[0] + 1, hist, sizeof hist);
  for (int iter = 0; iter < 6; ++iter) {
    float_t* const from = ring[iter & 1];
    float_t* const to = ring[~iter & 1];
    from[0] = from[nbins];
    from[nbins + 1] = from[1];
    for (int i = 0; i < nbins; i += kRowLanes) {
      const row_f sum = (loadRow(from + 1 + i) + loadRow(from + i)) + loadRow(from + 2 + i);
      const row_f third = sum / float_t(3);
      std::memcpy(to + 1 + i, &third, sizeof third);
    }
  }
  std::memcpy(hist, ring[0] + 1, sizeof hist);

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
