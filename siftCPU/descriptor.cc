// The 128-element descriptor of a key point at one orientation. The plain
// form of the algorithm, one window sample at a time, is
// Fen::Reference::descriptor (reference/reference.cc); this file computes
// its bits with the window cut to the rotated grid, the samples in batches
// and vectors, and a padded grid that needs no bounds tests.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "siftCPU/detail.h"
#include "siftCPU/siftCPU.h"
#include "siftCPU/window_samples.h"

namespace Fen {

namespace {

// Narrows [ulo, uhi] on one window row to the offsets whose rotated
// coordinates can fall inside the 4 x 4 grid (|nx|, |ny| <= 2.5 cells),
// keeping two samples of margin on each side for rounding. The exact test
// stays in the loop; this only spares it the samples far outside, so the
// bounds may be computed with products by reciprocals.
// x = u + x0 is the sample's offset from the key point along the row.
struct GridSpan {
  GridSpan(double ct, double st, double c) : ct(ct), st(st), half(2.5 * c) {
    // Each of a*x + b in [-half, half] bounds x when a is not tiny.
    const double a[2] = {ct, -st};
    for (int r = 0; r < 2; ++r) {
      flat[r] = std::fabs(a[r]) < 1e-6;
      inv[r] = flat[r] ? 0.0 : 1.0 / a[r];
    }
  }

  void narrow(double dy, double x0, int& ulo, int& uhi) const {
    double lo = -1e30, hi = 1e30;
    const double b[2] = {st * dy, ct * dy};
    for (int r = 0; r < 2; ++r) {
      if (flat[r]) {
        if (std::fabs(b[r]) > half + 1.0) {
          ulo = 1;
          uhi = 0;
          return;
        }
        continue;
      }
      double x1 = (-half - b[r]) * inv[r], x2 = (half - b[r]) * inv[r];
      if (x1 > x2) std::swap(x1, x2);
      lo = std::max(lo, x1);
      hi = std::min(hi, x2);
    }
    if (lo > hi + 4.0) {
      ulo = 1;
      uhi = 0;
      return;
    }
    ulo = std::max(ulo, int(std::floor(lo - x0)) - 2);
    uhi = std::min(uhi, int(std::ceil(hi - x0)) + 2);
  }

  double ct, st, half;
  bool flat[2];
  double inv[2];
};

// The descriptor is accumulated in a 6 x 6 grid of cells, the 4 x 4 grid
// with one cell of margin on each side: the corners of an in-grid sample
// that fall outside the 4 x 4 grid land in the margin and are dropped
// afterwards, so the scatter needs no tests. Each element of the 4 x 4 grid
// receives the same additions in the same order as with the tests.
constexpr int kPadCells = 6;
constexpr int kPadRow = kPadCells * 8;  // floats per padded row of cells

// Adds the batch's samples to the padded grid `pad` for the key point's
// orientation `angle`, in gathered order, and empties the batch. Per sample:
// win = fast_expn(warg), and the bins and corner weights of sampleCorners
// (many samples per vector operation); then the sums one at a time.
void flushBatch(SampleBatch& b, float* pad, float angle) {
  const int m = b.size;
  if (m == 0) return;
  const int mv = (m + SampleBatch::kPadTo - 1) / SampleBatch::kPadTo * SampleBatch::kPadTo;
  // The padding lanes of the arrays the corner kernel reads take harmless
  // values; their results are never used.
  for (const int a : {kMag, kAng, kWin, kWx0, kWx1, kWy0, kWy1}) {
    float* const f = b.f(a);
    for (int i = m; i < mv; ++i) f[i] = 0.0f;
  }
  for (int i = m; i < mv; ++i) b.idx(kCell)[i] = 0;
  // No cell: the end of the last run of the sums (kStride leaves room when
  // m = mv).
  static_assert(SampleBatch::kStride > SampleBatch::kCapacity);
  b.idx(kCell)[m] = -1;
  const Detail::Kernels& kernels = Detail::kernels();
  kernels.expnSamples(b.f(kWarg), b.f(kWin), m);
  int* const off0 = b.idx(kOff0);
  int* const off1 = b.idx(kOff1);
  float *const c000 = b.f(kC0), *const c001 = b.f(kC0 + 1), *const c010 = b.f(kC0 + 2),
               *const c011 = b.f(kC0 + 3), *const c100 = b.f(kC0 + 4), *const c101 = b.f(kC0 + 5),
               *const c110 = b.f(kC0 + 6), *const c111 = b.f(kC0 + 7);
  const Detail::SampleCornerArrays arrays{b.f(kAng),
                                          b.f(kWin),
                                          b.f(kMag),
                                          b.f(kWx0),
                                          b.f(kWx1),
                                          b.f(kWy0),
                                          b.f(kWy1),
                                          b.idx(kCell),
                                          off0,
                                          off1,
                                          {c000, c001, c010, c011, c100, c101, c110, c111}};
  // The running sums, in gathered order: corner (ex, ey) of a sample's
  // cell at 8 ex + kPadRow ey from it.
  kernels.addSamples(arrays, angle, mv, m, pad, kPadRow);
  b.size = 0;
}

// The in-grid samples of a descriptor's window rows, gathered into the
// batch in row order and added to the padded grid a batch at a time. Three
// gatherers fill the batch, with the same samples in the same order: one
// sample at a time (addRow), the in-grid samples of a row compacted in
// vectors with their field entries read one by one (addCompactRow, the
// team's path), or read a vector at a time when the window is this
// thread's alone and the row's in-grid samples form one run.
struct GridSums {
  GridSums(SampleBatch& b, float_t angle) : batch(b), angle(angle) {}

