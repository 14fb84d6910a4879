// Netpbm header reader. One byte reader (peek, take, blanks, comments and
// numbers) serves the three header forms; each form is a short sequence of
// its fields. Nothing is read beyond the header, and no comment or word is
// held longer than the form allows.
#include "image/pnm_header.h"

#include <climits>
#include <cstring>
#include <string>

namespace Tarn {

namespace {

// The longest comment line of the path loader, and the longest header word
// of the in-memory loader.
constexpr size_t kMaxText = 1023;

// Largest value a header number may have: one bit below 32.
constexpr int64_t kMaxNumber = INT32_MAX;

bool is_blank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Reads a decimal integer the way "%d" does: optional white space, an
// optional sign, one or more digits. False (nothing stored) when there is no
// number or it does not fit an int.
bool scan_int(const char*& p, const char* end, int32_t& out) {
  const char* q = p;
  while (q < end && is_blank(*q)) ++q;
  bool negative = false;
  if (q < end && (*q == '+' || *q == '-')) negative = *q++ == '-';
  if (q == end || !is_digit(*q)) return false;
  int64_t value = 0;
  const int64_t limit = negative ? -int64_t(INT_MIN) : int64_t(INT_MAX);
  for (; q < end && is_digit(*q); ++q) {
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
void scan_line_tag(const std::string& text, int32_t& a, int32_t& b) {
  const char* p = text.data();
  const char* end = p + text.size();
  if (!scan_int(p, end, a)) return;
  if (p == end) return;
  ++p;
  scan_int(p, end, b);
}

// A tag as one header word, "#<a>#<b>Z": one character, a number, one
// character, a number.
void scan_word_tag(const std::string& word, int32_t& a, int32_t& b) {
  const char* p = word.data() + 1;
  const char* end = word.data() + word.size();
  if (!scan_int(p, end, a)) return;
  if (p == end) return;
  ++p;
  scan_int(p, end, b);
}

bool ends_with_z(const std::string& text) { return !text.empty() && text.back() == 'Z'; }

// The three fields a header number stands for, each with its own reason
// when it is out of range.
enum class field { width, height, maxval };

pgm_status out_of_range(field f, bool negative) {
  if (f == field::maxval) return negative ? pgm_status::bad_maxval : pgm_status::sixteen_bit;
  return negative ? pgm_status::bad_dimensions : pgm_status::too_large;
}

class byte_reader {
 public:
  explicit byte_reader(std::streambuf& in) : in_(in) {}

  static constexpr int kEnd = std::streambuf::traits_type::eof();

  int peek() { return in_.sgetc(); }
  int take() {
    const int c = in_.sbumpc();
    if (c != kEnd) ++count_;
    return c;
  }
  uint64_t count() const { return count_; }

  void skip_blanks() {
    while (is_blank(peek())) take();
  }

  // Reads a decimal number at the current byte: an optional sign when
  // `signed_number`, then digits, as far as they go. ok, or header_error
  // (no digits), misplaced_comment (a "#" instead), truncated (the end), the
  // field's out-of-range reason (more than 31 bits).
  pgm_status number(field f, bool signed_number, int64_t& out) {
    int c = peek();
    if (c == kEnd) return pgm_status::truncated;
    if (c == '#') return pgm_status::misplaced_comment;
    bool negative = false;
    if (signed_number && (c == '+' || c == '-')) {
      negative = take() == '-';
      c = peek();
    }
    if (!is_digit(c)) return c == kEnd ? pgm_status::truncated : pgm_status::header_error;
    int64_t value = 0;
    for (; is_digit(c); c = peek()) {
      value = value * 10 + (take() - '0');
      // A negative number may reach one further, as "%d" reads INT_MIN.
      if (value > kMaxNumber + (negative ? 1 : 0)) return out_of_range(f, negative);
    }
    out = negative ? -value : value;
    return pgm_status::ok;
  }

  // The rest of a comment line after its "#", at most kMaxText bytes, and
  // its line end. ok, header_error (a longer line) or truncated (the input
  // ends before any byte of it, or within the header).
  pgm_status comment_line(std::string& text) {
    text.clear();
    for (;;) {
      const int c = peek();
      if (c == kEnd) return pgm_status::truncated;
      if (c == '\n') {
        take();
        return pgm_status::ok;
      }
      if (text.size() == kMaxText) return pgm_status::header_error;
      text += char(take());
    }
  }

  // The next word after any blanks: ok (an empty word at the end of the
  // input) or header_error (longer than kMaxText bytes).
  pgm_status word(std::string& w) {
    w.clear();
    skip_blanks();
    for (int c = peek(); c != kEnd && !is_blank(c); c = peek()) {
      if (w.size() == kMaxText) return pgm_status::header_error;
      w += char(take());
    }
    return pgm_status::ok;
  }

 private:
  std::streambuf& in_;
  uint64_t count_ = 0;
};

#define PNM_TRY(expr)                              \
  do {                                             \
    const pgm_status status_ = (expr);             \
    if (status_ != pgm_status::ok) return status_; \
  } while (0)

// The path loader's form. Any read that meets the end of the input ends the
// header as truncated, as a stream in its end-of-file state reads nothing
// more.
pgm_status read_comment_lines(byte_reader& r, pnm_header& h) {
  for (int i = 0; i < 2; ++i) {
    r.skip_blanks();
    const int c = r.take();
    if (c != (i == 0 ? 'P' : '2') && c != (i == 0 ? 'P' : '5')) return pgm_status::not_pgm;
    h.kind = char(c);
  }
  std::string text;
  // One optional comment: true when one was read.
  auto comment = [&](bool& read) {
    read = false;
    r.skip_blanks();
    const int c = r.peek();
    if (c == byte_reader::kEnd) return pgm_status::truncated;
    if (c != '#') return pgm_status::ok;
    r.take();
    read = true;
    return r.comment_line(text);
  };
  auto number = [&](field f, int64_t& out) {
    r.skip_blanks();
    return r.number(f, true, out);
  };
  bool read = false;
  PNM_TRY(comment(read));
  if (read && ends_with_z(text)) scan_line_tag(text, h.tile_row, h.tile_rows);
  PNM_TRY(number(field::width, h.width));
  PNM_TRY(comment(read));
  PNM_TRY(number(field::height, h.height));
  PNM_TRY(comment(read));
  if (read && ends_with_z(text)) scan_line_tag(text, h.tile_col, h.tile_cols);
  PNM_TRY(number(field::maxval, h.maxval));
  if (h.maxval > 255) return pgm_status::sixteen_bit;
  if (r.take() == byte_reader::kEnd) return pgm_status::truncated;
  return pgm_status::ok;
}

// The in-memory loader's form. A number is read from the leading bytes of
// its word; what follows them in the word is passed over.
pgm_status read_comment_words(byte_reader& r, pnm_header& h) {
  const int p = r.take();
  const int kind = r.take();
  if (p != 'P' || (kind != '2' && kind != '5')) return pgm_status::not_pgm;
  h.kind = char(kind);
  r.take();  // the separator after the magic number, whatever it is
  std::string w;
  auto number = [&](field f, int64_t& out) {
    if (w.empty()) return pgm_status::truncated;
    if (w[0] == '#') return pgm_status::misplaced_comment;
    std::string::size_type end = w[0] == '+' || w[0] == '-' ? 1 : 0;
    while (end < w.size() && is_digit(w[end])) ++end;
    if (end == 0 || !is_digit(w[end - 1])) return pgm_status::header_error;
    // The number's own bytes, read as the path loader reads them.
    struct view : std::streambuf {
      explicit view(std::string& s, size_t n) { setg(&s[0], &s[0], &s[0] + n); }
    } digits(w, end);
    byte_reader d(digits);
    return d.number(f, true, out);
  };
  auto is_comment = [&] { return !w.empty() && w[0] == '#'; };

  PNM_TRY(r.word(w));
  if (is_comment()) {
    if (ends_with_z(w)) scan_word_tag(w, h.tile_row, h.tile_rows);
    PNM_TRY(r.word(w));
  }
  PNM_TRY(number(field::width, h.width));
  PNM_TRY(r.word(w));
  if (is_comment()) PNM_TRY(r.word(w));
  PNM_TRY(number(field::height, h.height));
  PNM_TRY(r.word(w));
  if (is_comment()) {
    if (ends_with_z(w)) scan_word_tag(w, h.tile_col, h.tile_cols);
    PNM_TRY(r.word(w));
  }
  PNM_TRY(number(field::maxval, h.maxval));
  if (h.maxval > 255) return pgm_status::sixteen_bit;
  r.take();  // the one white-space byte before the raster, where there is one
  return pgm_status::ok;
}

// The netpbm form.
pgm_status read_netpbm(byte_reader& r, pnm_header& h) {
  const int p = r.take();
  const int kind = r.take();
  if (p != 'P' || kind < '1' || kind > '6') return pgm_status::not_pgm;
  h.kind = char(kind);
  const bool bitmap = kind == '1' || kind == '4';
  int64_t* const fields[] = {&h.width, &h.height, &h.maxval};
  for (int i = 0; i < (bitmap ? 2 : 3); ++i) {
    for (;;) {
      r.skip_blanks();
      if (r.peek() != '#') break;
      while (r.peek() != byte_reader::kEnd && r.peek() != '\n' && r.peek() != '\r') r.take();
    }
    // Signs are read so that "-5" is refused as a negative size rather than
    // as no number.
    PNM_TRY(r.number(field(i), true, *fields[i]));
  }
  const int separator = r.take();
  if (separator == byte_reader::kEnd) return pgm_status::truncated;
  if (!is_blank(separator)) return pgm_status::header_error;
  return pgm_status::ok;
}

}  // namespace

pgm_status read_pnm_header(std::streambuf& in, pnm_syntax syntax, pnm_header& header) {
  byte_reader r(in);
  pnm_header h;
  pgm_status status = pgm_status::not_pgm;
  switch (syntax) {
    case pnm_syntax::comment_lines:
      status = read_comment_lines(r, h);
      break;
    case pnm_syntax::comment_words:
      status = read_comment_words(r, h);
      break;
    case pnm_syntax::netpbm:
      status = read_netpbm(r, h);
      break;
  }
  if (status != pgm_status::ok) return status;
  h.raster = r.count();
  header = h;
  return pgm_status::ok;
}

pgm_status read_pnm_header(const char* bytes, size_t length, pnm_syntax syntax,
                           pnm_header& header) {
  // A read-only view: the reader only ever takes bytes from it.
  struct view : std::streambuf {
    view(const char* b, size_t n) {
      char* p = const_cast<char*>(b);
      setg(p, p, p + (b ? n : 0));
    }
  } in(bytes, length);
  return read_pnm_header(in, syntax, header);
}

pgm_status check_pnm_header(const pnm_header& h) {
  if (h.width <= 0 || h.height <= 0) return pgm_status::bad_dimensions;
  if (h.width * h.height > kMaxPixels) return pgm_status::too_large;
  if (h.maxval <= 0) return pgm_status::bad_maxval;
  return pgm_status::ok;
}

}  // namespace Tarn
