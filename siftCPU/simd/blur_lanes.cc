// The blur's and the scan's inner loops in vectors, compiled for each x86
// instruction set of the vector library (its foreach_target machinery);
// fillBlurKernels puts them in the set's kernel table (see choose.cc).
//
// The blur: every output is a float sum from 0 over the taps in increasing
// order, one multiply and one add per tap: each lane performs exactly the
// plain loop's sequence (plain.cc), so every width gives the same bits
// (-ffp-contract=off keeps the multiply and the add apart). The scan: the
// marks only select samples for the exact one-at-a-time test, and every
// real candidate is marked, so the candidates are those of the plain scan.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "siftCPU/simd/blur_lanes.cc"
#include <hwy/cache_control.h>
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "siftCPU/simd/kernels.h"

HWY_BEFORE_NAMESPACE();
namespace Fen {
namespace Detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;

// a + g * v, the multiply rounded before the add.
HWY_INLINE V mulAdd(V a, float g, V v) { return hn::Add(a, hn::Mul(hn::Set(D(), g), v)); }

// Four vectors of outputs at `out`: the sums over k < taps of f[k] times
// the four vectors from src(k) on, each from 0 in tap order.
template <class Src>
HWY_INLINE void fourSums(float* out, const float* f, int taps, const Src& src) {
  const D d;
  const int L = int(hn::Lanes(d));
  V a0 = hn::Zero(d), a1 = a0, a2 = a0, a3 = a0;
  for (int k = 0; k < taps; ++k) {
    const float g = f[k];
    const float* p = src(k);
    a0 = mulAdd(a0, g, hn::LoadU(d, p));
    a1 = mulAdd(a1, g, hn::LoadU(d, p + L));
    a2 = mulAdd(a2, g, hn::LoadU(d, p + 2 * L));
    a3 = mulAdd(a3, g, hn::LoadU(d, p + 3 * L));
  }
  hn::StoreU(a0, d, out);
  hn::StoreU(a1, d, out + L);
  hn::StoreU(a2, d, out + 2 * L);
  hn::StoreU(a3, d, out + 3 * L);
}

// One vector of outputs likewise.
template <class Src>
HWY_INLINE void oneSum(float* out, const float* f, int taps, const Src& src) {
  const D d;
  V a0 = hn::Zero(d);
  for (int k = 0; k < taps; ++k) a0 = mulAdd(a0, f[k], hn::LoadU(d, src(k)));
  hn::StoreU(a0, d, out);
}

}  // namespace

#if HWY_TARGET == HWY_AVX3
namespace {

// Tap k of the row filter for J neighbouring output vectors, whose inputs
// are the vectors v[j + Q] and v[j + Q + 1] (loaded once per block): tap k
// takes samples k - 16 Q onwards of that pair, picked out by one two-source
// permute instead of an unaligned load per tap (the instruction itself:
// this version of the library has no operation for it). Each lane still
// adds f[k] times its own sample to its own sum in tap order.
template <int J, int Q>
HWY_INLINE void rowTaps(V* a, const V* v, const float* f, int k0, int k1) {
  const D d;
  const hn::RebindToSigned<D> di;
  const auto iota = hn::Iota(di, 0);
  for (int k = k0; k < k1; ++k) {
    const __m512i idx = hn::Add(iota, hn::Set(di, k - 16 * Q)).raw;
    const V g = hn::Set(d, f[k]);
#pragma GCC unroll 8
    for (int j = 0; j < J; ++j)
      a[j] =
          hn::Add(a[j], hn::Mul(g, V{_mm512_permutex2var_ps(v[j + Q].raw, idx, v[j + Q + 1].raw)}));
  }
}

// The first outputs of filterRow in blocks of J vectors of 16, for up to 33
// taps: returns how many it wrote. A block loads whole vectors, so it runs
// only while they end within the n + taps - 1 input samples.
int filterRowBlocks(float* out, const float* in, int n, const float* f, int taps) {
  constexpr int J = 6;  // measured the fastest of three to eight sums
  constexpr int L = 16;
  const D d;
  if (taps > 33) return 0;
  const int loaded = (J + (taps > 16 ? 2 : 1)) * L;  // input samples a block loads
  int x = 0;
  for (; x + J * L <= n && x + loaded <= n + taps - 1; x += J * L) {
    V a[J];
    V v[J + 2];
#pragma GCC unroll 8
    for (int j = 0; j < J; ++j) a[j] = hn::Zero(d);
      // The source row mostly comes from beyond the caches: ask for the
      // samples of the block after next while this one is summed.
#pragma GCC unroll 8
    for (int j = 0; j < J; ++j) hwy::Prefetch(in + x + (2 * J + j) * L);
#pragma GCC unroll 8
    for (int j = 0; j <= J; ++j) v[j] = hn::LoadU(d, in + x + j * L);
    rowTaps<J, 0>(a, v, f, 0, taps < 16 ? taps : 16);
    if (taps > 16) {
      v[J + 1] = hn::LoadU(d, in + x + (J + 1) * L);
      rowTaps<J, 1>(a, v, f, 16, taps);
    }
#pragma GCC unroll 8
    for (int j = 0; j < J; ++j) hn::StoreU(a[j], d, out + x + j * L);
  }
  return x;
}

}  // namespace
#endif

