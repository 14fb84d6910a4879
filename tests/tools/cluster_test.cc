// Whole batches on real programs: the one-command cluster on the sample
// images, and batches that lose a worker, lose the depot for a while, or lose
// datagrams on the way, yet end with every key file in place and equal to
// what sift-keys makes of the same image.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "tests/support/cluster_util.h"
#include "tests/support/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Process;
using harness::TempDir;

int exit_code(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// sift-keys' key text per image path, computed once per test program.
const std::string& reference(const std::string& image) {
  static std::map<std::string, std::string> cache;
  static TempDir scratch;
  auto it = cache.find(image);
  if (it == cache.end())
    it = cache.emplace(image, tools_test::reference_keys(image, scratch.path())).first;
  return it->second;
}

// Every key file of `expected` (key name -> image path) is in `key_dir` and
// equals sift-keys' text for its image. Skips the comparison, after checking
// presence, where sift-keys has not been built.
void expect_keys(const std::string& key_dir, const std::map<std::string, std::string>& expected) {
  for (const auto& [key, image] : expected)
    ASSERT_TRUE(harness::file_exists(key_dir + "/" + key)) << key << " is missing";
  std::string missing = tools_test::missing_program({"sift-keys"});
  if (!missing.empty()) GTEST_SKIP() << "key files present; comparison skipped: " << missing;
  for (const auto& [key, image] : expected) {
    const std::string& want = reference(image);
    ASSERT_FALSE(want.empty()) << "sift-keys failed on " << image;
    EXPECT_TRUE(harness::read_file(key_dir + "/" + key) == want)
        << key << " differs from sift-keys output for " << image;
  }
}

TEST(SiftCluster, SampleBatchWithOneAndThreeWorkers) {
  std::string missing =
      tools_test::missing_program({"sift-cluster", "worker", "depot", "sift-master"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  auto samples = tools_test::sample_names();
  ASSERT_FALSE(samples.empty());
  // Sanitized programs are slow: there the batch is two of the samples.
  std::string images = tools_test::samples_dir();
  TempDir subset;
  if (tools_test::sanitized_build()) {
    samples.resize(std::min<size_t>(samples.size(), 2));
    for (const auto& s : samples)
      harness::write_file(subset / s, harness::read_file(images + "/" + s));
    images = subset.path();
  }
  // depots 0: on shared storage, no depot. The GPU build's slot 0 writes
  // the GPU engine's own key text, so only the CPU build's key files are
  // compared with sift-keys.
  struct {
    int workers, depots;
    const char* program;
  } runs[] = {
      {1, 1, "worker"}, {3, 1, "worker"}, {3, 2, "worker"}, {2, 0, "worker"}, {1, 0, "worker-gpu"}};
  for (const auto& run : runs) {
    const int workers = run.workers;
    const bool shared = run.depots == 0;
    SCOPED_TRACE("workers " + std::to_string(workers) + ", depots " + std::to_string(run.depots) +
                 ", " + run.program);
    if (!tools_test::missing_program({run.program}).empty()) continue;
    TempDir dir;
    Process p;
    std::vector<std::string> args{"run",
                                  images,
                                  dir / "out",
                                  "--workers",
                                  std::to_string(workers),
                                  "--json",
                                  dir / "summary.json",
                                  "--worker-program",
                                  run.program};
    if (shared)
      args.push_back("--shared-storage");
    else
      args.insert(args.end(), {"--depots", std::to_string(run.depots)});
    ASSERT_TRUE(p.start(harness::program_path("sift-cluster"), args, dir.path()));
    int raw = -1;
    ASSERT_TRUE(p.wait_exit(tools_test::sanitized_build() ? 600s : 120s, &raw));
    ASSERT_EQ(exit_code(raw), 0) << p.stdout_text() << p.stderr_text();
    const std::string n = std::to_string(samples.size());
    EXPECT_NE(p.stdout_text().find(n + " jobs: " + n + " done, 0 failed"), std::string::npos)
        << p.stdout_text();
    std::string json = harness::read_file(dir / "summary.json");
    EXPECT_EQ(tools_test::json_number(json, "done"), static_cast<long>(samples.size()));
    // With two depots every job named one of them (which one depends on
    // the worker that took it; the scheduler's tests cover the spreading).
    if (run.depots == 2) {
      size_t pooled = 0;
      for (const char* d : {"\"depot\": \"127.0.1.1\"", "\"depot\": \"127.0.1.2\""})
        for (size_t at = json.find(d); at != std::string::npos; at = json.find(d, at + 1)) ++pooled;
      EXPECT_EQ(pooled, samples.size()) << json;
    }
    // Nothing of the run is left behind: no temporary run directory named.
    EXPECT_EQ(p.stderr_text().find("logs are in"), std::string::npos) << p.stderr_text();
    if (shared) {
      EXPECT_NE(p.stderr_text().find("on shared storage (no depot)"), std::string::npos)
          << p.stderr_text();
    }
    std::map<std::string, std::string> expected;
    for (const auto& s : samples) expected[s.substr(0, s.size() - 4) + ".key"] = images + "/" + s;
    if (std::string(run.program) != "worker") {
      for (const auto& [key, image] : expected)
        EXPECT_TRUE(harness::file_exists(dir / ("out/" + key))) << key;
      continue;
    }
    expect_keys(dir / "out", expected);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

TEST(SiftCluster, BadArgumentsStartNothing) {
  std::string missing =
      tools_test::missing_program({"sift-cluster", "worker", "depot", "sift-master"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "empty").c_str(), 0755), 0);
  struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "usage: sift-cluster run"},
      {{"go", dir / "empty", dir / "out"}, "usage: sift-cluster run"},
      {{"run", dir / "none", dir / "out"}, "no image directory"},
      {{"run", dir / "empty", dir / "out"}, "no images in"},
      {{"run", dir / "empty", dir / "out", "--workers", "0"}, "--workers wants 1 to 200"},
      {{"run", dir / "empty", dir / "out", "--depots", "17"}, "--depots wants 1 to 16"},
      {{"run", dir / "empty", dir / "out", "--bogus"}, "unknown argument --bogus"},
      {{"run", dir / "empty", dir / "out", "--worker-program", "worker-x"},
       "--worker-program wants worker, worker-gpu or worker-cuda"},
      {{"run", dir / "empty", dir / "out", "--shared-storage", "--depots", "2"},
       "--shared-storage runs no depot: drop --depots"},
  };
  for (const auto& c : cases) {
    auto r = tools_test::run_program("sift-cluster", c.args, dir.path(), 30s);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("logs are in"), std::string::npos) << "no run directory made";
  }
}

TEST(SiftCluster, CtrlCEndsEveryProcessItStarted) {
  std::string missing =
      tools_test::missing_program({"sift-cluster", "worker", "depot", "sift-master"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  // An image directory the master's bounded wait keeps busy: the master
  // waits for three workers that will advertise, then works.
  Process p;
  ASSERT_TRUE(p.start(harness::program_path("sift-cluster"),
                      {"run", tools_test::samples_dir(), dir / "out", "--workers", "2", "--keep"},
                      dir.path()));
  // Wait until the cluster's processes are up (the master prints its start line).
  ASSERT_TRUE(harness::wait_until(
      [&] { return p.stderr_text().find("listening on") != std::string::npos; }, 60s));
  kill(p.pid(), SIGINT);
  int raw = -1;
  ASSERT_TRUE(p.wait_exit(30s, &raw));
  std::string err = p.stderr_text();
  auto at = err.find("configurations and logs are in ");
  ASSERT_NE(at, std::string::npos) << err;
  std::string run = err.substr(at + 31);
  run = run.substr(0, run.find('\n'));
  // The depot and both workers are gone: nothing listens on the depot's read
  // port any more, read back from its configuration.
  std::string conf = harness::read_file(run + "/depot/depot.conf");
  int read_port = std::stoi(conf.substr(conf.find("read_service_port = ") + 20));
  EXPECT_FALSE(tools_test::tcp_listening(read_port));
  // What is kept is the configurations and logs: the stage and the key
  // files went.
  EXPECT_TRUE(harness::file_exists(run + "/worker1/worker.conf"));
  for (const char* gone : {"/stage", "/keys", "/worker1/img", "/worker1/key"})
    EXPECT_FALSE(harness::file_exists(run + gone)) << gone;
  // The run directory was kept on request; remove it ourselves.
  std::string cmd = "rm -rf '" + run + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

// A batch of `jobs` jobs over generated scenes: job j processes scene j mod
// scenes and writes key "jobJ.key".
struct batch {
  std::vector<std::string> lines;
  std::map<std::string, std::string> expected;
};

batch make_batch(tools_test::local_cluster& c, int jobs, int scenes) {
  const bool slow = tools_test::sanitized_build();
  auto names = tools_test::make_scenes(c.images(), scenes, slow ? 160 : 320, slow ? 120 : 240);
  batch b;
  for (int j = 0; j < jobs && !names.empty(); ++j) {
    const std::string& img = names[j % names.size()];
    std::string key = "job" + std::to_string(j) + ".key";
    b.lines.push_back(img + " 127.0.0.1 " + key);
    b.expected[key] = c.images() + "/" + img;
  }
  return b;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing =
        tools_test::missing_program({"worker", "depot", "sift-master", "sift-scene"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    jobs_ = tools_test::sanitized_build() ? 12 : 30;
    b_ = make_batch(c_, jobs_, 6);
    ASSERT_EQ(b_.lines.size(), static_cast<size_t>(jobs_));
    ASSERT_TRUE(c_.start_depot());
    ASSERT_TRUE(c_.start_workers(3));
  }
  void TearDown() override {
    if (IsSkipped()) return;
    master_.stop();
    EXPECT_EQ(c_.sanitizer_reports(), "");
  }
  void start_master(
      std::vector<std::string> extra,
      tools_test::local_cluster::confirm how = tools_test::local_cluster::confirm::key_dir) {
    // One job per compute thread keeps the workers' queues short, so a
    // short time-out (quick re-sends) still outlasts any job that is merely
    // waiting on a two-core machine.
    const std::string t = tools_test::sanitized_build() ? "5" : "2";
    std::vector<std::string> base{"--json",           c_.root() + "/summary.json",
                                  "--timeout",        t,
                                  "--per-power",      "1",
                                  "--worker-timeout", "3",
                                  "--retry-delay",    "0.5",
                                  "--retries",        "8",
                                  "--max-time",       "300"};
    base.insert(base.end(), extra.begin(), extra.end());
    ASSERT_TRUE(master_.start(harness::program_path("sift-master"),
                              c_.master_args(b_.lines, base, how), c_.root(), "master.out",
                              "master.err"));
  }
  void finish_and_check() {
    int raw = -1;
    ASSERT_TRUE(master_.wait_exit(tools_test::sanitized_build() ? 600s : 180s, &raw))
        << "batch did not end";
    ASSERT_EQ(exit_code(raw), 0) << harness::read_file(c_.root() + "/master.out")
                                 << harness::read_file(c_.root() + "/master.err");
    json_ = harness::read_file(c_.root() + "/summary.json");
    EXPECT_EQ(tools_test::json_number(json_, "done"), jobs_);
    EXPECT_EQ(master_.sanitizer_report(), "");
    expect_keys(c_.keys(), b_.expected);
  }
  // The worker's log shows that it has taken jobs.
  bool has_jobs(int i) {
    return harness::read_file(c_.worker_dir(i) + "/worker.log").find("job received: ") !=
           std::string::npos;
  }

  tools_test::local_cluster c_;
  batch b_;
  int jobs_ = 0;
  Process master_;
  std::string json_;
};

TEST_F(Faults, WorkerKilledMidBatch) {
  start_master({});
  // The first worker to take jobs is killed while it holds them.
  int victim = -1;
  ASSERT_TRUE(harness::wait_until(
      [&] {
        for (int i = 0; i < c_.worker_count() && victim < 0; ++i)
          if (has_jobs(i)) victim = i;
        return victim >= 0;
      },
      60s));
  c_.worker(victim).stop(0ms);  // SIGTERM ends a worker at once
  finish_and_check();
  EXPECT_GT(tools_test::json_number(json_, "resent"), 0) << json_;
}

TEST_F(Faults, DepotRestartedMidBatch) {
  for (auto how : {tools_test::local_cluster::confirm::key_dir,
                   tools_test::local_cluster::confirm::read_service}) {
    const bool through_depot = how == tools_test::local_cluster::confirm::read_service;
    SCOPED_TRACE(through_depot ? "key files confirmed through the depot's read service"
                               : "key files confirmed in the depot's key directory");
    for (const std::string& f : harness::list_dir(c_.keys()))
      std::remove((c_.keys() + "/" + f).c_str());
    start_master({}, how);
    ASSERT_TRUE(harness::wait_until([&] { return !harness::list_dir(c_.keys()).empty(); }, 120s));
    c_.depot().stop();
    std::this_thread::sleep_for(1500ms);  // loads and key writes fail meanwhile
    ASSERT_TRUE(c_.restart_depot());
    finish_and_check();
    EXPECT_GT(tools_test::json_number(json_, "resent"), 0) << "the restart hit the batch\n"
                                                           << json_;
    // Every job's key points were read from its confirmed key file.
    EXPECT_EQ(json_.find("\"keypoints\": null"), std::string::npos) << json_;
    if (through_depot) {
      // The master read key files back (workers only read images).
      std::string log = harness::read_file(c_.root() + "/depot/depot.log");
      EXPECT_NE(log.find("Sending " + c_.keys() + "/job"), std::string::npos)
          << log.substr(0, 2000);
    }
    master_.stop();
  }
}

TEST_F(Faults, LostDatagrams) {
  // Every 5th job datagram and every 7th report never arrive.
  start_master({"--test-drop-jobs", "5", "--test-drop-reports", "7"});
  finish_and_check();
  EXPECT_GT(tools_test::json_number(json_, "resent"), 0) << json_;
}

}  // namespace