  SampleBatch& batch;
  const float_t angle;
  float_t pad[kPadCells * kPadRow] = {};
  PendingSamples pending;

  // Row `r` (n samples from offset ulo of the field row g and level row L
  // of width w), one sample at a time.
  void addRow(const Detail::RowGeometryArrays& r, int n, int ulo, pixel_t* g, const pixel_t* L,
              int w) {
    float* const mag = batch.f(kMag);
    float* const ang = batch.f(kAng);
    for (int q = 0; q < n; ++q) {
      const int cell = r.cell[q];
      if (cell < 0) continue;
      const int u = ulo + q;
      const int i = batch.size++;
      pending.gather(g + 2 * u, L + u, w, i, mag, ang);
      batch.f(kWarg)[i] = r.warg[q];
      batch.f(kWx0)[i] = r.wx0[q];
      batch.f(kWx1)[i] = r.wx1[q];
      batch.f(kWy0)[i] = r.wy0[q];
      batch.f(kWy1)[i] = r.wy1[q];
      batch.idx(kCell)[i] = cell;
      if (batch.size == SampleBatch::kCapacity) flush();
    }
  }

  // The same through compactRow; the row fits the batch
  // (n + SampleBatch::kPadTo <= kCapacity). `alone`: the field is this
  // thread's.
  void addCompactRow(const Detail::Kernels& kernels, const Detail::RowGeometryArrays& r, int n,
                     int ulo, pixel_t* g, const pixel_t* L, int w, bool alone, int* index) {
    if (batch.size + n > SampleBatch::kCapacity) flush();
    const int i0 = batch.size;
    const Detail::RowGeometryArrays to{batch.f(kWx0) + i0,  batch.f(kWx1) + i0,
                                       batch.f(kWy0) + i0,  batch.f(kWy1) + i0,
                                       batch.f(kWarg) + i0, batch.idx(kCell) + i0};
    const int k = kernels.compactRow(r, n, to, index);
    float* const mag = batch.f(kMag);
    float* const ang = batch.f(kAng);
    // The in-grid samples of a row are one run (the bins are monotonic
    // along it); on one thread their field entries come in vectors.
    if (alone && k > 0 && index[k - 1] - index[0] == k - 1) {
      const int u = ulo + index[0];
      kernels.gatherField(g + 2 * u, L + u, w, k, mag + i0, ang + i0);
    } else {
      for (int j = 0; j < k; ++j) {
        const int u = ulo + index[j];
        pending.gather(g + 2 * u, L + u, w, i0 + j, mag, ang);
      }
    }
    batch.size += k;
  }

