// Key-point detection and refinement, through the whole pipeline where the
// property belongs to it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "siftCPU/detail.h"
#include "siftCPU/simd/simd.h"
#include "siftCPU/workers.h"

using fixtures::Image;

namespace {

std::vector<Fen::Sift::Keypoint> detect(Fen::Sift& s) {
  s.detectKeypoints(fixtures::threshold(), 10.0f);
  return std::vector<Fen::Sift::Keypoint>(s.keypointsBegin(), s.keypointsEnd());
}

}  // namespace

TEST(Detect, FlatOrFaintImagesGiveNoKeypoints) {
  struct {
    int w, h;
    float amplitude;
  } cases[] = {
      {7, 5, 0},
      {16, 16, 0},
      {64, 48, 0},
      {64, 48, 1e-4f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " noise " << c.amplitude);
    Image im = fixtures::random_image(c.w, c.h, 5);
    for (float& v : im.data) v = 0.5f + c.amplitude * v;
    auto s = fixtures::worker_sift(im);
    EXPECT_TRUE(detect(*s).empty());
  }
}

// A Gaussian blob of standard deviation t gives exactly one key point, at
// its centre, at the scale where the scale-normalised difference of
// Gaussians with ratio k = 2^(1/3) peaks: t * sqrt(2 ln k / (k^2 - 1)).
TEST(Detect, GaussianBlobGivesOneKeypointAtItsCentreAndScale) {
  const double k = std::pow(2.0, 1.0 / 3.0);
  const double factor = std::sqrt(2.0 * std::log(k) / (k * k - 1.0));
  for (float t : {2.0f, 3.0f, 4.0f, 6.0f}) {
    for (float amplitude : {0.8f, -0.8f}) {
      SCOPED_TRACE(testing::Message() << "t " << t << " amplitude " << amplitude);
      Image im = fixtures::constant(96, 96, amplitude > 0 ? 0.1f : 0.9f);
      fixtures::add_blob(im, 48.0f, 40.0f, t, amplitude);
      auto s = fixtures::worker_sift(im);
      const auto kps = detect(*s);
      ASSERT_EQ(kps.size(), 1u);
      EXPECT_NEAR(kps[0].x, 48.0f, 0.01f);
      EXPECT_NEAR(kps[0].y, 40.0f, 0.01f);
      EXPECT_NEAR(kps[0].sigma / (t * factor), 1.0, 0.03);
      const float p = s->getOctaveSamplingPeriod(kps[0].octave);
      EXPECT_EQ(kps[0].column, int(48 / p));
      EXPECT_EQ(kps[0].row, int(40 / p));
      EXPECT_FLOAT_EQ(kps[0].sigma, s->getScaleFromIndex(float(kps[0].octave), kps[0].levelCoord));
    }
  }
}

namespace {

Image blobs(int w, int h) {
  Image im = fixtures::constant(w, h, 0.5f);
  struct {
    float x, y, t, a;
  } b[] = {
      {20, 22, 2.5f, 0.4f},  {50, 18, 3.5f, -0.4f}, {75, 30, 2.0f, 0.3f},
      {30, 55, 4.5f, -0.3f}, {62, 58, 3.0f, 0.35f}, {44, 38, 1.6f, 0.3f},
  };
  for (const auto& x : b) fixtures::add_blob(im, x.x, x.y, x.t, x.a);
  // A gentle slope gives every blob one dominant gradient direction, which
  // a round blob on the square grid alone would not have; it runs at 25
  // degrees so that its gradients stay clear of the histogram's bin edges.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) im.at(x, y) += 0.004f * (0.906f * float(x) + 0.423f * float(y));
  return im;
}

}  // namespace

