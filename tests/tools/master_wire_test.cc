// sift-master against fake workers on loopback: what goes on the wire, where
// it goes from, and what the user sees at the end.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Starts sift-master as a real process and compares its exit status, printed totals and JSON
// summary with the jobs that workers on loopback addresses recorded. MasterWire tests create their
// workers first, because the workers' ports go into the table that args() writes, then run the
// program and read both sides. StagedFolder tests hand it a folder of images on shared storage,
// where stage_worker looks into the stage directory at each job. Tests that interrupt or kill
// something start a Process themselves, and wait for what the workers or directories show before
// they send a signal.
struct master_run : tools_test::run_result {
  std::string json;
};

// The command line has to send the summary to summary.json in dir, as args() and folder_args() do,
// or r.json does not describe this run. The file is read after the program has ended, so it is
// complete by then.
master_run run_master(const TempDir& dir, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit = 30s) {
  master_run r;
  // The cast assigns just the inherited part of r, which leaves json to be filled in below.
  static_cast<tools_test::run_result&>(r) =
      tools_test::run_program("sift-master", args, dir.path(), limit);
  // EXPECT and not ASSERT, since ASSERT_* returns without a value and this function has to return
  // its result. A run that hit the limit therefore still reaches the caller's own checks.
  EXPECT_NE(r.status, -1) << "sift-master did not end in time";
  EXPECT_EQ(r.sanitizer, "");
  r.json = harness::read_file(dir / "summary.json");
  return r;
}

class MasterWire : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, so on a skip port_ stays 0, and GoogleTest does not run the
  // test body.
  void SetUp() override {
    std::string missing = tools_test::missing_program({"sift-master"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    // Workers are told the master's port before the master exists, so it is chosen here and the
    // master binds it later.
    port_ = harness::pick_free_port();
  }
  // Besides building the command line this writes jobs.txt and ports.txt, so it has to run before
  // the program starts, and a second call in one test replaces both files. The entries of extra
  // come after the defaults, which lets a test repeat an option, as the hundred-worker test does
  // with --progress. The job list is appended last because it is the positional argument.
  std::vector<std::string> args(const std::string& jobs, const std::vector<std::string>& table,
                                std::vector<std::string> extra) {
    harness::write_file(dir_ / "jobs.txt", jobs);
    std::string t;
    for (const auto& l : table) t += l + "\n";
    harness::write_file(dir_ / "ports.txt", t);
    std::vector<std::string> a{
        "--listen", "127.0.0.1", "--port", std::to_string(port_), "--job-ports", dir_ / "ports.txt",
        "--depot",  "127.0.0.9", "--json", dir_ / "summary.json", "--progress",  "lines"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(dir_ / "jobs.txt");
    return a;
  }
  // GoogleTest makes a new fixture object for each test, so no test finds another's files here.
  TempDir dir_;
  int port_ = 0;
};

TEST_F(MasterWire, JobsLeaveFromTheListedAddressForEachWorkersOwnPort) {
  fake_worker a("127.0.0.2", port_, behaviour::complete, 1);
  fake_worker b("127.0.0.3", port_, behaviour::complete, 3);
  std::string jobs;
  for (int i = 0; i < 20; ++i) jobs += "im" + std::to_string(i) + ".pgm\n";
  // This line names its own depot and key file. The other twenty give just an image, so they must
  // get the --depot address and a key name made from the image name.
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
      // The recorded length is a signed receive result, hence the cast. An exact match shows that
      // the whole job record went out and nothing after it.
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
        // Drops the four characters of ".pgm" and adds ".key": im7.pgm becomes im7, then im7.key.
        EXPECT_EQ(std::string(s.job.keys.name), name.substr(0, name.size() - 4) + ".key");
      }
    }
  }
  // This counts datagrams, not jobs: one re-sent job would make it 22 while the summary still said
  // 21 done.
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
  // The job timeout of 30 s is longer than the batch limit of 20 s, so a lost report cannot be
  // hidden by a re-send: the batch would run out of time first and the test would fail.
  master_run r = run_master(
      dir_,
      args(jobs, table,
           {"--workers", "100", "--timeout", "30", "--max-time", "20", "--progress", "none"}),
      60s);
  // The output is cut short because a failing run may print a line for each of 3000 jobs.
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 300) << r.err.substr(0, 2000);
  EXPECT_NE(r.out.find("3000 jobs: 3000 done, 0 failed, 0 re-sent"), std::string::npos)
      << r.out.substr(0, 300);
}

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
  // A default worker has compute power 4, so with --per-power 1 the quiet one holds at most 4 of
  // the 10 jobs. The other 6 must reach the good worker, which makes 6 the highest count that is
  // certain to come.
  ASSERT_TRUE(harness::wait_until([&] { return good.seen_count() >= 6; }, 10s));
  // Both waits come first so that the signal meets a batch with finished and unfinished jobs. Seen
  // by the worker is not yet reported to the master, so how many count as done is left open below.
  kill(m.pid(), SIGINT);
  int raw = -1;
  ASSERT_TRUE(m.wait_exit(10s, &raw));
  // WIFEXITED tells a master that caught SIGINT and ended by itself from one the signal killed.
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1);
  const std::string out = m.stdout_text(), json = harness::read_file(dir_ / "summary.json");
  // The leading blank matters: without it "10 failed, " would match as well.
  EXPECT_NE(out.find(" 0 failed, "), std::string::npos) << out;
  EXPECT_NE(out.find("interrupted: "), std::string::npos) << out;
  EXPECT_EQ(out.find("failed: "), std::string::npos) << out;
  EXPECT_GT(tools_test::json_number(json, "interrupted"), 0) << json;
  EXPECT_EQ(tools_test::json_number(json, "failed"), 0) << json;
  // Each job must land in exactly one of the two counts, whichever way the last reports raced with
  // the signal.
  EXPECT_EQ(tools_test::json_number(json, "done") + tools_test::json_number(json, "interrupted"),
            10)
      << json;
}