void FilterRow(float* out, const float* in, int n, const float* f, int taps) {
  const D d;
  const int L = int(hn::Lanes(d));
  int x = 0;
#if HWY_TARGET == HWY_AVX3
  x = filterRowBlocks(out, in, n, f, taps);
#endif
  // Eight independent sums hide the add latency.
  for (; x + 8 * L <= n; x += 8 * L) {
    V a[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) a[j] = hn::Zero(d);
    const float* p = in + x;
    for (int k = 0; k < taps; ++k, ++p) {
      const float g = f[k];
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) a[j] = mulAdd(a[j], g, hn::LoadU(d, p + j * L));
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) hn::StoreU(a[j], d, out + x + j * L);
  }
  for (; x + 4 * L <= n; x += 4 * L) fourSums(out + x, f, taps, [&](int k) { return in + x + k; });
  for (; x + L <= n; x += L) oneSum(out + x, f, taps, [&](int k) { return in + x + k; });
  // Fewer than L outputs remain: the last L outputs again in one vector
  // (the same sums, so the overlap rewrites the same bits).
  if (x < n && n >= L) {
    oneSum(out + n - L, f, taps, [&](int k) { return in + n - L + k; });
    x = n;
  }
  for (; x < n; ++x) {
    float a = 0;
    for (int k = 0; k < taps; ++k) a += f[k] * in[x + k];
    out[x] = a;
  }
}

void FilterColumns(float* out, const float* const* rows, int n, const float* f, int taps) {
  const D d;
  const int L = int(hn::Lanes(d));
  int x = 0;
  for (; x + 4 * L <= n; x += 4 * L) fourSums(out + x, f, taps, [&](int k) { return rows[k] + x; });
  for (; x + L <= n; x += L) oneSum(out + x, f, taps, [&](int k) { return rows[k] + x; });
  for (; x < n; ++x) {
    float a = 0;
    for (int k = 0; k < taps; ++k) a += f[k] * rows[k][x];
    out[x] = a;
  }
}

// Two output rows from one pass over taps+1 rows: out0 from rows 0 .. taps-1
// and out1 from rows 1 .. taps, each row loaded once for both; each output
// still adds its taps in increasing order.
void FilterColumnPair(float* out0, float* out1, const float* const* rows, int n, const float* f,
                      int taps) {
  const D d;
  const int L = int(hn::Lanes(d));
  int x = 0;
  for (; x + 2 * L <= n; x += 2 * L) {
    V a0 = hn::Zero(d), a1 = a0, b0 = a0, b1 = a0;
    {
      const float* p = rows[0] + x;
      a0 = mulAdd(a0, f[0], hn::LoadU(d, p));
      a1 = mulAdd(a1, f[0], hn::LoadU(d, p + L));
    }
    for (int k = 1; k < taps; ++k) {
      const float* p = rows[k] + x;
      const V v0 = hn::LoadU(d, p), v1 = hn::LoadU(d, p + L);
      a0 = mulAdd(a0, f[k], v0);
      a1 = mulAdd(a1, f[k], v1);
      b0 = mulAdd(b0, f[k - 1], v0);
      b1 = mulAdd(b1, f[k - 1], v1);
    }
    {
      const float* p = rows[taps] + x;
      b0 = mulAdd(b0, f[taps - 1], hn::LoadU(d, p));
      b1 = mulAdd(b1, f[taps - 1], hn::LoadU(d, p + L));
    }
    hn::StoreU(a0, d, out0 + x);
    hn::StoreU(a1, d, out0 + x + L);
    hn::StoreU(b0, d, out1 + x);
    hn::StoreU(b1, d, out1 + x + L);
  }
  for (; x < n; ++x) {
    float a = 0, b = 0;
    for (int k = 0; k < taps; ++k) a += f[k] * rows[k][x];
    for (int k = 0; k < taps; ++k) b += f[k] * rows[k + 1][x];
    out0[x] = a;
    out1[x] = b;
  }
}

