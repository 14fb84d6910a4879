// Grey-scale image record and the two loaders of 8-bit PGM files.
//
// A loader turns a PGM file (magic P2: text raster, P5: binary raster) into a
// pgm_image of width x height floats, row-major. On success it stores a new
// sample array into the record; the array comes from new float[] and belongs
// to the record's holder, who releases it with delete[]. On failure the record
// is left exactly as it was and nothing stays allocated.
// Tile tags ("#<a>#<b>Z" comments after the magic number and after the height)
// are read back into the four tile fields; a missing tag leaves its fields -1.
// The header forms each loader takes are those of pnm_header.h (one comment
// at most after the magic number, the width and the height).
// Thread-safety: the loaders share no state except reading `verbose`; any
// number of threads may load at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

#include "common/verbose.h"  // non-zero: failing loaders print their message

namespace Tarn {

// Largest width x height either loader accepts (2^28 samples, 1 GiB of
// floats). Larger or non-positive dimensions are a header error.
constexpr int64_t kMaxPixels = int64_t(1) << 28;

struct pgm_image {
  float* data;        // width * height samples, 0..1 for a well-formed file
  int32_t width;      // columns
  int32_t height;     // rows
  int32_t tile_row;   // row of this tile in its grid; -1 without a first tag
  int32_t tile_col;   // column of this tile in its grid; -1 without a second tag
  int32_t tile_rows;  // rows of the grid; -1 without a first tag
  int32_t tile_cols;  // columns of the grid; -1 without a second tag
};

// Text of one comment line: what follows the "#", without the line end,
// NUL-terminated.
struct _comment {
  char text[1024];
};

// Skips white space and takes one character. A "#" makes the rest of the line
// (at most 1023 characters; the line end is consumed, not stored) the
// comment's text; a longer line fails the stream. Any other character is put
// back and the comment is left untouched.
std::istream& operator>>(std::istream& in, _comment& comment);

// Why a loader refused a file: each call reports its own (see load_image).
enum class pgm_status {
  ok = 0,
  not_pgm,            // no P2/P5 magic number; a file that cannot be opened or is empty
  sixteen_bit,        // maximum value above 255: more than 8 bits per sample
  bad_maxval,         // maximum value 0 or below: samples would have no scale
  header_error,       // a header field that cannot be read as a number
  bad_dimensions,     // width or height 0 or below
  too_large,          // more than kMaxPixels samples
  truncated,          // the raster ends before width x height samples
  bad_sample,         // a text sample that is no number, or is above the maximum value
  no_memory,          // the sample array could not be allocated
  misplaced_comment,  // a comment where the header has room for none
};

// A short text naming the reason, e.g. "16-bit samples" ("" for ok).
const char* pgm_status_text(pgm_status status);

// The loaders' internal error: thrown and caught inside each loader, never
// seen by callers. `message` is the text a verbose loader prints; `status`
// the reason the loader reports.
class exception {
 public:
  std::string message;
  pgm_status status = pgm_status::header_error;
  exception(std::string message);
  exception(std::string message, pgm_status status);
};

// Loads the PGM file at `path`. 0: `image` holds the new image. 1: the load
// failed (not PGM, header error, more than 8 bits, short or bad raster) and
// `image` is unchanged. When `why` is given it receives the reason (ok on
// success).
int load_image(std::string path, pgm_image& image, pgm_status* why = nullptr);

// The same for a whole PGM file held in memory: `file` points at its first
// byte and `length` bytes are readable there. The bytes stay the caller's;
// nothing beyond file[length - 1] is ever read. Same results.
int load_image(pgm_image& image, char* file, size_t length, pgm_status* why = nullptr);

}  // namespace Tarn
