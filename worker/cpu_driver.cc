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

namespace {

// The calling thread's engine, kept with its buffers from image to image,
// and its list of described key points.
thread_local std::unique_ptr<Fen::Sift> kept_engine;
thread_local std::vector<Fen::Sift::Described> kept_described;

// The scale space of `samples` in the thread's engine, made on first use.
Fen::Sift& build_scale_space(const float* samples, int width, int height, Fen::Workers* team) {
  const int octaves = cpu_octave_count(width, height);
  try {
    if (!kept_engine) {
      kept_engine = std::make_unique<Fen::Sift>(samples, width, height, kNominalSigma, base_sigma(),
                                                octaves, kLevelsPerOctave, kFirstOctave, kSmin,
                                                kSmax, team);
    } else {
      kept_engine->setWorkers(team);
      kept_engine->processImage(samples, width, height, octaves);
    }
  } catch (...) {
    kept_engine.reset();  // its memory goes back before the failure is reported
    throw;
  }
  return *kept_engine;
}

}  // namespace

Tarn::Keypoint* extract_keys(Tarn::pgm_image& image, int& count, cpu_stage_times* times,
                             Fen::Workers* team) {
  using clock = std::chrono::steady_clock;
  std::unique_ptr<float[]> samples(image.data);
  image.data = nullptr;
  try {
    auto t0 = clock::now();
    Fen::Sift& sift = build_scale_space(samples.get(), image.width, image.height, team);
    // The engine holds its own copies of the samples.
    samples.reset();
    if (times) times->scale_space = ms_since(t0);

    t0 = clock::now();
    sift.detectKeypoints(peak_threshold(), kEdgeThreshold);
    if (times) times->detection = ms_since(t0);

    t0 = clock::now();
    std::vector<Fen::Sift::Described>& described = kept_described;
    // Room for about 1.25 orientations per key point (photos give 1.15 to
    // 1.2), so the list rarely grows while it is filled.
    const std::size_t points = std::size_t(sift.keypointsEnd() - sift.keypointsBegin());
    described.reserve(points + points / 4);
    sift.describeKeypoints(described);
    sift.setWorkers(nullptr);  // the team need not outlive this call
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
  } catch (...) {
    // A failed image leaves nothing of its size behind.
    kept_engine.reset();
    std::vector<Fen::Sift::Described>().swap(kept_described);
    throw;
  }
}

Tarn::Keypoint* siftCPU(char* file, uint32_t length, int& count, int position) {
  Tarn::pgm_image image{};
  const int failed = Tarn::load_image(image, file, length);
  std::free(file);
  if (failed) return nullptr;
  Tarn::Keypoint* records = extract_keys(image, count);
#if WORKER_GPU == 0
  std::printf("\npro = %d\n", position);
  std::fflush(stdout);  // one whole console line, visible at once
#else
  (void)position;
#endif
  return records;
}
