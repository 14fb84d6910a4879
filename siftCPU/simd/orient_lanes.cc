// The orientation window in vectors, compiled for each x86 instruction set
// of the vector library (its foreach_target machinery);
// fillOrientationKernels puts its kernels in the set's table (see
// choose.cc). One call takes a key point's whole window: each row's in-disc
// run, the run's field entries, the weights' arguments, the weights and the
// bins go many samples per vector operation, and the histogram's sums one
// sample at a time in window order, which gives the bits of the plain loop
// (plain.cc).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "siftCPU/simd/orient_lanes.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "siftCPU/siftCPU.h"
#include "siftCPU/simd/kernels.h"

HWY_BEFORE_NAMESPACE();
namespace Fen {
namespace Detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// This set's window kernels (window_lanes.cc), called directly: once per
// run of a row or per batch, not per vector.
void GatherField(float* g, const float* L, int w, int k, float* mag, float* ang);
void GradientSamples(const float* gx, const float* gy, float* mag, float* ang, int n);
void ExpnSamples(const float* x, float* y, int n);

namespace {

constexpr int kFloatLanes = int(hn::MaxLanes(hn::ScalableTag<float>()));

// The window's in-disc samples in window order, up to kCapacity at a time:
// field entries and the weights' arguments r2 / wden as they are gathered,
// then the weights and the bins. Each array has room for a vector's writes
// past the samples.
struct Batch {
  static constexpr int kCapacity = 256;
  static constexpr int kRoom = kCapacity + kFloatLanes;
  alignas(64) float mag[kRoom], ang[kRoom], warg[kRoom], weight[kRoom];
  alignas(64) int32_t bin[kRoom];
  int size = 0;
};

// The field entries that a team's batch found not computed yet, computed
// together before the batch is flushed, then stored in the field and in the
// batch. Threads whose windows overlap may compute the same entry at once;
// they store the same bits, the angle before the magnitude, as atomic
// floats (plain moves on x86), so a magnitude read as computed (not
// negative) guarantees that its angle is visible.
struct Pending {
  float gx[Batch::kCapacity], gy[Batch::kCapacity], mag[Batch::kCapacity], ang[Batch::kCapacity];
  float* entry[Batch::kCapacity];
  int slot[Batch::kCapacity];
  int n = 0;

  // Batch slot i takes the field entry g of the level sample L: at once if
  // it is computed, else once resolve() has run.
  void gather(float* g, const float* L, int w, int i, Batch& b) {
    float m;
    __atomic_load(g, &m, __ATOMIC_ACQUIRE);
    if (m >= 0) {
      b.mag[i] = m;
      __atomic_load(g + 1, b.ang + i, __ATOMIC_RELAXED);
      return;
    }
    gx[n] = 0.5f * (L[1] - L[-1]);
    gy[n] = 0.5f * (L[w] - L[-w]);
    entry[n] = g;
    slot[n] = i;
    ++n;
  }

