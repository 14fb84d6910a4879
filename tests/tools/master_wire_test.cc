// sift-master against fake workers on loopback: what goes on the wire, where
// it goes from, and what the user sees at the end.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/records.h"
#include "common/version.h"
#include "tests/support/cluster_util.h"
#include "tests/support/fake_worker.h"
#include "tests/support/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Process;
using harness::TempDir;
using tools_test::behaviour;
using tools_test::fake_worker;

// Adds the batch's JSON summary to the result of a program run; it stays empty if there was
// nothing to read.
struct master_run : tools_test::run_result {
  std::string json;
};

// Runs sift-master to its end and then reads summary.json from dir, the path that args() passes
// with --json. It checks with EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value, so callers get a result even after a failure here.
master_run run_master(const TempDir& dir, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit = 30s) {
  master_run r;
  // Assigns just the base part of r; the json member is filled once the program has ended.
  static_cast<tools_test::run_result&>(r) =
      tools_test::run_program("sift-master", args, dir.path(), limit);
  EXPECT_NE(r.status, -1) << "sift-master did not end in time";
  EXPECT_EQ(r.sanitizer, "");
  r.json = harness::read_file(dir / "summary.json");
  return r;
}

class MasterWire : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = tools_test::missing_program({"sift-master"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    // The master listens on this port and the fake workers are given the same one, so it has to be
    // known before either side starts.
    port_ = harness::pick_free_port();
  }
  std::vector<std::string> args(const std::string& jobs, const std::vector<std::string>& table,
                                std::vector<std::string> extra) {
    harness::write_file(dir_ / "jobs.txt", jobs);
    std::string t;
    for (const auto& l : table) t += l + "\n";
    harness::write_file(dir_ / "ports.txt", t);
    std::vector<std::string> a{
        "--listen", "127.0.0.1", "--port", std::to_string(port_), "--job-ports", dir_ / "ports.txt",
        "--depot",  "127.0.0.9", "--json", dir_ / "summary.json", "--progress",  "lines"};
    // The extra options come after the defaults, so a test can give one again, as the burst test
    // does with --progress none. The job list has to stay the last argument.
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(dir_ / "jobs.txt");
    return a;
  }
  TempDir dir_;
  int port_ = 0;
};

