// The plain forms of orientations and descriptors: every sample of the
// window in turn, the C library's functions, no batches, no vectors, no
// lazily filled field.
#include "siftCPU/reference/reference.h"

#include <algorithm>
#include <cmath>

#include "siftCPU/detail.h"

namespace Fen {
namespace Reference {

namespace {

// Computes a key point's orientations and descriptor by visiting each window sample in turn.
// PlainSetup has the gradient field filled, then both functions read (magnitude, angle) pairs from
// it, weight them by a Gaussian and collect them in a histogram. The mix of float and double steps
// is part of the result, since the outputs serve for comparison bit by bit.
constexpr double kTwoPi = 6.283185307179586;

// The key point in its octave's pixels and its level of the whole gradient
// field, for the plain loops below.
struct PlainSetup {
  PlainSetup(Sift& s, const Sift::Keypoint& k) {
    // Must come before grad is used: it fills the work buffer that grad points into.
    s.prepareGrad(k.octave);
    w = s.getOctaveWidth(k.octave);
    h = s.getOctaveHeight(k.octave);
    const float p = s.getOctaveSamplingPeriod(k.octave);
    xk = k.x / p;
    yk = k.y / p;
    sk = k.sigma / p;
    xi = int(double(xk) + 0.5);
    yi = int(double(yk) + 0.5);
    // The field starts at level smin + 1 (offset 0); each level takes 2*w*h floats.
    grad = s.getWorkBuffer() + 2 * std::size_t(w) * h * (k.level - s.getSmin() - 1);
  }
  int w, h, xi, yi;
  float xk, yk, sk;
  const float* grad;
};

}  // namespace

void descriptor(Sift& s, const Sift::Keypoint& k, float angle, float* d) {
  const PlainSetup ps(s, k);
  const int w = ps.w, h = ps.h, xi = ps.xi, yi = ps.yi;
  const float xk = ps.xk, yk = ps.yk, sk = ps.sk;
  const float* const grad = ps.grad;
  const float st0 = std::sin(angle), ct0 = std::cos(angle);
  const float c = 3.0f * sk;
  // Half the diagonal of a square of 5 bins, the 4 used plus half a bin of interpolation on each
  // side, so any rotation fits. For sk = 2, c = 6 and R = 21.
  const int R = int(std::floor(double(c) * 1.4142135623730951 * 5.0 / 2.0 + 0.5));
  std::fill(d, d + 128, 0.0f);
  for (int v = std::max(-R, 1 - yi); v <= std::min(R, h - 2 - yi); ++v)
    for (int u = std::max(-R, 1 - xi); u <= std::min(R, w - 2 - xi); ++u) {
      const float* g = grad + 2 * (std::size_t(yi + v) * w + (xi + u));
      const float mod = g[0], ang = g[1];
      float theta = angle - ang;
      // fmod keeps the sign, so a negative difference gets a full turn added: -2 becomes about
      // 4.283. Rounding can still give a full turn, which the % 8 below wraps to bin 0.
      theta = theta >= 0 ? std::fmod(theta, 6.2831855f)
                         : float(double(std::fmod(theta, 6.2831855f)) + kTwoPi);
      const float dx = float(xi + u) - xk, dy = float(yi + v) - yk;
      const float nx = (ct0 * dx + st0 * dy) / c, ny = (-st0 * dx + ct0 * dy) / c;
      const float nt = float(double(8.0f * theta) / kTwoPi);
      const float win = std::exp(-((nx * nx + ny * ny) / 8.0f));
      // Bin centres lie at half-integers: nx = 0.7 gives bx = 0 and fx = 0.2, hence weights 0.8
      // for bin 0 and 0.2 for bin 1.
      const int bx = int(std::floor(nx - 0.5f)), by = int(std::floor(ny - 0.5f));
      const int bt = int(std::floor(nt));
      const float fx = float(double(nx) - (bx + 0.5)), fy = float(double(ny) - (by + 0.5));
      const float ft = nt - float(bt);
      for (int ex = 0; ex < 2; ++ex)
        for (int ey = 0; ey < 2; ++ey)
          for (int et = 0; et < 2; ++et)
            if (bx + ex >= -2 && bx + ex <= 1 && by + ey >= -2 && by + ey <= 1)
              d[32 * (by + ey + 2) + 8 * (bx + ex + 2) + (bt + et) % 8] +=
                  win * mod * std::fabs(float(1 - ex) - fx) * std::fabs(float(1 - ey) - fy) *
                  std::fabs(float(1 - et) - ft);
    }
  Detail::normalize_histogram(d, d + 128);
  for (int i = 0; i < 128; ++i)
    if (double(d[i]) > 0.2) d[i] = 0.2f;
  Detail::normalize_histogram(d, d + 128);
}

int orientations(Sift& s, const Sift::Keypoint& k, float* angles) {
  const PlainSetup ps(s, k);
  const int w = ps.w, h = ps.h, xi = ps.xi, yi = ps.yi;
  const float xk = ps.xk, yk = ps.yk, sk = ps.sk;
  const float* const grad = ps.grad;
  const float sigmaw = 1.5f * sk;
  const int R = int(std::floor(3.0 * double(sigmaw)));
  float hist[36] = {};
  for (int v = std::max(-R, 1 - yi); v <= std::min(R, h - 2 - yi); ++v)
    for (int u = std::max(-R, 1 - xi); u <= std::min(R, w - 2 - xi); ++u) {
      const float dx = float(xi + u) - xk, dy = float(yi + v) - yk;
      const float r2 = dx * dx + dy * dy;
      if (double(r2) >= double(R * R) + 0.5) continue;
      const float* g = grad + 2 * (std::size_t(yi + v) * w + (xi + u));
      const float weight = std::exp(-(r2 / ((sigmaw + sigmaw) * sigmaw)));
      const int bin = int(std::floor(double(36.0f * g[1]) / kTwoPi));
      hist[bin] += g[0] * weight;
    }
  for (int iter = 0; iter < 6; ++iter) {
    float old[36];
    // Each pass reads a copy, so that a bin's new value does not leak into its neighbour's mean.
    std::copy(hist, hist + 36, old);
    for (int i = 0; i < 36; ++i)
      hist[i] = ((old[i] + old[(i + 35) % 36]) + old[(i + 1) % 36]) / 3.0f;
  }
  const float m = *std::max_element(hist, hist + 36);
  int n = 0;
  for (int i = 0; i < 36 && n < 4; ++i) {
    const float c = hist[i], l = hist[(i + 35) % 36], r = hist[(i + 1) % 36];
    // Strict comparisons reject flat tops and an all-zero histogram, and keep the divisor below
    // negative.
    if (double(c) > 0.8 * double(m) && c > l && c > r) {
      // Vertex of the parabola through three bins: l = 4, c = 10, r = 8 gives di = 0.25.
      const float di = float(-0.5 * double(r - l) / double((r + l) - 2 * c));
      angles[n++] = float(kTwoPi * (double(float(i) + di) + 0.5) / 36.0);
    }
  }
  return n;
}

}  // namespace Reference
}  // namespace Fen