// Rotating the image by a quarter turn rotates its key points: every key
// point away from the border has a partner at the rotated position with the
// same scale, and its orientation turns with it. The width is 16k + 1 so
// that the rotation maps every octave's sampling grid onto itself.
TEST(Detect, QuarterTurnRotatesTheKeypoints) {
  const Image im = blobs(97, 81);
  const Image rot = fixtures::rotate90(im);
  auto a = fixtures::worker_sift(im);
  auto b = fixtures::worker_sift(rot);
  const auto ka = detect(*a);
  const auto kb = detect(*b);
  ASSERT_GE(ka.size(), 6u);
  int checked = 0;
  for (const auto& p : ka) {
    if (p.x < 8 || p.y < 8 || p.x > im.width - 9 || p.y > im.height - 9) continue;
    // Input (x, y) lands at (y, w - 1 - x).
    const float rx = p.y, ry = float(im.width - 1) - p.x;
    const Fen::Sift::Keypoint* match = nullptr;
    for (const auto& q : kb)
      if (std::fabs(q.x - rx) < 0.02f && std::fabs(q.y - ry) < 0.02f) match = &q;
    ASSERT_NE(match, nullptr) << "no partner for " << p.x << "," << p.y;
    EXPECT_NEAR(match->sigma, p.sigma, 1e-3f * p.sigma);

    float angA[4], angB[4];
    const int na = a->computeKeypointOrientations(angA, p);
    const int nb = b->computeKeypointOrientations(angB, *match);
    ASSERT_EQ(na, nb);
    for (int i = 0; i < na; ++i) {
      // Angles run from +x towards +y; the image turns by -pi/2 in that sense.
      const double want = std::fmod(angA[i] - M_PI / 2 + 2 * M_PI, 2 * M_PI);
      bool found = false;
      for (int j = 0; j < nb; ++j) {
        const double d = std::fabs(std::remainder(angB[j] - want, 2 * M_PI));
        found = found || d < 1e-3;
      }
      EXPECT_TRUE(found) << "orientation " << angA[i];
    }
    ++checked;
  }
  EXPECT_GE(checked, 6);
}

TEST(Detect, KeypointsAreOrderedByOctaveThenLevelAndInsideTheirOctave) {
  Image im;
  ASSERT_TRUE(fixtures::load_photo("camera_64x48.pgm", im));
  auto s = fixtures::worker_sift(im);
  const auto kps = detect(*s);
  ASSERT_FALSE(kps.empty());
  for (std::size_t i = 0; i < kps.size(); ++i) {
    const auto& k = kps[i];
    const int w = s->getOctaveWidth(k.octave), h = s->getOctaveHeight(k.octave);
    // Candidates come from DoG levels 0..2 and never from the outer frame;
    // refinement never moves onto it.
    EXPECT_GE(k.level, 0);
    EXPECT_LE(k.level, 2);
    EXPECT_GE(k.column, 1);
    EXPECT_LE(k.column, w - 2);
    EXPECT_GE(k.row, 1);
    EXPECT_LE(k.row, h - 2);
    EXPECT_GE(k.levelCoord, -1.0f);
    EXPECT_LE(k.levelCoord, 4.0f);
    if (i > 0) {
      const auto& prev = kps[i - 1];
      EXPECT_LE(prev.octave, k.octave);
      if (prev.octave == k.octave) {
        EXPECT_LE(prev.level, k.level);
      }
    }
  }
}

TEST(Detect, GetKeypointPlacesAScaleInOctaveAndLevel) {
  const Image im = fixtures::constant(64, 64, 0.5f);
  auto s = fixtures::worker_sift(im);  // octaves -1 .. 2
  const float base = fixtures::base_sigma();
  struct {
    float sigma;
    int octave, level;
  } cases[] = {
      {base, 0, 0},            // the base scale
      {base * 0.01f, -1, 0},   // far below: first octave, level smin + 1
      {base * 1000.0f, 2, 2},  // far above: last octave, level smax - 2
      {base * 2.0f, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sigma);
    const auto k = s->getKeypoint(10.3f, 20.6f, c.sigma);
    EXPECT_EQ(k.octave, c.octave);
    EXPECT_EQ(k.level, c.level);
    EXPECT_EQ(k.x, 10.3f);
    EXPECT_EQ(k.sigma, c.sigma);
    const float p = s->getOctaveSamplingPeriod(k.octave);
    EXPECT_EQ(k.column, int(10.3f / p + 0.5));
    EXPECT_EQ(k.row, int(20.6f / p + 0.5));
  }
}