namespace {

// Adds row k's two vectors v0, v1 to the sums of outputs R0 .. R1 of a
// column quad, output r taking tap k - r.
template <int R0, int R1>
HWY_INLINE void quadRow(V (*a)[2], V v0, V v1, const float* f, int k) {
#pragma GCC unroll 4
  for (int r = R0; r <= R1; ++r) {
    const float g = f[k - r];
    a[r][0] = mulAdd(a[r][0], g, v0);
    a[r][1] = mulAdd(a[r][1], g, v1);
  }
}

}  // namespace

// Four output rows from one pass over taps+3 rows: out[r] from rows r ..
// r+taps-1, each row loaded once for all four; each output still adds its
// taps in increasing order. Rows 0 .. 2 and taps .. taps+2 feed only some
// of the outputs.
void FilterColumnQuad(float* const out[4], const float* const* rows, int n, const float* f,
                      int taps) {
  const D d;
  const int L = int(hn::Lanes(d));
  int x = 0;
  for (; x + 2 * L <= n; x += 2 * L) {
    V a[4][2];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) a[r][0] = a[r][1] = hn::Zero(d);
    auto row = [&](int k, V& v0, V& v1) {
      v0 = hn::LoadU(d, rows[k] + x);
      v1 = hn::LoadU(d, rows[k] + x + L);
    };
    V v0, v1;
    row(0, v0, v1);
    quadRow<0, 0>(a, v0, v1, f, 0);
    row(1, v0, v1);
    quadRow<0, 1>(a, v0, v1, f, 1);
    row(2, v0, v1);
    quadRow<0, 2>(a, v0, v1, f, 2);
    for (int k = 3; k < taps; ++k) {
      row(k, v0, v1);
      quadRow<0, 3>(a, v0, v1, f, k);
    }
    row(taps, v0, v1);
    quadRow<1, 3>(a, v0, v1, f, taps);
    row(taps + 1, v0, v1);
    quadRow<2, 3>(a, v0, v1, f, taps + 1);
    row(taps + 2, v0, v1);
    quadRow<3, 3>(a, v0, v1, f, taps + 2);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      hn::StoreU(a[r][0], d, out[r] + x);
      hn::StoreU(a[r][1], d, out[r] + x + L);
    }
  }
  for (; x < n; ++x) {
    for (int r = 0; r < 4; ++r) {
      float a = 0;
      for (int k = 0; k < taps; ++k) a += f[k] * rows[k + r][x];
      out[r][x] = a;
    }
  }
}

void Difference(float* out, const float* b, const float* a, int n) {
  const D d;
  const int L = int(hn::Lanes(d));
  int i = 0;
  for (; i + 2 * L <= n; i += 2 * L) {
    hn::StoreU(hn::Sub(hn::LoadU(d, b + i), hn::LoadU(d, a + i)), d, out + i);
    hn::StoreU(hn::Sub(hn::LoadU(d, b + i + L), hn::LoadU(d, a + i + L)), d, out + i + L);
  }
  for (; i < n; ++i) out[i] = b[i] - a[i];
}

namespace {

// The larger (Hi) or smaller of two samples; with a NaN either, which the
// marks allow (a sample next to a NaN is no candidate).
template <bool Hi>
HWY_INLINE float bound(float a, float b) {
  return Hi ? (a > b ? a : b) : (a < b ? a : b);
}

}  // namespace

