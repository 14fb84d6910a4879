// Descriptors: normalisation and clamping, the engine against the plain
// form over the whole window, and the lazily filled gradient field against
// the whole one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "siftCPU/reference/reference.h"

using fixtures::Image;

namespace {

float norm(const float* d) {
  float n = 0;
  for (int i = 0; i < 128; ++i) n += d[i] * d[i];
  return std::sqrt(n);
}

}  // namespace

// The descriptor is normalised, clamped at 0.2 and normalised again: a
// ramp puts all its weight into a few bins, so the largest values were
// clamped and end up exactly equal, and the result has unit length.
TEST(Descriptor, UnitLengthAndClampedPeaks) {
  const Image im = fixtures::ramp(64, 64, 1.0);
  auto s = fixtures::worker_sift(im);
  const auto k = s->getKeypoint(32.0f, 32.0f, 3.0f);
  float angles[4];
  ASSERT_EQ(s->computeKeypointOrientations(angles, k), 1);
  float d[128];
  s->computeKeypointDescriptor(d, k, angles[0]);
  EXPECT_NEAR(norm(d), 1.0f, 1e-5f);
  const float top = *std::max_element(d, d + 128);
  const int at_top = int(std::count(d, d + 128, top));
  EXPECT_GE(at_top, 4);
  // Clamping shortened the vector, so the last normalisation lifted the
  // clamped values above 0.2; without the clamp the peaks would differ.
  EXPECT_GT(top, 0.2f);
}

// The engine's descriptor (window cut to the rotated grid, gradient samples
// computed on first read, samples gathered and weighted in vectors,
// padded scatter) against the plain loop: the same bits on every key point
// of a photo with its own orientations, and on random key points of noise
// with arbitrary angles, among them angles outside [0, 2 pi) that take the
// library remainder.
TEST(Descriptor, EngineMatchesTheFullWindowLoop) {
  struct Case {
    const char* what;
    Fen::Sift* sift;
    std::vector<std::pair<Fen::Sift::Keypoint, float>> keys;
  };
  Image photo;
  ASSERT_TRUE(fixtures::load_photo("camera_64x48.pgm", photo));
  const Image noise = fixtures::random_image(97, 83, 21);
  auto sPhoto = fixtures::worker_sift(photo);
  auto sNoise = fixtures::worker_sift(noise);
  std::vector<Case> cases;
  {
    Case c{"photo key points", sPhoto.get(), {}};
    sPhoto->detectKeypoints(fixtures::threshold(), 10.0f);
    for (auto it = sPhoto->keypointsBegin(); it != sPhoto->keypointsEnd(); ++it) {
      float angles[4];
      const int n = sPhoto->computeKeypointOrientations(angles, *it);
      for (int a = 0; a < n; ++a) c.keys.push_back({*it, angles[a]});
    }
    cases.push_back(c);
  }
  {
    Case c{"random key points of noise", sNoise.get(), {}};
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> ua(-20.0f, 20.0f);
    const float special[] = {0.0f,        -0.0f,      6.2831855f, 6.283185f,
                             -6.2831855f, 12.566371f, 3.1415927f, 1e-7f};
    for (const auto& k : fixtures::random_keypoints(*sNoise, 97, 83, 5, 400)) {
      const std::size_t i = c.keys.size();
      const float angle = i < 8 ? special[i] : (i % 2 ? ua(gen) : ua(gen) * 0.15f + 3.1f);
      c.keys.push_back({k, angle});
    }
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fen::Sift& s = *c.sift;
    int compared = 0;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const auto& [k, angle] = c.keys[i];
      float fast[128], plain[128];
      s.computeKeypointDescriptor(fast, k, angle);
      Fen::Reference::descriptor(s, k, angle, plain);
      ASSERT_EQ(0, std::memcmp(plain, fast, sizeof fast)) << "key " << i << " angle " << angle;
      ++compared;
    }
    EXPECT_GT(compared, 10);
  }
}

// Orientations and descriptors compute each gradient sample on its first
// read, in tiles marked under their windows; with the whole field computed
// up front by prepareGrad they are the same bits. Photo key points in
// detection order, and random key points of noise in random order, whose
// windows mark and partly fill tiles of several octaves in turn.
TEST(Descriptor, LazyGradientTilesEqualTheWholeField) {
  Image photo;
  ASSERT_TRUE(fixtures::load_photo("camera_64x48.pgm", photo));
  const Image noise = fixtures::random_image(97, 83, 29);
  struct Case {
    const char* what;
    const Image* image;
    bool detected;
  } cases[] = {{"photo key points", &photo, true}, {"random key points of noise", &noise, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto lazy = fixtures::worker_sift(*c.image);
    auto whole = fixtures::worker_sift(*c.image);
    std::vector<Fen::Sift::Keypoint> keys;
    if (c.detected) {
      lazy->detectKeypoints(fixtures::threshold(), 10.0f);
      whole->detectKeypoints(fixtures::threshold(), 10.0f);
      keys.assign(lazy->keypointsBegin(), lazy->keypointsEnd());
    } else {
      keys = fixtures::random_keypoints(*lazy, c.image->width, c.image->height, 11, 300);
    }
    int compared = 0;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      whole->prepareGrad(keys[k].octave);
      float angA[4], angB[4];
      const int n = lazy->computeKeypointOrientations(angA, keys[k]);
      ASSERT_EQ(n, whole->computeKeypointOrientations(angB, keys[k])) << "key " << k;
      ASSERT_EQ(0, std::memcmp(angA, angB, sizeof(float) * n)) << "key " << k;
      // Noise has few peaks: its descriptors also take an angle of their own.
      const float extra = float(k) * 0.37f;
      for (int i = 0; i <= n; ++i) {
        const float angle = i < n ? angA[i] : extra;
        float da[128], db[128];
        lazy->computeKeypointDescriptor(da, keys[k], angle);
        whole->computeKeypointDescriptor(db, keys[k], angle);
        ASSERT_EQ(0, std::memcmp(da, db, sizeof da)) << "key " << k;
        ++compared;
      }
    }
    EXPECT_GT(compared, 10);
  }
}