// The vector-marked candidate scan, on every instruction set this processor
// runs, finds exactly the candidates of the one-sample-at-a-time scan, in the
// same order: on noise, on coarsely quantised noise full of equal
// neighbours, with NaNs, with infinities and signed zeros, on plateaus whose
// samples tie with the 3x3 bounds, with lone peaks on a flat ground, at the
// pre-threshold's edge, on widths that leave partial vectors, and on rows
// longer than one marking segment.
TEST(Detect, FilteredCandidateScanEqualsThePlainScan) {
  const double pre = 0.8 * double(fixtures::threshold());
  struct {
    const char* what;
    int w, h;
    int kind;
  } cases[] = {
      {"noise", 37, 23, 0},
      {"quantised", 40, 17, 1},
      {"nan", 29, 31, 2},
      {"at threshold", 33, 12, 3},
      {"narrow", 3, 9, 0},
      {"width 6", 6, 8, 1},
      {"wider than a segment", 1100, 5, 0},
      {"wide quantised", 75, 6, 1},
      {"infinities and signed zeros", 45, 19, 4},
      {"plateaus", 67, 21, 5},
      {"peaks on flat ground", 70, 13, 6},
      {"one segment and a partial vector", 1041, 4, 4},
  };
  std::mt19937 gen(21);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int levels = 5;
    std::vector<float> dog(std::size_t(c.w) * c.h * levels);
    std::uniform_real_distribution<float> u(-0.02f, 0.02f);
    std::uniform_int_distribution<int> q(-2, 2);
    for (std::size_t i = 0; i < dog.size(); ++i) {
      switch (c.kind) {
        case 0:
          dog[i] = u(gen);
          break;
        case 1:
          dog[i] = 0.004f * float(q(gen));
          break;
        case 2:
          dog[i] = i % 13 == 0 ? NAN : u(gen);
          break;
        case 4: {  // infinities and zeros of both signs among noise
          const float pick[] = {INFINITY, -INFINITY, 0.0f, -0.0f};
          dog[i] = i % 7 == 2 ? pick[(i / 7) % 4] : u(gen);
          break;
        }
        case 5: {  // 2x2 blocks of one value: every sample ties with neighbours
          const std::size_t x = i % std::size_t(c.w), y = (i / std::size_t(c.w)) % std::size_t(c.h);
          const std::size_t k = i / (std::size_t(c.w) * std::size_t(c.h));
          dog[i] = 0.01f * std::sin(float(x / 2 * 7 + y / 2 * 3 + k * 11));
          break;
        }
        case 6:  // lone peaks and pits, some next to another, on a flat ground
          dog[i] = i % 17 == 0 ? 0.03f : i % 19 == 0 ? -0.03f : i % 23 == 0 ? 0.02f : 0.001f;
          break;
        default: {  // values right at, below and above the pre-threshold
          const float at = float(pre);
          const float pick[] = {at, std::nextafter(at, 0.0f), std::nextafter(at, 1.0f), -at, 0.0f};
          dog[i] = pick[std::size_t(q(gen) + 2)];
        }
      }
    }
    std::vector<Fen::Sift::Keypoint> plain;
    Fen::Detail::scanExtrema(plain, dog.data(), c.w, c.h, levels, pre, 1, -1, nullptr);
    // The chosen set, then every set this processor runs.
    std::vector<std::pair<std::string, std::vector<Fen::Sift::Keypoint>>> scans(1);
    scans[0].first = "chosen";
    Fen::Detail::scanExtrema(scans[0].second, dog.data(), c.w, c.h, levels, pre, 1, -1,
                             &Fen::Detail::kernels());
    for (const auto set : Fen::Detail::supportedSets()) {
      scans.emplace_back(Fen::Detail::setName(set), std::vector<Fen::Sift::Keypoint>());
      Fen::Detail::scanExtrema(scans.back().second, dog.data(), c.w, c.h, levels, pre, 1, -1,
                               &Fen::Detail::kernelsFor(set));
    }
    for (const auto& [name, fast] : scans) {
      SCOPED_TRACE(name);
      ASSERT_EQ(fast.size(), plain.size());
      for (std::size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(fast[i].column, plain[i].column);
        EXPECT_EQ(fast[i].row, plain[i].row);
        EXPECT_EQ(fast[i].level, plain[i].level);
      }
    }
    if ((c.kind == 0 || c.kind == 6) && c.w > 10) {
      EXPECT_GT(plain.size(), 5u);
    }
  }
}

// The DoG rows of every path are the plain float differences, bit for bit,
// for every length round the vector widths, with signed zeros, infinities
// and NaNs among the samples.
TEST(Detect, DoGDifferencesOfEveryPathArePlain) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const float special[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 1e-40f};
  for (const auto set : Fen::Detail::supportedSets()) {
    const Fen::Detail::Kernels& path = Fen::Detail::kernelsFor(set);
    const char* const name = Fen::Detail::setName(set);
    for (int n = 0; n <= 70; ++n) {
      std::vector<float> a(std::size_t(n) + 1), b(a.size()), got(a.size(), 7.0f);
      for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = i % 7 == 3 ? special[i % 6] : u(gen);
        b[i] = i % 5 == 1 ? special[(i + 2) % 6] : u(gen);
      }
      path.difference(got.data(), b.data(), a.data(), n);
      for (int i = 0; i < n; ++i) {
        const float want = b[std::size_t(i)] - a[std::size_t(i)];
        EXPECT_EQ(0, std::memcmp(&got[std::size_t(i)], &want, sizeof want))
            << name << " n=" << n << " i=" << i;
      }
      EXPECT_EQ(got[std::size_t(n)], 7.0f) << name << ": wrote past n=" << n;
    }
  }
}

