// PGM loaders. The two loaders read their headers differently (the path
// loader by stream extraction with whole comment lines, the memory loader by
// white-space separated words), then share one raster decoder that reads from
// a std::streambuf: a file buffer for the path loader, a read-only view of the
// caller's bytes for the memory loader. Every size is checked before anything
// is allocated, and the new image is built aside and stored only on success.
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

// What a header tells the raster decoder, and the tags found on the way.
struct header {
  bool binary = false;
  int32_t width = 0, height = 0, maxval = 0;
  int32_t tile_row = -1, tile_col = -1, tile_rows = -1, tile_cols = -1;
};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a decimal integer the way "%d" does: optional white space, an
// optional sign, one or more digits. False (nothing stored) when there is no
// number or it does not fit an int.
bool scan_int(const char*& p, const char* end, int32_t& out) {
  const char* q = p;
  while (q < end && is_blank(*q)) ++q;
  bool negative = false;
  if (q < end && (*q == '+' || *q == '-')) negative = *q++ == '-';
  if (q == end || *q < '0' || *q > '9') return false;
  int64_t value = 0;
  const int64_t limit = negative ? -int64_t(INT_MIN) : int64_t(INT_MAX);
  for (; q < end && *q >= '0' && *q <= '9'; ++q) {
    value = value * 10 + (*q - '0');
    if (value > limit) return false;
  }
  out = int32_t(negative ? -value : value);
  p = q;
  return true;
}

// A tag as a comment line's text, "<a>#<b>Z": two numbers, each followed by
// one character of any kind. Fields stay as they are from the first number
// that cannot be read.
void scan_line_tag(const char* text, int32_t& a, int32_t& b) {
  const char* p = text;
  const char* end = text + std::strlen(text);
  if (!scan_int(p, end, a)) return;
  if (p == end) return;
  ++p;
  scan_int(p, end, b);
}

// A tag as one header word, "#<a>#<b>Z": one character, a number, one
// character, a number.
void scan_word_tag(const char* p, const char* end, int32_t& a, int32_t& b) {
  if (p == end) return;
  ++p;
  if (!scan_int(p, end, a)) return;
  if (p == end) return;
  ++p;
  scan_int(p, end, b);
}

bool ends_with_z(const char* text) {
  size_t n = std::strlen(text);
  return n > 0 && text[n - 1] == 'Z';
}

// Non-positive sizes and more than kMaxPixels samples are refused before
// anything is allocated.
void check_dimensions(const header& h) {
  if (h.width <= 0 || h.height <= 0) throw exception(kHeaderError, pgm_status::bad_dimensions);
  if (int64_t(h.width) * int64_t(h.height) > kMaxPixels)
    throw exception(kHeaderError, pgm_status::too_large);
}

// A maximum value of 0 or below gives text samples no scale (0 / 0, 1 / 0)
// and leaves no binary sample in range.
void check_maxval(const header& h) {
  if (h.maxval <= 0) throw exception(kHeaderError, pgm_status::bad_maxval);
}

