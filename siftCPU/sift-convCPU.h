// Filter templates of the CPU engine: a row filter whose output is written
// transposed, and the normalisation of its taps.
//
// econvolve(dst, src, width, height, filter, W) filters each of the `height`
// rows of `src` (each `width` samples) with the 2W+1 taps of `filter`,
// repeating the end samples of the row beyond its ends, and writes output i
// of row j to dst[i * height + j]. Every output is the float sum
// filter[0]*row[i-W] + ... + filter[2W]*row[i+W], accumulated from 0 in
// increasing tap order. The engine's fused blur (blur.h) gives the bits of
// two such passes; the tests hold it to this loop. `dst` must not overlap
// `src`. Pure functions; safe from any thread.
#pragma once

#include "siftCPU/fen_assert.h"

namespace Fen {

template <class T>
void econvolve(T* dst, const T* src, int width, int height, const T* filter, int W) {
  for (int j = 0; j < height; ++j) {
    const T* row = src + static_cast<long>(j) * width;
    for (int i = 0; i < width; ++i) {
      T acc = 0;
      const T* filter_pt = filter;
      const T* g = filter_pt;
      for (int k = i - W; k <= i + W; ++k, ++g) {
        const int idx = k < 0 ? 0 : (k > width - 1 ? width - 1 : k);
        acc += *g * row[idx];
      }
      // clang-format off
      FEN_ASSERT(g - filter_pt == 2*W+1);  // the diagnostic shows it as written
      // clang-format on
      dst[static_cast<long>(i) * height + j] = acc;
    }
  }
}

// Divides the 2W+1 taps by their sum (summed in order, in T).
template <class T>
void normalize(T* filter, int W) {
  T acc = 0;
  for (int k = 0; k < 2 * W + 1; ++k) acc += filter[k];
  for (int k = 0; k < 2 * W + 1; ++k) filter[k] /= acc;
}

}  // namespace Fen