// Twenty jobs rely on the defaults and one names its own depot and key file. After the batch, each
// datagram the two workers recorded is checked field by field, so it does not matter which worker
// got which job.
TEST_F(MasterWire, JobsLeaveFromTheListedAddressForEachWorkersOwnPort) {
  fake_worker a("127.0.0.2", port_, behaviour::complete, 1);
  fake_worker b("127.0.0.3", port_, behaviour::complete, 3);
  std::string jobs;
  for (int i = 0; i < 20; ++i) jobs += "im" + std::to_string(i) + ".pgm\n";
  jobs += "special.pgm 127.0.0.7 special-keys.txt\n";
  master_run r = run_master(
      dir_,
      args(jobs, {"127.0.0.2 " + std::to_string(a.port()), "127.0.0.3 " + std::to_string(b.port())},
           {"--workers", "2"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("21 jobs: 21 done, 0 failed, 0 re-sent"), std::string::npos) << r.out;

  size_t total = 0;
  for (fake_worker* w : {&a, &b}) {
    for (const auto& s : w->seen()) {
      ++total;
      EXPECT_EQ(s.length, static_cast<ssize_t>(kJobDatagramBytes));
      EXPECT_EQ(s.from, "127.0.0.1");
      EXPECT_EQ(s.from_port, port_) << "jobs leave from the socket the workers report to";
      EXPECT_EQ(s.job.image.directory, kDirImages);
      EXPECT_EQ(s.job.keys.directory, kDirKeys);
      std::string name = s.job.image.name;
      if (name == "special.pgm") {
        EXPECT_EQ(s.job.image.owner, harness::addr_of("127.0.0.7"));
        EXPECT_EQ(s.job.keys.owner, harness::addr_of("127.0.0.7"));
        EXPECT_STREQ(s.job.keys.name, "special-keys.txt");
      } else {
        EXPECT_EQ(s.job.image.owner, harness::addr_of("127.0.0.9"));
        // Cutting four characters removes ".pgm", so im7.pgm must come with the key name im7.key.
        EXPECT_EQ(std::string(s.job.keys.name), name.substr(0, name.size() - 4) + ".key");
      }
    }
  }
  // Counted over both workers: 20 plain jobs and the special one. A re-sent job would raise the
  // sum above 21, and a lost one would leave it below.
  EXPECT_EQ(total, 21u) << "each job sent once";
  EXPECT_EQ(tools_test::json_number(r.json, "done"), 21);
  EXPECT_NE(r.err.find("progress: 100%"), std::string::npos) << r.err;
}

TEST_F(MasterWire, ManyWorkersAnsweringAtOnceLoseNoReport) {
  // A hundred workers that answer every job at once: the master's first
  // round alone brings back thousands of reports in a burst.
  std::vector<std::unique_ptr<fake_worker>> workers;
  std::vector<std::string> table;
  for (int i = 0; i < 100; ++i) {
    std::string id = "127.0.1." + std::to_string(i + 2);
    workers.push_back(std::make_unique<fake_worker>(id, port_, behaviour::complete));
    table.push_back(id + " " + std::to_string(workers.back()->port()));
  }
  std::string jobs;
  for (int i = 0; i < 3000; ++i) jobs += "im" + std::to_string(i) + ".pgm\n";
  // The time-out of 30 s is longer than the 20 s allowed for the batch, so a job whose report got
  // lost cannot be rescued by a time-out and a second send. It would still be open when the batch
  // time ends, and the checks for status 0 and 3000 done would fail.
  master_run r = run_master(
      dir_,
      args(jobs, table,
           {"--workers", "100", "--timeout", "30", "--max-time", "20", "--progress", "none"}),
      60s);
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 300) << r.err.substr(0, 2000);
  EXPECT_NE(r.out.find("3000 jobs: 3000 done, 0 failed, 0 re-sent"), std::string::npos)
      << r.out.substr(0, 300);
}

// One worker answers and the other keeps its jobs, so the batch cannot finish before the signal
// comes. The master is started directly instead of through run_master because the test has to act
// while it runs.
TEST_F(MasterWire, CtrlCEndsTheBatchWithItsUnfinishedJobsInterrupted) {
  fake_worker good("127.0.0.2", port_, behaviour::complete);
  fake_worker quiet("127.0.0.3", port_, behaviour::swallow);
  std::string jobs;
  for (int i = 0; i < 10; ++i) jobs += "im" + std::to_string(i) + ".pgm\n";
  Process m;
  ASSERT_TRUE(m.start(harness::program_path("sift-master"),
                      args(jobs,
                           {"127.0.0.2 " + std::to_string(good.port()),
                            "127.0.0.3 " + std::to_string(quiet.port())},
                           {"--workers", "2", "--per-power", "1"}),
                      dir_.path()));
  // The quiet worker holds its jobs until the user gives up.
  ASSERT_TRUE(harness::wait_until([&] { return quiet.seen_count() > 0; }, 10s));
  // With --per-power 1 and the default compute power of 4, the quiet worker holds at most four of
  // the ten jobs. The other six must reach the good worker, so waiting for six brings the batch to
  // the point where just the held jobs remain.
  ASSERT_TRUE(harness::wait_until([&] { return good.seen_count() >= 6; }, 10s));
  kill(m.pid(), SIGINT);
  int raw = -1;
  ASSERT_TRUE(m.wait_exit(10s, &raw));
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1);
  const std::string out = m.stdout_text(), json = harness::read_file(dir_ / "summary.json");
  EXPECT_NE(out.find(" 0 failed, "), std::string::npos) << out;
  EXPECT_NE(out.find("interrupted: "), std::string::npos) << out;
  // The colon matters: the totals line contains "0 failed," and may stay, while "failed: " would
  // start the line of a single failed job.
  EXPECT_EQ(out.find("failed: "), std::string::npos) << out;
  EXPECT_GT(tools_test::json_number(json, "interrupted"), 0) << json;
  EXPECT_EQ(tools_test::json_number(json, "failed"), 0) << json;
  // The split is left open, since a report may still be on its way when the signal arrives. What
  // must hold is that each of the ten jobs is counted once, as done or as interrupted.
  EXPECT_EQ(tools_test::json_number(json, "done") + tools_test::json_number(json, "interrupted"),
            10)
      << json;
}

