#include "depot/tiles.h"

#include <cstdlib>

#include "image/partition.h"
#include "image/pgm.h"

namespace {

// The grid never has fewer than a quarter of height * width / extent tiles
// (less one), so a request past this bound is refused before the
// partitioner allocates a record for each of its tiles.
bool certainly_too_many(const Tarn::pgm_image& image, int extent) {
  double wanted = double(image.width) * double(image.height) / double(extent);
  return wanted > 4.0 * (double(kMaxTiles) + 2.0);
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
  if (certainly_too_many(image, extent)) {
    result = tile_result::too_many;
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
  delete[] image.data;
  return result;
}
