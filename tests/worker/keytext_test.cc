// Key text: header, scaling by octave, number formats, and the fast
// formatting against snprintf on many values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "extract/keytext.h"
#include "siftCPU/workers.h"

namespace {

// Builds a keypoint with a zero descriptor. Arguments come as x, y, but the key text prints y
// first.
Tarn::Keypoint record(float x, float y, float sigma, float angle, int octave = 0) {
  Tarn::Keypoint k;
  std::memset(&k, 0, sizeof k);
  k.x = x;
  k.y = y;
  k.sigma = sigma;
  k.angle = angle;
  k.octave = int8_t(octave);
  return k;
}

// The straightforward form of the key text.
std::string reference(const std::vector<Tarn::Keypoint>& ks) {
  std::string out;
  // Large enough for the longest line of numbers: -FLT_MAX prints as a sign, 39 digits, a point
  // and 3 decimals, 44 characters, so four of them with separators take 180.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%d 128\n", int(ks.size()));
  out += buf;
  for (const auto& k : ks) {
    // The factor is 2 to the power of the octave and applies to all four numbers, the angle
    // included.
    const float s = scaling_rate(char(k.octave));
    std::snprintf(buf, sizeof buf, "%5.3f %5.3f %5.3f %5.3f\n", k.y * s, k.x * s, k.sigma * s,
                  k.angle * s);
    out += buf;
    for (float d : k.descriptor) {
      // The conversion to int cuts toward zero and does not round: 0.19999 gives 102.39 and prints
      // 102. A space follows every value, so the line ends in a space.
      std::snprintf(buf, sizeof buf, "%d ", int(512.0f * d));
      out += buf;
    }
    out += "\n";
  }
  return out;
}

// Splits at line ends and drops them. After the loop, start is one past the last line end, so it
// equals the size only if no unfinished line follows.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  EXPECT_EQ(start, text.size()) << "text does not end with a line end";
  return out;
}

}  // namespace

TEST(KeyText, NoRecordsIsJustTheHeader) { EXPECT_EQ(render_keys(nullptr, 0), "0 128\n"); }

TEST(KeyText, RecordLinesAndDescriptorValues) {
  Tarn::Keypoint k = record(10.5f, 20.25f, 2.0f, 1.5f);
  k.descriptor[0] = 0.19999f;  // 102.39 -> 102
  k.descriptor[1] = 0.0f;
  k.descriptor[2] = 1.0f;
  k.descriptor[127] = 0.0884f;  // 45.26 -> 45
  const auto l = lines(render_keys(&k, 1));
  // Header, numbers and descriptor make one line each; the indexing below depends on all three
  // being there.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "1 128");
  EXPECT_EQ(l[1], "20.250 10.500 2.000 1.500");
  // Three values, 124 zeros for indices 3 to 126, and the last value make up the 128.
  const std::string want = "102 0 512 " + [] {
    std::string s;
    for (int i = 3; i < 127; ++i) s += "0 ";
    return s;
  }() + "45 ";
  EXPECT_EQ(l[2], want);
}

