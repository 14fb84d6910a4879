// The engine's PGM stream codec.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "siftCPU/sift-pgm.h"

namespace {

// Drives the PGM reader and writers through in-memory streams and compares the results exactly.
// Reading tests go through one helper, which turns a decoded image or a thrown Fen::Exception into
// a plain value, so that accepted and rejected files can be listed as tables of cases. Writing
// tests compare the whole output byte for byte, header included. The last test feeds the writer's
// output back to the reader.
struct Read {
  bool ok = false;
  std::string error;
  int width = 0, height = 0;
  std::vector<float> data;
};

// Catches only Fen::Exception; another exception type escapes and fails the calling test. On an
// error the result keeps zero sizes and empty data, next to the message.
Read read(const std::string& bytes) {
  std::istringstream in(bytes);
  Fen::PgmBuffer b;
  Read r;
  r.ok = true;
  try {
    Fen::extractPgm(in, b);
  } catch (const Fen::Exception& e) {
    r.ok = false;
    r.error = e.msg;
    EXPECT_EQ(b.data, nullptr) << "stored despite the error";
    return r;
  }
  r.width = b.width;
  r.height = b.height;
  // The samples are copied out before the array is released, since the caller of extractPgm owns
  // it and must free it with delete[].
  r.data.assign(b.data, b.data + b.width * b.height);
  delete[] b.data;
  return r;
}

std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  // Appending one char at a time keeps zero bytes, which a C string literal would end at. Values
  // above 127 keep their bit pattern even where char is signed.
  for (int c : v) s += char(c);
  return s;
}

}  // namespace

