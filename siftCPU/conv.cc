// The blocked row filter behind econvolve<float>.
//
// Sixteen input rows are interleaved into one buffer of float vectors (with
// the end samples repeated W times on each side), so that one vector
// multiply-add advances the same output position of several rows. Each lane
// still adds its taps from 0 upwards in tap order, exactly as the plain loop
// does, so the results are bit-identical; -ffp-contract=off keeps the
// multiply and the add separate. The sixteen outputs of one position are
// neighbours in the transposed destination: each position is stored as one
// whole 64-byte line, which keeps the strided stores of a tall image from
// re-reading lines and thrashing the TLB. Two positions run together to
// hide the add latency.
#include <algorithm>
#include <cstring>
#include <memory>

#include "siftCPU/sift-convCPU.h"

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
typedef float lanes_t __attribute__((vector_size(kLanes * sizeof(float))));

struct Block {
  lanes_t v[kVecs];
};

}  // namespace

void econvolveRows(float* dst, const float* src, int width, int height, const float* filter,
                   int W) {
  if (width <= 0 || height <= 0) return;
  const int taps = 2 * W + 1;
  const int padded = width + 2 * W;
  std::unique_ptr<Block[]> rows(new Block[padded]);
  const float* filter_pt = filter;

  for (int j0 = 0; j0 < height; j0 += kRows) {
    const int live = std::min(kRows, height - j0);
    // Interleave: lane r of rows[p] is sample p - W (clamped) of row j0 + r;
    // missing rows of the last block repeat its last row and are not stored.
    for (int r = 0; r < kRows; ++r) {
      const float* row = src + static_cast<long>(j0 + std::min(r, live - 1)) * width;
      const float first = row[0];
      const float last = row[width - 1];
      const int vi = r / kLanes, li = r % kLanes;
      for (int p = 0; p < W; ++p) rows[p].v[vi][li] = first;
      for (int p = 0; p < width; ++p) rows[W + p].v[vi][li] = row[p];
      for (int p = W + width; p < padded; ++p) rows[p].v[vi][li] = last;
    }

    auto store = [&](int i, const Block& acc) {
      float* out = dst + static_cast<long>(i) * height + j0;
      if (live == kRows) {
        std::memcpy(out, &acc, sizeof(acc));
      } else {
        float tmp[kRows];
        std::memcpy(tmp, &acc, sizeof(acc));
        std::memcpy(out, tmp, sizeof(float) * std::size_t(live));
      }
    };

    int i = 0;
    for (; i + 2 <= width; i += 2) {
      Block a0 = {}, a1 = {};
      const Block* in = rows.get() + i;
      const float* g = filter_pt;
      for (int k = 0; k < taps; ++k, ++g) {
        const float f = *g;
#pragma GCC unroll 4
        for (int v = 0; v < kVecs; ++v) {
          a0.v[v] += f * in[k].v[v];
          a1.v[v] += f * in[k + 1].v[v];
        }
      }
      FEN_ASSERT(g - filter_pt == 2 * W + 1, "g - filter_pt == 2*W+1",
                 "void econvolve(T*, const T*, int, int, const T*, int) [with T = float]",
                 "siftCPU/sift-convCPU.h");
      store(i, a0);
      store(i + 1, a1);
    }
    for (; i < width; ++i) {
      Block a0 = {};
      const Block* in = rows.get() + i;
      const float* g = filter_pt;
      for (int k = 0; k < taps; ++k, ++g) {
        const float f = *g;
#pragma GCC unroll 4
        for (int v = 0; v < kVecs; ++v) a0.v[v] += f * in[k].v[v];
      }
      FEN_ASSERT(g - filter_pt == 2 * W + 1, "g - filter_pt == 2*W+1",
                 "void econvolve(T*, const T*, int, int, const T*, int) [with T = float]",
                 "siftCPU/sift-convCPU.h");
      store(i, a0);
    }
  }
}

}  // namespace Detail
}  // namespace Fen
