// Throughput and memory of the real worker, driven by a test master over
// loopback. Each iteration starts a fresh worker (and depot), then times
// only the batch: from the first job sent to the last completion report.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/rig.h"

namespace {

using namespace std::chrono_literals;

const std::string kData = SIFT_SOURCE_DIR "/tests/data/";

// Peak resident set of a process in KiB (VmHWM), or 0.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmHWM:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

enum class Source { local, depot };

// Runs `jobs` jobs of `image` through a worker with `managers` compute
// slots of `slot_threads` engine threads each (0: the worker's default,
// its cores shared among the slots); returns seconds for the batch, or a
// negative value on failure.
double run_batch(const std::string& image, int jobs, int managers, Source source,
                 long* peak = nullptr, int slot_threads = 0) {
  std::string pgm = harness::read_file(kData + image);
  if (pgm.empty()) return -1;
  rig::RealDepot depot(source == Source::depot);
  if (source == Source::depot) {
    if (!depot.started()) return -1;
    harness::write_file(depot.img_dir() + image, pgm);
  } else {
    depot.pick_ports();
  }
  rig::WorkerRig::Options opt = rig::depot_ports(depot.read_port(), depot.write_port());
  opt.env = {"SIFT_WORKER_MANAGERS=" + std::to_string(managers)};
  if (slot_threads > 0) opt.extra_conf = "SLOT_THREADS = " + std::to_string(slot_threads) + "\n";
  rig::WorkerRig w(opt);
  if (!w.started()) return -1;
  const std::string owner = source == Source::depot ? "127.0.0.1" : "127.0.0.5";
  if (source == Source::local) harness::write_file(w.img_dir() + image, pgm);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < jobs; i++)
    w.send(rig::job_datagram(rig::ref(owner, image, static_cast<uint32_t>(pgm.size()), 1),
                             rig::ref("255.255.255.255", "k" + std::to_string(i), 0, 2),
                             static_cast<uint16_t>(i), 0, 0));
  auto r = w.reports_until(
      [&](const std::vector<worker_dgram_t>& v) {
        return rig::count(v, kMsgCompletionReport) >= jobs;
      },
      600s);
  auto t1 = std::chrono::steady_clock::now();
  if (peak != nullptr) *peak = peak_kib(w.worker().pid());
  if (rig::count(r, kMsgCompletionReport) < jobs) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

void batch(benchmark::State& state, const char* image, int jobs, Source source,
           int slot_threads = 0) {
  const int managers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    double s = run_batch(image, jobs, managers, source, nullptr, slot_threads);
    if (s < 0) {
      state.SkipWithError("batch failed (test data, worker or depot missing)");
      return;
    }
    state.SetIterationTime(s);
  }
  state.counters["images_per_s"] = benchmark::Counter(
      static_cast<double>(jobs) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Local640x480(benchmark::State& state) {
  batch(state, "cliffs_640x480.pgm", 40, Source::local, static_cast<int>(state.range(1)));
}
void BM_Depot640x480(benchmark::State& state) {
  batch(state, "cliffs_640x480.pgm", 40, Source::depot);
}

// Eleven 1920x1080 images in flight with four engines busy: the worker's
// peak resident memory.
void BM_PeakMemory1920x1080(benchmark::State& state) {
  long peak = 0;
  for (auto _ : state) {
    double s = run_batch("cliffs.pgm", 15, 4, Source::local, &peak);
    if (s < 0) {
      state.SkipWithError("batch failed (test data or worker missing)");
      return;
    }
    state.SetIterationTime(s);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}

// Arguments: slots, engine threads per slot (0: the default). One slot of
// one thread is the slot's own speed with its kept engine.
BENCHMARK(BM_Local640x480)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({4, 1})
    ->Args({4, 0})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Depot640x480)->Arg(4)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_PeakMemory1920x1080)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
