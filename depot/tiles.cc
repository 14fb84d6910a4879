#include "depot/tiles.h"

std::string tile_path(const std::string& prefix, int index, const std::string& name) {
  return prefix + std::to_string(index) + "_" + name;
}

tile_result cut_into_tiles(const std::string&, const std::string&, const std::string&, int,
                           int& count) {
  count = 0;
  return tile_result::not_loaded;
}
