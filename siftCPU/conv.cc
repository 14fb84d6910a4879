// The blocked row filter behind econvolve<float>.
//
// Four input rows (eight with AVX) are interleaved into one buffer of vectors
// (with the end samples repeated W times on each side), so that one vector
// multiply-add advances the same output position of all those rows. Each lane
// still adds its taps from 0 upwards in tap order, exactly as the plain loop
// does, so the results are bit-identical; -ffp-contract=off keeps the
// multiply and the add separate. The lanes of one output position are
// also neighbours in the transposed destination, so the stores are
// contiguous. Eight output positions run together to hide the add latency.
#include <algorithm>
#include <cstring>
#include <memory>

#include "siftCPU/sift-convCPU.h"

namespace Fen {
namespace Detail {

namespace {

// One SSE register of rows by default; one AVX register when the build
// targets a CPU that has it.
#ifdef __AVX__
constexpr int kLanes = 8;
#else
constexpr int kLanes = 4;
#endif
typedef float lanes_t __attribute__((vector_size(kLanes * sizeof(float))));

}  // namespace

void econvolveRows(float* dst, const float* src, int width, int height, const float* filter,
                   int W) {
  if (width <= 0 || height <= 0) return;
  const int taps = 2 * W + 1;
  const int padded = width + 2 * W;
  std::unique_ptr<lanes_t[]> rows(new lanes_t[padded]);
  const float* filter_pt = filter;

  for (int j0 = 0; j0 < height; j0 += kLanes) {
    const int live = std::min(kLanes, height - j0);
    // Interleave: lane r of rows[p] is sample p - W (clamped) of row j0 + r;
    // missing rows of the last block repeat its last row and are not stored.
    for (int r = 0; r < kLanes; ++r) {
      const float* row = src + static_cast<long>(j0 + std::min(r, live - 1)) * width;
      const float first = row[0];
      const float last = row[width - 1];
      for (int p = 0; p < W; ++p) rows[p][r] = first;
      for (int p = 0; p < width; ++p) rows[W + p][r] = row[p];
      for (int p = W + width; p < padded; ++p) rows[p][r] = last;
    }

    auto store = [&](int i, const lanes_t& acc) {
      float* out = dst + static_cast<long>(i) * height + j0;
      if (live == kLanes) {
        std::memcpy(out, &acc, sizeof(acc));
      } else {
        for (int r = 0; r < live; ++r) out[r] = acc[r];
      }
    };

    int i = 0;
    for (; i + 8 <= width; i += 8) {
      lanes_t a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
      const lanes_t* in = rows.get() + i;
      const float* g = filter_pt;
      for (int k = 0; k < taps; ++k, ++g) {
        const float f = *g;
        a0 += f * in[k];
        a1 += f * in[k + 1];
        a2 += f * in[k + 2];
        a3 += f * in[k + 3];
        a4 += f * in[k + 4];
        a5 += f * in[k + 5];
        a6 += f * in[k + 6];
        a7 += f * in[k + 7];
      }
      FEN_ASSERT(g - filter_pt == 2 * W + 1, "g - filter_pt == 2*W+1",
                 "void econvolve(T*, const T*, int, int, const T*, int) [with T = float]",
                 "siftCPU/sift-convCPU.h");
      store(i, a0);
      store(i + 1, a1);
      store(i + 2, a2);
      store(i + 3, a3);
      store(i + 4, a4);
      store(i + 5, a5);
      store(i + 6, a6);
      store(i + 7, a7);
    }
    for (; i < width; ++i) {
      lanes_t a0 = {};
      const lanes_t* in = rows.get() + i;
      const float* g = filter_pt;
      for (int k = 0; k < taps; ++k, ++g) a0 += *g * in[k];
      FEN_ASSERT(g - filter_pt == 2 * W + 1, "g - filter_pt == 2*W+1",
                 "void econvolve(T*, const T*, int, int, const T*, int) [with T = float]",
                 "siftCPU/sift-convCPU.h");
      store(i, a0);
    }
  }
}

}  // namespace Detail
}  // namespace Fen
