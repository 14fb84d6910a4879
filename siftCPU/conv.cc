// The blocked row filter behind econvolve<float>.
//
// Sixteen input rows are interleaved into one buffer of float vectors (with
// the end samples repeated W times on each side), so that one vector
// multiply-add advances the same output position of several rows. Each lane
// still adds its taps from 0 upwards in tap order, exactly as the plain loop
// does, so the results are bit-identical; -ffp-contract=off keeps the
// multiply and the add separate. The sixteen outputs of one position are
// neighbours in the transposed destination: each position is stored as one
// whole 64-byte line. Outputs go in strips of 256 positions, so the strided
// stores of a tall image stay within a few hundred pages, and outputs larger
// than the caches are written with streaming stores. Two positions run
// together to hide the add latency.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "siftCPU/sift-convCPU.h"

#ifdef __SSE__
#include <xmmintrin.h>
#endif

namespace Fen {
namespace Detail {

namespace {

// One SSE register of floats by default; one AVX register when the build
// targets a CPU that has it.
#ifdef __AVX__
constexpr int kLanes = 8;
#else
constexpr int kLanes = 4;
#endif
constexpr int kRows = 16;  // rows per block: one cache line of outputs
constexpr int kVecs = kRows / kLanes;
constexpr int kStrip = 256;  // output positions per strip
constexpr std::size_t kStreamBytes = std::size_t(8) << 20;
typedef float lanes_t __attribute__((vector_size(kLanes * sizeof(float))));
typedef float quad_t __attribute__((vector_size(4 * sizeof(float))));

struct Block {
  lanes_t v[kVecs];
};

// Lane r of rows[p - p0] becomes sample clamp(p, 0, width - 1) of rowp[r],
// for p = p0 .. p1-1: the end samples repeat beyond the row's ends.
void interleave(Block* rows, const float* const rowp[kRows], int width, int p0, int p1) {
  const int m0 = std::max(p0, 0), m1 = std::min(p1, width);  // unclamped middle
  for (int p = p0; p < m0; ++p)
    for (int r = 0; r < kRows; ++r) rows[p - p0].v[r / kLanes][r % kLanes] = rowp[r][0];
  for (int p = m1; p < p1; ++p)
    for (int r = 0; r < kRows; ++r) rows[p - p0].v[r / kLanes][r % kLanes] = rowp[r][width - 1];
  // The middle four samples by four rows at a time: load, transpose, store,
  // so that each Block is written whole.
  int p = m0;
  for (; p + 4 <= m1; p += 4) {
    for (int r0 = 0; r0 < kRows; r0 += 4) {
      quad_t q[4];
      for (int t = 0; t < 4; ++t) std::memcpy(&q[t], rowp[r0 + t] + p, sizeof(quad_t));
      const quad_t t0 = __builtin_shufflevector(q[0], q[1], 0, 4, 1, 5);
      const quad_t t1 = __builtin_shufflevector(q[2], q[3], 0, 4, 1, 5);
      const quad_t t2 = __builtin_shufflevector(q[0], q[1], 2, 6, 3, 7);
      const quad_t t3 = __builtin_shufflevector(q[2], q[3], 2, 6, 3, 7);
      const quad_t c[4] = {
          __builtin_shufflevector(t0, t1, 0, 1, 4, 5), __builtin_shufflevector(t0, t1, 2, 3, 6, 7),
          __builtin_shufflevector(t2, t3, 0, 1, 4, 5), __builtin_shufflevector(t2, t3, 2, 3, 6, 7)};
      for (int t = 0; t < 4; ++t)
        std::memcpy(reinterpret_cast<float*>(&rows[p - p0 + t]) + r0, &c[t], sizeof(quad_t));
    }
  }
  for (; p < m1; ++p)
    for (int r = 0; r < kRows; ++r) rows[p - p0].v[r / kLanes][r % kLanes] = rowp[r][p];
}

// Stores the `live` outputs of one position (a Block) at `out`, streaming
// past the caches when asked and the block is whole and aligned.
void storeBlock(float* out, const Block& acc, int live, bool stream) {
#ifdef __SSE__
  if (stream && live == kRows && (reinterpret_cast<std::uintptr_t>(out) & 15) == 0) {
    for (int v = 0; v < kVecs; ++v) {
      for (int l = 0; l < kLanes; l += 4) {
        __m128 x;
        std::memcpy(&x, reinterpret_cast<const float*>(&acc.v[v]) + l, sizeof x);
        _mm_stream_ps(out + v * kLanes + l, x);
      }
    }
    return;
  }
#else
  (void)stream;
#endif
  if (live == kRows) {
    std::memcpy(out, &acc, sizeof(acc));
  } else {
    float tmp[kRows];
    std::memcpy(tmp, &acc, sizeof(acc));
    std::memcpy(out, tmp, sizeof(float) * std::size_t(live));
  }
}

void checkTaps(const float* g, const float* filter_pt, int W) {
  FEN_ASSERT(g - filter_pt == 2 * W + 1, "g - filter_pt == 2*W+1",
             "void econvolve(T*, const T*, int, int, const T*, int) [with T = float]",
             "siftCPU/sift-convCPU.h");
}

// Filters the interleaved samples `in` for output positions i0 .. i1-1 of
// rows j0 .. j0+live-1 and stores each position's outputs; two positions
// run together to hide the add latency.
void filterBlock(float* dst, const Block* in, int i0, int i1, int j0, int live, int height,
                 const float* filter, int W, bool stream) {
  const int taps = 2 * W + 1;
  const float* filter_pt = filter;
  auto out = [&](int i) { return dst + static_cast<long>(i) * height + j0; };
  int i = i0;
  for (; i + 2 <= i1; i += 2) {
    Block a0 = {}, a1 = {};
    const Block* at = in + (i - i0);
    const float* g = filter_pt;
    for (int k = 0; k < taps; ++k, ++g) {
      const float f = *g;
#pragma GCC unroll 4
      for (int v = 0; v < kVecs; ++v) {
        a0.v[v] += f * at[k].v[v];
        a1.v[v] += f * at[k + 1].v[v];
      }
    }
    checkTaps(g, filter_pt, W);
    storeBlock(out(i), a0, live, stream);
    storeBlock(out(i + 1), a1, live, stream);
  }
  for (; i < i1; ++i) {
    Block a0 = {};
    const Block* at = in + (i - i0);
    const float* g = filter_pt;
    for (int k = 0; k < taps; ++k, ++g) {
      const float f = *g;
#pragma GCC unroll 4
      for (int v = 0; v < kVecs; ++v) a0.v[v] += f * at[k].v[v];
    }
    checkTaps(g, filter_pt, W);
    storeBlock(out(i), a0, live, stream);
  }
}

}  // namespace

void econvolveRows(float* dst, const float* src, int width, int height, const float* filter,
                   int W) {
  if (width <= 0 || height <= 0) return;
  const int strip = std::min(width, kStrip);
  std::unique_ptr<Block[]> rows(new Block[strip + 2 * W]);
  // An output larger than the caches is written around them: it would be
  // evicted before the next pass reads it anyway, and streaming stores save
  // reading each destination line first.
  const bool stream = std::size_t(width) * std::size_t(height) * sizeof(float) >= kStreamBytes;

  // Output positions go strip by strip and, within a strip, row block by
  // row block: the stores of one strip then stay within a few hundred pages
  // and fill each destination line completely before moving on.
  for (int i0 = 0; i0 < width; i0 += strip) {
    const int i1 = std::min(width, i0 + strip);  // outputs i0 .. i1-1
    const int p0 = i0 - W, p1 = i1 + W;          // samples p0 .. p1-1 (clamped)
    for (int j0 = 0; j0 < height; j0 += kRows) {
      const int live = std::min(kRows, height - j0);
      // Missing rows of the last block repeat its last row and are not
      // stored.
      const float* rowp[kRows];
      for (int r = 0; r < kRows; ++r)
        rowp[r] = src + static_cast<long>(j0 + std::min(r, live - 1)) * width;
      interleave(rows.get(), rowp, width, p0, p1);
      filterBlock(dst, rows.get(), i0, i1, j0, live, height, filter, W, stream);
    }
  }
#ifdef __SSE__
  if (stream) _mm_sfence();
#endif
}

}  // namespace Detail
}  // namespace Fen