// Decodes the raster that `in` is positioned at into a new float array.
// `available` is the number of bytes left in the input, or -1 when unknown.
// Binary samples are byte / 255 whatever the maximum value; text samples are
// white-space separated decimal integers divided by the maximum value.
float* decode_raster(std::istream& in, const header& h, int64_t available) {
  const size_t n = size_t(h.width) * size_t(h.height);
  if (available >= 0) {
    // A binary raster needs n bytes; a text one at least a digit per sample
    // and a separator between samples. A shorter input fails here, as the
    // reads below would, but without first allocating for the whole image.
    const int64_t needed = h.binary ? int64_t(n) : 2 * int64_t(n) - 1;
    if (available < needed) throw exception(kLoadError, pgm_status::truncated);
  }
  std::unique_ptr<float[]> data(new (std::nothrow) float[n]);
  if (!data) throw exception(kLoadError, pgm_status::no_memory);
  if (h.binary) {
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

void store(pgm_image& image, float* data, const header& h) {
  image.data = data;
  image.width = h.width;
  image.height = h.height;
  image.tile_row = h.tile_row;
  image.tile_col = h.tile_col;
  image.tile_rows = h.tile_rows;
  image.tile_cols = h.tile_cols;
}

int fail(const char* message) {
  if (verbose) std::cout << message << std::flush;
  return 1;
}

// Header by stream extraction: magic, an optional comment (first tag), width,
// an optional comment (never a tag), height, an optional comment (second
// tag), maximum value and one separator character.
header read_stream_header(std::istream& in) {
  header h;
  char c = 0;
  if (!(in >> c) || c != 'P') throw exception(kNotPgm, pgm_status::not_pgm);
  if (!(in >> c) || (c != '2' && c != '5')) throw exception(kNotPgm, pgm_status::not_pgm);
  h.binary = c == '5';

  _comment comment;
  comment.text[0] = '\0';
  in >> comment;
  if (in && ends_with_z(comment.text)) scan_line_tag(comment.text, h.tile_row, h.tile_rows);

  in >> h.width;
  in >> comment;
  in >> h.height;

  comment.text[0] = '\0';
  in >> comment;
  if (in && ends_with_z(comment.text)) scan_line_tag(comment.text, h.tile_col, h.tile_cols);

  in >> h.maxval;
  const bool maxval_read = !in.fail();
  in.get();
  if (maxval_read && h.maxval > 255) throw exception(kNot8Bit, pgm_status::sixteen_bit);
  if (in.fail())
    throw exception(kHeaderError, in.eof() ? pgm_status::truncated : pgm_status::header_error);
  return h;
}

// Header words of the memory loader: a word is a run of non-blank bytes after
// any white space, at most kMaxWord bytes long.
constexpr size_t kMaxWord = 1023;

struct word_reader {
  const char* p;
  const char* end;

  // The next word, without consuming it; empty at the end of the buffer.
  std::pair<const char*, const char*> peek() const {
    const char* b = p;
    while (b < end && is_blank(*b)) ++b;
    const char* e = b;
    while (e < end && !is_blank(*e)) ++e;
    if (size_t(e - b) > kMaxWord) throw exception(kHeaderError, pgm_status::header_error);
    return {b, e};
  }
  // Consumes the next word if it is a comment ("#..."); returns it, or an
  // empty range when the next word is no comment.
  std::pair<const char*, const char*> comment() {
    auto w = peek();
    if (w.first == w.second || *w.first != '#') return {w.first, w.first};
    p = w.second;
    return w;
  }
  int32_t number() {
    auto w = peek();
    int32_t value;
    const char* q = w.first;
    if (!scan_int(q, w.second, value)) {
      // A header that simply stops is a short file, not a malformed one.
      throw exception(kHeaderError,
                      w.first == end ? pgm_status::truncated : pgm_status::header_error);
    }
    p = w.second;
    return value;
  }
};

bool is_tag_word(std::pair<const char*, const char*> w) {
  return w.second - w.first > 0 && w.second[-1] == 'Z';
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

}  // namespace

int load_image(std::string path, pgm_image& image, pgm_status* why) {
  pgm_status status = pgm_status::ok;
  try {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    const header h = read_stream_header(in);
    check_dimensions(h);
    check_maxval(h);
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
    if (file == nullptr || length < 2 || file[0] != 'P' || (file[1] != '2' && file[1] != '5'))
      throw exception(kNotPgm, pgm_status::not_pgm);
    header h;
    h.binary = file[1] == '5';
    char* const end = file + length;
    // Byte 2 is the separator after the magic number, whatever it is.
    word_reader words{file + std::min<size_t>(3, length), end};

    auto w = words.comment();
    if (is_tag_word(w)) scan_word_tag(w.first, w.second, h.tile_row, h.tile_rows);
    h.width = words.number();
    words.comment();
    h.height = words.number();
    w = words.comment();
    if (is_tag_word(w)) scan_word_tag(w.first, w.second, h.tile_col, h.tile_cols);
    h.maxval = words.number();
    if (h.maxval > 255) throw exception(kNot8Bit, pgm_status::sixteen_bit);
    check_dimensions(h);
    check_maxval(h);

    // The raster starts after the one white-space byte that ends the maximum
    // value.
    char* raster = const_cast<char*>(words.p) + (words.p < end ? 1 : 0);
    memory_buf buf(raster, end);
    std::istream in(&buf);
    float* data = decode_raster(in, h, end - raster);
    store(image, data, h);
  } catch (...) {
    status = failed_load();
  }
  if (why) *why = status;
  return status == pgm_status::ok ? 0 : 1;
}

}  // namespace Tarn
