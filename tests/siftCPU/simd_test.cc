// The kernel table of every instruction set this CPU runs against the plain
// table, and the choice of the set. The window-sample arithmetic many
// samples at a time against the plain one-at-a-time path with the C
// library's functions. Gradients: the same bits for special arguments
// (zeros, signs, infinities, NaNs, subnormals, the bounds of the argument
// ranges, quadrant boundaries), random arguments and a photo's gradients.
// Window weights e^-x: a spread of every float of [0, 25], its ends and
// their neighbours. Descriptor bins and corner weights: random samples at
// orientations inside and outside the shortcut range of the remainder.
// Descriptor row geometry: random rows of random key points and angles, and
// the in-grid samples of those rows taken out in order. Orientation windows:
// whole windows of random and edge key points over a partly computed field,
// and the histogram's smoothing. One-off runs compared over
// 10^9 gradient pairs and every float of [0, 25] the same way; this keeps a sample of them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "siftCPU/simd/simd.h"
#include "siftCPU/workers.h"

namespace {

using Fen::Detail::InstructionSet;
using Fen::Detail::Kernels;

// Every set this processor runs, with its table.
std::vector<std::pair<const char*, const Kernels*>> everySet() {
  std::vector<std::pair<const char*, const Kernels*>> out;
  for (const InstructionSet set : Fen::Detail::supportedSets())
    out.push_back({Fen::Detail::setName(set), &Fen::Detail::kernelsFor(set)});
  return out;
}

float fromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// The same bits, or both NaN: which operand's NaN a sum of NaNs carries
// depends on the compiler's operand order (photos give no NaNs).
bool sameBits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// Descriptor samples for the corner kernels, and room for what they write.
struct CornerInput {
  std::vector<float> ang, win, mag, wx0, wx1, wy0, wy1;
  std::vector<int> cell;
};
struct CornerOutput {
  explicit CornerOutput(int n) : off0(n), off1(n), corner(8, std::vector<float>(n)) {}
  std::vector<int> off0, off1;
  std::vector<std::vector<float>> corner;
  Fen::Detail::SampleCornerArrays arrays(const CornerInput& i) {
    return {i.ang.data(),
            i.win.data(),
            i.mag.data(),
            i.wx0.data(),
            i.wx1.data(),
            i.wy0.data(),
            i.wy1.data(),
            i.cell.data(),
            off0.data(),
            off1.data(),
            {corner[0].data(), corner[1].data(), corner[2].data(), corner[3].data(),
             corner[4].data(), corner[5].data(), corner[6].data(), corner[7].data()}};
  }
};

struct Pairs {
  std::vector<float> gx, gy;
  void add(float y, float x) {
    gy.push_back(y);
    gx.push_back(x);
  }
};

Pairs specialPairs() {
  std::vector<float> v = {0.0f,
                          -0.0f,
                          INFINITY,
                          -INFINITY,
                          NAN,
                          -NAN,
                          fromBits(0x7fc00001),
                          fromBits(1),
                          fromBits(0x80000001),
                          fromBits(0x007fffff),
                          FLT_MIN,
                          -FLT_MIN,
                          FLT_MAX,
                          -FLT_MAX,
                          1.0f,
                          -1.0f,
                          2.0f,
                          0.5f,
                          -0.5f,
                          3e-5f};
  // The bounds of the ranges that the angle's argument |gy / gx| is reduced
  // by, the limits of the vector path, and their neighbours.
  const float bounds[] = {0.4375f,
                          0.6875f,
                          1.1875f,
                          2.4375f,
                          1.5f,
                          std::ldexp(1.0f, -29),
                          std::ldexp(1.0f, 25),
                          std::ldexp(1.0f, 26)};
  for (float b : bounds)
    for (float x : {b, std::nextafter(b, 0.0f), std::nextafter(b, 100.0f)}) {
      v.push_back(x);
      v.push_back(-x);
    }
  for (int e = -24; e <= 24; e += 4) v.push_back(std::ldexp(1.25f, e));
  Pairs p;
  for (float y : v)
    for (float x : v) p.add(y, x);
  // Ratios at the range bounds and on the diagonals, in every quadrant, and
  // exponent differences round the vector path's limit of 20.
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> u(0.01f, 50.0f);
  for (int i = 0; i < 4000; ++i) {
    const float x = u(gen);
    float y = (i % 2 ? bounds[i / 2 % 5] : 1.0f) * x;
    if (i % 3 == 1) y = std::nextafter(y, 0.0f);
    if (i % 3 == 2) y = std::nextafter(y, 1e30f);
    for (int q = 0; q < 4; ++q) {
      p.add(q & 1 ? -y : y, q & 2 ? -x : x);
      p.add(q & 1 ? -x : x, q & 2 ? -y : y);
    }
    const float far = std::ldexp(u(gen), (i % 2 ? 1 : -1) * (18 + i % 6));
    p.add(far, x);
  }
  return p;
}

Pairs randomPairs() {
  std::mt19937_64 gen(23);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  Pairs p;
  for (int i = 0; i < 300000; ++i) {
    const uint64_t r = gen();
    if (i % 2) {
      p.add(fromBits(uint32_t(r)), fromBits(uint32_t(r >> 32)));
    } else {
      p.add(0.5f * (u(gen) - u(gen)), 0.5f * (u(gen) - u(gen)));
    }
  }
  return p;
}

Pairs photoPairs() {
  Pairs p;
  fixtures::Image im;
  if (!fixtures::load_photo("camera_64x48.pgm", im)) return p;
  auto s = fixtures::worker_sift(im);
  for (int o = s->getOmin(); o < s->getOmin() + s->getO(); ++o) {
    const int w = s->getOctaveWidth(o), h = s->getOctaveHeight(o);
    for (int level = s->getSmin(); level <= s->getSmax(); ++level) {
      const float* L = s->getLevel(o, level);
      for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
          const float* c = L + std::size_t(y) * w + x;
          p.add(0.5f * (c[w] - c[-w]), 0.5f * (c[1] - c[-1]));
        }
    }
  }
  return p;
}

}  // namespace

