// The file of a libvips image in the format and with the options that
// `suffix` names (".png", ".jpg[Q=90]", ...), as the tests of the inputs
// make their fixtures.
#pragma once

#include <vips/vips8>

#include <string>

inline std::string vips_file(const vips::VImage& img, const char* suffix) {
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(suffix, &buf, &len);
  std::string s(static_cast<const char*>(buf), len);
  g_free(buf);
  return s;
}
