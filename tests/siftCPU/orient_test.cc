// Orientations and descriptors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <utility>

#include "fixtures.h"
#include "siftCPU/workers.h"

using fixtures::Image;

namespace {

constexpr double kTwoPi = 6.283185307179586;

// A linear ramp whose gradient points along `angle` everywhere.
Image ramp(int w, int h, double angle) {
  Image im{w, h, std::vector<float>(std::size_t(w) * h)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      im.at(x, y) = float(0.2 + 0.005 * (std::cos(angle) * x + std::sin(angle) * y));
  return im;
}

float norm(const float* d) {
  float n = 0;
  for (int i = 0; i < 128; ++i) n += d[i] * d[i];
  return std::sqrt(n);
}

}  // namespace

TEST(Orientations, UnusableKeypointPrintsBangAndGivesNone) {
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
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!\n");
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
    const Image im = ramp(48, 48, centre);
    auto s = fixtures::worker_sift(im);
    float angles[4];
    ASSERT_EQ(s->computeKeypointOrientations(angles, s->getKeypoint(24.0f, 24.0f, 2.5f)), 1);
    EXPECT_NEAR(angles[0], centre, 1e-5);
  }
}

// The descriptor is normalised, clamped at 0.2 and normalised again: a
// ramp puts all its weight into a few bins, so the largest values were
// clamped and end up exactly equal, and the result has unit length.
TEST(Descriptor, UnitLengthAndClampedPeaks) {
  const Image im = ramp(64, 64, 1.0);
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

namespace {

// The key point in its octave's pixels and its level of the whole gradient
// field, for the plain loops below.
struct PlainSetup {
  PlainSetup(Fen::Sift& s, const Fen::Sift::Keypoint& k) {
    s.prepareGrad(k.octave);
    w = s.getOctaveWidth(k.octave);
    h = s.getOctaveHeight(k.octave);
    const float p = s.getOctaveSamplingPeriod(k.octave);
    xk = k.x / p;
    yk = k.y / p;
    sk = k.sigma / p;
    xi = int(double(xk) + 0.5);
    yi = int(double(yk) + 0.5);
    grad = s.getWorkBuffer() + 2 * std::size_t(w) * h * (k.level - s.getSmin() - 1);
  }
  int w, h, xi, yi;
  float xk, yk, sk;
  const float* grad;
};

// A straightforward transcription of the descriptor loop over every sample
// of the window, reading the whole gradient field of the key point's octave.
void plainDescriptor(Fen::Sift& s, const Fen::Sift::Keypoint& k, float angle, float* d) {
  const PlainSetup ps(s, k);
  const int w = ps.w, h = ps.h, xi = ps.xi, yi = ps.yi;
  const float xk = ps.xk, yk = ps.yk, sk = ps.sk;
  const float* const grad = ps.grad;
  const float st0 = std::sin(angle), ct0 = std::cos(angle);
  const float c = 3.0f * sk;
  const int R = int(std::floor(double(c) * 1.4142135623730951 * 5.0 / 2.0 + 0.5));
  std::fill(d, d + 128, 0.0f);
  for (int v = std::max(-R, 1 - yi); v <= std::min(R, h - 2 - yi); ++v)
    for (int u = std::max(-R, 1 - xi); u <= std::min(R, w - 2 - xi); ++u) {
      const float* g = grad + 2 * (std::size_t(yi + v) * w + (xi + u));
      const float mod = g[0], ang = g[1];
      float theta = angle - ang;
      theta = theta >= 0 ? std::fmod(theta, 6.2831855f)
                         : float(double(std::fmod(theta, 6.2831855f)) + kTwoPi);
      const float dx = float(xi + u) - xk, dy = float(yi + v) - yk;
      const float nx = (ct0 * dx + st0 * dy) / c, ny = (-st0 * dx + ct0 * dy) / c;
      const float nt = float(double(8.0f * theta) / kTwoPi);
      const float win = std::exp(-((nx * nx + ny * ny) / 8.0f));
      const int bx = int(std::floor(nx - 0.5f)), by = int(std::floor(ny - 0.5f));
      const int bt = int(std::floor(nt));
      const float fx = float(double(nx) - (bx + 0.5)), fy = float(double(ny) - (by + 0.5));
      const float ft = nt - float(bt);
      for (int ex = 0; ex < 2; ++ex)
        for (int ey = 0; ey < 2; ++ey)
          for (int et = 0; et < 2; ++et)
            if (bx + ex >= -2 && bx + ex <= 1 && by + ey >= -2 && by + ey <= 1)
              d[32 * (by + ey + 2) + 8 * (bx + ex + 2) + (bt + et) % 8] +=
                  win * mod * std::fabs(float(1 - ex) - fx) * std::fabs(float(1 - ey) - fy) *
                  std::fabs(float(1 - et) - ft);
    }
  Fen::Detail::normalize_histogram(d, d + 128);
  for (int i = 0; i < 128; ++i)
    if (double(d[i]) > 0.2) d[i] = 0.2f;
  Fen::Detail::normalize_histogram(d, d + 128);
}

// A straightforward transcription of the orientation histogram and its
// peaks, reading the whole gradient field of the key point's octave.
int plainOrientations(Fen::Sift& s, const Fen::Sift::Keypoint& k, float* angles) {
  const PlainSetup ps(s, k);
  const int w = ps.w, h = ps.h, xi = ps.xi, yi = ps.yi;
  const float xk = ps.xk, yk = ps.yk, sk = ps.sk;
  const float* const grad = ps.grad;
  const float sigmaw = 1.5f * sk;
  const int R = int(std::floor(3.0 * double(sigmaw)));
  float hist[36] = {};
  for (int v = std::max(-R, 1 - yi); v <= std::min(R, h - 2 - yi); ++v)
    for (int u = std::max(-R, 1 - xi); u <= std::min(R, w - 2 - xi); ++u) {
      const float dx = float(xi + u) - xk, dy = float(yi + v) - yk;
      const float r2 = dx * dx + dy * dy;
      if (double(r2) >= double(R * R) + 0.5) continue;
      const float* g = grad + 2 * (std::size_t(yi + v) * w + (xi + u));
      const float weight = std::exp(-(r2 / ((sigmaw + sigmaw) * sigmaw)));
      const int bin = int(std::floor(double(36.0f * g[1]) / kTwoPi));
      hist[bin] += g[0] * weight;
    }
  for (int iter = 0; iter < 6; ++iter) {
    float old[36];
    std::copy(hist, hist + 36, old);
    for (int i = 0; i < 36; ++i)
      hist[i] = ((old[i] + old[(i + 35) % 36]) + old[(i + 1) % 36]) / 3.0f;
  }
  const float m = *std::max_element(hist, hist + 36);
  int n = 0;
  for (int i = 0; i < 36 && n < 4; ++i) {
    const float c = hist[i], l = hist[(i + 35) % 36], r = hist[(i + 1) % 36];
    if (double(c) > 0.8 * double(m) && c > l && c > r) {
      const float di = float(-0.5 * double(r - l) / double((r + l) - 2 * c));
      angles[n++] = float(kTwoPi * (double(float(i) + di) + 0.5) / 36.0);
    }
  }
  return n;
}

// Usable key points at random places and scales of an image of w x h.
std::vector<Fen::Sift::Keypoint> randomKeypoints(const Fen::Sift& s, int w, int h, unsigned seed,
                                                 std::size_t count) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> ux(0.0f, float(w - 1)), uy(0.0f, float(h - 1)),
      us(0.8f, 9.0f);
  std::vector<Fen::Sift::Keypoint> out;
  while (out.size() < count) {
    const auto k = s.getKeypoint(ux(gen), uy(gen), us(gen));
    // Only usable ones: the nearest pixel inside the octave.
    const float p = s.getOctaveSamplingPeriod(k.octave);
    if (int(double(k.x / p) + 0.5) > s.getOctaveWidth(k.octave) - 1 ||
        int(double(k.y / p) + 0.5) > s.getOctaveHeight(k.octave) - 1)
      continue;
    out.push_back(k);
  }
  return out;
}

}  // namespace

