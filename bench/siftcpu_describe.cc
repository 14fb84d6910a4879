// The describing step (orientations and descriptors of every detected key
// point) on the test photos, without a team and on teams of 1, 2, 4, 5, 8 and
// all usable cores. Counters: key records. Run with
//   bench_siftcpu --benchmark_filter=Describe
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "extract/cpu_driver.h"
#include "image/pgm.h"
#include "siftCPU/siftCPU.h"
#include "siftCPU/workers.h"

namespace {

// Times orientations and descriptors alone: a run loads one photo, builds one engine, attaches a
// team if asked, and repeats detection off the clock before each describing pass. The first
// benchmark argument indexes this table, so its length and the registered range 0 to 3 must change
// together.
const char* const kDescribePhotos[] = {"cliffs_640x480.pgm", "camera.pgm", "motorcycle.pgm",
                                       "cliffs.pgm"};

// Counts the CPUs in the affinity mask, which may be fewer than the machine has; 1 if the query
// fails.
int usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

void BM_Describe(benchmark::State& state) {
  const char* const name = kDescribePhotos[state.range(0)];
  Tarn::pgm_image b{};
  if (Tarn::load_image(std::string(SIFT_SOURCE_DIR "/tests/data/") + name, b) != 0) {
    state.SkipWithError("test photo absent");
    return;
  }
  std::unique_ptr<float[]> samples(b.data);
  const int threads = state.range(1) < 0 ? usableCores() : int(state.range(1));
  state.SetLabel(std::string(name) + ", " +
                 (threads == 0 ? std::string("no team") : std::to_string(threads) + " threads"));
  Fen::Sift s(samples.get(), b.width, b.height, 0.5f,
              float(1.6 * double(std::pow(2.0f, 1.0f / 3.0f))), cpu_octave_count(b.width, b.height),
              3, -1, -1, 4);
  std::unique_ptr<Fen::Workers> team;
  if (threads > 0) {
    team = std::make_unique<Fen::Workers>(threads);
    s.setWorkers(team.get());
  }
  std::vector<Fen::Sift::Described> out;
  for (auto _ : state) {
    state.PauseTiming();
    s.detectKeypoints(0.04f / 3.0f / 2.0f, 10.0f);  // drops the gradient field
    state.ResumeTiming();
    s.describeKeypoints(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["records"] = double(out.size());
}

}  // namespace

BENCHMARK(BM_Describe)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2, 4, 5, 8, -1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
