// The decoding half of the input preparation: what needs libvips. The other
// half (prepare.cc: reading files, netpbm headers, the PGM files the worker
// takes as they are) calls these functions only for a file that must be
// decoded. They are either linked in (decode.cc) or, in sift-keys, taken
// from the codec module on first use (lazy.cc), so that a program whose
// images need no decoding never loads libvips.
#pragma once

#include <memory>
#include <string>

#include "image/pgm.h"
#include "image/pnm_header.h"
#include "tools/prepare/prepare.h"

namespace prepare {
namespace detail {

// A P1 to P6 file as the decoder is given it: the header as the netpbm
// reader read it, rewritten without comments ahead of the file's own raster.
// The decoder then never meets a header form it reads differently.
struct netpbm_file {
  Tarn::pnm_header h;
  std::string bytes;  // "P<k>\n<w> <h>\n[<maxval>\n]" and the raster
};

// The reason given for a file of a format not read here, after its name.
inline constexpr char kNotAnImage[] =
    ": not an image in a format these tools read (PNG, JPEG, TIFF, WebP, PBM, PGM, PPM, PAM)";

// The worker's in-memory loader on a copy of `bytes` (it takes a writable
// buffer): the samples, or nullptr when it refused the file (`why` says why).
std::unique_ptr<float[]> load_copy(const std::string& bytes, Tarn::pgm_image& image,
                                   Tarn::pgm_status* why = nullptr);

// Decodes `decoded` (the netpbm file `pnm` when the input is one, whose own
// bytes are `original`) into the prepared image; false and `error` (starting
// "<name>: ") when no allowed loader reads it or the decoder refused it.
bool decode_bytes(const std::string& decoded, const netpbm_file* pnm, const std::string& original,
                  const std::string& name, image_t& out, std::string& error);

// Decodes the PNG, JPEG, TIFF or WebP file open at `fd` (at its start);
// `path` is used in messages.
bool decode_file(int fd, const std::string& path, image_t& out, std::string& error);

}  // namespace detail
}  // namespace prepare
