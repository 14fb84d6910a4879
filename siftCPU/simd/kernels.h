// The engine's inner loops as one table per instruction set: the blur's
// filters and the scan's marks, and the window-sample arithmetic of
// orientations and descriptors. Private to the engine.
//
// Every entry of every table gives the bits of the plain loops (plain.cc):
// the blur's lanes each perform exactly the plain loop's sequence of
// operations, the scan's marks only ever add samples for the exact test, and
// the window kernels perform, lane by lane, the C library's sequence of
// float operations (see window_lanes.cc), with every sum in the plain
// loop's order. Pure functions but for the gradient field entries that
// they compute and store; safe from any thread.
//
// This header includes no header with inline functions: blur_lanes.cc,
// compiled once per instruction set, includes it (see there).
#pragma once

#include <cstddef>

namespace Fen {
namespace Detail {

// The instruction sets the engine has kernels for, narrowest first. kScalar
// is the plain loops, on every processor.
enum class InstructionSet { kScalar, kSse4, kAvx2, kAvx512 };

// Descriptor samples for the corner kernels (see Kernels::sampleCorners).
struct SampleCornerArrays {
  const float *ang, *win, *mag, *wx0, *wx1, *wy0, *wy1;
  const int* cell;
  int *off0, *off1;
  float* corner[8];
};

// One window row of descriptor geometry (see Kernels::rowGeometry).
struct RowGeometryArrays {
  float *wx0, *wx1, *wy0, *wy1, *warg;
  int* cell;
};

// One key point's orientation window over a level of width w (see
// Kernels::orientationHistogram): the samples (xi + u, yi + v) for u in
// [u0, u1] and v in [v0, v1], all interior samples of the level.
struct OrientationWindow {
  float* grad;         // the level's gradient field, rows of 2 w floats
  const float* level;  // the level, rows of w floats
  int w;
  int xi, yi;          // the key point's pixel
  int u0, u1, v0, v1;  // the window's offsets from it; u0 > u1 or v0 > v1: empty
  float xk, yk;        // the key point
  float wden;          // the weight's divisor
  double r2max;        // the disc's bound
  bool shared;         // other threads may compute the same field entries at once
};

// Bins of the orientation histogram.
constexpr int kOrientationBins = 36;

struct Kernels {
  InstructionSet set;

  // --- The blur (blur.cc) and the extrema scan (detect.cc).

  // out[x] = f[0]*in[x] + ... + f[taps-1]*in[x+taps-1] for x in [0, n): a
  // float sum from 0 in increasing tap order.
  void (*filterRow)(float* out, const float* in, int n, const float* f, int taps);
  // out[x] = f[0]*rows[0][x] + ... + f[taps-1]*rows[taps-1][x], likewise.
  void (*filterColumns)(float* out, const float* const* rows, int n, const float* f, int taps);
  // out0 from rows[0 .. taps-1], out1 from rows[1 .. taps], in one pass.
  void (*filterColumnPair)(float* out0, float* out1, const float* const* rows, int n,
                           const float* f, int taps);
  // out[r] from rows[r .. r+taps-1] for r = 0 .. 3, in one pass over taps+3
  // rows; taps >= 3.
  void (*filterColumnQuad)(float* const out[4], const float* const* rows, int n, const float* f,
                           int taps);
  // out[i] = b[i] - a[i] for i in [0, n).
  void (*difference)(float* out, const float* b, const float* a, int n);
  // Samples per mask word of markBounded.
  int markLanes;
  // For n samples of one row in each of `levels` DoG levels, level k's
  // from rows[k] on (one more either side readable): for j = 1 .. levels-2
  // and x in [0, n), hi[j-1][x] and lo[j-1][x] are the largest and smallest
  // of the nine samples rows[j-1 .. j+1][x-1 .. x+1]. nullptr in the plain
  // table, which marks nothing: there every sample goes to the exact test.
  void (*rowBounds)(float* const* hi, float* const* lo, const float* const* rows, int levels,
                    int n);
  // For the samples v[0 .. n-1] of one row of a DoG level whose rowBounds
  // in that row and the rows before and after are hi[0 .. 2], lo[0 .. 2]:
  // bit l of masks[c] is set for sample c*markLanes + l if it may be a
  // candidate, that is if v >= preUp and v >= all three hi, or v <= -preUp
  // and v <= all three lo. A sample strictly beyond its 26 neighbours, none
  // of them NaN, is the largest (smallest) of the 27, so every real
  // candidate is marked.
  void (*markBounded)(unsigned* masks, const float* v, const float* const* hi,
                      const float* const* lo, int n, float preUp);

  // --- The window samples (gradient.cc, orient.cc, descriptor.cc).

