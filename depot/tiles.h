// Cutting a stored image into tile files, for the partition service.
//
// Stateless: the loaded image and the tile array live only for one call and
// are released before it returns. Calls for different images may run at
// once; two calls for the same image would overwrite each other's tiles.
#pragma once

#include <string>

// The most tiles a partition reply can count (its field has 16 bits).
constexpr int kMaxTiles = 65535;

enum class tile_result { ok, not_loaded, no_memory, too_many, names_too_long };

// Longest tile path a request can reach: the depot takes paths of at most
// this many characters.
constexpr size_t kMaxTilePathChars = 99;

// Path of tile `index` of the image `name`: prefix, index in decimal, "_",
// name.
std::string tile_path(const std::string& prefix, int index, const std::string& name);

// Loads the image at `path`, cuts it into tiles of about `extent` pixels
// (positive) and writes tile k to tile_path(prefix, k, name). `count`
// receives the number of tiles (when refused: the number the grid would
// have). too_many: more than kMaxTiles tiles;
// names_too_long: the last tile's name would not fit a file reference (38
// characters) or its path would pass kMaxTilePathChars, so no request could
// fetch it. No tile is written in either case, nor is anything allocated
// for the tiles. A tile that cannot be written is simply missing.
tile_result cut_into_tiles(const std::string& path, const std::string& prefix,
                           const std::string& name, int extent, int& count);
