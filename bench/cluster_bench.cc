// Batch throughput of a local cluster (depot, 1 to 3 workers, the master)
// in images per second, and the master's own cost per job: the scheduler
// alone, and the whole master process against workers that answer at once.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>
#include <thread>

#include "tests/support/cluster_util.h"
#include "tests/support/fake_worker.h"
#include "tests/support/harness.h"
#include "tools/master/scheduler.h"

namespace {

using namespace std::chrono_literals;

double json_seconds(const std::string& json) {
  auto at = json.find("\"seconds\": ");
  return at == std::string::npos ? -1 : std::strtod(json.c_str() + at + 11, nullptr);
}

// Dispatch and two reports per job, three or 200 workers, no I/O.
void BM_SchedulerPerJob(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  std::vector<master::job_entry_t> entries(jobs);
  for (int i = 0; i < jobs; ++i) {
    entries[i].image = "im" + std::to_string(i) + ".pgm";
    entries[i].key = "im" + std::to_string(i) + ".key";
    entries[i].depot = 0x0100007F;
  }
  for (auto _ : state) {
    master::scheduler s(entries, {}, 7);
    for (int w = 0; w < workers; ++w) s.advertisement(0x0000007Fu | (uint32_t(w + 2) << 8), 4, 0);
    double now = 0;
    while (!s.finished()) {
      now += 0.001;
      s.tick(now);
      for (const auto& x : s.dispatch(now)) {
        s.report(tools_test::report_for(x.worker, x.record, kMsgLoadReport, kReportLoaded), now);
        s.report(tools_test::report_for(x.worker, x.record, kMsgCompletionReport, kReportExtracted),
                 now);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * jobs);
}
BENCHMARK(BM_SchedulerPerJob)
    ->Args({1000, 3})
    ->Args({10000, 3})
    ->Args({100000, 3})
    ->Args({10000, 200})
    ->Args({100000, 200})
    ->Unit(benchmark::kMillisecond);

double children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec * 1e-6;
}

// The master process with 3 or 200 fake workers (threads of this process)
// that report at once: its whole per-job cost including the datagrams, in
// jobs per second and in the master's CPU seconds per job.
void BM_MasterProcessPerJob(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    harness::TempDir dir;
    int port = harness::pick_free_port();
    std::vector<std::unique_ptr<tools_test::fake_worker>> fakes;
    std::string table;
    for (int w = 0; w < workers; ++w) {
      std::string id = "127.0." + std::to_string(1 + w / 250) + "." + std::to_string(2 + w % 250);
      fakes.push_back(
          std::make_unique<tools_test::fake_worker>(id, port, tools_test::behaviour::complete));
      table += id + " " + std::to_string(fakes.back()->port()) + "\n";
    }
    std::string list;
    for (int i = 0; i < jobs; ++i) list += "im" + std::to_string(i) + ".pgm\n";
    harness::write_file(dir / "jobs.txt", list);
    harness::write_file(dir / "ports.txt", table);
    harness::Process m;
    const double cpu_before = children_cpu_seconds();
    m.start(harness::program_path("sift-master"),
            {"--port", std::to_string(port), "--job-ports", dir / "ports.txt", "--depot",
             "127.0.0.1", "--workers", std::to_string(workers), "--progress", "none", "--max-time",
             "60", "--json", dir / "s.json", dir / "jobs.txt"},
            dir.path());
    int raw = -1;
    if (!m.wait_exit(120s, &raw) || raw != 0) {
      const std::string out = m.stdout_text(), err = m.stderr_text();
      std::fprintf(stderr, "%s\n%s\n", out.substr(0, 2000).c_str(),
                   err.substr(err.size() > 2000 ? err.size() - 2000 : 0).c_str());
      state.SkipWithError("sift-master failed");
      return;
    }
    const double seconds = json_seconds(harness::read_file(dir / "s.json"));
    state.SetIterationTime(seconds);
    cpu += children_cpu_seconds() - cpu_before;
    wall += seconds;
  }
  state.SetItemsProcessed(state.iterations() * jobs);
  // CPU of the whole master process (start-up and the wait for workers
  // included) per job, and the share of one core it used.
  state.counters["cpu_us_per_job"] = cpu / (state.iterations() * double(jobs)) * 1e6;
  state.counters["jobs_per_s"] = state.iterations() * double(jobs) / wall;
}
BENCHMARK(BM_MasterProcessPerJob)
    ->Args({3000, 3})
    ->Args({2000, 200})
    ->Args({20000, 200})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A real batch: `jobs` jobs of one 640x480 image over 1, 2 or 3 workers.
void BM_ClusterThroughput(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const int jobs = 96;
  static double one_worker_rate = 0;
  double rate = 0;
  for (auto _ : state) {
    tools_test::local_cluster c;
    std::string photo = std::string(SIFT_SOURCE_DIR) + "/tests/data/cliffs_640x480.pgm";
    std::string name = "cliffs_640x480.pgm";
    if (harness::file_exists(photo)) {
      harness::write_file(c.images() + "/" + name, harness::read_file(photo));
    } else {
      auto names = tools_test::make_scenes(c.images(), 1, 640, 480);
      if (names.empty()) {
        state.SkipWithError("no image");
        return;
      }
      name = names[0];
    }
    std::vector<std::string> lines;
    for (int j = 0; j < jobs; ++j)
      lines.push_back(name + " 127.0.0.1 job" + std::to_string(j) + ".key");
    if (!c.start_depot() || !c.start_workers(workers)) {
      state.SkipWithError("cluster did not start");
      return;
    }
    // A worker advertises a moment before its job port is open; give it that
    // moment, so that the figure is the batch's and not the start-up's.
    std::this_thread::sleep_for(300ms);
    harness::Process m;
    m.start(harness::program_path("sift-master"),
            c.master_args(lines, {"--json", c.root() + "/s.json", "--progress", "none"}), c.root(),
            "master.out", "master.err");
    int raw = -1;
    if (!m.wait_exit(600s, &raw) || raw != 0) {
      state.SkipWithError("batch failed");
      return;
    }
    double seconds = json_seconds(harness::read_file(c.root() + "/s.json"));
    state.SetIterationTime(seconds);
    rate = jobs / seconds;
  }
  if (workers == 1) one_worker_rate = rate;
  state.counters["images_per_s"] = rate;
  if (one_worker_rate > 0) state.counters["ratio_to_1"] = rate / one_worker_rate;
}
BENCHMARK(BM_ClusterThroughput)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