  // mag[i] = sqrt(gx^2 + gy^2), ang[i] = fast_mod_2pi(atan2(gy, gx) + 2 pi)
  // for i < n.
  void (*gradientSamples)(const float* gx, const float* gy, float* mag, float* ang, int n);
  // y[i] = fast_expn(x[i]) for i < n.
  void (*expnSamples)(const float* x, float* y, int n);
  // For descriptor samples i < n (n a multiple of 16, the arrays readable
  // and writable that far): theta = fast_mod_2pi(angle - ang), nt =
  // float(double(8 theta) / 2 pi), bt = floor(nt), ft = nt - bt; off0 =
  // cell + bt mod 8, off1 = cell + (bt + 1) mod 8; corner[4 ex + 2 ey + et]
  // = win * mag * wx[ex] * wy[ey] * wt[et], multiplied from the left, with
  // wt0 = |1 - ft|, wt1 = |0 - ft|.
  void (*sampleCorners)(const SampleCornerArrays& a, float angle, int n);
  // sampleCorners on samples i < n, then, for i < m in order, the eight
  // corner weights of sample i added to the padded grid `pad` (rows of
  // padRow floats): corner[4 ex + 2 ey + et] to pad[off(et) + 8 ex + padRow
  // ey], off(0) = off0, off(1) = off1. The vector paths leave other values
  // in off0, off1 and corner (they are scratch); the sums have the same
  // bits. 0 < m <= n, and cell[m] is negative (readable even when m = n):
  // a run of samples in one cell ends there without a count test.
  void (*addSamples)(const SampleCornerArrays& a, float angle, int n, int m, float* pad,
                     int padRow);
  // One window row of descriptor geometry, `count` samples (a multiple of
  // 16) at columns x0, x0 + 1, ...: with dx = float(x) - xk, nx = (ct dx +
  // st dy) / c, ny = (-st dx + ct dy) / c, the bins (bx, by) = (floor(nx -
  // 0.5), floor(ny - 0.5)) and fx = nx - (bx + 0.5), fy likewise: wx0 = |1 -
  // fx|, wx1 = |0 - fx|, wy0 = |1 - fy|, wy1 = |0 - fy|, warg = (nx^2 +
  // ny^2) / 8, and cell = the padded grid offset padRow (by + 3) + 8 (bx +
  // 3) where -3 <= bx, by <= 1, else a negative number.
  void (*rowGeometry)(const RowGeometryArrays& r, int count, int x0, float xk, float dy, float ct,
                      float st, float c, int padRow);
  // Copies, in order, the entries q < n of a row geometry whose cell is not
  // negative to `to` (from its first entry on) and their q to `index`;
  // returns how many. The row holds a multiple of 16 entries; `to` and
  // `index` must have room for 16 entries beyond the count.
  int (*compactRow)(const RowGeometryArrays& row, int n, const RowGeometryArrays& to, int* index);
  // Whether compactRow runs in vectors (a compress instruction); else
  // callers do better with their own loop.
  bool compactInVectors;
  // For k consecutive interior samples of one level row, their gradient
  // field entries (g[2 j] magnitude, g[2 j + 1] angle) into mag[j] and
  // ang[j]; an entry whose magnitude is negative (not computed yet) is first
  // computed from the level row L (L[j] the sample) of width w and stored.
  // For one thread only (plain moves); the vector paths may read up to one
  // vector beyond the k entries, L's rows above and below, and write mag and
  // ang that far.
  void (*gatherField)(float* g, const float* L, int w, int k, float* mag, float* ang);

  // --- The orientation window (orient.cc), one call per key point.

  // hist[0 .. 35], from zero, the window's gradient histogram: for its
  // samples in row order (v, then u, increasing) whose r2 = dx^2 + dy^2
  // (dx = float(xi + u) - xk, dy = float(yi + v) - yk) has double(r2) <
  // r2max, hist[bin] += mag * fast_expn(r2 / wden), where (mag, ang) is
  // the sample's field entry and bin = int(double(36 ang) / 2 pi). An entry
  // whose magnitude is negative (not computed yet) is first computed from
  // the level, as gradientSamples does with gx = (L[1] - L[-1]) / 2 and gy =
  // (L[w] - L[-w]) / 2, and stored. `shared`: each entry is read and
  // stored on its own as atomic floats, the angle before the magnitude (see
  // PendingSamples in window_samples.h); else plain moves, and the vector
  // paths may read field entries up to one vector past a row's samples,
  // and the level rows above and below them.
  void (*orientationHistogram)(const OrientationWindow& win, float* hist);
  // Six passes of the circular smoothing of the 36 bins, in place: each
  // pass sets h[i] = ((h[i] + h[i - 1]) + h[i + 1]) / 3 from the previous
  // pass's values (indices mod 36).
  void (*smoothHistogram)(float* hist);
};

// The plain loops (plain.cc): the definition of every kernel's bits.
extern const Kernels kPlainKernels;
void gradientSamplesPlain(const float* gx, const float* gy, float* mag, float* ang, int n);
void expnSamplesPlain(const float* x, float* y, int n);
void sampleCornersPlain(const SampleCornerArrays& a, float angle, int n);
void addCornersPlain(const SampleCornerArrays& a, int m, float* pad, int padRow);
void addSamplesPlain(const SampleCornerArrays& a, float angle, int n, int m, float* pad,
                     int padRow);
void rowGeometryPlain(const RowGeometryArrays& r, int count, int x0, float xk, float dy, float ct,
                      float st, float c, int padRow);
int compactRowPlain(const RowGeometryArrays& row, int n, const RowGeometryArrays& to, int* index);
void gatherFieldPlain(float* g, const float* L, int w, int k, float* mag, float* ang);
void orientationHistogramPlain(const OrientationWindow& win, float* hist);
void smoothHistogramPlain(float* hist);

}  // namespace Detail
}  // namespace Fen
