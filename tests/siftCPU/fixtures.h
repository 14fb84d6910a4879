// Synthetic images and the worker's engine parameters for the engine tests.
#pragma once

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image/pgm.h"
#include "siftCPU/siftCPU.h"

namespace fixtures {

struct Image {
  int width = 0, height = 0;
  std::vector<float> data;
  float& at(int x, int y) { return data[std::size_t(y) * width + x]; }
  float at(int x, int y) const { return data[std::size_t(y) * width + x]; }
};

inline Image constant(int w, int h, float v) {
  return Image{w, h, std::vector<float>(std::size_t(w) * h, v)};
}

// Adds amplitude * exp(-r^2 / (2 sigma^2)) centred at (cx, cy).
inline void add_blob(Image& im, float cx, float cy, float sigma, float amplitude) {
  for (int y = 0; y < im.height; ++y)
    for (int x = 0; x < im.width; ++x) {
      const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      im.at(x, y) += float(amplitude * std::exp(-r2 / (2.0 * sigma * sigma)));
    }
}

inline Image random_image(int w, int h, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  Image im{w, h, std::vector<float>(std::size_t(w) * h)};
  for (float& v : im.data) v = u(gen);
  return im;
}

// Quarter turn: the output's pixel (x', y') = input (w - 1 - y', x'), so
// input (x, y) lands at (y, w - 1 - x) in an h x w image.
inline Image rotate90(const Image& im) {
  Image out{im.height, im.width, std::vector<float>(im.data.size())};
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) out.at(x, y) = im.at(im.width - 1 - y, x);
  return out;
}

// A linear ramp whose gradient points along `angle` everywhere.
inline Image ramp(int w, int h, double angle) {
  Image im{w, h, std::vector<float>(std::size_t(w) * h)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      im.at(x, y) = float(0.2 + 0.005 * (std::cos(angle) * x + std::sin(angle) * y));
  return im;
}

// The parameters the worker's CPU slots use.
constexpr float kNominalSigma = 0.5f;
inline float base_sigma() { return float(1.6 * double(std::pow(2.0f, 1.0f / 3.0f))); }
inline float threshold() { return 0.04f / 3.0f / 2.0f; }
inline int octaves(int w, int h) {
  return std::max(int(std::floor(std::log2(double(std::min(w, h)))) + 1 - 3), 1);
}
inline std::unique_ptr<Fen::Sift> worker_sift(const Image& im) {
  return std::make_unique<Fen::Sift>(im.data.data(), im.width, im.height, kNominalSigma,
                                     base_sigma(), octaves(im.width, im.height), 3, -1, -1, 4);
}

// Usable key points at random places and scales of an image of w x h.
inline std::vector<Fen::Sift::Keypoint> random_keypoints(const Fen::Sift& s, int w, int h,
                                                         unsigned seed, std::size_t count) {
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

inline std::string testdata(const std::string& name) {
  return std::string(SIFT_SOURCE_DIR "/tests/data/") + name;
}

// Loads a test photo with the worker's path loader. The photos ship with the
// tests, so a missing one fails the calling test (and returns false).
inline bool load_photo(const std::string& name, Image& im) {
  Tarn::pgm_image b{};
  if (Tarn::load_image(testdata(name), b) != 0) {
    ADD_FAILURE() << "test photo missing or unreadable: " << testdata(name);
    return false;
  }
  im.width = b.width;
  im.height = b.height;
  im.data.assign(b.data, b.data + std::size_t(b.width) * b.height);
  delete[] b.data;
  return true;
}

}  // namespace fixtures
