// Image partitioner and tile writer.
//
// partitionare cuts a loaded image into a grid of equal tiles of about `area`
// pixels each; savePgm writes an image as a binary PGM carrying its grid
// position in two tile tags, which the loaders of pgm.h read back.
// Ownership: the tile array and every tile's samples come from malloc and
// belong to the caller, who frees each tile's data and then the array. The
// source image is only read. Both functions keep no state (savePgm reads
// `verbose`); any number of threads may use them at once.
#pragma once

#include <string>

#include "image/pgm.h"

namespace Tarn {

// The grid partitionare chooses for an image of height x width and tiles of
// about `area` (positive) pixels: at least one row and one column. Lets a
// caller learn the number of tiles before anything is allocated.
void partition_grid(int32_t height, int32_t width, int area, int& rows, int& cols);

// Chooses a grid of about height * width / area tiles and copies them out of
// `image`, row by row: tile (i, j) is element i * tile_cols + j. `area` must
// be positive and `image` loaded. `count` receives the number of tiles. When
// memory runs out, everything allocated is released, `count` is 0 and the
// result is null.
pgm_image* partitionare(pgm_image& image, int& count, int area);

// Writes `image` to `path` as a binary PGM with maximum value 255, replacing
// any file of that name: samples are clamped to 0..1 (not-a-number as 0) and
// scaled to a byte by truncation. The file is written under a temporary name
// and renamed into place when complete, so a failed write never leaves a
// partial file at `path`. Always returns 0; under `verbose` a file that cannot
// be created or written is reported on standard output.
int savePgm(pgm_image image, std::string path);

}  // namespace Tarn
