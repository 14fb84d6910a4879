// Scale space: octave geometry, resamplers, smoothing, and the fused blur of
// every instruction set against the plain transposing filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "siftCPU/blur.h"
#include "siftCPU/detail.h"
#include "siftCPU/sift-convCPU.h"
#include "siftCPU/simd/simd.h"
#include "siftCPU/workers.h"

using fixtures::Image;

namespace {

std::unique_ptr<Fen::Sift> make(const Image& im, int O, int omin, int smin = -1, int smax = 4) {
  return std::make_unique<Fen::Sift>(im.data.data(), im.width, im.height, fixtures::kNominalSigma,
                                     fixtures::base_sigma(), O, 3, omin, smin, smax);
}

}  // namespace

TEST(OctaveGeometry, OddSizesLoseTheirLastColumnOnEveryHalving) {
  const Image im = fixtures::random_image(7, 5, 1);
  auto s = make(im, 4, -1);
  struct {
    int o, w, h;
    float period;
  } cases[] = {{-1, 14, 10, 0.5f}, {0, 7, 5, 1.0f}, {1, 3, 2, 2.0f}, {2, 1, 1, 4.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.o);
    EXPECT_EQ(s->getOctaveWidth(c.o), c.w);
    EXPECT_EQ(s->getOctaveHeight(c.o), c.h);
    EXPECT_EQ(s->getOctaveSamplingPeriod(c.o), c.period);
  }

  // An octave is seeded with every second sample of level smin + 3 of the
  // previous one, without extra blur.
  for (int o = 0; o <= 2; ++o) {
    const int pw = s->getOctaveWidth(o - 1);
    const int w = s->getOctaveWidth(o), h = s->getOctaveHeight(o);
    const float* prev = s->getLevel(o - 1, 2);
    const float* seed = s->getLevel(o, -1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) EXPECT_EQ(seed[y * w + x], prev[2 * y * pw + 2 * x]);
  }
}

// Every level of every octave, the work space and the first octave's
// gradient field lie in one array: each level on a cache line, no two
// levels overlapping, the levels that the windows read clear of the field,
// and all of it at most ten first-octave images (fourteen before the field
// took the place of the levels that only detection reads).
TEST(ScaleSpace, LevelsAndFieldShareOneArrayOfTenFirstOctaveImages) {
  struct Case {
    int width, height, O;
  } cases[] = {{7, 5, 4}, {200, 150, 5}, {333, 97, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    const Image im = fixtures::random_image(c.width, c.height, 3);
    auto s = make(im, c.O, -1);
    const float* first = s->getWorkBuffer();
    const float* end = first + s->getBufferFloats();
    const std::size_t area = std::size_t(4 * c.width * c.height);
    // The field: magnitude and angle of levels 0 .. 2 of the first octave.
    const float* fieldEnd = first + 6 * area;
    EXPECT_GE(s->getWorkBufferSize(), 6 * area);
    std::vector<std::pair<const float*, const float*>> spans;
    for (int o = -1; o < c.O - 1; ++o) {
      const std::size_t n = std::size_t(s->getOctaveWidth(o)) * std::size_t(s->getOctaveHeight(o));
      for (int lv = -1; lv <= 4; ++lv) {
        const float* p = s->getLevel(o, lv);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u) << o << " " << lv;
        EXPECT_TRUE(p >= first && p + n <= end) << o << " " << lv;
        if (lv >= 0 && lv <= 2) {
          EXPECT_TRUE(p >= fieldEnd || p + n <= first) << o << " " << lv;
        }
        spans.push_back({p, p + n});
      }
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
    if (area >= 10000) {
      EXPECT_LE(s->getBufferFloats(), 10 * area);
    }
  }
}

TEST(Resample, DoublingRows) {
  float out[4];
  const float row[2] = {1, 3};
  Fen::Detail::copyAndUpsampleRows(out, row, 2, 1);
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1, 2, 3, 3}));

  const float one = 5;
  Fen::Detail::copyAndUpsampleRows(out, &one, 1, 1);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 5);

  // Two calls double both dimensions; the output of one call is transposed.
  const float a = 0, b = 4, c = 8, d = 16;
  const float src[4] = {a, b, c, d};
  float work[8], big[16];
  Fen::Detail::copyAndUpsampleRows(work, src, 2, 2);
  Fen::Detail::copyAndUpsampleRows(big, work, 2, 4);
  const float want[16] = {
      a, (a + b) / 2, b, b, (a + c) / 2, (a + b + c + d) / 4, (b + d) / 2, (b + d) / 2,
      c, (c + d) / 2, d, d, c,           (c + d) / 2,         d,           d};
  EXPECT_EQ(std::vector<float>(big, big + 16), std::vector<float>(want, want + 16));
}

