// The engine's internal steps that its files and its tests share: the
// resamplers, the histogram normalisation, the page hint and the extrema
// scan. Private to the engine and its tests.
#pragma once

#include <cstddef>
#include <vector>

#include "siftCPU/siftCPU.h"
#include "siftCPU/simd/kernels.h"

namespace Fen {
namespace Detail {

// Copies width * height floats.
void copy(pixel_t* dst, const pixel_t* src, int width, int height);

// Doubles each of `height` rows of `width` samples (a0, (a0+a1)/2, a1, ...,
// a(w-1), a(w-1)) and writes row j as column j of a 2*width x height image
// (sample k of row j at dst[k * height + j]). Two calls with width and
// height exchanged double both dimensions.
void copyAndUpsampleRows(pixel_t* dst, const pixel_t* src, int width, int height);

// Takes every d-th sample of every d-th row: floor(width/d) x floor(height/d).
void copyAndDownsample(pixel_t* dst, const pixel_t* src, int width, int height, int d);

// Scales [first, last) to unit Euclidean length (sum of squares in float,
// in order; divided by the norm plus the float epsilon).
void normalize_histogram(float_t* first, float_t* last);

// Asks the kernel to map the pages of a large array that is about to be
// written in full, which costs far less than one page fault per 4 KiB. A
// hint only: kernels without it leave the pages to fault in as usual. Asks
// for huge pages first (huge_pages).
void prefault(void* p, std::size_t bytes);

// Asks for huge pages, where the system gives them on request, for a large
// array that will be written in full: a fault and, at the end, a release
// for every 2 MiB instead of every 4 KiB.
void huge_pages(void* p, std::size_t bytes);

// Appends to `out`, in level, row, column order, every candidate of the DoG
// stack `dog` (`levels` levels of w x h, back to back): samples of levels
// 1 .. levels-2 off the outer frame with |v| >= pre (in double) that are
// strictly above, or strictly below, all 26 neighbours. Records get
// `octave`, column, row and level smin + stack index. With `marks`, samples
// are marked for the exact test by its rowBounds and markBounded first
// (nullptr: every sample gets the exact test); the result is the same.
void scanExtrema(std::vector<Sift::Keypoint>& out, const pixel_t* dog, int w, int h, int levels,
                 double pre, int octave, int smin, const Kernels* marks);
// The same for rows y0 .. y1-1, appending level k's candidates to out[k-1].
void scanLevels(std::vector<Sift::Keypoint>* out, const pixel_t* dog, int w, int h, int levels,
                int y0, int y1, double pre, int octave, int smin, const Kernels* marks);

}  // namespace Detail
}  // namespace Fen