TEST_F(MasterWire, OutstandingJobsFollowAdvertisedComputePower) {
  // Workers that never report: each holds what the master allows it at most.
  fake_worker a("127.0.0.2", port_, behaviour::swallow, 1);
  fake_worker b("127.0.0.3", port_, behaviour::swallow, 3);
  std::string jobs;
  for (int i = 0; i < 40; ++i) jobs += "im" + std::to_string(i) + ".pgm\n";
  master_run r = run_master(
      dir_,
      args(jobs, {"127.0.0.2 " + std::to_string(a.port()), "127.0.0.3 " + std::to_string(b.port())},
           {"--workers", "2", "--per-power", "3", "--max-time", "1.5"}));
  EXPECT_EQ(r.status, 1);
  // The limit is compute power times --per-power: 1 x 3 = 3 here and 3 x 3 = 9 for the other
  // worker. The other 28 of the 40 jobs are never sent, yet they count as failed when the batch
  // time runs out.
  EXPECT_EQ(a.seen_count(), 3u);
  EXPECT_EQ(b.seen_count(), 9u);
  EXPECT_NE(r.out.find("40 jobs: 0 done, 40 failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("batch time of 1.5 s ran out"), std::string::npos) << r.out;
}

TEST_F(MasterWire, SilentWorkersJobsAreResentToTheOther) {
  fake_worker quiet("127.0.0.2", port_, behaviour::swallow);
  fake_worker good("127.0.0.3", port_, behaviour::complete);
  std::string jobs;
  for (int i = 0; i < 10; ++i) jobs += "im" + std::to_string(i) + ".pgm\n";
  // The time-out of one second lets the master give up on the quiet worker's jobs soon, well
  // within the 30 s limit of run_master.
  master_run r = run_master(dir_, args(jobs,
                                       {"127.0.0.2 " + std::to_string(quiet.port()),
                                        "127.0.0.3 " + std::to_string(good.port())},
                                       {"--workers", "2", "--timeout", "1"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Without this check the comparison with the re-sent count would prove nothing: had the quiet
  // worker got no job, zero re-sends would satisfy it.
  ASSERT_FALSE(quiet.seen().empty());
  EXPECT_EQ(tools_test::json_number(r.json, "done"), 10);
  EXPECT_GE(tools_test::json_number(r.json, "resent"), static_cast<long>(quiet.seen().size()))
      << "every job the silent worker got went out once more";
  EXPECT_NE(r.out.find("worker 127.0.0.2 (compute_power 4): "), std::string::npos) << r.out;
}

TEST_F(MasterWire, FailedLoadsEndTheBatchWithReasonsAndStatusOne) {
  fake_worker bad("127.0.0.2", port_, behaviour::fail_load);
  // Two retries on top of the first send make three attempts per job. There is just one worker, so
  // all of them go to it, and the short delay keeps the test quick.
  master_run r =
      run_master(dir_, args("a.pgm\nb.pgm\n", {"127.0.0.2 " + std::to_string(bad.port())},
                            {"--retries", "2", "--retry-delay", "0.05"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("2 jobs: 0 done, 2 failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("failed: a.pgm -> a.key: image not loaded (load report status 2 from "
                       "127.0.0.2) (3 attempts)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(bad.seen().size(), 6u) << "two jobs, three attempts each, no more";
  EXPECT_NE(r.json.find("\"status\": \"failed\", \"attempts\": 3"), std::string::npos) << r.json;
}

TEST_F(MasterWire, JobPortWithoutAWorkerFailsFastWithItsReason) {
  fake_worker w("127.0.0.2", port_, behaviour::complete);
  const int nobody = harness::pick_free_port();  // nothing listens there
  master_run r = run_master(dir_, args("a.pgm\n", {"127.0.0.2 " + std::to_string(nobody)},
                                       {"--retries", "1", "--retry-delay", "0.05"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("failed: a.pgm -> a.key: job port of 127.0.0.2 unreachable (2 attempts)"),
            std::string::npos)
      << r.out;
}

TEST_F(MasterWire, WorkersWithoutAJobPortAreIgnored) {
  fake_worker listed("127.0.0.2", port_, behaviour::complete);
  fake_worker unlisted("127.0.0.3", port_, behaviour::complete);
  // The master waits a second for a second worker, hearing the unlisted
  // one meanwhile, then works with the listed one alone.
  master_run r =
      run_master(dir_, args("a.pgm\nb.pgm\nc.pgm\n", {"127.0.0.2 " + std::to_string(listed.port())},
                            {"--workers", "2", "--wait-workers", "1"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(unlisted.seen().empty());
  EXPECT_NE(r.err.find("worker 127.0.0.3 advertises but has no job port"), std::string::npos)
      << r.err;
}

TEST_F(MasterWire, BadInvocationsAndNoWorkers) {
  harness::write_file(dir_ / "good.txt", "a.pgm\n");
  harness::write_file(dir_ / "bad.txt", "a.pgm\n\n# fine\nb.pgm 300.1.1.1\n");
  harness::write_file(dir_ / "local.txt", "a.pgm local\n");
  const std::string port = std::to_string(port_);
  // Each row is a command line with the exit status and a piece of the message it must give.
  // Status 2 stands for arguments or input files that cannot be used, 1 for a batch that found no
  // worker, and 0 for --version.
  struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"--port", port, "--job-port", "1", "--depot", "127.0.0.1", dir_ / "bad.txt"},
       2,
       "job list line 4: \"300.1.1.1\" is not a dotted IPv4 address"},
      {{"--port", port, "--job-port", "1", dir_ / "good.txt"}, 2, "no depot address"},
      {{"--port", port, "--depot", "127.0.0.1", dir_ / "good.txt"},
       2,
       "give the workers' job port"},
      {{"--job-port", "1", "--depot", "127.0.0.1", dir_ / "good.txt"}, 2, "--port"},
      {{"--port", "70000", "--job-port", "1", dir_ / "good.txt"}, 2, "--port wants a whole number"},
      {{"--port", port, "--job-port", "1", "--depot", "127.0.0.1", "--images", dir_ / "none",
        dir_ / "good.txt"},
       2,
       "image "},
      {{"--port", port, "--job-port", "1", "--depot", "127.0.0.1", dir_ / "missing.txt"},
       2,
       "cannot open job list"},
      {{"--port", port, "--job-port", "1", dir_ / "local.txt"},
       2,
       "a.pgm is a local job: give --images DIR"},
      {{"--port", port, "--job-port", "1", "--depot", "127.0.0.1", "--wait-workers", "0.3",
        dir_ / "good.txt"},
       1,
       "no worker advertised within"},
      {{"--port", port, "--job-port", "1", "--depot", "127.0.0.1:0", dir_ / "good.txt"},
       2,
       "--depot 127.0.0.1:0 wants a whole number"},
      {{"--port", port, "--job-port", "1", "--depot", "127.0.0.1", "--depot", "127.0.0.1",
        dir_ / "good.txt"},
       2,
       "--depot 127.0.0.1 given twice"},
      {{"--port", port, "--job-ports", dir_ / "bad-ports.txt", dir_ / "good.txt"},
       2,
       "line 1: expected \"ADDRESS PORT [DEPOT]\""},
      {{"--port", port, "--job-ports", dir_ / "other-depot.txt", "--depot", "127.0.0.1",
        dir_ / "good.txt"},
       2,
       "no worker in " + (dir_ / "other-depot.txt") + " reaches the depot of a.pgm"},
      {{"--version"}, 0, "sift-master " SIFT_VERSION "\n"},
  };
  // The table above holds just the paths of these two files, so writing them here is early enough:
  // the programs start in the loop below. In the first, the third field is not an address.
  harness::write_file(dir_ / "bad-ports.txt", "127.0.0.2 4000 depot\n");
  harness::write_file(dir_ / "other-depot.txt", "127.0.0.2 4000 127.0.1.1\n");
  for (const auto& c : cases) {
    auto r = tools_test::run_program("sift-master", c.args, dir_.path(), 10s);
    EXPECT_EQ(r.status, c.status) << c.message;
    // Both streams are searched together, so a row need not say where its message is printed.
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
}

TEST_F(MasterWire, PortInUseIsReportedAsSuch) {
  int port = 0;
  // Port 0 lets the system choose a free port, which comes back in port. The socket has to stay
  // open until sift-master has ended, as it is what keeps the port taken.
  int fd = harness::udp_bind("127.0.0.1", 0, &port);
  harness::write_file(dir_ / "good.txt", "a.pgm\n");
  auto r = tools_test::run_program("sift-master",
                                   {"--port", std::to_string(port), "--job-port", "1", "--depot",
                                    "127.0.0.1", dir_ / "good.txt"},
                                   dir_.path(), 10s);
  close(fd);
  // A port that cannot be bound has a status of its own, apart from 2 for bad arguments and 1 for
  // a batch that did not succeed.
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("cannot bind 127.0.0.1:" + std::to_string(port)), std::string::npos);
}

}  // namespace
