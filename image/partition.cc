// Grid choice and tile cutting, and the binary tile writer.
#include "image/partition.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "common/replace_file.h"

namespace Tarn {

namespace {

float square(float x) { return x * x; }

// Rows and columns of the grid. Single precision throughout, conversions
// truncate: start from the integer parts of the ideal row and column counts,
// then take whichever of the four neighbouring grids comes strictly closest to
// the wanted tile count, breaking the tie between one more column and one more
// row by the image's orientation.
void choose_grid(int32_t height, int32_t width, int area, int& rows, int& cols) {
  const float h = float(height), w = float(width);
  const float t = h * w / float(area);
  const float rows_f = std::sqrt(h / w * t);
  const float cols_f = std::sqrt(w / h * t);
  int r = int(rows_f), c = int(cols_f);
  const float e0 = square(float(c * r) - t);
  const float e1 = square(float((c + 1) * r) - t);
  const float e2 = square(float((r + 1) * c) - t);
  const float e3 = square(float((c + 1) * (r + 1)) - t);
  if (e0 < e1 && e0 < e2 && e0 < e3) {
    // the starting grid is the closest
  } else if (e1 < e0 && e1 < e2 && e1 < e3) {
    c += 1;
  } else if (e2 < e0 && e2 < e1 && e2 < e3) {
    r += 1;
  } else if (e1 == e2) {
    if (rows_f >= cols_f)
      r += 1;
    else
      c += 1;
  } else {
    r += 1;
    c += 1;
  }
  rows = r > 0 ? r : 1;
  cols = c > 0 ? c : 1;
}

}  // namespace

void partition_grid(int32_t height, int32_t width, int area, int& rows, int& cols) {
  choose_grid(height, width, area, rows, cols);
}

namespace {

void free_tiles(pgm_image* tiles, int made) {
  for (int k = 0; k < made; ++k) std::free(tiles[k].data);
  std::free(tiles);
}

}  // namespace

pgm_image* partitionare(pgm_image& image, int& count, int area) {
  const int32_t H = image.height, W = image.width;
  int rows, cols;
  choose_grid(H, W, area, rows, cols);
  const float h = float(H), w = float(W);
  // Tile size and origins are taken from the single-precision quotients. For
  // dimensions beyond float's exact integers those can overshoot the source by
  // a few pixels; the clamps keep every tile inside it and change nothing
  // otherwise.
  const int32_t tw = std::min(int32_t(w / float(cols)), W);
  const int32_t th = std::min(int32_t(h / float(rows)), H);

  count = 0;
  const size_t n = size_t(rows) * size_t(cols);
  auto* tiles = static_cast<pgm_image*>(std::malloc(n * sizeof(pgm_image)));
  if (tiles == nullptr) return nullptr;
  const size_t tile_bytes = std::max<size_t>(1, size_t(tw) * size_t(th) * sizeof(float));
  int made = 0;
  for (int i = 0; i < rows; ++i) {
    const int32_t y0 = std::min(int32_t((h / float(rows)) * float(i)), H - th);
    for (int j = 0; j < cols; ++j) {
      const int32_t x0 = std::min(int32_t((w / float(cols)) * float(j)), W - tw);
      pgm_image& tile = tiles[made];
      tile.data = static_cast<float*>(std::malloc(tile_bytes));
      if (tile.data == nullptr) {
        free_tiles(tiles, made);
        return nullptr;
      }
      tile.width = tw;
      tile.height = th;
      tile.tile_row = i;
      tile.tile_col = j;
      tile.tile_rows = rows;
      tile.tile_cols = cols;
      // Row offsets in exact integer arithmetic: a single-precision product
      // would drift off the row once y * W passes 2^24.
      for (int32_t ty = 0; ty < th; ++ty) {
        const float* src = image.data + size_t(y0 + ty) * size_t(W) + size_t(x0);
        std::memcpy(tile.data + size_t(ty) * size_t(tw), src, size_t(tw) * sizeof(float));
      }
      ++made;
    }
  }
  count = made;
  return tiles;
}

namespace {

unsigned char to_byte(float sample) {
  float v = sample;
  if (v > 1.0f) v = 1.0f;
  if (!(v >= 0.0f)) v = 0.0f;  // also not-a-number
  return static_cast<unsigned char>(int(v * 255));
}

void report(const char* what, const std::string& path) {
  if (verbose) std::cout << "\n" << what << path << "\n" << std::flush;
}

}  // namespace

int savePgm(pgm_image image, std::string path) {
  char head[128];
  const int head_len =
      std::snprintf(head, sizeof head, "P5\n#%d#%dZ\n%d %d\n#%d#%dZ\n255\n", image.tile_row,
                    image.tile_rows, image.width, image.height, image.tile_col, image.tile_cols);
  file_replacement out(path, 0666);
  if (out.fd() < 0) {
    report("Could not open '", path);
    return 0;
  }
  bool ok = out.write(head, size_t(head_len));
  const size_t width = image.width > 0 ? size_t(image.width) : 0;
  const size_t height = image.height > 0 ? size_t(image.height) : 0;
  std::vector<unsigned char> row(width);
  for (size_t y = 0; ok && y < height; ++y) {
    const float* src = image.data + y * width;
    for (size_t x = 0; x < width; ++x) row[x] = to_byte(src[x]);
    ok = out.write(row.data(), width);
  }
  if (!out.commit())
    report(out.failed_step() == file_replacement::step::place ? "Could not open '"
                                                              : "Could not write '",
           path);
  return 0;
}

}  // namespace Tarn