  void flush() {
    pending.resolve(batch.f(kMag), batch.f(kAng));
    flushBatch(batch, pad, angle);
  }
};

// Detail::normalize_histogram's norm of a descriptor's 128 values: the
// square root of their sum of squares, taken in order, plus epsilon.
inline float_t descriptorNorm(const float_t* d) {
  float_t acc = 0;
  for (int i = 0; i < 128; ++i) acc += d[i] * d[i];
  return fast_sqrt(acc) + std::numeric_limits<float_t>::epsilon();
}

// The finishing step: the 4 x 4 grid out of the padded one into `descr`,
// then, if asked, normalised, clamped at 0.2 and normalised again.
void finishDescriptor(const float_t* pad, float_t* descr, bool normalization) {
  constexpr int NBP = 4;
  for (int by = 0; by < NBP; ++by)
    std::memcpy(descr + 32 * by, pad + kPadRow * (by + 1) + 8, sizeof(float_t) * 8 * NBP);
  if (!normalization) return;
  // Detail::normalize_histogram, the clamp and normalize_histogram again,
  // with the same operations in the same order; over a length the compiler
  // knows, the divisions go in vectors, and the first division is fused
  // with the clamp.
  constexpr int n = 8 * NBP * NBP;
  const float_t norm = descriptorNorm(descr);
  for (int i = 0; i < n; ++i) {
    const float_t d = descr[i] / norm;
    descr[i] = double(d) > 0.2 ? float_t(0.2) : d;
  }
  const float_t norm2 = descriptorNorm(descr);
  for (int i = 0; i < n; ++i) descr[i] /= norm2;
}

}  // namespace

Sift::Window Sift::descriptorWindow(const Setup& st) const {
  const float_t c = descriptorMagnification * st.sk;
  return window(st, int(std::floor(double(c) * 1.4142135623730951 * 5.0 / 2.0 + 0.5)));
}

Sift::DescriptorFrame Sift::descriptorFrame(const Setup& st, float_t angle) const {
  DescriptorFrame f;
  f.st0 = std::sin(angle);
  f.ct0 = std::cos(angle);
  f.c = descriptorMagnification * st.sk;  // cell width, octave pixels
  const float_t st0 = f.st0, ct0 = f.ct0, c = f.c;
  const int xi = st.xi, yi = st.yi;
  // Only the rotated 4 x 4 grid (half-width 2.5 cells) can receive weight:
  // the window is cut to its bounding box, with two samples of margin, so
  // that no gradient is computed for samples that would add nothing.
  Window bounds = descriptorWindow(st);
  {
    const double half = 2.5 * double(c) * (std::fabs(double(ct0)) + std::fabs(double(st0)));
    const double ox = double(xi) - double(st.xk), oy = double(yi) - double(st.yk);
    bounds.u0 = std::max(bounds.u0, int(std::floor(-half - ox)) - 2);
    bounds.u1 = std::min(bounds.u1, int(std::ceil(half - ox)) + 2);
    bounds.v0 = std::max(bounds.v0, int(std::floor(-half - oy)) - 2);
    bounds.v1 = std::min(bounds.v1, int(std::ceil(half - oy)) + 2);
  }
  f.bounds = bounds;
  return f;
}

void Sift::computeKeypointDescriptor(float_t* descr, Keypoint keypoint, float_t angle) {
  descriptor(scratch[0], descr, keypoint, angle);
}

void Sift::descriptor(Scratch& scratch, float_t* descr, const Keypoint& keypoint, float_t angle) {
  Setup st;
  if (!setup(keypoint, st)) return;
  const DescriptorFrame frame = descriptorFrame(st, angle);
  const float_t st0 = frame.st0, ct0 = frame.ct0, c = frame.c;
  const Window bounds = frame.bounds;
  const int w = st.w, xi = st.xi, yi = st.yi;
  ensureGradient(st, bounds);

  SampleBatch batch(scratch.batchValues, scratch.batchIndices);
  GridSums sums(batch, angle);
  pixel_t* const grad = gradientLevel(st);
  const pixel_t* const level = getLevel(st.o, st.si);
  const Detail::Kernels& kernels = Detail::kernels();
  const bool alone = fieldUnshared();

  const GridSpan span{double(ct0), double(st0), double(c)};
  for (int v = bounds.v0; v <= bounds.v1; ++v) {
    const float_t dy = float_t(yi + v) - st.yk;
    pixel_t* const g = grad + 2 * (std::size_t(yi + v) * w + std::size_t(xi));
    const pixel_t* const L = level + std::size_t(yi + v) * w + std::size_t(xi);
    int ulo = bounds.u0, uhi = bounds.u1;
    span.narrow(double(dy), double(xi) - double(st.xk), ulo, uhi);
    if (ulo > uhi) continue;
    // Rows this short do not start the hardware prefetcher: ask for the
    // next window row's field entries and the level row below it.
    if (v < bounds.v1) {
      const pixel_t* const gn = g + 2 * std::size_t(w);
      const pixel_t* const Ln = L + 2 * std::size_t(w);
      for (int u = ulo; u <= uhi + 16; u += 16) {
        __builtin_prefetch(gn + 2 * u);
        __builtin_prefetch(Ln + u);
      }
    }
    // The geometry of the whole row, many samples per vector operation
    // (the same IEEE operations, lane by lane).
    const int n = uhi - ulo + 1;
    const std::size_t cap =
        std::size_t(n + SampleBatch::kPadTo - 1) / SampleBatch::kPadTo * SampleBatch::kPadTo;
    float_t* const rowCoords = alignedIn(scratch.rowCoords, 5 * cap);
    int* const rowBins = alignedIn(scratch.rowBins, cap);
    const Detail::RowGeometryArrays r{rowCoords,           rowCoords + cap,     rowCoords + 2 * cap,
                                      rowCoords + 3 * cap, rowCoords + 4 * cap, rowBins};
    kernels.rowGeometry(r, int(cap), xi + ulo, st.xk, dy, ct0, st0, c, kPadRow);
    // A sample whose spatial bins all fall outside the 4 x 4 grid adds
    // nothing; skipping it early leaves the sums unchanged. The in-grid
    // samples' geometry joins the batch in row order, many per vector
    // operation where the CPU has a compress instruction and the whole row
    // fits.
    if (kernels.compactInVectors && n + SampleBatch::kPadTo <= SampleBatch::kCapacity) {
      sums.addCompactRow(kernels, r, n, ulo, g, L, w, alone, scratch.rowIndex);
    } else {
      sums.addRow(r, n, ulo, g, L, w);
    }
  }
  sums.flush();
  finishDescriptor(sums.pad, descr, descriptorNormalization);
}

}  // namespace Fen
