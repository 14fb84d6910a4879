// Orientations: unusable and flat windows, the peak's place, and the
// engine's histogram on one thread and on a team against the plain form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <utility>

#include "fixtures.h"
#include "siftCPU/reference/reference.h"
#include "siftCPU/workers.h"

using fixtures::Image;

namespace {

constexpr double kTwoPi = 6.283185307179586;

}  // namespace

// A key point outside the octaves, its octave's image or the levels with a
// gradient field has no orientations and leaves the descriptor untouched;
// the engine prints nothing.
TEST(Orientations, UnusableKeypointGivesNoneAndPrintsNothing) {
  const Image im = fixtures::random_image(32, 32, 9);
  auto s = fixtures::worker_sift(im);  // octaves -1 .. 1
  const auto good = s->getKeypoint(16.0f, 16.0f, 2.0f);
  struct {
    const char* what;
    Fen::Sift::Keypoint k;
  } cases[] = {
      {"octave below", good}, {"octave above", good}, {"x outside", good},
      {"y outside", good},    {"level below", good},  {"level above", good},
  };
  cases[0].k.octave = -2;
  cases[1].k.octave = 2;
  cases[2].k.x = 40.0f;
  cases[3].k.y = -3.0f;  // -1 would truncate to row 0
  cases[4].k.level = -1;
  cases[5].k.level = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    float angles[4] = {-1, -1, -1, -1};
    testing::internal::CaptureStderr();
    EXPECT_EQ(s->computeKeypointOrientations(angles, c.k), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(angles[0], -1.0f);
    float descr[128];
    std::fill(descr, descr + 128, 7.0f);
    testing::internal::CaptureStderr();
    s->computeKeypointDescriptor(descr, c.k, 1.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (float d : descr) ASSERT_EQ(d, 7.0f);
  }
}

TEST(Orientations, FlatWindowGivesNoneAndZeroDescriptor) {
  const Image im = fixtures::constant(32, 32, 0.4f);
  auto s = fixtures::worker_sift(im);
  float angles[4];
  EXPECT_EQ(s->computeKeypointOrientations(angles, s->getKeypoint(16.0f, 16.0f, 2.0f)), 0);
  float descr[128];
  s->computeKeypointDescriptor(descr, s->getKeypoint(16.0f, 16.0f, 2.0f), 1.0f);
  for (float d : descr) EXPECT_EQ(d, 0.0f);
}

// All gradients in the middle of one bin: the smoothed histogram is
// symmetric about it, so the peak offset is 0 and the orientation is the
// bin's centre.
TEST(Orientations, SinglePeakGivesTheBinCentre) {
  for (int bin : {0, 4, 17, 35}) {
    SCOPED_TRACE(bin);
    const double centre = kTwoPi * (bin + 0.5) / 36.0;
    const Image im = fixtures::ramp(48, 48, centre);
    auto s = fixtures::worker_sift(im);
    float angles[4];
    ASSERT_EQ(s->computeKeypointOrientations(angles, s->getKeypoint(24.0f, 24.0f, 2.5f)), 1);
    EXPECT_NEAR(angles[0], centre, 1e-5);
  }
}

// The engine's histogram (gradient samples computed on first read, in-disc
// samples gathered and binned many at a time) against the plain loop, on a
// photo's key points and on random key points of noise.
TEST(Orientations, EngineMatchesThePlainLoop) {
  const Image noise = fixtures::random_image(97, 83, 23);
  auto sNoise = fixtures::worker_sift(noise);
  std::vector<std::pair<Fen::Sift*, std::vector<Fen::Sift::Keypoint>>> cases;
  cases.push_back({sNoise.get(), fixtures::random_keypoints(*sNoise, 97, 83, 7, 400)});
  Image photo;
  ASSERT_TRUE(fixtures::load_photo("camera_64x48.pgm", photo));
  auto sPhoto = fixtures::worker_sift(photo);
  sPhoto->detectKeypoints(fixtures::threshold(), 10.0f);
  cases.push_back({sPhoto.get(), {sPhoto->keypointsBegin(), sPhoto->keypointsEnd()}});
  for (auto& [s, keys] : cases) {
    int found = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      float fast[4], plain[4];
      const int n = s->computeKeypointOrientations(fast, keys[i]);
      ASSERT_EQ(n, Fen::Reference::orientations(*s, keys[i], plain)) << "key " << i;
      ASSERT_EQ(0, std::memcmp(fast, plain, sizeof(float) * n)) << "key " << i;
      found += n;
    }
    EXPECT_GT(found, 10);
  }
}