// Every length takes the padded last vector where it is not whole vectors;
// the samples past it keep the values they had, so a write past the end
// shows.
TEST(GradientSamples, EveryInstructionSetMatchesThePlainPath) {
  struct Case {
    const char* what;
    Pairs pairs;
  } cases[] = {{"special", specialPairs()}, {"random", randomPairs()}, {"photo", photoPairs()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = int(c.pairs.gx.size());
    ASSERT_GT(n, 1000);
    std::vector<float> m0(n), a0(n), m1(n), a1(n);
    Fen::Detail::gradientSamplesPlain(c.pairs.gx.data(), c.pairs.gy.data(), m0.data(), a0.data(),
                                      n);
    auto expectSame = [&](const char* path) {
      for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(sameBits(m0[i], m1[i]))
            << path << ": gy " << c.pairs.gy[i] << " gx " << c.pairs.gx[i];
        ASSERT_TRUE(sameBits(a0[i], a1[i]))
            << path << ": gy " << c.pairs.gy[i] << " gx " << c.pairs.gx[i];
      }
    };
    for (const auto& [name, k] : everySet()) {
      for (int len : {n, n - 1, 3}) {
        std::fill(m1.begin(), m1.end(), -5.0f);
        std::fill(a1.begin(), a1.end(), -6.0f);
        k->gradientSamples(c.pairs.gx.data(), c.pairs.gy.data(), m1.data(), a1.data(), len);
        for (int i = len; i < n; ++i) {
          ASSERT_EQ(m1[i], -5.0f) << name << ": wrote past " << len;
          ASSERT_EQ(a1[i], -6.0f) << name << ": wrote past " << len;
          m1[i] = m0[i];
          a1[i] = a0[i];
        }
        expectSame(name);
      }
    }
    Fen::Detail::kernels().gradientSamples(c.pairs.gx.data(), c.pairs.gy.data(), m1.data(),
                                           a1.data(), n);
    expectSame("chosen");
  }
}

TEST(ExpnSamples, EveryInstructionSetMatchesThePlainPath) {
  std::vector<float> x = {0.0f,        -0.0f,   25.0f, std::nextafter(25.0f, 0.0f),
                          fromBits(1), FLT_MIN, 1.0f,  std::nextafter(1.0f, 0.0f),
                          0.5f,        10.0f};
  // Every 1009th float of (0, 25] by its bits, so that every exponent and
  // many mantissas are met.
  const uint32_t top = 0x41c80000;  // 25
  for (uint32_t b = 1; b <= top; b += 1009) x.push_back(fromBits(b));
  const int n = int(x.size());
  std::vector<float> want(n), got(n);
  Fen::Detail::expnSamplesPlain(x.data(), want.data(), n);
  auto expectSame = [&](const char* path, int len) {
    for (int i = 0; i < len; ++i)
      ASSERT_EQ(0, std::memcmp(&want[i], &got[i], 4)) << path << ": x " << x[i];
    for (int i = len; i < n; ++i) ASSERT_EQ(got[i], -5.0f) << path << ": wrote past " << len;
  };
  for (const auto& [name, k] : everySet()) {
    for (int len : {n, n - 1, 3}) {
      std::fill(got.begin(), got.end(), -5.0f);
      k->expnSamples(x.data(), got.data(), len);
      expectSame(name, len);
    }
  }
  std::fill(got.begin(), got.end(), -5.0f);
  Fen::Detail::kernels().expnSamples(x.data(), got.data(), n);
  expectSame("chosen", n);
}