  void resolve(Batch& b) {
    if (n == 0) return;
    GradientSamples(gx, gy, mag, ang, n);
    for (int k = 0; k < n; ++k) {
      __atomic_store(entry[k] + 1, ang + k, __ATOMIC_RELAXED);
      __atomic_store(entry[k], mag + k, __ATOMIC_RELEASE);
      b.mag[slot[k]] = mag[k];
      b.ang[slot[k]] = ang[k];
    }
    n = 0;
  }
};

// Adds the batch's samples to the histogram, in gathered order, and empties
// the batch: weight = fast_expn(warg), bin = int(double(36 ang) / 2 pi),
// hist[bin] += mag * weight. The quotient is the product by the reciprocal:
// ang lies in [0, 2 pi], and for every float of [0, 36 * 2 pi] both give
// the same integer part (checked for each of them by the tests).
void flush(Batch& b, float* hist) {
  const int m = b.size;
  if (m == 0) return;
  ExpnSamples(b.warg, b.weight, m);
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const hn::Rebind<int32_t, decltype(dd)> di;
  const int lanes = int(hn::Lanes(dd));
  // The last vector's padding lanes take a harmless angle.
  for (int i = m; i % lanes != 0; ++i) b.ang[i] = 0;
  const auto bins = hn::Set(df, float(kOrientationBins));
  const auto inverse = hn::Set(dd, inverseTwoPiDouble);
  for (int i = 0; i < m; i += lanes) {
    // The quotient is never negative: the conversion's truncation is its
    // floor.
    const auto x = hn::PromoteTo(dd, hn::Mul(bins, hn::LoadU(df, b.ang + i)));
    hn::StoreU(hn::DemoteTo(di, hn::Mul(x, inverse)), di, b.bin + i);
  }
  for (int i = 0; i < m; ++i) hist[b.bin[i]] += b.mag[i] * b.weight[i];
  b.size = 0;
}

// The in-disc run of the window row at dy: u in [a, e), empty (a == e)
// also for a window without columns (u0 > u1). dx is non-decreasing in u
// and each rounded step (square, sum) is monotone, so r2 falls and then
// rises along the row: its in-disc samples form one run, from the first to
// the last sample that passes the test.
void discRun(const OrientationWindow& win, float dy, int& a, int& e) {
  const int nu = win.u1 - win.u0 + 1;
  const float dy2 = dy * dy;
  int first = -1, last = -1;
  // double(r2) < r2max is r2 < float(r2max) where r2max is a float, as it
  // is for every disc up to 5793 samples across (R <= 2896).
  const float lim = float(win.r2max);
  if (double(lim) == win.r2max) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const int lanes = int(hn::Lanes(df));
    const auto xk = hn::Set(df, win.xk), vdy2 = hn::Set(df, dy2), vlim = hn::Set(df, lim);
    for (int q = 0; q < nu; q += lanes) {
      const auto dx = hn::Sub(hn::ConvertTo(df, hn::Iota(di, win.xi + win.u0 + q)), xk);
      auto in = hn::Lt(hn::Add(hn::Mul(dx, dx), vdy2), vlim);
      if (nu - q < lanes) in = hn::And(in, hn::FirstN(df, std::size_t(nu - q)));
      uint64_t bits = 0;
      hn::StoreMaskBits(df, in, reinterpret_cast<uint8_t*>(&bits));
      if (bits != 0) {
        if (first < 0) first = q + __builtin_ctzll(bits);
        last = q + 63 - __builtin_clzll(bits);
      }
    }
  } else {
    for (int q = 0; q < nu; ++q) {
      const float dx = float(win.xi + win.u0 + q) - win.xk;
      if (double(dx * dx + dy2) < win.r2max) {
        if (first < 0) first = q;
        last = q;
      }
    }
  }
  if (last < 0) {
    a = e = win.u0;
    return;
  }
  a = win.u0 + first;
  e = win.u0 + last + 1;
}

// The weights' arguments r2 / wden of `count` samples of the row at dy from
// offset a on, into warg; writes up to a vector past them.
void weightArgs(const OrientationWindow& win, int a, int count, float dy, float* warg) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const auto xk = hn::Set(df, win.xk), dy2 = hn::Set(df, dy * dy), wden = hn::Set(df, win.wden);
  for (int k = 0; k < count; k += int(hn::Lanes(df))) {
    const auto dx = hn::Sub(hn::ConvertTo(df, hn::Iota(di, win.xi + a + k)), xk);
    hn::StoreU(hn::Div(hn::Add(hn::Mul(dx, dx), dy2), wden), df, warg + k);
  }
}

// The window's rows in order, each row's in-disc run gathered into the
// batch. On one thread nothing else writes the field, so the run takes its
// field entries through GatherField (vector loads, entries not computed yet
// computed a vector at a time and stored); on a team, whose other windows
// may compute the same entries at once, each entry is read and stored on
// its own (Pending).
void OrientationHistogram(const OrientationWindow& win, float* hist) {
  for (int i = 0; i < kOrientationBins; ++i) hist[i] = 0;
  Batch b;
  Pending pending;
  const std::size_t w = std::size_t(win.w);
  // Rows this short do not start the hardware prefetcher: the rows ask for
  // the field entries `ahead` window rows ahead and the level row below
  // them, after the level rows that the first window rows read.
  const int ahead = win.shared ? 1 : 3;
  for (int v = win.v0 - 1; v <= std::min(win.v1 + 1, win.v0 + ahead); ++v) {
    const float* const L = win.level + std::size_t(win.yi + v) * w + std::size_t(win.xi);
    for (int u = win.u0 - 1; u <= win.u1 + 16; u += 16) __builtin_prefetch(L + u);
  }
  for (int v = win.v0; v <= win.v1; ++v) {
    const float dy = float(win.yi + v) - win.yk;
    int a, e;
    discRun(win, dy, a, e);
    float* const g = win.grad + 2 * (std::size_t(win.yi + v) * w + std::size_t(win.xi));
    const float* const L = win.level + std::size_t(win.yi + v) * w + std::size_t(win.xi);
    if (v + ahead <= win.v1) {
      const float* const gn = g + 2 * std::size_t(ahead) * w;
      const float* const Ln = L + std::size_t(ahead + 1) * w;
      for (int u = win.u0; u <= win.u1 + 16; u += 16) {
        __builtin_prefetch(gn + 2 * u);
        __builtin_prefetch(Ln + u);
      }
    }
    while (a < e) {
      const int count = std::min(e - a, Batch::kCapacity - b.size);
      const int i0 = b.size;
      if (win.shared) {
        for (int j = 0; j < count; ++j)
          pending.gather(g + 2 * (a + j), L + a + j, win.w, i0 + j, b);
      } else {
        GatherField(g + 2 * a, L + a, win.w, count, b.mag + i0, b.ang + i0);
      }
      weightArgs(win, a, count, dy, b.warg + i0);
      b.size += count;
      a += count;
      if (b.size == Batch::kCapacity) {
        pending.resolve(b);
        flush(b, hist);
      }
    }
  }
  pending.resolve(b);
  flush(b, hist);
}