void RowBounds(float* const* hi, float* const* lo, const float* const* rows, int levels, int n) {
  const D d;
  const int L = int(hn::Lanes(d));
  if (n < L) {
    for (int j = 1; j + 1 < levels; ++j)
      for (int x = 0; x < n; ++x) {
        float h = rows[j][x], l = h;
        for (int k = j - 1; k <= j + 1; ++k)
          for (int dx = -1; dx <= 1; ++dx) {
            h = bound<true>(h, rows[k][x + dx]);
            l = bound<false>(l, rows[k][x + dx]);
          }
        hi[j - 1][x] = h;
        lo[j - 1][x] = l;
      }
    return;
  }
  // The vectors from x: each level's bounds of three neighbouring columns,
  // then of three neighbouring levels, each level's read once for the
  // three that it neighbours.
  auto one = [&](int x) {
    V h0, l0, h1, l1;
    for (int k = 0; k < levels; ++k) {
      const float* r = rows[k] + x;
      const V a = hn::LoadU(d, r - 1), b = hn::LoadU(d, r), c = hn::LoadU(d, r + 1);
      const V h = hn::Max(hn::Max(a, b), c);
      const V l = hn::Min(hn::Min(a, b), c);
      if (k >= 2) {
        hn::StoreU(hn::Max(hn::Max(h0, h1), h), d, hi[k - 2] + x);
        hn::StoreU(hn::Min(hn::Min(l0, l1), l), d, lo[k - 2] + x);
      }
      h0 = h1;
      l0 = l1;
      h1 = h;
      l1 = l;
    }
  };
  int x = 0;
  for (; x + L <= n; x += L) one(x);
  // The last samples as the row's last whole vector (the same bounds again).
  if (x < n) one(n - L);
}

void MarkBounded(unsigned* masks, const float* v, const float* const* hi, const float* const* lo,
                 int n, float preUp) {
  const D d;
  const int L = int(hn::Lanes(d));
  if (n < L) {
    unsigned m = 0;
    for (int i = 0; i < n; ++i) {
      const float x = v[i];
      const float h = bound<true>(bound<true>(hi[0][i], hi[1][i]), hi[2][i]);
      const float l = bound<false>(bound<false>(lo[0][i], lo[1][i]), lo[2][i]);
      if ((x >= preUp && x >= h) || (x <= -preUp && x <= l)) m |= 1u << i;
    }
    if (n > 0) masks[0] = m;
    return;
  }
  const V pu = hn::Set(d, preUp), nu = hn::Neg(pu);
  // Bit l for lane l of the samples from i on.
  auto marks = [&](int i) {
    const V x = hn::LoadU(d, v + i);
    const V h =
        hn::Max(hn::Max(hn::LoadU(d, hi[0] + i), hn::LoadU(d, hi[1] + i)), hn::LoadU(d, hi[2] + i));
    const V l =
        hn::Min(hn::Min(hn::LoadU(d, lo[0] + i), hn::LoadU(d, lo[1] + i)), hn::LoadU(d, lo[2] + i));
    const auto up = hn::And(hn::Ge(x, pu), hn::Ge(x, h));
    const auto down = hn::And(hn::Le(x, nu), hn::Le(x, l));
    uint8_t bits[8] = {};
    hn::StoreMaskBits(d, hn::Or(up, down), bits);
    uint32_t word;
    std::memcpy(&word, bits, sizeof word);
    return word;
  };
  int i = 0, c = 0;
  for (; i + L <= n; i += L, ++c) masks[c] = marks(i);
  // The last r < L samples as the top lanes of the row's last L.
  const int r = n - i;
  if (r > 0) masks[c] = marks(n - L) >> (L - r);
}

// The blur and scan entries of this set's kernel table.
void fillBlurKernels(Kernels& k) {
  k.filterRow = &FilterRow;
  k.filterColumns = &FilterColumns;
  k.filterColumnPair = &FilterColumnPair;
  k.filterColumnQuad = &FilterColumnQuad;
  k.difference = &Difference;
  k.markLanes = int(hn::Lanes(D()));
  k.rowBounds = &RowBounds;
  k.markBounded = &MarkBounded;
}

}  // namespace HWY_NAMESPACE
}  // namespace Detail
}  // namespace Fen
HWY_AFTER_NAMESPACE();