// The vector kernels multiply by 1 / 2 pi (a double) where the plain path
// divides by 2 pi: for the descriptor's orientation bin, float(8 theta / 2
// pi) with theta in [0, 2 pi], and for the orientation histogram's bin, the
// integer part of 36 ang / 2 pi with ang in [0, 2 pi]. Every float of the
// wider ranges [0, 8 * 2 pi] and [0, 36 * 2 pi] must give the same float and
// the same integer both ways.
TEST(InverseTwoPi, EveryFloatOfTheAngleRangesGivesTheQuotientsBits) {
  const double twoPi = Fen::Detail::twoPiDouble, inverse = Fen::Detail::inverseTwoPiDouble;
  struct Range {
    const char* what;
    float top;
    bool integerPart;
  };
  const float bins = float(Fen::Detail::kOrientationBins);
  for (const Range& r : {Range{"descriptor bin", 8.0f * Fen::Detail::twoPiFloat, false},
                         Range{"orientation bin", bins * Fen::Detail::twoPiFloat, true}}) {
    uint32_t top;
    std::memcpy(&top, &r.top, sizeof top);
    uint64_t differing = 0;
    uint32_t first = 0;
    for (uint32_t b = 0; b <= top; ++b) {
      const double x = double(fromBits(b));
      const float q = float(x / twoPi), p = float(x * inverse);
      const bool same =
          r.integerPart ? int(x / twoPi) == int(x * inverse) : std::memcmp(&q, &p, sizeof q) == 0;
      if (!same && differing++ == 0) first = b;
    }
    EXPECT_EQ(differing, 0u) << r.what << ": first at " << fromBits(first);
  }
}

// Where the set has fused multiply-adds, the descriptor's orientation bin
// float(8 theta * (1 / 2 pi)) is formed in floats: t * hi + (t * lo)
// rounded once, hi + lo the double reciprocal split in two floats. For 0
// and every float of [2^-90, 8 * 2 pi] (the kernels take the double
// product below) it must give the float of the double product.
TEST(InverseTwoPi, TheFusedFloatProductGivesTheDoubleProductsBits) {
  const double inverse = Fen::Detail::inverseTwoPiDouble;
  const float hi = float(inverse), lo = float(inverse - double(hi));
  const float top = 8.0f * Fen::Detail::twoPiFloat, from = 0x1p-90f;
  uint32_t b0, b1;
  std::memcpy(&b0, &from, sizeof b0);
  std::memcpy(&b1, &top, sizeof b1);
  uint64_t differing = 0;
  float first = 0;
  auto check = [&](float t) {
    const float want = float(double(t) * inverse), got = std::fma(t, hi, t * lo);
    if (std::memcmp(&want, &got, sizeof got) != 0 && differing++ == 0) first = t;
  };
  check(0.0f);
  for (uint32_t b = b0; b <= b1; ++b) check(fromBits(b));
  EXPECT_EQ(differing, 0u) << "first at " << first;
}

// The row geometry's weight argument (nx^2 + ny^2) / 8 is formed as a
// product by 1/8: every float without its sign bit (infinity and NaNs too)
// must give the quotient's bits. The divisor is read at run time, so that
// the compiler cannot turn the division into that product itself.
TEST(OneEighth, EveryFloatWithoutSignGivesTheQuotientsBits) {
  volatile float divisor = 8.0f;
  const float eight = divisor;
  uint64_t differing = 0;
  uint32_t first = 0;
  for (uint32_t b = 0; b <= 0x7fffffffu; ++b) {
    const float x = fromBits(b), q = x / eight, p = x * 0.125f;
    if (std::memcmp(&q, &p, sizeof q) != 0 && differing++ == 0) first = b;
  }
  EXPECT_EQ(differing, 0u) << "first at bits " << first;
}

// The remainder's float(double(x) + 2 pi) for x in (-2 pi, 0], which the
// vector kernels form in floats: s = x + 2 pi (the float), its rounding
// error, and the rest of 2 pi added to that error first. Every float of the
// range must give the double sum's float.
TEST(TwoPiSum, EveryFloatAboveMinusTwoPiGivesTheDoubleSumsFloat) {
  const float hi = Fen::Detail::twoPiFloat;
  const float rest = float(Fen::Detail::twoPiDouble - double(hi));
  uint32_t top;
  std::memcpy(&top, &hi, sizeof top);
  uint64_t differing = 0;
  float first = 0;
  for (uint32_t b = 0x80000000u; b < 0x80000000u + top; ++b) {
    const float x = fromBits(b);
    const float want = float(double(x) + Fen::Detail::twoPiDouble);
    const float s = x + hi;
    const float got = s + (((hi - s) + x) + rest);
    if (std::memcmp(&want, &got, sizeof got) != 0 && differing++ == 0) first = x;
  }
  EXPECT_EQ(differing, 0u) << "first at " << first;
}