TEST(Resample, DecimationTakesEveryDthSample) {
  std::vector<float> src(25);
  for (int i = 0; i < 25; ++i) src[i] = float(i);
  float out[4];
  Fen::Detail::copyAndDownsample(out, src.data(), 5, 5, 2);
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0, 2, 10, 12}));
}

TEST(FirstOctave, CopyEnlargeOrReduce) {
  Image im = fixtures::random_image(16, 12, 2);
  // Without blur at the first level (sa <= sb): nominal blur large.
  auto raw = [&](int omin) {
    return std::make_unique<Fen::Sift>(im.data.data(), im.width, im.height, 100.0f, 1.0f, 1, 3,
                                       omin, -1, 4);
  };
  {
    auto s = raw(0);
    EXPECT_EQ(0, std::memcmp(s->getLevel(0, -1), im.data.data(), im.data.size() * 4));
  }
  {
    auto s = raw(2);
    ASSERT_EQ(s->getOctaveWidth(2), 4);
    ASSERT_EQ(s->getOctaveHeight(2), 3);
    const float* l = s->getLevel(2, -1);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(l[y * 4 + x], im.at(4 * x, 4 * y));
  }
  {
    auto s = raw(-2);
    ASSERT_EQ(s->getOctaveWidth(-2), 64);
    ASSERT_EQ(s->getOctaveHeight(-2), 48);
    const float* l = s->getLevel(-2, -1);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 16; ++x) EXPECT_EQ(l[4 * y * 64 + 4 * x], im.at(x, y));
  }
}

TEST(Smooth, TapCountsAndReuse) {
  Image im = fixtures::random_image(20, 20, 3);
  // One level and an input already blurred enough: construction smooths
  // nothing, so no taps exist yet.
  auto s = std::make_unique<Fen::Sift>(im.data.data(), 20, 20, 100.0f, 1.0f, 1, 3, 0, 0, 0);
  ASSERT_EQ(s->getFilterTaps(), nullptr);
  std::vector<float> dst(400), scratch(400);
  struct {
    float sigma;
    int capacity;
  } steps[] = {
      {1.0f, 4},   // nine taps
      {1.01f, 5},  // ceil(4.04)
      {3.0f, 12},  // 25 taps
      {2.0f, 12},  // a smaller sigma reuses the 25-tap buffer
      {4.0f, 16},  // then 33 taps
  };
  const float* before = nullptr;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.sigma);
    s->smooth(dst.data(), scratch.data(), im.data.data(), 20, 20, st.sigma);
    EXPECT_EQ(s->getFilterCapacity(), st.capacity);
    if (st.sigma == 2.0f) {
      EXPECT_EQ(s->getFilterTaps(), before);
    }
    before = s->getFilterTaps();
    const int W = int(std::ceil(4.0f * st.sigma));
    float sum = 0;
    for (int k = 0; k <= 2 * W; ++k) sum += s->getFilterTaps()[k];
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
    EXPECT_EQ(s->getFilterTaps()[0], s->getFilterTaps()[2 * W]);
  }
}