// The engine's histogram (gradient samples computed on first read, in-disc
// samples gathered and binned four at a time) against the plain loop, on a
// photo's key points and on random key points of noise.
TEST(Orientations, EngineMatchesThePlainLoop) {
  const Image noise = fixtures::random_image(97, 83, 23);
  auto sNoise = fixtures::worker_sift(noise);
  std::vector<std::pair<Fen::Sift*, std::vector<Fen::Sift::Keypoint>>> cases;
  cases.push_back({sNoise.get(), randomKeypoints(*sNoise, 97, 83, 7, 400)});
  Image photo;
  std::unique_ptr<Fen::Sift> sPhoto;
  if (fixtures::load_photo("camera_64x48.pgm", photo)) {
    sPhoto = fixtures::worker_sift(photo);
    sPhoto->detectKeypoints(fixtures::threshold(), 10.0f);
    cases.push_back({sPhoto.get(), {sPhoto->keypointsBegin(), sPhoto->keypointsEnd()}});
  } else {
    std::cout << "camera_64x48.pgm absent: noise only\n";
  }
  for (auto& [s, keys] : cases) {
    int found = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      float fast[4], plain[4];
      const int n = s->computeKeypointOrientations(fast, keys[i]);
      ASSERT_EQ(n, plainOrientations(*s, keys[i], plain)) << "key " << i;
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
    keys = randomKeypoints(*s, 97, 83, 13, 300);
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
      ASSERT_EQ(n, plainOrientations(*whole, keys[i], plain)) << "key " << i;
      ASSERT_EQ(0, std::memcmp(fast, plain, sizeof(float) * n)) << "key " << i;
      found += n;
    }
    EXPECT_GT(found, 100);
  }
}

// The engine's descriptor (window cut to the rotated grid, gradient samples
// computed on first read, samples gathered and weighted four at a time,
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
  const bool havePhoto = fixtures::load_photo("camera_64x48.pgm", photo);
  const Image noise = fixtures::random_image(97, 83, 21);
  auto sPhoto = havePhoto ? fixtures::worker_sift(photo) : nullptr;
  auto sNoise = fixtures::worker_sift(noise);
  std::vector<Case> cases;
  if (havePhoto) {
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
    for (const auto& k : randomKeypoints(*sNoise, 97, 83, 5, 400)) {
      const std::size_t i = c.keys.size();
      const float angle = i < 8 ? special[i] : (i % 2 ? ua(gen) : ua(gen) * 0.15f + 3.1f);
      c.keys.push_back({k, angle});
    }
    cases.push_back(c);
  }
  if (!havePhoto) std::cout << "camera_64x48.pgm absent: noise only\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fen::Sift& s = *c.sift;
    int compared = 0;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const auto& [k, angle] = c.keys[i];
      float fast[128], plain[128];
      s.computeKeypointDescriptor(fast, k, angle);
      plainDescriptor(s, k, angle, plain);
      ASSERT_EQ(0, std::memcmp(plain, fast, sizeof fast)) << "key " << i << " angle " << angle;
      ++compared;
    }
    EXPECT_GT(compared, 10);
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
      keys = randomKeypoints(*lazy, c.image->width, c.image->height, 11, 300);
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