TEST(SampleCorners, EveryInstructionSetMatchesThePlainPath) {
  constexpr int n = 4096;  // a multiple of 16
  std::mt19937 gen(29);
  std::uniform_real_distribution<float> angle(0.0f, 6.2831850f), unit(0.0f, 1.0f);
  std::uniform_int_distribution<int> cells(0, 200);
  CornerInput in;
  for (int i = 0; i < n; ++i) {
    // Gradient angles on bin edges too: multiples of 2 pi / 8, and zero.
    in.ang.push_back(i % 5 == 0   ? float(6.283185307179586 * (i % 8) / 8.0)
                     : i % 7 == 0 ? 0.0f
                                  : angle(gen));
    in.win.push_back(unit(gen));
    in.mag.push_back(unit(gen) * 0.3f);
    in.wx0.push_back(unit(gen));
    in.wx1.push_back(1.0f - in.wx0.back());
    in.wy0.push_back(unit(gen));
    in.wy1.push_back(1.0f - in.wy0.back());
    in.cell.push_back(8 * cells(gen));
  }
  // Key-point orientations in [0, 2 pi), at its ends, and outside it (the
  // library remainder).
  // -0 minus a zero angle is -0: a zero theta of either sign.
  for (float a : {0.0f, -0.0f, 1.3f, 3.1415927f, 6.2831850f, 6.2831855f, 13.5f, -7.25f, 40.0f}) {
    SCOPED_TRACE(a);
    CornerOutput want(n);
    Fen::Detail::sampleCornersPlain(want.arrays(in), a, n);
    auto expectSame = [&](CornerOutput& got, const char* path) {
      ASSERT_EQ(want.off0, got.off0) << path;
      ASSERT_EQ(want.off1, got.off1) << path;
      for (int c = 0; c < 8; ++c)
        ASSERT_EQ(0, std::memcmp(want.corner[c].data(), got.corner[c].data(), sizeof(float) * n))
            << path << ", corner " << c;
    };
    for (const auto& [name, k] : everySet()) {
      CornerOutput got(n);
      k->sampleCorners(got.arrays(in), a, n);
      expectSame(got, name);
    }
    CornerOutput got(n);
    Fen::Detail::kernels().sampleCorners(got.arrays(in), a, n);
    expectSame(got, "chosen");
  }
}

// The descriptor's sums: runs of samples in one cell (as along a window
// row) and cells changing at every sample, bins at the wrap (7 and 0), and
// magnitudes that are zero, NaN or infinite, added to a grid that already
// holds sums. Every path must leave the grid with the plain path's bits.
TEST(AddSamples, EveryInstructionSetMatchesThePlainPath) {
  constexpr int n = 1024;  // a multiple of 16
  constexpr int padRow = 48, padFloats = 6 * padRow;
  std::mt19937 gen(37);
  std::uniform_real_distribution<float> angle(0.0f, 6.2831850f), unit(0.0f, 1.0f);
  std::uniform_int_distribution<int> cellX(0, 4), cellY(0, 4), runLength(1, 12);
  CornerInput in;
  int cell = 0, left = 0;
  for (int i = 0; i < n; ++i) {
    if (left-- <= 0) {
      cell = padRow * cellY(gen) + 8 * cellX(gen);
      left = i < n / 2 ? runLength(gen) : 0;
    }
    in.ang.push_back(i % 7 == 0 ? float(6.283185307179586 * (i % 8) / 8.0) : angle(gen));
    in.win.push_back(unit(gen));
    float mag = unit(gen) * 0.3f;
    if (i % 97 == 5) mag = 0.0f;
    if (i == 700) mag = std::numeric_limits<float>::quiet_NaN();
    if (i == 800) mag = std::numeric_limits<float>::infinity();
    in.mag.push_back(mag);
    in.wx0.push_back(unit(gen));
    in.wx1.push_back(1.0f - in.wx0.back());
    in.wy0.push_back(unit(gen));
    in.wy1.push_back(1.0f - in.wy0.back());
    in.cell.push_back(cell);
  }
  in.cell.push_back(0);  // room for the end mark when m = n
  std::vector<float> start(padFloats);
  for (float& v : start) v = unit(gen);
  // m: all samples, a count that ends inside a vector, one that ends
  // inside a run of one cell, and the samples before the NaN and infinite
  // ones. The negative cell at m ends the last run.
  int inRun = 301;
  while (in.cell[inRun] != in.cell[inRun - 1]) ++inRun;
  ASSERT_LT(inRun, n / 2);
  for (int m : {n, n - 5, inRun, 690}) {
    const int cellAtM = in.cell[m];
    in.cell[m] = -1;
    // At 13 a few samples (ang < 0.43) fall outside the remainder's
    // shortcut, at -7.25 all of them.
    for (float a : {0.0f, 2.5f, 6.2831850f, 13.0f, -7.25f}) {
      SCOPED_TRACE(testing::Message() << "m " << m << ", angle " << a);
      std::vector<float> want = start;
      CornerOutput ws(n);
      Fen::Detail::addSamplesPlain(ws.arrays(in), a, n, m, want.data(), padRow);
      auto expectSame = [&](const std::vector<float>& got, const char* path) {
        ASSERT_EQ(0, std::memcmp(want.data(), got.data(), sizeof(float) * padFloats)) << path;
      };
      for (const auto& [name, k] : everySet()) {
        std::vector<float> got = start;
        CornerOutput gs(n);
        k->addSamples(gs.arrays(in), a, n, m, got.data(), padRow);
        expectSame(got, name);
      }
      std::vector<float> got = start;
      CornerOutput gs(n);
      Fen::Detail::kernels().addSamples(gs.arrays(in), a, n, m, got.data(), padRow);
      expectSame(got, "chosen");
    }
    in.cell[m] = cellAtM;
  }
}

