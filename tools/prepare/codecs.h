// The codec module's table: the functions that need libvips, libhdf5 or
// libgsf, gathered in one shared module (sift-codecs.so) that sift-keys
// loads on the first image that needs decoding or the first feature file it
// writes. The module is built with the program from the same sources, so
// the table passes C++ types; its version string must match the program's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/siftkeys/siftkeys.h"
#include "tools/prepare/decode.h"
#include "tools/prepare/prepare.h"

namespace codecs {

struct table {
  const char* version;  // SIFT_VERSION of the module's build
  bool (*decode_bytes)(const std::string& decoded, const prepare::detail::netpbm_file* pnm,
                       const std::string& original, const std::string& name, prepare::image_t& out,
                       std::string& error);
  bool (*decode_file)(int fd, const std::string& path, prepare::image_t& out, std::string& error);
  void (*start_decoder)();
  bool (*encode_png)(const unsigned char* rgb, int width, int height, std::string& png,
                     std::string& error);
  prepare::resize_result (*resize_grey)(const std::uint8_t* in, int width, int height,
                                        int new_width, int new_height,
                                        std::vector<std::uint8_t>& out, std::string& error);
  bool (*npz_archive)(const std::vector<siftkeys::Keypoint>& keys, std::string& bytes,
                      std::string& error);
  std::string (*group_name)(const std::string& path);
  // An HDF5 writer (features::h5_file) behind an opaque pointer.
  void* (*h5_new)();
  void (*h5_delete)(void* file);
  bool (*h5_open)(void* file, const std::string& path, std::string& error);
  bool (*h5_add)(void* file, const std::string& name, const std::vector<siftkeys::Keypoint>& keys,
                 std::string& error);
  bool (*h5_commit)(void* file, std::string& error);
};

}  // namespace codecs

// The module's one exported symbol.
#define SIFT_CODECS_ENTRY "sift_codecs_table"
extern "C" const codecs::table* sift_codecs_table();
