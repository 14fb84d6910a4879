// Cutting a stored image into tile files, for the partition service.
//
// Stateless; owns nothing beyond one call (the image and the tile array are
// released before it returns). One call at a time per image directory: tile
// files of concurrent calls for the same image would overwrite each other.
#pragma once

#include <string>

enum class tile_result { ok, not_loaded, too_many };

// Path of tile `index` of the image `name`: prefix, index in decimal, "_",
// name.
std::string tile_path(const std::string& prefix, int index, const std::string& name);

// Loads the image at `path`, cuts it into tiles of about `extent` pixels
// (positive) and writes every tile to tile_path(prefix, k, name). `count`
// receives the number of tiles. too_many: more than the 65,535 tiles a reply
// can count; nothing is written then.
tile_result cut_into_tiles(const std::string& path, const std::string& prefix,
                           const std::string& name, int extent, int& count);
