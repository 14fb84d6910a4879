// PGM loaders. Both read their header with the one netpbm header reader
// (pnm_header.h), each in its own form (the path loader with whole comment
// lines, the memory loader by white-space separated words), from a
// std::streambuf: a file buffer for the path loader, a read-only view of the
// caller's bytes for the memory loader. The raster decoder then reads on
// from the same buffer. Every size is checked before anything is allocated,
// and the new image is built aside and stored only on success.
#include "image/pgm.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "image/pnm_header.h"

namespace Tarn {

exception::exception(std::string message) : message(std::move(message)) {}
exception::exception(std::string message, pgm_status status)
    : message(std::move(message)), status(status) {}

const char* pgm_status_text(pgm_status status) {
  switch (status) {
    case pgm_status::ok:
      return "";
    case pgm_status::not_pgm:
      return "not a PGM image";
    case pgm_status::sixteen_bit:
      return "16-bit samples (maximum value above 255)";
    case pgm_status::bad_maxval:
      return "maximum value 0 or below";
    case pgm_status::header_error:
      return "unreadable header";
    case pgm_status::bad_dimensions:
      return "width or height 0 or below";
    case pgm_status::too_large:
      return "dimensions too large";
    case pgm_status::truncated:
      return "truncated raster";
    case pgm_status::bad_sample:
      return "text sample unreadable or above the maximum value";
    case pgm_status::no_memory:
      return "out of memory for the samples";
    case pgm_status::misplaced_comment:
      return "a comment where the header has room for none (one at most after the magic "
             "number, the width and the height)";
  }
  return "unknown";
}

std::istream& operator>>(std::istream& in, _comment& comment) {
  char c;
  if (!(in >> c)) return in;
  if (c == '#') {
    in.getline(comment.text, sizeof comment.text);
  } else {
    in.unget();
  }
  return in;
}

namespace {

const char kNotPgm[] = "Image is not in PGM format";
const char kNot8Bit[] = "Only 8-bit PGM files are supported";
const char kHeaderError[] = "PGM header reading error";
const char kLoadError[] = "File loading error";

// Decodes the raster that `in` is positioned at into a new float array.
// `available` is the number of bytes left in the input, or -1 when unknown.
// Binary samples are byte / 255 whatever the maximum value; text samples are
// white-space separated decimal integers divided by the maximum value.
float* decode_raster(std::istream& in, const pnm_header& h, int64_t available) {
  const size_t n = size_t(h.width) * size_t(h.height);
  const bool binary = h.kind == '5';
  if (available >= 0) {
    // A binary raster needs n bytes; a text one at least a digit per sample
    // and a separator between samples. A shorter input fails here, as the
    // reads below would, but without first allocating for the whole image.
    const int64_t needed = binary ? int64_t(n) : 2 * int64_t(n) - 1;
    if (available < needed) throw exception(kLoadError, pgm_status::truncated);
  }
  std::unique_ptr<float[]> data(new (std::nothrow) float[n]);
  if (!data) throw exception(kLoadError, pgm_status::no_memory);
  if (binary) {
    std::vector<unsigned char> bytes(std::min(n, size_t(1) << 16));
    for (size_t done = 0; done < n;) {
      const size_t want = std::min(bytes.size(), n - done);
      in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(want));
      if (size_t(in.gcount()) != want) throw exception(kLoadError, pgm_status::truncated);
      for (size_t k = 0; k < want; ++k) data[done + k] = static_cast<float>(bytes[k] / 255.0);
      done += want;
    }
  } else {
    const float maxval = float(h.maxval);
    for (size_t i = 0; i < n; ++i) {
      int value;
      if (!(in >> value))
        throw exception(kLoadError, in.eof() ? pgm_status::truncated : pgm_status::bad_sample);
      // A sample outside 0 .. maximum value has no grey level.
      if (value < 0 || value > h.maxval) throw exception(kLoadError, pgm_status::bad_sample);
      data[i] = float(value) / maxval;
    }
  }
  return data.release();
}

// Bytes between the stream's position and its end; -1 when the stream
// cannot seek (a pipe, say).
int64_t remaining(std::istream& in) {
  std::streambuf* sb = in.rdbuf();
  const std::streampos here = sb->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here == std::streampos(-1)) return -1;
  const std::streampos end = sb->pubseekoff(0, std::ios::end, std::ios::in);
  if (end == std::streampos(-1) || sb->pubseekpos(here, std::ios::in) != here)
    throw exception(kLoadError, pgm_status::truncated);
  return int64_t(end - here);
}

// Read-only stream buffer over the caller's bytes; never reads outside them.
class memory_buf : public std::streambuf {
 public:
  memory_buf(char* begin, char* end) { setg(begin, begin, end); }
};

void store(pgm_image& image, float* data, const pnm_header& h) {
  image.data = data;
  image.width = int32_t(h.width);
  image.height = int32_t(h.height);
  image.tile_row = h.tile_row;
  image.tile_col = h.tile_col;
  image.tile_rows = h.tile_rows;
  image.tile_cols = h.tile_cols;
}

int fail(const char* message) {
  if (verbose) std::cout << message << std::flush;
  return 1;
}

// Called in a catch block of a loader: logs why the load failed and returns
// the status that stands for what was thrown.
pgm_status failed_load() {
  try {
    throw;
  } catch (const exception& e) {
    fail(e.message.c_str());
    return e.status;
  } catch (const std::bad_alloc&) {
    fail(kLoadError);
    return pgm_status::no_memory;
  } catch (const std::exception&) {
    fail(kLoadError);
    return pgm_status::truncated;
  }
}

// Reads and judges the header of the form `syntax` from `in`: the header,
// or the loader's exception with the message of the reason.
pnm_header read_header(std::streambuf& in, pnm_syntax syntax) {
  pnm_header h;
  pgm_status status = read_pnm_header(in, syntax, h);
  if (status == pgm_status::ok) status = check_pnm_header(h);
  switch (status) {
    case pgm_status::ok:
      return h;
    case pgm_status::not_pgm:
      throw exception(kNotPgm, status);
    case pgm_status::sixteen_bit:
      throw exception(kNot8Bit, status);
    default:
      throw exception(kHeaderError, status);
  }
}

}  // namespace

int load_image(std::string path, pgm_image& image, pgm_status* why) {
  pgm_status status = pgm_status::ok;
  try {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    const pnm_header h = read_header(*in.rdbuf(), pnm_syntax::comment_lines);
    float* data = decode_raster(in, h, remaining(in));
    store(image, data, h);
  } catch (...) {
    status = failed_load();
  }
  if (why) *why = status;
  return status == pgm_status::ok ? 0 : 1;
}

int load_image(pgm_image& image, char* file, size_t length, pgm_status* why) {
  pgm_status status = pgm_status::ok;
  try {
    memory_buf buf(file, file + (file ? length : 0));
    const pnm_header h = read_header(buf, pnm_syntax::comment_words);
    std::istream in(&buf);
    float* data = decode_raster(in, h, int64_t(length - h.raster));
    store(image, data, h);
  } catch (...) {
    status = failed_load();
  }
  if (why) *why = status;
  return status == pgm_status::ok ? 0 : 1;
}

}  // namespace Tarn