TEST(Smooth, ConstantStaysConstantAndInPlaceMatchesSeparate) {
  // A row shorter than the half-width repeats its end samples.
  Image flat = fixtures::constant(3, 40, 0.25f);
  auto s = make(flat, 1, 0);
  std::vector<float> scratch(flat.data.size());
  s->smooth(flat.data.data(), scratch.data(), flat.data.data(), 3, 40, 2.5f);
  for (float v : flat.data) EXPECT_NEAR(v, 0.25f, 1e-6f);

  Image im = fixtures::random_image(33, 17, 4);
  std::vector<float> out(im.data.size()), sc(im.data.size());
  s->smooth(out.data(), sc.data(), im.data.data(), 33, 17, 1.7f);
  s->smooth(im.data.data(), sc.data(), im.data.data(), 33, 17, 1.7f);
  EXPECT_EQ(0, std::memcmp(out.data(), im.data.data(), out.size() * 4));
}

TEST(Econvolve, EdgeSamplesRepeatAndOutputIsTransposed) {
  // Rows [1 2 3] and [4 5 6] with the taps [1 10 100]: output i is
  // row[i-1] + 10 row[i] + 100 row[i+1], clamped at the ends.
  const float row[6] = {1, 2, 3, 4, 5, 6};
  const float filter[3] = {1, 10, 100};
  float out[6];
  Fen::econvolve(out, row, 3, 2, filter, 1);
  const float want[6] = {1 + 10 + 200, 4 + 40 + 500, 1 + 20 + 300,
                         4 + 50 + 600, 2 + 30 + 300, 5 + 60 + 600};
  EXPECT_EQ(std::vector<float>(out, out + 6), std::vector<float>(want, want + 6));
}

// The whole scale space of a photo, rebuilt level by level with the plain
// loop, is bit-identical to the engine's.
TEST(ScaleSpace, PhotoLevelsMatchThePlainFilter) {
  Image im;
  ASSERT_TRUE(fixtures::load_photo("camera_64x48.pgm", im));
  auto s = fixtures::worker_sift(im);
  const float levelRatio = float(std::pow(2.0, 1.0 / 3));
  const float deltaBase =
      fixtures::base_sigma() * std::sqrt(1.0f - 1.0f / (levelRatio * levelRatio));
  for (int o = s->getOmin(); o < s->getOmin() + s->getO(); ++o) {
    const int w = s->getOctaveWidth(o), h = s->getOctaveHeight(o);
    for (int lv = 0; lv <= 4; ++lv) {
      SCOPED_TRACE(testing::Message() << "octave " << o << " level " << lv);
      const float sigma = deltaBase * std::pow(levelRatio, float(lv));
      const int W = int(std::ceil(4.0f * sigma));
      std::vector<float> taps(2 * W + 1);
      for (int j = 0; j <= 2 * W; ++j)
        taps[j] = std::exp(float(-0.5 * double((j - W) * (j - W)) / double(sigma * sigma)));
      Fen::normalize(taps.data(), W);
      std::vector<float> t(std::size_t(w) * h), out(t.size());
      Fen::econvolve(t.data(), s->getLevel(o, lv - 1), w, h, taps.data(), W);
      Fen::econvolve(out.data(), t.data(), h, w, taps.data(), W);
      EXPECT_EQ(0, std::memcmp(out.data(), s->getLevel(o, lv), out.size() * sizeof(float)));
    }
  }
}

// A second image with the same first-octave area but other proportions
// needs other octave sizes: the buffers are made again, not overrun. The
// same size reuses them.
TEST(ScaleSpace, ProcessingAnotherSizeReallocates) {
  const Image wide = fixtures::random_image(9, 4, 5);
  const Image square = fixtures::random_image(6, 6, 6);
  Fen::Sift s(wide.data.data(), 9, 4, 0.5f, fixtures::base_sigma(), 2, 3, 0, -1, 4);
  const float* work = s.getWorkBuffer();
  s.process(wide.data.data(), 9, 4);
  EXPECT_EQ(s.getWorkBuffer(), work);
  s.process(square.data.data(), 6, 6);  // octave 1: 3 x 3 instead of 4 x 2
  EXPECT_EQ(s.getOctaveWidth(1), 3);
  Fen::Sift fresh(square.data.data(), 6, 6, 0.5f, fixtures::base_sigma(), 2, 3, 0, -1, 4);
  for (int o = 0; o < 2; ++o)
    for (int lv = -1; lv <= 4; ++lv)
      EXPECT_EQ(
          0, std::memcmp(s.getLevel(o, lv), fresh.getLevel(o, lv),
                         sizeof(float) * std::size_t(s.getOctaveWidth(o) * s.getOctaveHeight(o))));
}