namespace {

// The key points and every record of the describing step, as bytes.
struct Result {
  std::vector<Fen::Sift::Keypoint> keys;
  std::vector<Fen::Sift::Described> records;
};

Result detectAndDescribe(Fen::Sift& s) {
  Result r;
  r.keys = detect(s);
  s.describeKeypoints(r.records);
  return r;
}

void expectSame(const Result& want, const Result& got) {
  ASSERT_EQ(want.keys.size(), got.keys.size());
  ASSERT_EQ(want.records.size(), got.records.size());
  EXPECT_EQ(0, std::memcmp(want.keys.data(), got.keys.data(),
                           want.keys.size() * sizeof(Fen::Sift::Keypoint)));
  EXPECT_EQ(0, std::memcmp(want.records.data(), got.records.data(),
                           want.records.size() * sizeof(Fen::Sift::Described)));
}

}  // namespace

// One engine kept for a series of images that grows, shrinks, grows past
// the first and repeats a size (the worker's slots), on one thread and on a
// team: each image gives the key points and records of an engine made for
// it alone, although the gradient field of the last image lies where the
// next one's levels go.
TEST(KeptEngine, EverySizeInTurnGivesTheFreshEngineBits) {
  Image photo;
  ASSERT_TRUE(fixtures::load_photo("cliffs_640x480.pgm", photo));
  auto crop = [&](int w, int h) {
    Image c{w, h, {}};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) c.data.push_back(photo.at(x + 100, y + 120));
    return c;
  };
  const Image series[] = {crop(240, 180), crop(61, 47), crop(320, 250), crop(320, 250),
                          crop(240, 180)};
  for (int threads : {0, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    std::unique_ptr<Fen::Workers> team;
    if (threads > 0) team = std::make_unique<Fen::Workers>(threads);
    std::unique_ptr<Fen::Sift> kept;
    for (const Image& im : series) {
      SCOPED_TRACE(testing::Message() << im.width << " x " << im.height);
      const int O = fixtures::octaves(im.width, im.height);
      if (!kept) {
        kept = fixtures::worker_sift(im);
        kept->setWorkers(team.get());
      } else {
        kept->processImage(im.data.data(), im.width, im.height, O);
      }
      const Result got = detectAndDescribe(*kept);
      auto fresh = fixtures::worker_sift(im);
      const Result want = detectAndDescribe(*fresh);
      EXPECT_GT(want.records.size(), 10u);
      expectSame(want, got);
    }
  }
}

// The field takes the place of the levels that only detection reads, so
// detection asked again after the describing step keeps its key points:
// the same list, and the same records described from it once more. Other
// thresholds would need the lost levels and are refused.
TEST(KeptEngineDeathTest, DetectionAfterDescribingKeepsItsKeypoints) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Image photo;
  ASSERT_TRUE(fixtures::load_photo("camera_64x48.pgm", photo));
  auto s = fixtures::worker_sift(photo);
  const Result first = detectAndDescribe(*s);
  ASSERT_GT(first.records.size(), 5u);
  const Result again = detectAndDescribe(*s);
  expectSame(first, again);
  EXPECT_DEATH(s->detectKeypoints(fixtures::threshold() * 2, 10.0f), "detectedThreshold");
  // A new image brings the levels back: the other thresholds give what
  // they give on an engine of their own.
  s->processImage(photo.data.data(), photo.width, photo.height,
                  fixtures::octaves(photo.width, photo.height));
  s->detectKeypoints(fixtures::threshold() * 4, 10.0f);
  auto fresh = fixtures::worker_sift(photo);
  fresh->detectKeypoints(fixtures::threshold() * 4, 10.0f);
  const std::vector<Fen::Sift::Keypoint> got(s->keypointsBegin(), s->keypointsEnd()),
      want(fresh->keypointsBegin(), fresh->keypointsEnd());
  ASSERT_EQ(got.size(), want.size());
  EXPECT_LT(got.size(), first.keys.size());
  EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(Fen::Sift::Keypoint)));
}
