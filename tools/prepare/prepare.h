// Input preparation for the tools: any common image file in, an 8-bit grey
// binary PGM that the worker's in-memory loader reads out.
//
// PNG, JPEG, TIFF, WebP and the whole PBM/PGM/PPM/PAM family are decoded
// with libvips. The EXIF (or TIFF) orientation is applied; colour becomes
// grey with the weights 0.299 R + 0.587 G + 0.114 B on the stored
// (gamma-encoded) values; transparent parts are laid on white (PNG, TIFF,
// WebP; a PAM file's alpha is ignored); samples of any depth are scaled to
// 0..255 with rounding. The result is "P5\n<w> <h>\n255\n" and the raster.
// A PGM that Tarn::load_image (in memory) already reads exactly as written
// is handed on byte for byte, so the worker sees the very file; one that it
// reads but for its header comments goes on with its header written without
// them. Netpbm headers are read by Tarn::read_pnm_header (any number of
// comments); the decoder is given them without comments.
//
// Ownership: results are returned by value. Thread-safety: one call at a
// time (libvips keeps one error buffer per process); the library is
// initialised on first use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace prepare {

struct image_t {
  std::string pgm;  // the PGM file to hand on
  int width = 0, height = 0;
  bool passed_through = false;  // pgm is the input file's own bytes
};

// Prepares the image held in `bytes`; `name` is used in messages only. On
// failure returns false and sets `error` to "<name>: <reason>", the reason
// being libvips' own text where the decoder refused the file.
bool prepare_bytes(const std::string& bytes, const std::string& name, image_t& out,
                   std::string& error);

// Reads the file at `path` and prepares it. Only a regular file is read,
// and no further than its format needs: its first bytes name the format
// (anything else is refused unread), a netpbm file is read to the end of the
// raster its header announces, other formats are decoded by libvips from the
// open file once their header is within the pixel limit. Bytes past a
// netpbm raster are not read, and the result is then not passed_through.
bool prepare_file(const std::string& path, image_t& out, std::string& error);

// True when `name` ends in an extension of a format prepared here, in any
// case: .png .jpg .jpeg .jpe .tif .tiff .webp .pbm .pgm .ppm .pnm .pam.
bool image_extension(const std::string& name);

// Starts the decoding library, once per process; every function here that
// decodes or encodes does so itself. For callers that use the library
// directly.
void start_decoder();

// An image shrunk so that its longer side is a given number of pixels: the
// PGM of the shrunk samples and the factors from its pixels back to the
// original image's (original width / shrunk width, and the same for the
// heights).
struct shrunk_t {
  std::string pgm;  // "P5\n<w> <h>\n255\n" and the raster
  int width = 0, height = 0;
  double fx = 1, fy = 1;
};

// Shrinks the `width` x `height` samples of a loaded image (values in
// [0, 1], rows packed, as the worker's loader gives them) so that the longer
// side is `limit` pixels and the other keeps the aspect ratio (rounded, at
// least 1): the samples become 8-bit again (x 255, rounded) and go through
// libvips' resize. False and `error` when libvips fails. The caller checks
// that the image is larger than `limit`.
bool shrink_samples(const float* samples, int width, int height, int limit, shrunk_t& out,
                    std::string& error);

// A key point found in the shrunk image, put into the original image's
// pixels: pixel centres map onto pixel centres, x = (x' + 1/2) fx - 1/2 (y
// likewise), and the scale is multiplied by sqrt(fx fy).
void to_original(const shrunk_t& s, float& x, float& y, float& scale);

// Encodes an interleaved 8-bit RGB raster as PNG through libvips; false and
// `error` on failure.
bool encode_png(const unsigned char* rgb, int width, int height, std::string& png,
                std::string& error);

// What resize_grey gave.
enum class resize_result { ok, unexpected, failed };

// Resizes the 8-bit grey raster `in` of `width` x `height` (rows packed) to
// `new_width` x `new_height` with libvips' resize. `unexpected` when the
// result is of another size or type, `failed` with libvips' reason in
// `error` when it could not be made.
resize_result resize_grey(const std::uint8_t* in, int width, int height, int new_width,
                          int new_height, std::vector<std::uint8_t>& out, std::string& error);

}  // namespace prepare