// The bins sit at 1 .. 36 of a ring with copies of the last and the first
// at 0 and 37, and room for the lanes of whole vectors beyond (their values
// are never read back into the bins).
void SmoothHistogram(float* hist) {
  constexpr int n = kOrientationBins;
#if HWY_TARGET <= HWY_AVX3
  if constexpr (kFloatLanes == 16) {
    // The 36 bins in three registers (a: 0-15, b: 16-31, c: 32-35), their
    // ring neighbours picked by two-register permutes: no round trip
    // through memory between the six passes.
    static_assert(n == 36, "three registers of 16 lanes");
    alignas(64) static constexpr int32_t kTables[6][16] = {
        // prev of a: h35 (c lane 3, index 16 + 3), then a0 .. a14.
        {19, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
        // prev of b from (a, b): a15, then b0 .. b14.
        {15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
        // prev of c from (b, c): b15, c0 .. c2.
        {15, 16, 17, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        // next of a from (a, b): a1 .. a15, b0.
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
        // next of b from (b, c): b1 .. b15, c0.
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
        // next of c from (c, a): c1 .. c3, a0.
        {1, 2, 3, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    const __m512i pa = _mm512_load_si512(kTables[0]), pb = _mm512_load_si512(kTables[1]);
    const __m512i pc = _mm512_load_si512(kTables[2]), na = _mm512_load_si512(kTables[3]);
    const __m512i nb = _mm512_load_si512(kTables[4]), nc = _mm512_load_si512(kTables[5]);
    const __m512 three = _mm512_set1_ps(3.0f);
    __m512 a = _mm512_loadu_ps(hist), b = _mm512_loadu_ps(hist + 16);
    __m512 c = _mm512_maskz_loadu_ps(0xf, hist + 32);
    for (int iter = 0; iter < 6; ++iter) {
      // ((h[i] + h[i - 1]) + h[i + 1]) / 3, as the plain loop adds.
      const __m512 sa = _mm512_add_ps(_mm512_add_ps(a, _mm512_permutex2var_ps(a, pa, c)),
                                      _mm512_permutex2var_ps(a, na, b));
      const __m512 sb = _mm512_add_ps(_mm512_add_ps(b, _mm512_permutex2var_ps(a, pb, b)),
                                      _mm512_permutex2var_ps(b, nb, c));
      const __m512 sc = _mm512_add_ps(_mm512_add_ps(c, _mm512_permutex2var_ps(b, pc, c)),
                                      _mm512_permutex2var_ps(c, nc, a));
      a = _mm512_div_ps(sa, three);
      b = _mm512_div_ps(sb, three);
      c = _mm512_div_ps(sc, three);
    }
    _mm512_storeu_ps(hist, a);
    _mm512_storeu_ps(hist + 16, b);
    _mm512_mask_storeu_ps(hist + 32, 0xf, c);
    return;
  }
#endif
  constexpr int kRing = (n + kFloatLanes - 1) / kFloatLanes * kFloatLanes + 2;
  const hn::ScalableTag<float> d;
  const int lanes = int(hn::Lanes(d));
  const auto three = hn::Set(d, 3.0f);
  alignas(64) float ring[2][kRing] = {};
  std::copy(hist, hist + n, ring[0] + 1);
  for (int iter = 0; iter < 6; ++iter) {
    float* const from = ring[iter & 1];
    float* const to = ring[~iter & 1];
    from[0] = from[n];
    from[n + 1] = from[1];
    for (int i = 0; i < n; i += lanes) {
      const auto sum = hn::Add(hn::Add(hn::LoadU(d, from + 1 + i), hn::LoadU(d, from + i)),
                               hn::LoadU(d, from + 2 + i));
      hn::StoreU(hn::Div(sum, three), d, to + 1 + i);
    }
  }
  std::copy(ring[0] + 1, ring[0] + 1 + n, hist);
}

}  // namespace

// The orientation entries of this set's kernel table.
void fillOrientationKernels(Kernels& k) {
  k.orientationHistogram = &OrientationHistogram;
  k.smoothHistogram = &SmoothHistogram;
}

}  // namespace HWY_NAMESPACE
}  // namespace Detail
}  // namespace Fen
HWY_AFTER_NAMESPACE();
