// One image through the GPU engine on the emulated device (its pool uses
// every CPU unless SIFT_DEVICE_THREADS says otherwise) against the CPU
// engine on one core, both through their drivers from the in-memory file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "extract/cpu_driver.h"
#include "worker/gpu_driver.h"
#include "worker/siftCU/device/runtime.h"
#include "worker/siftCU/sift.h"

namespace {

const std::string kData = SIFT_SOURCE_DIR "/tests/data/";

std::string read(const std::string& name) {
  std::ifstream in(kData + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The centre w x h of a binary PGM with an 8-bit raster and a plain header.
std::string crop(const std::string& pgm, int w, int h) {
  std::istringstream in(pgm);
  std::string magic;
  int W, H, max;
  in >> magic >> W >> H >> max;
  in.get();
  const size_t raster = static_cast<size_t>(in.tellg());
  std::string out = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  const int x0 = (W - w) / 2, y0 = (H - h) / 2;
  for (int y = 0; y < h; ++y) out += pgm.substr(raster + size_t(y0 + y) * W + x0, w);
  return out;
}

std::string image(int which) {
  switch (which) {
    case 0:
      return read("cliffs_640x480.pgm");
    case 1:
      return read("cliffs.pgm");
    default:  // the largest 16:9 image the GPU engine takes
      return crop(read("cliffs.pgm"), 1600, 900);
  }
}

char* copy_of(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size()));
  std::memcpy(p, s.data(), s.size());
  return p;
}

void BM_GpuEngine(benchmark::State& state) {
  const std::string pgm = image((int)state.range(0));
  if (pgm.empty()) return state.SkipWithError("test photo missing");
  static Tarn::sift* engine = gpu_slot_setup();
  std::string text;
  size_t lines = 0;
  for (auto _ : state) {
    if (!siftCU(copy_of(pgm), (uint32_t)pgm.size(), *engine, "bench", text))
      return state.SkipWithError("the GPU engine rejects this image");
    lines = std::count(text.begin(), text.end(), '\n');
  }
  state.counters["keys"] = double(lines / 2);
  state.counters["device_threads"] = device::pool_threads();
}

void BM_CpuEngine(benchmark::State& state) {
  const std::string pgm = image((int)state.range(0));
  if (pgm.empty()) return state.SkipWithError("test photo missing");
  int count = 0;
  for (auto _ : state) {
    Tarn::Keypoint* keys =
        siftCPU(copy_of(pgm), (uint32_t)pgm.size(), count, 0, position_line::quiet);
    std::free(keys);
  }
  state.counters["keys"] = count;
}

// 0: 640x480; 1: 1920x1080 (beyond the GPU engine's image store); 2: 1600x900.
BENCHMARK(BM_GpuEngine)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_CpuEngine)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
