// PGM stream codec of the engine.
#include "siftCPU/sift-pgm.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <vector>

namespace Fen {

namespace Detail {

const _cmnt cmnt = {};

// The formatted read of `c` skips the white space. At the end of input it leaves the stream
// failed, so the extractions chained after it do nothing and extractPgm finds the error in one
// test.
std::istream& operator>>(std::istream& in, const _cmnt&) {
  char c;
  if (!(in >> c)) return in;
  if (c == '#') {
    in.ignore(1023, '\n');
  } else {
    // The character belongs to the next field: without this, a width of 640 would be read as 40.
    in.putback(c);
  }
  return in;
}

}  // namespace Detail

namespace {

// Samples are gathered in pieces of this many bytes, so that memory grows
// with the data actually present, not with what the header announces.
constexpr std::size_t kChunk = std::size_t(1) << 20;

// `n` is the index of the failing sample in a plain file, and the number of bytes received in a
// binary one.
[[noreturn]] void pixelError(int width, int height, int maxval, std::size_t n) {
  std::ostringstream msg;
  msg << "PGM parsing error file (width=" << width << " height=" << height << " maxval=" << maxval
      << " at pixel=" << n << ")";
  throw Exception(msg.str());
}

// A plain sample outside 0 .. maxval has no grey level.
[[noreturn]] void sampleError(int width, int height, int maxval, std::size_t n, int value) {
  std::ostringstream msg;
  msg << "PGM sample out of range (width=" << width << " height=" << height << " maxval=" << maxval
      << " at pixel=" << n << " value=" << value << ")";
  throw Exception(msg.str());
}

}  // namespace

// Checks the header, gathers the samples in a vector, and touches `buffer` only at the end, so an
// exception leaves it as it was.
std::istream& extractPgm(std::istream& in, PgmBuffer& buffer) {
  // An empty stream leaves these zeros in place, and they fail the tests below.
  char magic = 0;
  char kind = 0;
  in >> magic;
  if (magic != 'P') throw Exception("File is not in PGM format");
  in >> kind;
  if (kind != '2' && kind != '5') throw Exception("File is not in PGM format");
  const bool plain = kind == '2';

  int width = 0, height = 0, maxval = 0;
  in >> Detail::cmnt >> width >> Detail::cmnt >> height >> Detail::cmnt >> maxval;
  // Takes exactly one separator after maxval. Skipping white space here could swallow binary
  // samples, since 10 and 32 are valid grey levels.
  in.get();
  // Tested before the stream state: a number too big for int is stored as the largest int and sets
  // the fail bit, and is thus reported as an unsupported depth.
  if (maxval > 255) throw Exception("Only <= 8-bit per channel PGM files are supported");
  if (!in.good()) throw Exception("PGM header parsing error");
  // Sizes that cannot describe an image, and a maximum value that gives the
  // samples no scale (every sample would become 0/0 or infinite), are header
  // errors too; the message says which.
  std::ostringstream fields;
  fields << " (width=" << width << " height=" << height << " maxval=" << maxval << ")";
  // Must precede the next test, which divides by height and converts both to unsigned.
  if (width <= 0 || height <= 0)
    throw Exception("PGM header parsing error: width or height not positive" + fields.str());
  // Keeps width * height within int without computing the product: for height 32768 the limit is
  // 65535, so a width of 65536 is refused.
  if (std::size_t(width) > std::size_t(std::numeric_limits<int>::max()) / std::size_t(height))
    throw Exception("PGM header parsing error: dimensions too large" + fields.str());
  if (maxval <= 0) throw Exception("PGM header parsing error: maxval not positive" + fields.str());
  const std::size_t n = std::size_t(width) * std::size_t(height);
  const float_t scale = float_t(maxval);

  std::vector<float_t> samples;
  if (plain) {
    // Reserves at most kChunk entries; a larger image grows the vector as its numbers arrive.
    samples.reserve(std::min(n, kChunk));
    for (std::size_t i = 0; i < n; ++i) {
      int v = 0;
      in >> v;
      if (!in.good()) pixelError(width, height, maxval, i);
      if (v < 0 || v > maxval) sampleError(width, height, maxval, i, v);
      samples.push_back(float_t(v) / scale);
    }
  } else {
    std::vector<unsigned char> bytes;
    std::size_t got = 0;
    while (got < n) {
      const std::size_t want = std::min(kChunk, n - got);
      bytes.resize(got + want);
      // The address is taken anew in each round because resize may move the bytes. 2621440 samples
      // arrive as two pieces of 1048576 and one of 524288.
      in.read(reinterpret_cast<char*>(bytes.data() + got), std::streamsize(want));
      got += std::size_t(in.gcount());
      // A full read does not set the end-of-file bit, so a file ending right after its last sample
      // passes, while a short one throws.
      if (!in.good()) pixelError(width, height, maxval, got);
    }
    samples.resize(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = float_t(bytes[i]) / scale;
  }

  // The last step that can throw, so the array cannot leak. An array already in buffer.data is not
  // freed here.
  pixel_t* data = new pixel_t[n];
  std::copy(samples.begin(), samples.end(), data);
  buffer.width = width;
  buffer.height = height;
  buffer.data = data;
  return in;
}

namespace {

// The maxval text must suit the sample size the caller writes: one byte for 255, two for 65535.
void header(std::ostream& out, int width, int height, const char* maxval) {
  out << "P5"
      << "\n"
      << width << " " << height << "\n"
      << maxval << "\n";
}

inline float_t clamp01(float_t v) { return std::min(std::max(v, float_t(0)), float_t(1)); }

void put16(std::ostream& out, const pixel_t* data, std::size_t n, float_t scale) {
  std::vector<char> bytes(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // The fraction is dropped: 0.5 at scale 65535 gives 32767, written as 7f then ff. PGM wants
    // the high byte first, and the shifts give that on any host.
    const unsigned v = unsigned(scale * clamp01(data[i]));
    bytes[2 * i] = char((v >> 8) & 0xff);
    bytes[2 * i + 1] = char(v & 0xff);
  }
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace

std::ostream& insertPgm(std::ostream& out, const pixel_t* data, int width, int height) {
  header(out, width, height, "255");
  const std::size_t n = std::size_t(width) * std::size_t(height);
  std::vector<char> bytes(n);
  // Goes through unsigned because converting a float above 127 straight to a signed char is
  // undefined.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = char(unsigned(float_t(255) * clamp01(data[i])));
  out.write(bytes.data(), std::streamsize(n));
  return out;
}

std::ostream& save(std::ostream& out, const pixel_t* data, int width, int height) {
  header(out, width, height, "65535");
  put16(out, data, std::size_t(width) * std::size_t(height), float_t(65535));
  return out;
}

std::ostream& saveDOG(std::ostream& out, pixel_t* data, int width, int height) {
  const std::size_t n = std::size_t(width) * std::size_t(height);
  // The caller's samples stay shifted, so a second call would add another 1. A sample of -0.25
  // becomes 0.75 and is stored as 24575.
  for (std::size_t i = 0; i < n; ++i) data[i] += 1;
  header(out, width, height, "65535");
  put16(out, data, n, float_t(32767));
  return out;
}

}  // namespace Fen