TEST(KeyText, NumbersScaleWithTheOctave) {
  struct {
    int octave;
    const char* line;
  } cases[] = {
      {0, "20.000 10.000 2.000 1.000"},
      {-1, "10.000 5.000 1.000 0.500"},
      {2, "80.000 40.000 8.000 4.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.octave);
    const Tarn::Keypoint k = record(10.0f, 20.0f, 2.0f, 1.0f, c.octave);
    EXPECT_EQ(lines(render_keys(&k, 1))[1], c.line);
  }
  EXPECT_EQ(scaling_rate(-3), 0.125f);
  EXPECT_EQ(scaling_rate(4), 16.0f);
}

TEST(KeyText, SameBytesAsSnprintfOnManyValues) {
  std::vector<float> specials = {
      0.0f,
      -0.0f,
      0.0005f,
      -0.0005f,
      1.0005f,
      2.0005f,
      0.0015f,
      0.0025f,
      0.9995f,
      -0.9995f,
      123.4565f,
      1e-7f,
      -1e-7f,
      99999.99f,
      100000.0f,
      1e6f,
      1e10f,
      -3.4e38f,
      FLT_MAX,
      -FLT_MAX,
      FLT_MIN,
      0.1f,
      0.125f,
      0.0625f,
      1.5f,
      -2.5f,
      6.2831855f,
      12.3456789f,
      // Ties and the edges of the short paths: whole parts of one to
      // seven digits, the largest value below 2^24 and 2^24 itself, subnormals.
      0.1875f,
      -0.3125f,
      999.9375f,
      999.9995f,
      1000.0f,
      -1000.0625f,
      9999.999f,
      123456.789f,
      999999.94f,
      1000000.0f,
      16777215.0f,
      16777216.0f,
      -16777216.0f,
      1e-40f,
      -1e-45f,
      0.00048828125f,
  };
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<float> wide(-2000.0f, 2000.0f);
  std::uniform_int_distribution<uint32_t> bits;
  auto any_value = [&](int i) -> float {
    switch (i % 4) {
      case 0:
        return wide(gen);
      case 1: {  // any finite float
        float f;
        do {
          const uint32_t b = bits(gen);
          std::memcpy(&f, &b, 4);
        } while (!std::isfinite(f));
        return f;
      }
      case 2:
        return std::round(wide(gen) * 1000.0f) / 1000.0f + 0.0005f;  // near ties
      default:
        return specials[std::size_t(i / 4) % specials.size()];
    }
  };
  std::vector<Tarn::Keypoint> ks;
  for (int i = 0; i < 4000; ++i) {
    Tarn::Keypoint k =
        record(any_value(i), any_value(i + 1), any_value(i + 2), any_value(i + 3), (i % 7) - 3);
    for (int j = 0; j < 128; ++j)
      k.descriptor[j] = j % 17 == 0 ? -unit(gen) : (j % 29 == 0 ? 1000.0f * unit(gen) : unit(gen));
    ks.push_back(k);
  }
  {
    // Descriptor values at the ends of the digit table: 999, 1000, -1, -0.
    Tarn::Keypoint k = record(1.0f, 2.0f, 3.0f, 4.0f);
    const float edges[] = {999.9f / 512, 1000.0f / 512, 1.953125f,    -1.0f / 512, -0.0f,
                           0.0f,         99.5f / 512,   100.0f / 512, 9.9f / 512,  10.0f / 512};
    for (int j = 0; j < 128; ++j) k.descriptor[j] = edges[j % 10];
    ks.push_back(k);
  }
  const std::string fast = render_keys(ks.data(), int(ks.size()));
  const std::string slow = reference(ks);
  ASSERT_EQ(fast.size(), slow.size());
  EXPECT_TRUE(fast == slow);

  // One record of huge numbers needs far more than 560 bytes.
  Tarn::Keypoint big = record(-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX);
  for (float& d : big.descriptor) d = -4e6f;
  const std::string text = render_keys(&big, 1);
  EXPECT_GT(text.size(), 560u + 10u);
  EXPECT_TRUE(text == reference({big}));
}

namespace {

// |v| * 1000 rounded as std::to_chars rounds it for "%.3f": its digits
// without the point.
std::uint64_t to_chars_thousandths(float v) {
  char buf[64];
  const auto r =
      std::to_chars(buf, buf + sizeof buf, std::fabs(double(v)), std::chars_format::fixed, 3);
  std::uint64_t n = 0;
  for (const char* p = buf; p < r.ptr; ++p)
    if (*p != '.') n = n * 10 + std::uint64_t(*p - '0');
  return n;
}

float from_bits(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

}  // namespace

// The short path of the fixed numbers rounds to the same thousandths as
// to_chars for every float it takes: a stride over all of them, every tie
// (the odd multiples of 1/16, exact as floats below 2^20) with its two
// neighbours, and both signs; it refuses 2^24 and above, infinities and NaN.
TEST(KeyText, ShortFixedPathRoundsAsToChars) {
  const std::uint32_t limit = 0x4b800000u;  // the bits of 2^24
  int wrong = 0;
  auto check = [&](float v) {
    std::uint64_t n = ~std::uint64_t(0);
    if (!keytext_detail::fixed_thousandths(v, n) || n != to_chars_thousandths(v)) {
      if (++wrong <= 10) ADD_FAILURE() << "value " << double(v) << " gives " << n;
    }
  };
  for (std::uint32_t b = 0; b < limit; b += 97) {
    check(from_bits(b));
    check(from_bits(b | 0x80000000u));
  }
  for (std::uint32_t b = limit - 4096; b < limit; ++b) check(from_bits(b));
  for (std::uint32_t k = 1; k < (1u << 24); k += 2) {
    const float tie = float(k) / 16.0f;
    check(tie);
    check(std::nextafter(tie, 0.0f));
    check(std::nextafter(tie, 1e30f));
  }
  EXPECT_EQ(wrong, 0);
  std::uint64_t n = 0;
  for (float v : {16777216.0f, -16777216.0f, FLT_MAX, INFINITY, -INFINITY, NAN})
    EXPECT_FALSE(keytext_detail::fixed_thousandths(v, n)) << v;
}

namespace {

// Many records of every length, and one of huge numbers in the middle.
std::vector<Tarn::Keypoint> mixed_records(int n) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> wide(-3000.0f, 3000.0f), unit(0.0f, 1.0f);
  std::vector<Tarn::Keypoint> ks;
  for (int i = 0; i < n; ++i) {
    Tarn::Keypoint k = record(wide(gen), wide(gen), unit(gen) * 40, wide(gen), (i % 9) - 3);
    for (int j = 0; j < 128; ++j) k.descriptor[j] = unit(gen) * (j % 13 == 0 ? 900.0f : 0.5f);
    if (i == n / 2) {
      k = record(-FLT_MAX, FLT_MAX, -FLT_MAX, 1e-7f);
      for (float& d : k.descriptor) d = -4e6f;
    }
    ks.push_back(k);
  }
  return ks;
}

}  // namespace

// Formatted in chunks on a team and joined in order: the very bytes of the
// text made on one thread, for counts around the chunk size and teams of
// several sizes, also when the team has more members than chunks.
TEST(KeyText, TheTeamsTextIsTheSameBytes) {
  const std::vector<Tarn::Keypoint> ks = mixed_records(6000);
  for (int members : {1, 2, 3, 8}) {
    Fen::Workers team(members);
    for (int n : {0, 1, 2, 255, 256, 257, 511, 512, 513, 767, 768, 769, 1025, 2047, 6000}) {
      const std::string one = render_keys(ks.data(), n);
      const std::string many = render_keys(ks.data(), n, &team);
      ASSERT_EQ(many.size(), one.size()) << members << " members, " << n << " records";
      EXPECT_TRUE(many == one) << members << " members, " << n << " records";
    }
  }
  EXPECT_TRUE(render_keys(ks.data(), 300, nullptr) == render_keys(ks.data(), 300));
}

// Streamed: the pieces join to the very text, none holds more than a few
// hundred records, and a sink that refuses a piece is given no more and
// the stream says so, at the first piece, in a later round, at the last.
TEST(KeyText, StreamedPiecesJoinToTheTextAndStopAtARefusal) {
  const std::vector<Tarn::Keypoint> ks = mixed_records(6000);
  const std::string whole = render_keys(ks.data(), 6000);
  Fen::Workers three(3);
  for (Fen::Workers* team : {static_cast<Fen::Workers*>(nullptr), &three}) {
    SCOPED_TRACE(team ? "team" : "one thread");
    std::string joined;
    std::size_t largest = 0;
    int pieces = 0;
    EXPECT_TRUE(stream_keys(ks.data(), 6000, team, [&](const char* data, std::size_t length) {
      joined.append(data, length);
      largest = std::max(largest, length);
      ++pieces;
      return true;
    }));
    EXPECT_TRUE(joined == whole);
    EXPECT_GT(pieces, 6000 / 512);
    EXPECT_LT(largest, 400u * 1000u);  // one record of huge numbers among them
    for (int refused : {0, 7, pieces - 1}) {
      SCOPED_TRACE(refused);
      int calls = 0;
      std::string given;
      EXPECT_FALSE(stream_keys(ks.data(), 6000, team, [&](const char* data, std::size_t length) {
        if (calls++ == refused) return false;
        given.append(data, length);
        return true;
      }));
      EXPECT_EQ(calls, refused + 1);
      EXPECT_EQ(given, whole.substr(0, given.size()));
    }
  }
  int calls = 0;
  EXPECT_FALSE(
      stream_keys(nullptr, 0, nullptr, [&](const char*, std::size_t) { return ++calls > 1; }));
  EXPECT_EQ(calls, 1);
}
