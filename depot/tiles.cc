/*
 * Cuts a stored image into a grid of PGM tiles, working out the grid size and the longest tile
 * name before any cutting. Once the image is loaded, every outcome runs through the one clean-up
 * at the end.
 */
#include "depot/tiles.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "common/records.h"
#include "image/partition.h"
#include "image/pgm.h"

namespace {

// The number of tiles the grid for `image` has, computed without cutting.
long long tile_count(const Tarn::pgm_image& image, int extent) {
  int rows = 1, cols = 1;
  Tarn::partition_grid(image.height, image.width, extent, rows, cols);
  // Widened before multiplying: 50000 rows by 50000 columns give 2500000000, too many for a 32-bit
  // int.
  return static_cast<long long>(rows) * cols;
}

void release(Tarn::pgm_image* tiles, int count) {
  for (int k = 0; k < count; k++) std::free(tiles[k].data);
  std::free(tiles);
}

}  // namespace

std::string tile_path(const std::string& prefix, int index, const std::string& name) {
  return prefix + std::to_string(index) + "_" + name;
}

tile_result cut_into_tiles(const std::string& path, const std::string& prefix,
                           const std::string& name, int extent, int& count) {
  count = 0;
  Tarn::pgm_image image{};
  if (Tarn::load_image(path, image) != 0) return tile_result::not_loaded;

  tile_result result = tile_result::ok;
  Tarn::pgm_image* tiles = nullptr;
  const long long wanted = tile_count(image, extent);
  // The last index has the most digits, so if this name fits, all do: 12 tiles end with "11_" and
  // the name.
  const std::string last = std::to_string(wanted - 1) + "_" + name;
  if (wanted > kMaxTiles) {
    result = tile_result::too_many;
  } else if (last.size() > kFileNameBytes - 1 || prefix.size() + last.size() > kMaxTilePathChars) {
    result = tile_result::names_too_long;
  }
  if (result != tile_result::ok) {
    // The product may exceed an int, so the reported number stops at INT_MAX.
    count = static_cast<int>(std::min<long long>(wanted, INT_MAX));
  } else {
    tiles = Tarn::partitionare(image, count, extent);
    if (tiles == nullptr) {
      result = tile_result::no_memory;
    } else if (count > kMaxTiles) {
      result = tile_result::too_many;
    } else {
      for (int k = 0; k < count; k++) Tarn::savePgm(tiles[k], tile_path(prefix, k, name));
    }
  }
  if (tiles != nullptr) release(tiles, count);
  // The image's samples need delete[], the tiles' buffers free(); the two must not be swapped.
  delete[] image.data;
  return result;
}
