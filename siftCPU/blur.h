// The Gaussian blur of the scale space: both separable passes fused over
// bands of rows, in the images' own layout, with the inner loops in vectors
// of the widest instruction set the processor has.
//
// Output (x, y) is the float sum over k of f[k] * H(x, clamp(y - W + k)),
// where H(x, r) is the float sum over k of f[k] * src(clamp(x - W + k), r):
// the rows are filtered first and their results down each column next, every
// sum from 0 in increasing tap order, so the bits are those of the two
// transposing passes of econvolve. A band keeps the last 2W+1 filtered rows
// in a ring (three more, so that four output rows are summed in one pass), so
// the source is read once and the destination written once.
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstddef>

#include "siftCPU/simd/kernels.h"

namespace Fen {
namespace Detail {

// Floats of scratch that blurBand needs for a row of `width` and half-width W.
std::size_t blurScratchSize(int width, int W);

// Writes output rows y0 .. y1-1 of the width x height blur of `src` by the
// 2W+1 taps `f` into `dst` (same layout). `dst` may equal `src` when the
// band is the whole image; otherwise it must not overlap the source rows
// y0-W .. y1-1+W. `scratch` holds blurScratchSize(width, W) floats.
void blurBand(float* dst, const float* src, int width, int height, int y0, int y1, const float* f,
              int W, float* scratch, const Kernels& path);

}  // namespace Detail
}  // namespace Fen
