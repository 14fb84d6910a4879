// Cutting a stored image into tile files, for the partition service.
//
// Stateless: the loaded image and the tile array live only for one call and
// are released before it returns. Calls for different images may run at
// once; two calls for the same image would overwrite each other's tiles.
#pragma once

#include <string>

// The most tiles a partition reply can count (its field has 16 bits).
constexpr int kMaxTiles = 65535;

enum class tile_result { ok, not_loaded, no_memory, too_many };

// Path of tile `index` of the image `name`: prefix, index in decimal, "_",
// name.
std::string tile_path(const std::string& prefix, int index, const std::string& name);

// Loads the image at `path`, cuts it into tiles of about `extent` pixels
// (positive) and writes tile k to tile_path(prefix, k, name). `count`
// receives the number of tiles. too_many: more than kMaxTiles tiles; no tile
// is written then. A tile that cannot be written is simply missing.
tile_result cut_into_tiles(const std::string& path, const std::string& prefix,
                           const std::string& name, int extent, int& count);