TEST(ExtractPgm, AcceptedHeadersAndSampleScaling) {
  struct {
    const char* what;
    std::string file;
    int w, h;
    std::vector<float> data;
  } cases[] = {
      {"binary", "P5\n2 1\n255\n" + bytes_of({255, 0}), 2, 1, {1.0f, 0.0f}},
      {"plain, maxval 15", "P2\n3 1\n15\n15 0 5\n", 3, 1, {1.0f, 0.0f, 5.0f / 15}},
      {"comment after magic", "P2\n# made by hand\n1 1\n4\n2\n", 1, 1, {0.5f}},
      {"comment between sizes", "P2\n1\n#c\n1\n4\n2\n", 1, 1, {0.5f}},
      {"comment before maxval", "P2 1 1\n# x\n4\n2\n", 1, 1, {0.5f}},
      {"blanks instead of line ends", "P5 1 2 255 " + bytes_of({51, 102}), 1, 2, {0.2f, 0.4f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Read r = read(c.file);
    // Stops at the first refused file, as its empty result would only add misleading mismatches.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.width, c.w);
    EXPECT_EQ(r.height, c.h);
    EXPECT_EQ(r.data, c.data);
  }
}

TEST(ExtractPgm, RejectedInputs) {
  struct {
    const char* what;
    std::string file;
    std::string error;
  } cases[] = {
      {"empty", "", "File is not in PGM format"},
      {"not P", "Q5\n1 1\n255\n" + bytes_of({0}), "File is not in PGM format"},
      {"P6", "P6\n1 1\n255\n" + bytes_of({0, 0, 0}), "File is not in PGM format"},
      {"maxval 256, plain", "P2\n1 1\n256\n3\n",
       "Only <= 8-bit per channel PGM files are supported"},
      {"two comments", "P2\n#a\n#b\n1 1\n4\n2\n", "PGM header parsing error"},
      {"no height", "P5\n4\n", "PGM header parsing error"},
      {"zero width", "P5\n0 4\n255\n",
       "PGM header parsing error: width or height not positive (width=0 height=4 maxval=255)"},
      {"negative height", "P2\n4 -2\n255\n",
       "PGM header parsing error: width or height not positive (width=4 height=-2 maxval=255)"},
      {"size overflows", "P5\n65536 65536\n255\n",
       "PGM header parsing error: dimensions too large (width=65536 height=65536 maxval=255)"},
      // No scale for the samples: refused rather than read as infinities.
      {"maxval 0, plain", "P2\n1 1\n0\n0\n",
       "PGM header parsing error: maxval not positive (width=1 height=1 maxval=0)"},
      {"maxval 0, binary", "P5\n1 1\n0\n" + bytes_of({0}),
       "PGM header parsing error: maxval not positive (width=1 height=1 maxval=0)"},
      {"plain sample above maxval", "P2\n3 1\n15\n1 16 3\n",
       "PGM sample out of range (width=3 height=1 maxval=15 at pixel=1 value=16)"},
      {"negative plain sample", "P2\n2 1\n15\n1 -1\n",
       "PGM sample out of range (width=2 height=1 maxval=15 at pixel=1 value=-1)"},
      {"short binary", "P5\n2 2\n255\n" + bytes_of({1, 2, 3}),
       "PGM parsing error file (width=2 height=2 maxval=255 at pixel=3)"},
      {"bad plain sample", "P2\n3 1\n255\n1 x 3\n",
       "PGM parsing error file (width=3 height=1 maxval=255 at pixel=1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Read r = read(c.file);
    EXPECT_FALSE(r.ok);
    // Messages are compared whole, so their wording and numbers are fixed here. Pixel indices
    // count from zero: in "1 16 3" the 16 is reported at pixel 1.
    EXPECT_EQ(r.error, c.error);
  }
}

// A header that announces a huge image over a short stream fails on the
// samples without reserving memory for all of them first.
TEST(ExtractPgm, HugeHeaderOverShortStreamFailsCheaply) {
  // 40000 * 40000 is 1.6e9, which still fits a 32-bit int, so the size check lets it through. The
  // ten bytes fill pixels 0 to 9 and reading stops at pixel 10.
  const Read r = read("P5\n40000 40000\n255\n" + std::string(10, 'a'));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "PGM parsing error file (width=40000 height=40000 maxval=255 at pixel=10)");
}

TEST(WritePgm, EightAndSixteenBitSamples) {
  const float v[3] = {0.5f, -0.2f, 1.7f};
  {
    std::ostringstream out;
    Fen::insertPgm(out, v, 3, 1);
    // Samples are clamped to 0..1 and the scaled value is truncated: 0.5 * 255 = 127.5 gives 127.
    EXPECT_EQ(out.str(), "P5\n3 1\n255\n" + bytes_of({127, 0, 255}));
  }
  {
    const float w[2] = {1.0f, 0.5f};
    std::ostringstream out;
    Fen::save(out, w, 1, 2);
    // Sixteen-bit samples go out high byte first: 0.5 * 65535 truncates to 32767, written as 7f
    // ff.
    EXPECT_EQ(out.str(), "P5\n1 2\n65535\n" + bytes_of({0xff, 0xff, 0x7f, 0xff}));
  }
  {
    float dog[3] = {-0.5f, 0.0f, 0.25f};
    std::ostringstream out;
    Fen::saveDOG(out, dog, 3, 1);
    // -0.5 + 1 = 0.5 -> 16383; everything from 0 up clamps to 32767.
    EXPECT_EQ(out.str(), "P5\n3 1\n65535\n" + bytes_of({0x3f, 0xff, 0x7f, 0xff, 0x7f, 0xff}));
    // saveDOG adds 1 to the caller's array in place, and the clamping touches only the output:
    // 0.25 is left as 1.25.
    EXPECT_EQ(dog[0], 0.5f);
    EXPECT_EQ(dog[2], 1.25f);
  }
}

TEST(WritePgm, EightBitRoundTrip) {
  std::vector<float> v(256);
  for (int i = 0; i < 256; ++i) v[i] = float(i) / 255.0f;
  std::stringstream io;
  Fen::insertPgm(io, v.data(), 16, 16);
  const Read r = read(io.str());
  ASSERT_TRUE(r.ok);
  // Exact equality holds only if truncation in the writer brings each i / 255 back to i, not i -
  // 1.
  EXPECT_EQ(r.data, v);
}