// A row of field entries, some computed and some not (negative magnitude),
// read for runs of every length up to a few vectors: every path returns
// the plain path's entries and leaves the field as the plain path does.
TEST(GatherField, EveryInstructionSetMatchesThePlainPath) {
  constexpr int w = 96, slack = 32;
  std::mt19937 gen(41);
  std::uniform_real_distribution<float> level(0.0f, 1.0f);
  std::vector<float> L(3 * w);
  for (float& v : L) v = level(gen);
  for (int x = 10; x < 20; ++x) L[w + x] = L[w + x - 1] = L[x] = L[2 * w + x] = 0.5f;  // flat
  std::vector<float> field(2 * w + 2 * slack);
  for (int x = 0; x < w; ++x) {
    field[2 * x] = (x % 3 == 0 || (x > 40 && x < 60)) ? -1.0f : level(gen);
    field[2 * x + 1] = level(gen) * 6.0f;
  }
  for (int u : {1, 9, 30}) {
    for (int k = 1; k + u < w - 1 && k <= 64; ++k) {
      SCOPED_TRACE(testing::Message() << "from " << u << ", " << k << " samples");
      std::vector<float> wantField = field, wantMag(k + slack), wantAng(k + slack);
      Fen::Detail::gatherFieldPlain(wantField.data() + 2 * u, L.data() + w + u, w, k,
                                    wantMag.data(), wantAng.data());
      auto expectSame = [&](const std::vector<float>& f, const std::vector<float>& m,
                            const std::vector<float>& a, const char* path) {
        ASSERT_EQ(0, std::memcmp(wantField.data(), f.data(), sizeof(float) * 2 * w)) << path;
        ASSERT_EQ(0, std::memcmp(wantMag.data(), m.data(), sizeof(float) * k)) << path;
        ASSERT_EQ(0, std::memcmp(wantAng.data(), a.data(), sizeof(float) * k)) << path;
      };
      for (const auto& [name, kernels] : everySet()) {
        std::vector<float> f = field, m(k + slack), a(k + slack);
        kernels->gatherField(f.data() + 2 * u, L.data() + w + u, w, k, m.data(), a.data());
        expectSame(f, m, a, name);
      }
      std::vector<float> f = field, m(k + slack), a(k + slack);
      Fen::Detail::kernels().gatherField(f.data() + 2 * u, L.data() + w + u, w, k, m.data(),
                                         a.data());
      expectSame(f, m, a, "chosen");
    }
  }
}

namespace {

// A level of noise with a flat patch and its gradient field, some entries
// computed (with any magnitude and angle: the kernels take them as they
// are, among them zero magnitudes and angles on bin edges and just below
// 2 pi) and the others not (negative magnitude, and a band of rows all
// not computed); slack past both arrays for the vector paths' reads.
struct OrientationField {
  static constexpr int slack = 64;
  OrientationField(int w, int h) : w(w), h(h) {
    std::mt19937 gen(43);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (float& v : level) v = u(gen);
    for (int y = h / 4; y < h / 2; ++y)
      for (int x = w / 3; x < w / 2; ++x) level[std::size_t(y) * w + x] = 0.25f;
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
      const float r = u(gen);
      const std::size_t y = i / w;
      float* const g = field.data() + 2 * i;
      if (r < 0.4f || (h > 20 && y > std::size_t(h) / 2 && y < std::size_t(h) * 2 / 3)) {
        g[0] = -1.0f;
        g[1] = u(gen);
      } else {
        g[0] = r < 0.45f ? 0.0f : u(gen);
        const int edge = int(i % 37);
        g[1] = r < 0.6f    ? float(6.283185307179586 * edge / 36.0)
               : r < 0.65f ? std::nextafter(6.2831855f, 0.0f)
                           : 6.2831850f * u(gen);
      }
    }
  }
  const int w, h;
  std::vector<float> level = std::vector<float>(std::size_t(w) * h + slack);
  std::vector<float> field = std::vector<float>(2 * std::size_t(w) * h + slack, -7.0f);

  // The orientation window of a key point at (xk, yk) of scale sk, as the
  // engine sets it up.
  Fen::Detail::OrientationWindow window(std::vector<float>& f, float xk, float yk, float sk,
                                        bool shared) const {
    const int xi = int(double(xk) + 0.5), yi = int(double(yk) + 0.5);
    const float sigmaw = 1.5f * sk;
    const int R = int(std::floor(3.0 * double(sigmaw)));
    return {f.data(),
            level.data(),
            w,
            xi,
            yi,
            std::max(-R, 1 - xi),
            std::min(R, w - 2 - xi),
            std::max(-R, 1 - yi),
            std::min(R, h - 2 - yi),
            xk,
            yk,
            (sigmaw + sigmaw) * sigmaw,
            double(R * R) + 0.5,
            shared};
  }
};

}  // namespace

