// The blocked row filter against the plain loop on the largest level shapes
// of a 640x480 photo's first octave (1280 x 960) with the smallest and the
// largest half-widths the worker's scale space uses.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "siftCPU/sift-convCPU.h"

namespace {

struct Data {
  std::vector<float> src, dst, taps;
  Data(int w, int h, int W) : src(std::size_t(w) * h), dst(src.size()), taps(2 * W + 1) {
    std::mt19937 g(1);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (float& v : src) v = u(g);
    for (float& v : taps) v = 1.0f / float(2 * W + 1);
  }
};

void BM_FilterFast(benchmark::State& state) {
  const int W = int(state.range(0));
  Data d(1280, 960, W);
  for (auto _ : state) {
    Fen::econvolve(d.dst.data(), d.src.data(), 1280, 960, d.taps.data(), W);
    benchmark::DoNotOptimize(d.dst[0]);
  }
}

void BM_FilterPlain(benchmark::State& state) {
  const int W = int(state.range(0));
  Data d(1280, 960, W);
  for (auto _ : state) {
    Fen::Detail::econvolvePlain(d.dst.data(), d.src.data(), 1280, 960, d.taps.data(), W);
    benchmark::DoNotOptimize(d.dst[0]);
  }
}

}  // namespace

BENCHMARK(BM_FilterFast)->Arg(5)->Arg(13)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterPlain)->Arg(5)->Arg(13)->Unit(benchmark::kMillisecond);
