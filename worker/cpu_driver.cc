// CPU driver: in-memory PGM file -> CPU engine -> key records.
#include "worker/cpu_driver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "siftCPU/siftCPU.h"

namespace {

// The CPU slots' engine parameters.
constexpr int kFirstOctave = -1;
constexpr int kLevelsPerOctave = 3;
constexpr int kSmin = -1;
constexpr int kSmax = kLevelsPerOctave + 1;
constexpr float kNominalSigma = 0.5f;
constexpr float kEdgeThreshold = 10.0f;

// 1.6 * 2^(1/3): the cube root of 2 as a float, the product in double.
float base_sigma() { return float(1.6 * double(std::pow(2.0f, 1.0f / 3.0f))); }
// 0.04 / 3 / 2 in float.
float peak_threshold() { return 0.04f / float(kLevelsPerOctave) / 2.0f; }

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

Tarn::Keypoint* malloc_records(std::size_t n) {
  void* p = std::malloc(std::max<std::size_t>(n, 1) * sizeof(Tarn::Keypoint));
  if (!p) throw std::bad_alloc();
  return static_cast<Tarn::Keypoint*>(p);
}

}  // namespace

int cpu_octave_count(int width, int height) {
  const double m = double(std::min(width, height));
  const int o = int(std::floor(std::log2(m)) - kFirstOctave - 3);
  return std::max(o, 1);
}

Tarn::Keypoint* extract_keys(Tarn::pgm_image& image, int& count, cpu_stage_times* times) {
  using clock = std::chrono::steady_clock;
  std::unique_ptr<float[]> samples(image.data);
  image.data = nullptr;
  auto t0 = clock::now();
  Fen::Sift sift(samples.get(), image.width, image.height, kNominalSigma, base_sigma(),
                 cpu_octave_count(image.width, image.height), kLevelsPerOctave, kFirstOctave,
                 kSmin, kSmax);
  // The engine holds its own copies of the samples.
  samples.reset();
  if (times) times->scale_space = ms_since(t0);

  t0 = clock::now();
  sift.detectKeypoints(peak_threshold(), kEdgeThreshold);
  if (times) times->detection = ms_since(t0);

  t0 = clock::now();
  std::vector<Fen::Sift::Described> described;
  sift.describeKeypoints(described);
  const std::size_t n = described.size();
  Tarn::Keypoint* out = malloc_records(n);
  for (std::size_t i = 0; i < n; ++i) {
    Tarn::Keypoint& r = out[i];
    std::memset(&r, 0, sizeof r);
    r.x = described[i].keypoint.x;
    r.y = described[i].keypoint.y;
    r.sigma = described[i].keypoint.sigma;
    r.angle = described[i].angle;
    std::memcpy(r.descriptor, described[i].descriptor, sizeof r.descriptor);
  }
  if (times) times->descriptors = ms_since(t0);
  count = int(n);
  return out;
}

Tarn::Keypoint* siftCPU(char* file, uint32_t length, int& count, int position,
                        position_line line) {
  Tarn::pgm_image image{};
  const int failed = Tarn::load_image(image, file, length);
  std::free(file);
  if (failed) return nullptr;
  Tarn::Keypoint* records = extract_keys(image, count);
  if (line == position_line::print) {
    std::printf("\npro = %d\n", position);
    std::fflush(stdout);  // one whole console line, visible at once
  }
  return records;
}