// The fused blur on every instruction set this processor runs, whole and in
// bands, gives the bits of the two plain transposing passes: shapes narrower
// than the half-width, with one row, not a multiple of any vector width,
// with rows wider than four registers of the widest set, and with row ends
// that fill less or more than one vector of the widest set.
TEST(Blur, EveryPathAndBandingEqualsThePlainPassesBitForBit) {
  struct {
    int width, height, W;
  } shapes[] = {
      {1, 1, 4},    {1, 9, 5},    {3, 2, 13},  {7, 5, 4},    {8, 8, 1},
      {9, 13, 0},   {17, 3, 6},   {31, 31, 8}, {64, 33, 13}, {100, 7, 10},
      {5, 100, 23}, {203, 61, 7}, {20, 3, 9},  {40, 5, 8},   {300, 9, 9},
  };
  const std::vector<Fen::Detail::InstructionSet> sets = Fen::Detail::supportedSets();
  ASSERT_EQ(sets.front(), Fen::Detail::InstructionSet::kScalar);
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const auto& sh : shapes) {
    std::vector<float> src(std::size_t(sh.width) * sh.height), filter(2 * sh.W + 1);
    for (float& v : src) v = u(gen);
    for (float& v : filter) v = u(gen);
    std::vector<float> t(src.size()), want(src.size());
    Fen::econvolve(t.data(), src.data(), sh.width, sh.height, filter.data(), sh.W);
    Fen::econvolve(want.data(), t.data(), sh.height, sh.width, filter.data(), sh.W);
    std::vector<float> scratch(Fen::Detail::blurScratchSize(sh.width, sh.W));
    for (const auto set : sets) {
      const Fen::Detail::Kernels& path = Fen::Detail::kernelsFor(set);
      for (int bands : {1, 2, 5}) {
        SCOPED_TRACE(testing::Message() << sh.width << "x" << sh.height << " W=" << sh.W << " "
                                        << Fen::Detail::setName(set) << ", " << bands << " bands");
        std::vector<float> got(src.size(), 7.0f);
        for (int b = 0; b < bands; ++b)
          Fen::Detail::blurBand(got.data(), src.data(), sh.width, sh.height, sh.height * b / bands,
                                sh.height * (b + 1) / bands, filter.data(), sh.W, scratch.data(),
                                path);
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), src.size() * sizeof(float)));
      }
      // In place, as one band.
      std::vector<float> inPlace = src;
      Fen::Detail::blurBand(inPlace.data(), inPlace.data(), sh.width, sh.height, 0, sh.height,
                            filter.data(), sh.W, scratch.data(), path);
      EXPECT_EQ(0, std::memcmp(inPlace.data(), want.data(), src.size() * sizeof(float)))
          << Fen::Detail::setName(set) << " in place";
    }
  }
}

