// The plain loops, one sample at a time with the C library's functions: the
// kScalar table, the definition of every kernel's bits, and the fallback of
// the vector kernels for lanes outside their argument ranges.
#include <cstddef>

#include "siftCPU/siftCPU.h"
#include "siftCPU/simd/kernels.h"

namespace Fen {
namespace Detail {

namespace {

// The blur: one output at a time.
void plainRow(float* out, const float* in, int n, const float* f, int taps) {
  for (int x = 0; x < n; ++x) {
    float a = 0;
    for (int k = 0; k < taps; ++k) a += f[k] * in[x + k];
    out[x] = a;
  }
}

void plainColumns(float* out, const float* const* rows, int n, const float* f, int taps) {
  for (int x = 0; x < n; ++x) {
    float a = 0;
    for (int k = 0; k < taps; ++k) a += f[k] * rows[k][x];
    out[x] = a;
  }
}

void plainColumnPair(float* out0, float* out1, const float* const* rows, int n, const float* f,
                     int taps) {
  plainColumns(out0, rows, n, f, taps);
  plainColumns(out1, rows + 1, n, f, taps);
}

void plainColumnQuad(float* const out[4], const float* const* rows, int n, const float* f,
                     int taps) {
  for (int r = 0; r < 4; ++r) plainColumns(out[r], rows + r, n, f, taps);
}

void plainDifference(float* out, const float* b, const float* a, int n) {
  for (int i = 0; i < n; ++i) out[i] = b[i] - a[i];
}

}  // namespace

void gradientSamplesPlain(const float* gx, const float* gy, float* mag, float* ang, int n) {
  for (int i = 0; i < n; ++i) {
    const float_t Gx = gx[i], Gy = gy[i];
    mag[i] = fast_sqrt(Gx * Gx + Gy * Gy);
    ang[i] = fast_mod_2pi(fast_atan2(Gy, Gx) + twoPiFloat);
  }
}

void expnSamplesPlain(const float* x, float* y, int n) {
  for (int i = 0; i < n; ++i) y[i] = fast_expn(x[i]);
}

void sampleCornersPlain(const SampleCornerArrays& a, float angle, int n) {
  for (int i = 0; i < n; ++i) {
    const float_t theta = fast_mod_2pi(angle - a.ang[i]);
    const float_t nt = float_t(double(float_t(8) * theta) / twoPiDouble);
    const int bt = fast_floor(nt);
    const float_t ft = nt - float_t(bt);
    const float_t t0 = fast_abs(float_t(1) - ft), t1 = fast_abs(float_t(0) - ft);
    a.off0[i] = a.cell[i] + (bt & 7);
    a.off1[i] = a.cell[i] + ((bt + 1) & 7);
    const float_t wm = a.win[i] * a.mag[i];
    const float_t a0 = wm * a.wx0[i], a1 = wm * a.wx1[i];
    const float_t b00 = a0 * a.wy0[i], b01 = a0 * a.wy1[i];
    const float_t b10 = a1 * a.wy0[i], b11 = a1 * a.wy1[i];
    a.corner[0][i] = b00 * t0;
    a.corner[1][i] = b00 * t1;
    a.corner[2][i] = b01 * t0;
    a.corner[3][i] = b01 * t1;
    a.corner[4][i] = b10 * t0;
    a.corner[5][i] = b10 * t1;
    a.corner[6][i] = b11 * t0;
    a.corner[7][i] = b11 * t1;
  }
}

void addCornersPlain(const SampleCornerArrays& a, int m, float* pad, int padRow) {
  for (int i = 0; i < m; ++i) {
    float_t* const p0 = pad + a.off0[i];
    float_t* const p1 = pad + a.off1[i];
    p0[0] += a.corner[0][i];
    p1[0] += a.corner[1][i];
    p0[padRow] += a.corner[2][i];
    p1[padRow] += a.corner[3][i];
    p0[8] += a.corner[4][i];
    p1[8] += a.corner[5][i];
    p0[padRow + 8] += a.corner[6][i];
    p1[padRow + 8] += a.corner[7][i];
  }
}

void addSamplesPlain(const SampleCornerArrays& a, float angle, int n, int m, float* pad,
                     int padRow) {
  sampleCornersPlain(a, angle, n);
  addCornersPlain(a, m, pad, padRow);
}

// fx = nx - (bx + 0.5) is one float subtraction: it rounds the same exact
// difference as the subtraction in double rounded to float would, since
// bx + 0.5 is a float and double carries more than twice the float
// precision.
void rowGeometryPlain(const RowGeometryArrays& r, int count, int x0, float xk, float dy, float ct,
                      float st, float c, int padRow) {
  for (int q = 0; q < count; ++q) {
    const float_t dx = float_t(x0 + q) - xk;
    const float_t nx = (ct * dx + st * dy) / c;
    const float_t ny = (-st * dx + ct * dy) / c;
    const int bx = fast_floor(nx - float_t(0.5)), by = fast_floor(ny - float_t(0.5));
    const float_t fx = nx - (float_t(bx) + float_t(0.5)), fy = ny - (float_t(by) + float_t(0.5));
    r.wx0[q] = fast_abs(float_t(1) - fx);
    r.wx1[q] = fast_abs(float_t(0) - fx);
    r.wy0[q] = fast_abs(float_t(1) - fy);
    r.wy1[q] = fast_abs(float_t(0) - fy);
    r.warg[q] = (nx * nx + ny * ny) / float_t(8);
    const bool inside = -3 <= bx && bx <= 1 && -3 <= by && by <= 1;
    r.cell[q] = inside ? padRow * (by + 3) + 8 * (bx + 3) : -1;
  }
}

int compactRowPlain(const RowGeometryArrays& row, int n, const RowGeometryArrays& to, int* index) {
  int k = 0;
  for (int q = 0; q < n; ++q) {
    if (row.cell[q] < 0) continue;
    to.wx0[k] = row.wx0[q];
    to.wx1[k] = row.wx1[q];
    to.wy0[k] = row.wy0[q];
    to.wy1[k] = row.wy1[q];
    to.warg[k] = row.warg[q];
    to.cell[k] = row.cell[q];
    index[k] = q;
    ++k;
  }
  return k;
}

void gatherFieldPlain(float* g, const float* L, int w, int k, float* mag, float* ang) {
  for (int j = 0; j < k; ++j) {
    if (!(g[2 * j] >= 0)) {
      const float_t gx = float_t(0.5) * (L[j + 1] - L[j - 1]);
      const float_t gy = float_t(0.5) * (L[j + w] - L[j - w]);
      gradientSamplesPlain(&gx, &gy, g + 2 * j, g + 2 * j + 1, 1);
    }
    mag[j] = g[2 * j];
    ang[j] = g[2 * j + 1];
  }
}

namespace {

// The field entry g (magnitude, angle) of the level sample L of a level of
// width w into mag and ang, computed and stored first if its magnitude is
// negative: as atomic floats, the angle stored before the magnitude, so
// that threads whose windows overlap may do this at once (see
// PendingSamples in window_samples.h).
void fieldEntry(float* g, const float* L, int w, float& mag, float& ang) {
  __atomic_load(g, &mag, __ATOMIC_ACQUIRE);
  if (mag >= 0) {
    __atomic_load(g + 1, &ang, __ATOMIC_RELAXED);
    return;
  }
  const float_t gx = float_t(0.5) * (L[1] - L[-1]);
  const float_t gy = float_t(0.5) * (L[w] - L[-w]);
  gradientSamplesPlain(&gx, &gy, &mag, &ang, 1);
  __atomic_store(g + 1, &ang, __ATOMIC_RELAXED);
  __atomic_store(g, &mag, __ATOMIC_RELEASE);
}

}  // namespace

// One sample at a time, on one thread or on a team alike.
void orientationHistogramPlain(const OrientationWindow& win, float* hist) {
  for (int b = 0; b < kOrientationBins; ++b) hist[b] = 0;
  for (int v = win.v0; v <= win.v1; ++v) {
    const float_t dy = float_t(win.yi + v) - win.yk;
    const std::size_t at = std::size_t(win.yi + v) * win.w + std::size_t(win.xi);
    float* const g = win.grad + 2 * at;
    const float* const L = win.level + at;
    // Rows this short do not start the hardware prefetcher: ask for the
    // field entries three rows ahead and the level row below them.
    if (v + 3 <= win.v1) {
      for (int u = win.u0; u <= win.u1 + 16; u += 16) {
        __builtin_prefetch(g + 6 * std::size_t(win.w) + 2 * u);
        __builtin_prefetch(L + 4 * std::size_t(win.w) + u);
      }
    }
    for (int u = win.u0; u <= win.u1; ++u) {
      const float_t dx = float_t(win.xi + u) - win.xk;
      const float_t r2 = dx * dx + dy * dy;
      if (double(r2) >= win.r2max) continue;
      float_t mag, ang;
      fieldEntry(g + 2 * u, L + u, win.w, mag, ang);
      const int bin = int(double(float_t(kOrientationBins) * ang) / twoPiDouble);
      hist[bin] += mag * fast_expn(r2 / win.wden);
    }
  }
}

void smoothHistogramPlain(float* hist) {
  constexpr int n = kOrientationBins;
  for (int iter = 0; iter < 6; ++iter) {
    float_t prev[n];
    for (int i = 0; i < n; ++i) prev[i] = hist[i];
    for (int i = 0; i < n; ++i)
      hist[i] = ((prev[i] + prev[(i + n - 1) % n]) + prev[(i + 1) % n]) / float_t(3);
  }
}

const Kernels kPlainKernels = {InstructionSet::kScalar,
                               plainRow,
                               plainColumns,
                               plainColumnPair,
                               plainColumnQuad,
                               plainDifference,
                               1,
                               nullptr,
                               nullptr,
                               gradientSamplesPlain,
                               expnSamplesPlain,
                               sampleCornersPlain,
                               addSamplesPlain,
                               rowGeometryPlain,
                               compactRowPlain,
                               false,
                               gatherFieldPlain,
                               orientationHistogramPlain,
                               smoothHistogramPlain};

}  // namespace Detail
}  // namespace Fen