// Windows of random key points in random order (so that later ones find the
// field partly computed by earlier ones), windows cut by every edge and at
// the corners, windows wider than 64 samples and than the level, one
// without columns or rows, and one whose disc bound R^2 + 1/2 is no float,
// on one thread's path and on a team's. Every path gives the plain path's
// bins, leaves the field as the plain path does and writes nothing past
// the 36 bins.
TEST(OrientationHistogram, EveryInstructionSetMatchesThePlainPath) {
  struct Case {
    const char* what;
    OrientationField base;
    std::vector<std::array<float, 3>> keys;  // x, y, scale
  };
  std::vector<Case> cases;
  cases.push_back({"square level",
                   OrientationField(150, 120),
                   {{75.0f, 60.0f, 2.0f},
                    {75.3f, 60.6f, 8.0f},
                    {0.0f, 0.0f, 3.0f},
                    {149.0f, 119.0f, 3.0f},
                    {0.4f, 119.0f, 5.0f},
                    {149.0f, 0.2f, 5.0f},
                    {2.0f, 60.0f, 4.0f},
                    {147.6f, 60.0f, 4.0f},
                    {75.0f, 1.0f, 4.0f},
                    {75.0f, 118.0f, 4.0f},
                    {80.0f, 40.0f, 3.0f},
                    {70.2f, 61.7f, 30.0f},
                    {75.0f, 60.0f, 700.0f},
                    {0.0f, 60.0f, 0.2f},
                    {75.0f, 0.0f, 0.2f},
                    {10.0f, 10.0f, 0.2f},
                    {30.1f, 90.9f, 1.1f},
                    {120.5f, 20.5f, 12.5f}}});
  std::mt19937 gen(47);
  std::uniform_real_distribution<float> ux(0.0f, 149.0f), uy(0.0f, 119.0f), us(0.5f, 9.0f);
  for (int i = 0; i < 150; ++i) cases[0].keys.push_back({ux(gen), uy(gen), us(gen)});
  // Rows wide enough for the disc's ends at radii R = 2895 (R^2 + 1/2 is a
  // float), 3150 and 4096 (it is not; at 4096 its nearest float is R^2,
  // where dx = R, dy = 0 falls in the disc).
  cases.push_back({"wide level",
                   OrientationField(8400, 9),
                   {{3200.3f, 4.0f, 643.5f}, {4201.1f, 4.4f, 700.0f}, {4200.0f, 4.0f, 910.3f}}});
  constexpr int kGuard = 16;
  const auto sets = everySet();
  for (const Case& c : cases) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (shared ? ", team" : ", one thread"));
      std::vector<float> wantField = c.base.field;
      std::vector<std::vector<float>> fields(sets.size(), c.base.field);
      std::size_t filled = 0;
      for (std::size_t i = 0; i < c.keys.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "key " << i);
        const auto [xk, yk, sk] = c.keys[i];
        float want[Fen::Detail::kOrientationBins + kGuard];
        std::fill(std::begin(want), std::end(want), -3.0f);
        Fen::Detail::orientationHistogramPlain(c.base.window(wantField, xk, yk, sk, shared), want);
        for (int b = 0; b < Fen::Detail::kOrientationBins; ++b) filled += want[b] > 0;
        for (std::size_t s = 0; s < sets.size(); ++s) {
          const char* const name = sets[s].first;
          float got[Fen::Detail::kOrientationBins + kGuard];
          std::fill(std::begin(got), std::end(got), -3.0f);
          sets[s].second->orientationHistogram(c.base.window(fields[s], xk, yk, sk, shared), got);
          ASSERT_EQ(0, std::memcmp(want, got, sizeof want)) << name;
          ASSERT_TRUE(fields[s] == wantField) << name << ": the field differs";
        }
      }
      EXPECT_GT(filled, 3 * c.keys.size());
      // The windows computed entries and left others.
      std::size_t computed = 0, left = 0;
      for (std::size_t i = 0; i < std::size_t(c.base.w) * c.base.h; ++i) {
        computed += c.base.field[2 * i] < 0 && wantField[2 * i] >= 0;
        left += wantField[2 * i] < 0;
      }
      EXPECT_GT(computed, 1000u);
      EXPECT_GT(left, 100u);
    }
  }
}

// Histograms of zeros, one peak, bins at the wrap, and random magnitudes
// from subnormal to large: every path gives the plain path's bits and
// writes nothing past the 36 bins.
TEST(SmoothHistogram, EveryInstructionSetMatchesThePlainPath) {
  constexpr int n = Fen::Detail::kOrientationBins, kGuard = 16;
  std::mt19937 gen(53);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::uniform_int_distribution<int> e(-140, 60);
  std::vector<std::array<float, n>> hists(4, std::array<float, n>{});
  hists[1][17] = 1.0f;
  hists[2][0] = 3.0f;
  hists[2][35] = 5.0f;
  for (float& v : hists[3]) v = std::ldexp(u(gen), e(gen));
  for (int k = 0; k < 50; ++k) {
    hists.emplace_back();
    for (float& v : hists.back()) v = u(gen) < 0.3f ? 0.0f : 40.0f * u(gen);
  }
  for (std::size_t k = 0; k < hists.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "histogram " << k);
    float want[n + kGuard];
    std::fill(std::begin(want), std::end(want), -3.0f);
    std::copy(hists[k].begin(), hists[k].end(), want);
    Fen::Detail::smoothHistogramPlain(want);
    for (const auto& [name, kernels] : everySet()) {
      float got[n + kGuard];
      std::fill(std::begin(got), std::end(got), -3.0f);
      std::copy(hists[k].begin(), hists[k].end(), got);
      kernels->smoothHistogram(got);
      ASSERT_EQ(0, std::memcmp(want, got, sizeof want)) << name;
    }
  }
}