// The histogram on one thread (in-disc runs of whole rows, field entries
// read and stored in vectors) and on a team (each entry on its own)
// against the plain loop over the whole field of another object. Besides
// random key points in random order, whose windows leave the lazily filled
// field partly computed, windows wider than 64 samples and taller than 128
// rows, cut by every edge of the octave, and windows at the corners.
TEST(Orientations, OneThreadAndTeamPathsMatchThePlainLoop) {
  const Image noise = fixtures::random_image(97, 83, 41);
  std::vector<Fen::Sift::Keypoint> keys;
  {
    auto s = fixtures::worker_sift(noise);
    keys = fixtures::random_keypoints(*s, 97, 83, 13, 300);
    // The lowest octave (194 x 166) with windows of up to the whole octave;
    // the last one's disc bound R^2 + 1/2 is no float.
    const float spots[][3] = {{48.0f, 41.0f, 2.0f},  {48.0f, 41.0f, 4.0f}, {48.0f, 41.0f, 40.0f},
                              {0.0f, 0.0f, 6.0f},    {96.0f, 82.0f, 6.0f}, {0.0f, 82.0f, 12.0f},
                              {96.0f, 0.0f, 12.0f},  {10.3f, 70.6f, 9.0f}, {90.2f, 5.4f, 7.5f},
                              {48.7f, 41.2f, 25.0f}, {30.1f, 20.9f, 3.3f}, {50.2f, 40.4f, 400.0f}};
    for (const auto& p : spots) {
      Fen::Sift::Keypoint k = s->getKeypoint(p[0], p[1], p[2]);
      k.octave = s->getOmin();
      k.level = s->getSmin() + 1;
      keys.push_back(k);
      k.level = s->getSmax() - 2;
      keys.push_back(k);
    }
  }
  for (int threads : {0, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    std::unique_ptr<Fen::Workers> team;
    auto lazy = fixtures::worker_sift(noise);
    auto whole = fixtures::worker_sift(noise);
    if (threads > 0) {
      team = std::make_unique<Fen::Workers>(threads);
      lazy->setWorkers(team.get());
    }
    int found = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      float fast[4], plain[4];
      const int n = lazy->computeKeypointOrientations(fast, keys[i]);
      ASSERT_EQ(n, Fen::Reference::orientations(*whole, keys[i], plain)) << "key " << i;
      ASSERT_EQ(0, std::memcmp(fast, plain, sizeof(float) * n)) << "key " << i;
      found += n;
    }
    EXPECT_GT(found, 100);
  }
}

TEST(FastFunctions, RemainderShortcutMatchesTheLibraryRemainder) {
  std::vector<float> xs = {0.0f,       -0.0f,      1e-30f,      -1e-30f,    3.0f,  6.283185f,
                           6.2831855f, 6.2831860f, 12.566371f,  12.566372f, 20.0f, -6.2831855f,
                           -6.283185f, -7.0f,      -12.566371f, -40.0f,     1e6f,  -1e6f};
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(-30.0f, 30.0f);
  for (int i = 0; i < 100000; ++i) xs.push_back(u(gen));
  for (float x : xs) {
    const float want = x >= 0 ? std::fmod(x, 6.2831855f)
                              : float(double(std::fmod(x, 6.2831855f)) + 6.283185307179586);
    const float got = Fen::fast_mod_2pi(x);
    ASSERT_EQ(std::memcmp(&want, &got, 4), 0) << x;
  }
}