// Every path's row filter gives the plain loop's bits for every output
// count round the widths its blocks and vectors take (outputs left over past
// the blocks, fewer outputs than one vector) and for tap counts on both sides
// of one and two vectors. The input holds exactly the n + taps - 1 samples
// the outputs read, so an address checker catches any read beyond them.
TEST(Blur, EveryPathsRowFilterEqualsThePlainLoopBitForBit) {
  const std::vector<Fen::Detail::InstructionSet> sets = Fen::Detail::supportedSets();
  std::mt19937 gen(23);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const int tapCounts[] = {1, 2, 9, 15, 16, 17, 21, 32, 33, 34, 41};
  const int counts[] = {1, 7, 15, 16, 17, 63, 95, 96, 97, 111, 112, 127, 128, 191, 200, 1262};
  for (int taps : tapCounts) {
    std::vector<float> f(static_cast<std::size_t>(taps));
    for (float& v : f) v = u(gen);
    for (int n : counts) {
      std::vector<float> in(static_cast<std::size_t>(n + taps - 1));
      for (float& v : in) v = u(gen);
      std::vector<float> want(static_cast<std::size_t>(n));
      Fen::Detail::kPlainKernels.filterRow(want.data(), in.data(), n, f.data(), taps);
      for (const auto set : sets) {
        std::vector<float> got(static_cast<std::size_t>(n), 7.0f);
        Fen::Detail::kernelsFor(set).filterRow(got.data(), in.data(), n, f.data(), taps);
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)))
            << Fen::Detail::setName(set) << ": " << n << " outputs, " << taps << " taps";
      }
    }
  }
}

// The scale space built on a team (blur bands, doubling blocks, an
// out-of-place first blur) holds the same bits as the one built on one
// thread, and detection on the team finds the same key points in the same
// order.
TEST(ScaleSpace, TeamGivesTheSameLevelsAndKeypoints) {
  Image im;
  ASSERT_TRUE(fixtures::load_photo("camera.pgm", im));
  auto one = fixtures::worker_sift(im);
  Fen::Workers team(5);
  Fen::Sift many(im.data.data(), im.width, im.height, 0.5f, fixtures::base_sigma(), one->getO(), 3,
                 -1, -1, 4, &team);
  for (int o = one->getOmin(); o < one->getOmin() + one->getO(); ++o)
    for (int lv = -1; lv <= 4; ++lv)
      ASSERT_EQ(0, std::memcmp(one->getLevel(o, lv), many.getLevel(o, lv),
                               sizeof(float) * std::size_t(one->getOctaveWidth(o)) *
                                   std::size_t(one->getOctaveHeight(o))))
          << "octave " << o << " level " << lv;
  one->detectKeypoints(0.04f / 3 / 2, 10);
  many.detectKeypoints(0.04f / 3 / 2, 10);
  ASSERT_EQ(one->keypointsEnd() - one->keypointsBegin(),
            many.keypointsEnd() - many.keypointsBegin());
  EXPECT_GT(one->keypointsEnd() - one->keypointsBegin(), 100);
  EXPECT_EQ(0, std::memcmp(&*one->keypointsBegin(), &*many.keypointsBegin(),
                           sizeof(Fen::Sift::Keypoint) *
                               std::size_t(one->keypointsEnd() - one->keypointsBegin())));
}

// The first octave's doubling, done in one pass in the image's own layout
// (on a team in bands for a large image), holds the bits of the two
// transposing copyAndUpsampleRows passes; an input blur above the wanted one
// leaves the doubled level unblurred, so it can be compared whole.
TEST(FirstOctave, DoublingInOnePassEqualsTheTwoTransposingPasses) {
  struct {
    int width, height, threads;
  } cases[] = {
      {1, 1, 1},   {1, 6, 1},     {7, 1, 1},     {7, 5, 1},
      {33, 17, 1}, {300, 260, 1}, {300, 260, 4}, {301, 263, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " on " << c.threads);
    const Image im = fixtures::random_image(c.width, c.height, 9);
    std::vector<float> t(std::size_t(4) * c.width * c.height), want(t.size());
    Fen::Detail::copyAndUpsampleRows(t.data(), im.data.data(), c.width, c.height);
    Fen::Detail::copyAndUpsampleRows(want.data(), t.data(), c.height, 2 * c.width);
    Fen::Workers team(c.threads);
    Fen::Sift s(im.data.data(), c.width, c.height, 5.0f, fixtures::base_sigma(), 1, 3, -1, -1, 4,
                &team);
    EXPECT_EQ(0, std::memcmp(s.getLevel(-1, -1), want.data(), want.size() * sizeof(float)));
  }
}