TEST(RowGeometry, EveryInstructionSetMatchesThePlainPath) {
  constexpr int count = 96;  // a multiple of 16
  std::mt19937 gen(31);
  std::uniform_real_distribution<float> pos(1.0f, 500.0f), frac(-1.0f, 1.0f), angle(-7.0f, 7.0f),
      sigma(0.5f, 6.0f);
  struct Row {
    std::vector<float> f = std::vector<float>(5 * count);
    std::vector<int> cell = std::vector<int>(count);
    Fen::Detail::RowGeometryArrays arrays() {
      return {f.data(),
              f.data() + count,
              f.data() + 2 * count,
              f.data() + 3 * count,
              f.data() + 4 * count,
              cell.data()};
    }
  };
  int inGrid = 0;
  for (int k = 0; k < 300; ++k) {
    float xk = pos(gen), a = k < 4 ? float(k) * 1.5707964f : angle(gen);
    float c = 3.0f * sigma(gen);
    float dy = frac(gen) * 3.0f * c;
    // A row through the key point itself (nx = ny = 0), and rows whose
    // coordinates reach 1.8 * 10^9, near the int range's end at 2^31.
    if (k == 4) xk = 200.0f, dy = 0.0f;
    if (k == 5 || k == 6) a = 0.7f + float(k), c = 2.5e-8f, dy = frac(gen) * c;
    const int x0 = int(xk) - count / 2;
    const float ct = std::cos(a), st = std::sin(a);
    Row want;
    Fen::Detail::rowGeometryPlain(want.arrays(), count, x0, xk, dy, ct, st, c, 48);
    for (int q = 0; q < count; ++q) inGrid += want.cell[q] >= 0;
    auto expectSame = [&](Row& got, const char* path) {
      ASSERT_EQ(want.cell, got.cell) << path << ", row " << k;
      ASSERT_EQ(0, std::memcmp(want.f.data(), got.f.data(), sizeof(float) * want.f.size()))
          << path << ", row " << k;
    };
    for (const auto& [name, kernels] : everySet()) {
      Row got;
      kernels->rowGeometry(got.arrays(), count, x0, xk, dy, ct, st, c, 48);
      expectSame(got, name);
    }
    Row got;
    Fen::Detail::kernels().rowGeometry(got.arrays(), count, x0, xk, dy, ct, st, c, 48);
    expectSame(got, "chosen");
  }
  EXPECT_GT(inGrid, 1000);
}

TEST(CompactRow, EveryInstructionSetKeepsTheInGridSamplesInOrder) {
  constexpr int cap = 96;  // a multiple of 16
  std::mt19937 gen(37);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  struct Arrays {
    std::vector<float> f = std::vector<float>(5 * (cap + 16), -9.0f);
    std::vector<int> cell = std::vector<int>(cap + 16, -9);
    std::vector<int> index = std::vector<int>(cap + 16, -9);
    Fen::Detail::RowGeometryArrays arrays() {
      const std::size_t s = cap + 16;
      return {f.data(),         f.data() + s,     f.data() + 2 * s,
              f.data() + 3 * s, f.data() + 4 * s, cell.data()};
    }
  };
  for (int k = 0; k < 60; ++k) {
    Arrays row;
    for (float& v : row.f) v = u(gen);
    // Runs of in-grid samples with gaps, none, or all, or one run as along
    // a window row (vectors wholly outside, partly and wholly inside).
    const float keep = k % 10 == 0 ? 0.0f : k % 10 == 1 ? 1.0f : u(gen);
    const int runFrom = int(u(gen) * 30), runTo = cap - int(u(gen) * 30);
    for (int q = 0; q < cap; ++q) {
      const bool in = k % 10 == 2 ? runFrom <= q && q < runTo : u(gen) < keep;
      row.cell[q] = in ? 8 * q : -1;
    }
    const int n = k % 3 == 0 ? cap : 1 + int(u(gen) * (cap - 1));
    Arrays want;
    const int count =
        Fen::Detail::compactRowPlain(row.arrays(), n, want.arrays(), want.index.data());
    auto expectSame = [&](Arrays& got, int gotCount, const char* path) {
      ASSERT_EQ(count, gotCount) << path << ", row " << k;
      const std::size_t s = cap + 16;
      for (int a = 0; a < 5; ++a)
        ASSERT_EQ(0,
                  std::memcmp(want.f.data() + a * s, got.f.data() + a * s, sizeof(float) * count))
            << path << ", row " << k << ", array " << a;
      ASSERT_TRUE(std::equal(want.cell.begin(), want.cell.begin() + count, got.cell.begin()));
      ASSERT_TRUE(std::equal(want.index.begin(), want.index.begin() + count, got.index.begin()));
    };
    for (const auto& [name, kernels] : everySet()) {
      Arrays got;
      const int gotCount = kernels->compactRow(row.arrays(), n, got.arrays(), got.index.data());
      expectSame(got, gotCount, name);
    }
    Arrays got;
    const int gotCount =
        Fen::Detail::kernels().compactRow(row.arrays(), n, got.arrays(), got.index.data());
    expectSame(got, gotCount, "chosen");
  }
}