// The allowance is compute power times --per-power: 1 * 3 = 3 jobs for a and 3 * 3 = 9 for b. With
// no reports coming back no place frees up, so 12 jobs are out when the batch time ends. The 28
// that were never sent count as failed too, which gives 40.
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
  master_run r = run_master(dir_, args(jobs,
                                       {"127.0.0.2 " + std::to_string(quiet.port()),
                                        "127.0.0.3 " + std::to_string(good.port())},
                                       {"--workers", "2", "--timeout", "1"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Without a job at the silent worker the comparison of re-sends below would hold trivially, as
  // any count is at least 0.
  ASSERT_FALSE(quiet.seen().empty());
  EXPECT_EQ(tools_test::json_number(r.json, "done"), 10);
  // At least, not equal: a slow machine may let a job of the good worker time out as well.
  EXPECT_GE(tools_test::json_number(r.json, "resent"), static_cast<long>(quiet.seen().size()))
      << "every job the silent worker got went out once more";
  EXPECT_NE(r.out.find("worker 127.0.0.2 (compute_power 4): "), std::string::npos) << r.out;
}

TEST_F(MasterWire, FailedLoadsEndTheBatchWithReasonsAndStatusOne) {
  fake_worker bad("127.0.0.2", port_, behaviour::fail_load);
  // --retries counts the attempts after the first, so 2 gives three per job. The short delay keeps
  // those attempts from slowing the test.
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

// The worker advertises normally, but the table gives it a port where nobody listens, so the jobs
// go astray though the worker is known. One retry makes the two attempts in the message.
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
  // Getting fewer workers than --workers asks for is no error as long as one is usable. With none
  // at all the status is 1, as the no-worker case of the next test shows.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(unlisted.seen().empty());
  EXPECT_NE(r.err.find("worker 127.0.0.3 advertises but has no job port"), std::string::npos)
      << r.err;
}

// Status 2 stands for a wrong command line or input file, 1 for a batch that found no worker, and
// 0 for --version. No worker runs here, so each case has to end by itself within the 10 s given to
// it.
TEST_F(MasterWire, BadInvocationsAndNoWorkers) {
  harness::write_file(dir_ / "good.txt", "a.pgm\n");
  // Blank and comment lines count in the numbering: the bad address is on the fourth line, after
  // a.pgm, an empty line and "# fine".
  harness::write_file(dir_ / "bad.txt", "a.pgm\n\n# fine\nb.pgm 300.1.1.1\n");
  harness::write_file(dir_ / "local.txt", "a.pgm local\n");
  const std::string port = std::to_string(port_);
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
  harness::write_file(dir_ / "bad-ports.txt", "127.0.0.2 4000 depot\n");
  harness::write_file(dir_ / "other-depot.txt", "127.0.0.2 4000 127.0.1.1\n");
  for (const auto& c : cases) {
    auto r = tools_test::run_program("sift-master", c.args, dir_.path(), 10s);
    EXPECT_EQ(r.status, c.status) << c.message;
    // Both streams are searched together, so a case need not say which one carries its message.
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
}

TEST_F(MasterWire, PortInUseIsReportedAsSuch) {
  int port = 0;
  // Port 0 lets the kernel choose a free port, which comes back in port. The socket has to stay
  // open until the program has ended, or the master could bind the port itself.
  int fd = harness::udp_bind("127.0.0.1", 0, &port);
  harness::write_file(dir_ / "good.txt", "a.pgm\n");
  auto r = tools_test::run_program("sift-master",
                                   {"--port", std::to_string(port), "--job-port", "1", "--depot",
                                    "127.0.0.1", dir_ / "good.txt"},
                                   dir_.path(), 10s);
  close(fd);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("cannot bind 127.0.0.1:" + std::to_string(port)), std::string::npos);
}

// A worker on shared storage for folder batches: it finds each job's image
// in the stage itself and writes an empty key file into the key directory,
// as a worker whose IMG_DIR and KEY_DIR are those folders would. On every
// job it counts the files in the stage, so a test sees what the stage held
// while jobs were out. With `hold` it takes jobs and never answers.
class stage_worker {
 public:
  // The socket is bound before the thread starts, since run() receives on fd_ and the test asks
  // for port() straight after construction.
  stage_worker(int master_port, std::string stage, std::string keys, bool hold)
      : master_port_(master_port), stage_(std::move(stage)), keys_(std::move(keys)), hold_(hold) {
    fd_ = harness::udp_bind("127.0.0.2", 0, &port_);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: run() sees stop_ after one receive wait of at most about 20 ms, and the
  // descriptor is closed once the thread is gone. Closed earlier, its number could be reused by
  // another file while run() still reads from it.
  ~stage_worker() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // From now on jobs are answered (those held stay unanswered).
  void answer() { hold_ = false; }
  struct seen_t {
    job_t job;
    size_t staged;     // files in the stage when the job arrived
    bool image_there;  // its image was in the stage, at the job's size
  };
  // Returns a copy made under the lock, so a test can walk through it while the thread goes on
  // appending.
  std::vector<seen_t> seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  void send(const worker_dgram_t& d) {
    sockaddr_in to = harness::loopback("127.0.0.1", master_port_);
    sendto(fd_, &d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void run() {
    const node_id_t self = harness::addr_of("127.0.0.2");
    // Starting at the present moment sends the first advertisement at once. Later ones are due at
    // fixed steps of 200 ms from there, so time spent on jobs does not stretch the interval.
    auto next_ad = std::chrono::steady_clock::now();
    while (!stop_) {
      if (std::chrono::steady_clock::now() >= next_ad) {
        worker_dgram_t ad;
        // The struct goes out as raw bytes, so fields that are not set and any padding are zeroed
        // first.
        std::memset(&ad, 0, sizeof ad);
        ad.header.id = self;
        ad.header.compute_power = 1;
        ad.message_type = kMsgAdvertisement;
        send(ad);
        next_ad += 200ms;
      }
      unsigned char buf[512];
      // The short wait is what brings the loop back to stop_ and the next advertisement when no
      // jobs arrive.
      ssize_t n = harness::udp_recv(fd_, buf, sizeof buf, 20ms, nullptr);
      // Covers both a wait that ran out and a datagram of another length.
      if (n != static_cast<ssize_t>(kJobDatagramBytes)) continue;
      seen_t s{};
      std::memcpy(&s.job, buf, sizeof s.job);
      // Counted before any report goes out, because a finished job lets the master clear its image
      // and stage the next one.
      s.staged = harness::list_dir(stage_).size();
      struct stat st {};
      const std::string image = stage_ + "/" + s.job.image.name;
      // st is meaningful only if stat succeeded, so that is tested first. Comparing sizes also
      // catches an image that was sent out half written.
      s.image_there = stat(image.c_str(), &st) == 0 && st.st_size == s.job.image.size;
      {
        std::lock_guard<std::mutex> g(mu_);
        // Recorded before the check of hold_, so tests can wait for jobs that are held.
        seen_.push_back(s);
      }
      if (hold_) continue;
      send(tools_test::report_for(self, s.job, kMsgLoadReport,
                                  s.image_there ? kReportLoaded : kReportNotLoaded));
      if (!s.image_there) continue;
      // The key file must exist before the completion report, since that report tells the master
      // that the keys are ready to be picked up.
      harness::write_file(keys_ + "/" + s.job.keys.name, "0 128\n");
      send(tools_test::report_for(self, s.job, kMsgCompletionReport, kReportExtracted));
    }
  }

  int master_port_;
  std::string stage_, keys_;
  // Atomic because the test thread clears it in answer() while run() reads it.
  std::atomic<bool> hold_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<seen_t> seen_;  // guarded by mu_
  std::thread thread_;
};

// A folder of `count` small colour images (binary PPM, which the master
// decodes into grey) named p000.ppm, p001.ppm, ...
void write_photos(const std::string& dir, int count) {
  mkdir(dir.c_str(), 0755);
  for (int i = 0; i < count; ++i) {
    std::string raster(32 * 24 * 3, '\0');
    // Byte k of image i is (7k + 13i) mod 256, so image 0 starts 0, 7, 14 and image 1 starts 13,
    // 20, 27. The raster has three bytes for each of 32 * 24 pixels, 2304 in all, as the header
    // below promises.
    for (size_t k = 0; k < raster.size(); ++k)
      raster[k] = static_cast<char>((k * 7 + i * 13) & 0xFF);
    char name[32];
    std::snprintf(name, sizeof name, "/p%03d.ppm", i);
    harness::write_file(dir + name, "P6\n32 24\n255\n" + raster);
  }
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const std::string& e : harness::list_dir("/proc")) {
    // Of the entries in /proc, those made of digits alone are processes.
    if (e.empty() || e.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f("/proc/" + e + "/stat");
    std::string line;
    // A process may end between the listing and this read; it is then left out.
    if (!std::getline(f, line)) continue;
    // "pid (name) state ppid ...": the name may hold blanks, so read after ')'.
    const auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    // For "4321 (my (x) app) S 4300 ..." the last ')' is the one after app, so this reads state S
    // and parent 4300. Searching from the front would stop inside the name.
    if (std::sscanf(line.c_str() + close_paren + 1, " %c %ld", &state, &ppid) == 2 &&
        ppid == parent)
      out.push_back(static_cast<pid_t>(std::stol(e)));
  }
  return out;
}

class StagedFolder : public MasterWire {
 protected:
  // Bounded waits, long enough for sanitized programs on a busy machine.
  static std::chrono::milliseconds patience() { return tools_test::sanitized_build() ? 180s : 60s; }
  // sift-master on the folder of photos, on shared storage, with the one
  // worker of `w`'s port.
  std::vector<std::string> folder_args(int worker_port, std::vector<std::string> extra) {
    harness::write_file(dir_ / "ports.txt", "127.0.0.2 " + std::to_string(worker_port) + "\n");
    std::vector<std::string> a{"--listen",
                               "127.0.0.1",
                               "--port",
                               std::to_string(port_),
                               "--job-ports",
                               dir_ / "ports.txt",
                               "--images",
                               dir_ / "photos",
                               "--stage",
                               dir_ / "stage",
                               "--key-dir",
                               dir_ / "keys",
                               "--out",
                               dir_ / "out",
                               "--shared-storage",
                               "--json",
                               dir_ / "summary.json",
                               "--progress",
                               "none"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  void SetUp() override {
    MasterWire::SetUp();
    // The skip in the base class returns from that SetUp alone, so it has to be asked for here
    // before going on.
    if (IsSkipped()) return;
    mkdir((dir_ / "stage").c_str(), 0755);
    mkdir((dir_ / "keys").c_str(), 0755);
  }
};

TEST_F(StagedFolder, ImagesArePreparedWhileJobsRunAndTheStageStaysWithinItsWindow) {
  constexpr int kPhotos = 40;
  write_photos(dir_ / "photos", kPhotos);
  // The header announces 2304 bytes of raster and five follow. Such an image never becomes a job:
  // the totals stay at 40 jobs with 0 failed, and it shows in the skip message, the decode count
  // and the exit status.
  harness::write_file(dir_ / "photos/broken.ppm", "P6\n32 24\n255\nshort");
  // The worker announces one slot: the default window is then the least, 8.
  struct {
    std::vector<std::string> extra;
    size_t window;
  } cases[] = {{{"--stage-window", "3", "--prepare-jobs", "2"}, 3}, {{}, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.window));
    // Removes the results of the previous case, so that the count of files in out belongs to this
    // one.
    for (const char* d : {"out", "keys"})
      for (const std::string& f : harness::list_dir(dir_ / d))
        std::remove((dir_ / d + "/" + f).c_str());
    // A new worker for each case starts with an empty record, which the exact count of 40 below
    // relies on.
    stage_worker w(port_, dir_ / "stage", dir_ / "keys", false);
    master_run r = run_master(dir_, folder_args(w.port(), c.extra), patience());
    EXPECT_EQ(r.status, 1) << "the broken image is not done\n" << r.out << r.err;
    const std::string n = std::to_string(kPhotos);
    EXPECT_NE(r.out.find(n + " jobs: " + n + " done, 0 failed"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("skipped broken.ppm: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("1 could not be decoded"), std::string::npos) << r.out;

    const auto seen = w.seen();
    // Stops the test on a wrong count, since seen.front() below needs at least one entry.
    ASSERT_EQ(seen.size(), static_cast<size_t>(kPhotos)) << "each job sent once";
    size_t most = 0;
    for (const auto& s : seen) {
      EXPECT_TRUE(s.image_there) << s.job.image.name;
      EXPECT_EQ(s.job.image.owner, kBroadcastId) << "a local file reference";
      EXPECT_EQ(s.job.keys.owner, kBroadcastId);
      most = std::max(most, s.staged);
    }
    // The first job left while most of the batch was not prepared yet, and
    // the stage never held more than the window.
    EXPECT_LE(seen.front().staged, c.window);
    EXPECT_LE(most, c.window);
    // Guards the upper bound against a worker that looked into the wrong folder and counted
    // nothing.
    EXPECT_GE(most, 1u);
    EXPECT_TRUE(harness::list_dir(dir_ / "stage").empty()) << "the stage is cleared";
    EXPECT_EQ(harness::list_dir(dir_ / "out").size(), static_cast<size_t>(kPhotos));
  }
}

TEST_F(StagedFolder, AStalledBatchHoldsItsWindowAndCtrlCClearsTheStage) {
  write_photos(dir_ / "photos", 30);
  // Held for both cases, so no job finishes and no place in the window frees up.
  stage_worker w(port_, dir_ / "stage", dir_ / "keys", true);
  struct {
    bool by_environment;
    size_t helpers;
  } cases[] = {{false, 3}, {true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.by_environment ? "SIFT_PREPARE_JOBS" : "--prepare-jobs");
    std::vector<std::string> extra{"--stage-window", "5"};
    if (c.by_environment)
      setenv("SIFT_PREPARE_JOBS", std::to_string(c.helpers).c_str(), 1);
    else
      extra = {"--stage-window", "5", "--prepare-jobs", std::to_string(c.helpers)};
    Process m;
    ASSERT_TRUE(
        m.start(harness::program_path("sift-master"), folder_args(w.port(), extra), dir_.path()));
    // The started process has its own copy of the environment, so the variable can go at once and
    // does not reach the next programs.
    unsetenv("SIFT_PREPARE_JOBS");
    // The window fills and stays full: nothing more is prepared while no
    // job finishes.
    ASSERT_TRUE(harness::wait_until([&] { return harness::list_dir(dir_ / "stage").size() >= 5; },
                                    patience()));
    // Collected before the signal: once the master is gone, its children have another parent and
    // children_of() would miss them.
    std::vector<pid_t> helpers;
    ASSERT_TRUE(harness::wait_until(
        [&] { return (helpers = children_of(m.pid())).size() == c.helpers; }, patience()))
        << children_of(m.pid()).size() << " helpers";
    // Gives a master that prepares too much the time to show it. With 30 photos there is more to
    // stage, so a count still at exactly 5 means that the window held.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(harness::list_dir(dir_ / "stage").size(), 5u);
    kill(m.pid(), SIGINT);
    int raw = -1;
    ASSERT_TRUE(m.wait_exit(patience(), &raw));
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1);
    EXPECT_NE(m.stdout_text().find("30 jobs: 0 done, 0 failed"), std::string::npos)
        << m.stdout_text();
    EXPECT_TRUE(harness::list_dir(dir_ / "stage").empty()) << "staged images go on Ctrl-C";
    // Signal 0 delivers nothing and just asks whether the process exists.
    for (pid_t h : helpers) EXPECT_NE(kill(h, 0), 0) << "helper " << h << " is still there";
    EXPECT_EQ(m.sanitizer_report(), "");
  }
}

TEST_F(StagedFolder, AHelperThatDiesFailsOnlyTheImageItHeld) {
  write_photos(dir_ / "photos", 3);
  // The worker holds the first job, so the stage of one image stays full
  // and the one helper waits for its next image. Stopped, it is handed the
  // second image as soon as the first job is done, and is killed holding it.
  stage_worker w(port_, dir_ / "stage", dir_ / "keys", true);
  Process m;
  // --timeout 1 drives the test on: the first job was taken without an answer, so only its
  // re-sending after a second lets the worker complete it.
  ASSERT_TRUE(m.start(harness::program_path("sift-master"),
                      folder_args(w.port(), {"--stage-window", "1", "--prepare-jobs", "1",
                                             "--timeout", "1", "--retry-delay", "0.1"}),
                      dir_.path()));
  ASSERT_TRUE(harness::wait_until([&] { return w.seen().size() == 1; }, patience()));
  std::vector<pid_t> helpers;
  ASSERT_TRUE(harness::wait_until([&] { return (helpers = children_of(m.pid())).size() == 1; },
                                  patience()));
  // Stopped before the worker starts to answer, or the helper might finish the second image before
  // it can be killed.
  ASSERT_EQ(kill(helpers[0], SIGSTOP), 0);
  w.answer();  // the re-sent first job is answered, and the window frees
  // The key file in out shows that the master has handled the first job's completion, which is
  // what frees the one place in the stage.
  ASSERT_TRUE(
      harness::wait_until([&] { return harness::file_exists(dir_ / "out/p000.key"); }, patience()));
  // The master hands the freed place on in the same turn of its loop.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(kill(helpers[0], SIGKILL), 0);
  int raw = -1;
  ASSERT_TRUE(m.wait_exit(patience(), &raw));
  const std::string out = m.stdout_text();
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << out << m.stderr_text();
  // The image the helper held is not tried again: p001 fails, while p000 and p002 are done.
  EXPECT_NE(out.find("3 jobs: 2 done, 1 failed"), std::string::npos) << out;
  EXPECT_NE(out.find("failed: p001.ppm -> " + (dir_ / "out/p001.key") +
                     ": not prepared: the preparing process killed by signal 9"),
            std::string::npos)
      << out;
  EXPECT_TRUE(harness::file_exists(dir_ / "out/p002.key")) << "a fresh helper took the next";
  EXPECT_TRUE(harness::list_dir(dir_ / "stage").empty());
}

TEST_F(StagedFolder, AJobListOnSharedStorageNamesTheWorkersOwnFiles) {
  // The images folder is the workers' IMG_DIR; lines without a depot are
  // local jobs, and each key file is looked for in --key-dir.
  mkdir((dir_ / "img").c_str(), 0755);
  // P5 is grey with one byte per pixel, so 4 by 2 needs the eight bytes given, and the 2 by 2
  // image below needs four.
  harness::write_file(dir_ / "img/a.pgm", "P5\n4 2\n255\n01234567");
  harness::write_file(dir_ / "img/b.pgm", "P5\n2 2\n255\nabcd");
  harness::write_file(dir_ / "jobs.txt", "a.pgm\nb.pgm local b-keys.txt\n");
  stage_worker w(port_, dir_ / "img", dir_ / "keys", false);
  harness::write_file(dir_ / "ports.txt", "127.0.0.2 " + std::to_string(w.port()) + "\n");
  // The command is written out because args() would add --depot, which --shared-storage rejects,
  // and folder_args() would ask for a stage and an output folder.
  master_run r =
      run_master(dir_,
                 {"--port", std::to_string(port_), "--job-ports", dir_ / "ports.txt",
                  "--shared-storage", "--images", dir_ / "img", "--key-dir", dir_ / "keys",
                  "--json", dir_ / "summary.json", "--progress", "none", dir_ / "jobs.txt"},
                 patience());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("2 jobs: 2 done, 0 failed"), std::string::npos) << r.out;
  const auto seen = w.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.job.image.owner, kBroadcastId);
    EXPECT_EQ(s.job.keys.owner, kBroadcastId);
    EXPECT_TRUE(s.image_there) << "sent with the image's size: " << s.job.image.name;
  }
  // a.pgm names no key file and gets a.key; b.pgm gets the name from its line.
  EXPECT_TRUE(harness::file_exists(dir_ / "keys/a.key"));
  EXPECT_TRUE(harness::file_exists(dir_ / "keys/b-keys.txt"));
  // The images of a job list are the user's: nothing is removed.
  EXPECT_TRUE(harness::file_exists(dir_ / "img/a.pgm"));
}

// Each of these must end with status 2 before any job is sent, so no worker runs and the job port
// is a mere filler.
TEST_F(StagedFolder, SharedStorageNeedsNoDepotButAKeyDirectory) {
  write_photos(dir_ / "photos", 1);
  const std::string port = std::to_string(port_);
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--port", port, "--job-port", "9", "--shared-storage", "--images", dir_ / "photos",
        "--stage", dir_ / "stage"},
       "--shared-storage needs --key-dir DIR"},
      {{"--port", port, "--job-port", "9", "--shared-storage", "--depot", "127.0.0.1", "--images",
        dir_ / "photos", "--stage", dir_ / "stage", "--key-dir", dir_ / "keys"},
       "--shared-storage sends no job through a depot"},
      {{"--port", port, "--job-port", "9", "--prepare-jobs", "0", "--images", dir_ / "photos"},
       "--prepare-jobs wants a whole number"},
      {{"--port", port, "--job-port", "9", "--stage-window", "x", "--images", dir_ / "photos"},
       "--stage-window wants a whole number"},
  };
  for (const auto& c : cases) {
    auto r = tools_test::run_program("sift-master", c.args, dir_.path(), 10s);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The environment variable must be checked as strictly as the option. It stands apart from the
  // table because the cases there carry arguments alone, and the command line is otherwise
  // complete, so the variable is what is left to complain about.
  setenv("SIFT_PREPARE_JOBS", "many", 1);
  auto r = tools_test::run_program(
      "sift-master",
      {"--port", port, "--job-port", "9", "--shared-storage", "--images", dir_ / "photos",
       "--stage", dir_ / "stage", "--key-dir", dir_ / "keys"},
      dir_.path(), 10s);
  unsetenv("SIFT_PREPARE_JOBS");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("SIFT_PREPARE_JOBS wants a whole number"), std::string::npos) << r.err;
}

}  // namespace
