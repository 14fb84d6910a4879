// Batch throughput of the GPU build (worker-gpu: slot 0 on the emulated
// device, four CPU slots) against the CPU build (four CPU slots), and the
// GPU build with slot 0 alone. Each iteration starts a fresh worker and
// times the batch from the first job sent to the last completion report.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "tests/support/rig.h"

namespace {

using namespace std::chrono_literals;

const std::string kData = SIFT_SOURCE_DIR "/tests/data/";

// managers 0: all of the build's slots.
double run_batch(bool gpu, int managers, int jobs) {
  const std::string image = "cliffs_640x480.pgm";
  const std::string pgm = harness::read_file(kData + image);
  if (pgm.empty()) return -1;
  rig::RealDepot depot(false);
  depot.pick_ports();
  rig::WorkerRig::Options o;
  o.fs_rport = depot.read_port();
  o.fs_wport = depot.write_port();
  o.program = gpu ? "worker-gpu" : "worker";
  if (managers > 0) o.env.push_back("SIFT_WORKER_MANAGERS=" + std::to_string(managers));
  rig::WorkerRig w(o);
  if (!w.started()) return -1;
  harness::write_file(w.img_dir() + image, pgm);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < jobs; i++)
    w.send(rig::job_datagram(rig::ref("127.0.0.5", image, (uint32_t)pgm.size(), 1),
                             rig::ref("255.255.255.255", "k" + std::to_string(i), 0, 2),
                             (uint16_t)i, 0, 0));
  auto r = w.reports_until(
      [&](const std::vector<worker_dgram_t>& v) {
        return rig::count(v, kMsgCompletionReport) >= jobs;
      },
      600s);
  auto t1 = std::chrono::steady_clock::now();
  if (rig::count(r, kMsgCompletionReport) < jobs) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

void batch(benchmark::State& state, bool gpu) {
  const int managers = (int)state.range(0), jobs = 40;
  for (auto _ : state) {
    const double s = run_batch(gpu, managers, jobs);
    if (s < 0) return state.SkipWithError("batch failed (test data or programs missing)");
    state.SetIterationTime(s);
  }
  state.counters["images_per_s"] =
      benchmark::Counter(double(jobs) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_CpuWorker640x480(benchmark::State& state) { batch(state, false); }
void BM_GpuWorker640x480(benchmark::State& state) { batch(state, true); }

BENCHMARK(BM_CpuWorker640x480)->Arg(0)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);
// 0: all five slots; 1: slot 0 (the GPU engine) alone.
BENCHMARK(BM_GpuWorker640x480)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

}  // namespace