// SIFT_SIMD names a set; a set this processor cannot run gives way to the
// widest one below it; no setting or an unknown name takes the widest.
TEST(ChooseSet, TheSettingForcesAnySetThisProcessorRuns) {
  const std::vector<InstructionSet> sets = Fen::Detail::supportedSets();
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.front(), InstructionSet::kScalar);
  const InstructionSet widest = sets.back();
  EXPECT_EQ(Fen::Detail::selectSet(nullptr), widest);
  EXPECT_EQ(Fen::Detail::selectSet(""), widest);
  EXPECT_EQ(Fen::Detail::selectSet("AVX2"), widest);
  EXPECT_EQ(Fen::Detail::selectSet("neon"), widest);
  for (const InstructionSet set : sets) {
    EXPECT_EQ(Fen::Detail::selectSet(Fen::Detail::setName(set)), set);
    EXPECT_EQ(Fen::Detail::kernelsFor(set).set, set);
  }
  for (const InstructionSet set : {InstructionSet::kScalar, InstructionSet::kSse4,
                                   InstructionSet::kAvx2, InstructionSet::kAvx512}) {
    InstructionSet below = InstructionSet::kScalar;
    for (const InstructionSet s : sets)
      if (s <= set) below = s;
    EXPECT_EQ(Fen::Detail::selectSet(Fen::Detail::setName(set)), below)
        << Fen::Detail::setName(set);
  }
}

namespace {

// The whole engine's records (key points, orientations, descriptors) of a
// few images, as bytes, on a team of `threads` (0: none).
std::string engineRecords(int threads) {
  std::vector<fixtures::Image> images;
  fixtures::Image photo;
  if (fixtures::load_photo("cliffs_640x480.pgm", photo)) {  // else the caller fails
    fixtures::Image crop{200, 150, {}};
    for (int y = 0; y < crop.height; ++y)
      for (int x = 0; x < crop.width; ++x) crop.data.push_back(photo.at(x + 40, y + 300));
    images.push_back(std::move(crop));
  }
  if (fixtures::load_photo("camera_64x48.pgm", photo)) images.push_back(photo);
  images.push_back(fixtures::random_image(131, 97, 3));
  std::unique_ptr<Fen::Workers> team;
  if (threads > 0) team = std::make_unique<Fen::Workers>(threads);
  std::string out;
  for (const fixtures::Image& im : images) {
    auto s = fixtures::worker_sift(im);
    s->setWorkers(team.get());
    s->detectKeypoints(fixtures::threshold(), 10.0f);
    std::vector<Fen::Sift::Described> records;
    s->describeKeypoints(records);
    out += std::to_string(records.size()) + "\n";
    out.append(reinterpret_cast<const char*>(records.data()),
               records.size() * sizeof(Fen::Sift::Described));
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Run by the test below in a process of its own, with SIFT_SIMD set: the
// chosen set's name, then the engine's records, into SIFT_TEST_RECORDS.
TEST(EngineOnOneSet, DISABLED_WriteRecords) {
  const char* path = std::getenv("SIFT_TEST_RECORDS");
  const char* threads = std::getenv("SIFT_TEST_THREADS");
  ASSERT_TRUE(path && threads);
  std::ofstream out(path, std::ios::binary);
  out << Fen::Detail::setName(Fen::Detail::kernels().set) << "\n"
      << engineRecords(std::atoi(threads));
  ASSERT_TRUE(out.good());
}

// The engine forced onto each set this processor runs, by the environment
// setting, in a process of its own (the choice is made once per process),
// on one thread and on a team: every record holds the bits of the plain
// set's records on one thread.
TEST(EngineOnOneSet, EverySetGivesThePlainRecords) {
  char dir[] = "/tmp/simd_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string want = engineRecords(0);  // this process's own set
  ASSERT_GT(want.size(), 1000u);
  std::string plain;
  for (const InstructionSet set : Fen::Detail::supportedSets()) {
    for (const char* threads : {"0", "3"}) {
      const char* const name = Fen::Detail::setName(set);
      SCOPED_TRACE(testing::Message() << name << ", " << threads << " threads");
      const std::string path = std::string(dir) + "/" + name + "-" + threads;
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        setenv("SIFT_SIMD", name, 1);
        setenv("SIFT_TEST_RECORDS", path.c_str(), 1);
        setenv("SIFT_TEST_THREADS", threads, 1);
        execl("/proc/self/exe", "simd_test", "--gtest_filter=EngineOnOneSet.DISABLED_WriteRecords",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
      const std::string got = readFile(path);
      std::remove(path.c_str());
      ASSERT_EQ(got.substr(0, got.find('\n')), name) << "the setting did not force the set";
      const std::string records = got.substr(got.find('\n') + 1);
      if (plain.empty()) plain = records;
      ASSERT_EQ(records.size(), want.size());
      EXPECT_TRUE(records == plain) << "records differ from the plain set's";
      EXPECT_TRUE(records == want) << "records differ from this process's";
    }
  }
  rmdir(dir);
}
