// The blur's and the scan's inner loops for one instruction set: compiled
// once per vector width (FEN_LANES_NS names the set, FEN_LANES its floats per
// register), each copy with its own target flags; choose.cc puts them in
// the set's table. Besides the intrinsics header, whose functions are never
// emitted out of line, it includes no header, so no out-of-line copy of an
// inline function built for a wider set can be picked up by code meant for
// any processor.
//
// The blur: every output is a float sum from 0 over the taps in increasing
// order, one multiply and one add per tap: each lane performs exactly the
// plain loop's sequence (plain.cc), so every width gives the same bits
// (-ffp-contract=off keeps the multiply and the add apart). The scan: the
// marks only select samples for the exact one-at-a-time test, and every
// real candidate is marked, so the candidates are those of the plain scan.
#if defined(__SSE__)
#include <immintrin.h>
#endif

namespace Fen {
namespace Detail {
namespace FEN_LANES_NS {

namespace {

typedef float vec_t __attribute__((vector_size(FEN_LANES * sizeof(float))));
constexpr int L = FEN_LANES;

inline vec_t load(const float* p) {
  vec_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store(float* p, vec_t v) { __builtin_memcpy(p, &v, sizeof v); }

typedef int ivec_t __attribute__((vector_size(FEN_LANES * sizeof(int))));

// Bit l set when lane l of the comparison result m is true.
inline unsigned bitsOf(ivec_t m) {
#if defined(__AVX512F__) && FEN_LANES == 16
  return unsigned(_mm512_cmpneq_epi32_mask((__m512i)m, _mm512_setzero_si512()));
#elif defined(__AVX__) && FEN_LANES == 8
  return unsigned(_mm256_movemask_ps((__m256)m));
#elif defined(__SSE__) && FEN_LANES == 4
  return unsigned(_mm_movemask_ps((__m128)m));
#else
  unsigned b = 0;
  for (int l = 0; l < FEN_LANES; ++l) b |= unsigned(m[l] & 1) << l;
  return b;
#endif
}

}  // namespace

#if defined(__AVX512F__) && FEN_LANES == 16
// Tap k of the row filter for J neighbouring output vectors, whose inputs
// are the vectors v[j + Q] and v[j + Q + 1] (loaded once per block): tap k
// takes samples k - 16 Q onwards of that pair, picked out by one two-source
// permute instead of an unaligned load per tap. Each lane still adds f[k]
// times its own sample to its own sum in tap order.
template <int J, int Q>
inline void rowTaps(vec_t* a, const vec_t* v, const float* f, int k0, int k1) {
  const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int k = k0; k < k1; ++k) {
    const vec_t g = (vec_t)_mm512_set1_ps(f[k]);
    const __m512i idx = _mm512_add_epi32(iota, _mm512_set1_epi32(k - 16 * Q));
#pragma GCC unroll 8
    for (int j = 0; j < J; ++j)
      a[j] += g * (vec_t)_mm512_permutex2var_ps((__m512)v[j + Q], idx, (__m512)v[j + Q + 1]);
  }
}

// The first outputs of filterRow in blocks of J vectors, for up to 33
// taps: returns how many it wrote. A block loads whole vectors, so it runs
// only while they end within the n + taps - 1 input samples.
int filterRowBlocks(float* out, const float* in, int n, const float* f, int taps) {
  constexpr int J = 6;  // measured the fastest of three to eight sums
  if (taps > 33) return 0;
  const int loaded = (J + (taps > 16 ? 2 : 1)) * L;  // input samples a block loads
  int x = 0;
  for (; x + J * L <= n && x + loaded <= n + taps - 1; x += J * L) {
    vec_t a[J] = {};
    vec_t v[J + 2];
    // The source row mostly comes from beyond the caches: ask for the
    // samples of the block after next while this one is summed.
#pragma GCC unroll 8
    for (int j = 0; j < J; ++j) __builtin_prefetch(in + x + (2 * J + j) * L);
#pragma GCC unroll 8
    for (int j = 0; j <= J; ++j) v[j] = load(in + x + j * L);
    rowTaps<J, 0>(a, v, f, 0, taps < 16 ? taps : 16);
    if (taps > 16) {
      v[J + 1] = load(in + x + (J + 1) * L);
      rowTaps<J, 1>(a, v, f, 16, taps);
    }
#pragma GCC unroll 8
    for (int j = 0; j < J; ++j) store(out + x + j * L, a[j]);
  }
  return x;
}
#endif

// out[x] = f[0]*in[x] + ... + f[taps-1]*in[x+taps-1] for x in [0, n).
void filterRow(float* out, const float* in, int n, const float* f, int taps) {
  int x = 0;
#if defined(__AVX512F__) && FEN_LANES == 16
  x = filterRowBlocks(out, in, n, f, taps);
#endif
  // Eight independent sums hide the add latency.
  for (; x + 8 * L <= n; x += 8 * L) {
    vec_t a[8] = {};
    const float* p = in + x;
    for (int k = 0; k < taps; ++k, ++p) {
      const float g = f[k];
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) a[j] += g * load(p + j * L);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) store(out + x + j * L, a[j]);
  }
  for (; x + 4 * L <= n; x += 4 * L) {
    vec_t a0 = {}, a1 = {}, a2 = {}, a3 = {};
    const float* p = in + x;
    for (int k = 0; k < taps; ++k, ++p) {
      const float g = f[k];
      a0 += g * load(p);
      a1 += g * load(p + L);
      a2 += g * load(p + 2 * L);
      a3 += g * load(p + 3 * L);
    }
    store(out + x, a0);
    store(out + x + L, a1);
    store(out + x + 2 * L, a2);
    store(out + x + 3 * L, a3);
  }
  for (; x + L <= n; x += L) {
    vec_t a0 = {};
    for (int k = 0; k < taps; ++k) a0 += f[k] * load(in + x + k);
    store(out + x, a0);
  }
  // Fewer than L outputs remain: the last L outputs again in one vector
  // (the same sums, so the overlap rewrites the same bits).
  if (x < n && n >= L) {
    vec_t a0 = {};
    for (int k = 0; k < taps; ++k) a0 += f[k] * load(in + n - L + k);
    store(out + n - L, a0);
    x = n;
  }
  for (; x < n; ++x) {
    float a = 0;
    for (int k = 0; k < taps; ++k) a += f[k] * in[x + k];
    out[x] = a;
  }
}

// out[x] = f[0]*rows[0][x] + ... + f[taps-1]*rows[taps-1][x] for x in [0, n).
void filterColumns(float* out, const float* const* rows, int n, const float* f, int taps) {
  int x = 0;
  for (; x + 4 * L <= n; x += 4 * L) {
    vec_t a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int k = 0; k < taps; ++k) {
      const float g = f[k];
      const float* p = rows[k] + x;
      a0 += g * load(p);
      a1 += g * load(p + L);
      a2 += g * load(p + 2 * L);
      a3 += g * load(p + 3 * L);
    }
    store(out + x, a0);
    store(out + x + L, a1);
    store(out + x + 2 * L, a2);
    store(out + x + 3 * L, a3);
  }
  for (; x + L <= n; x += L) {
    vec_t a0 = {};
    for (int k = 0; k < taps; ++k) a0 += f[k] * load(rows[k] + x);
    store(out + x, a0);
  }
  for (; x < n; ++x) {
    float a = 0;
    for (int k = 0; k < taps; ++k) a += f[k] * rows[k][x];
    out[x] = a;
  }
}

// Two output rows from one pass over taps+1 rows: out0 from rows 0 .. taps-1
// and out1 from rows 1 .. taps, each row loaded once for both; each output
// still adds its taps in increasing order.
void filterColumnPair(float* out0, float* out1, const float* const* rows, int n, const float* f,
                      int taps) {
  int x = 0;
  for (; x + 2 * L <= n; x += 2 * L) {
    vec_t a0 = {}, a1 = {}, b0 = {}, b1 = {};
    {
      const float* p = rows[0] + x;
      a0 += f[0] * load(p);
      a1 += f[0] * load(p + L);
    }
    for (int k = 1; k < taps; ++k) {
      const float* p = rows[k] + x;
      const vec_t v0 = load(p), v1 = load(p + L);
      a0 += f[k] * v0;
      a1 += f[k] * v1;
      b0 += f[k - 1] * v0;
      b1 += f[k - 1] * v1;
    }
    {
      const float* p = rows[taps] + x;
      b0 += f[taps - 1] * load(p);
      b1 += f[taps - 1] * load(p + L);
    }
    store(out0 + x, a0);
    store(out0 + x + L, a1);
    store(out1 + x, b0);
    store(out1 + x + L, b1);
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
inline void quadRow(vec_t (*a)[2], vec_t v0, vec_t v1, const float* f, int k) {
#pragma GCC unroll 4
  for (int r = R0; r <= R1; ++r) {
    const float g = f[k - r];
    a[r][0] += g * v0;
    a[r][1] += g * v1;
  }
}

}  // namespace

// Four output rows from one pass over taps+3 rows: out[r] from rows r ..
// r+taps-1, each row loaded once for all four; each output still adds its
// taps in increasing order. Rows 0 .. 2 and taps .. taps+2 feed only some
// of the outputs.
void filterColumnQuad(float* const out[4], const float* const* rows, int n, const float* f,
                      int taps) {
  int x = 0;
  for (; x + 2 * L <= n; x += 2 * L) {
    vec_t a[4][2] = {};
    auto row = [&](int k, vec_t& v0, vec_t& v1) {
      v0 = load(rows[k] + x);
      v1 = load(rows[k] + x + L);
    };
    vec_t v0, v1;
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
      store(out[r] + x, a[r][0]);
      store(out[r] + x + L, a[r][1]);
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

void difference(float* out, const float* b, const float* a, int n) {
  int i = 0;
  for (; i + 2 * L <= n; i += 2 * L) {
    store(out + i, load(b + i) - load(a + i));
    store(out + i + L, load(b + i + L) - load(a + i + L));
  }
  for (; i < n; ++i) out[i] = b[i] - a[i];
}

int markCandidates(unsigned* masks, const float* p, int n, float preUp, __PTRDIFF_TYPE__ yo,
                   __PTRDIFF_TYPE__ so) {
  const vec_t pu = vec_t{} + preUp;
  int x = 0, c = 0;
  for (; x + L <= n; x += L, ++c) {
    const float* q = p + x;
    const vec_t v = load(q);
    const ivec_t up = v >= pu;
    const ivec_t down = v <= -pu;
    masks[c] = 0;
    // The eight neighbours in the sample's own level first, whatever the
    // pre-threshold says (in photos most vectors have a lane past it, and
    // the branch on it cost more than it saved): they reject most samples,
    // and the other eighteen are read only if a lane survives.
    // A NaN neighbour leaves the bound as it was, so it never unmarks.
    vec_t hi = load(q + 1), lo = hi;
    // The neighbour loops unrolled: straight-line loads and bounds.
#pragma GCC unroll 3
    for (int dy = -1; dy <= 1; ++dy)
#pragma GCC unroll 3
      for (int dx = -1; dx <= 1; ++dx) {
        if (dy == 0 && dx == 0) continue;
        const vec_t m = load(q + dy * yo + dx);
        hi = m > hi ? m : hi;
        lo = m < lo ? m : lo;
      }
    if (!bitsOf((up & (v > hi)) | (down & (v < lo)))) continue;
#pragma GCC unroll 2
    for (int ds = -1; ds <= 1; ds += 2)
#pragma GCC unroll 3
      for (int dy = -1; dy <= 1; ++dy)
#pragma GCC unroll 3
        for (int dx = -1; dx <= 1; ++dx) {
          const vec_t m = load(q + ds * so + dy * yo + dx);
          hi = m > hi ? m : hi;
          lo = m < lo ? m : lo;
        }
    masks[c] = bitsOf((up & (v > hi)) | (down & (v < lo)));
  }
  return x;
}

}  // namespace FEN_LANES_NS
}  // namespace Detail
}  // namespace Fen
