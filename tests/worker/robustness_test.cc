// Black-box tests of the real worker against careless or hostile peers:
// bursts of jobs, floods of bad datagrams, a job port already taken, images
// too large for the memory the process may use.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "common/log.h"
#include "tests/support/rig.h"

namespace {

using namespace std::chrono_literals;
using harness::occurrences;
using rig::count;

const std::string kWorkerId = "127.0.0.5";
const std::string kThisMachine = "255.255.255.255";
constexpr auto kReportWait = 60s;

// Sends `n` copies of `datagram` to the worker's job port as fast as one
// socket can, from 127.0.0.1 (a listed master). Returns how many went out.
int burst(rig::WorkerRig& w, const std::string& datagram, int n) {
  int fd = harness::udp_bind("127.0.0.1", 0);
  if (fd < 0) return 0;
  sockaddr_in to = harness::loopback("127.0.0.1", w.js_port());
  int sent = 0;
  for (int i = 0; i < n; i++)
    if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) == static_cast<ssize_t>(datagram.size()))
      sent++;
  close(fd);
  return sent;
}

// Waits until the worker has printed nothing on its console for `quiet`
// (every load, extraction and report prints a line there).
bool console_settles(rig::WorkerRig& w, std::chrono::milliseconds quiet,
                     std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  size_t last = w.worker().stdout_text().size();
  auto still_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    size_t now = w.worker().stdout_text().size();
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since >= quiet) {
      return true;
    }
  }
  return false;
}

bool reported(const std::vector<worker_dgram_t>& r, uint16_t job_ref, uint8_t type,
              uint8_t status) {
  for (const auto& d : r)
    if (d.job_ref == job_ref && d.message_type == type && d.report_status == status) return true;
  return false;
}

// After a flood: the worker still takes a job, the local image `name`.pgm
// as job `job_ref`, and extracts it; it then ends cleanly.
void expect_still_takes_jobs(rig::WorkerRig& w, const std::string& name, uint16_t job_ref) {
  std::string pgm = rig::synthetic_pgm(16, 16, 2);
  harness::write_file(w.img_dir() + name + ".pgm", pgm);
  ASSERT_TRUE(
      w.send(rig::job_datagram(rig::ref(kWorkerId, name + ".pgm", pgm.size(), kDirImages),
                               rig::ref(kThisMachine, name + ".key", 0, kDirKeys), job_ref, 0, 0)));
  auto r = w.reports_until(
      [](const std::vector<worker_dgram_t>& v) { return count(v, kMsgCompletionReport) >= 1; },
      kReportWait);
  EXPECT_TRUE(reported(r, job_ref, kMsgCompletionReport, kReportExtracted));
  w.worker().stop();
  EXPECT_EQ(w.worker().sanitizer_report(), "");
}

// Bursts of valid jobs far beyond the ring's 1000 entries: whatever the
// ring held when each burst ended, the worker drains it and takes, loads
// and finishes the next job. A full ring whose receive cursor has come
// round to the prefetcher's cursor must not pass for an empty one.
TEST(WorkerBurst, AfterABurstOfJobsTheWorkerDrainsAndTakesNewOnes) {
  // On one processor the intake thread can take in a whole burst before the
  // prefetcher runs again, as on a loaded machine.
  rig::WorkerRig::Options opt =
      rig::depot_ports(harness::pick_free_port(), harness::pick_free_port());
  if (harness::file_exists("/usr/bin/taskset"))
    opt.wrapper = {"/usr/bin/taskset", "-c",
                   std::to_string(sched_getcpu() < 0 ? 0 : sched_getcpu())};
  rig::WorkerRig w(opt);
  ASSERT_TRUE(w.started());
  std::string pgm = rig::synthetic_pgm(16, 16, 3);
  harness::write_file(w.img_dir() + "b.pgm", pgm);
  const std::string job = rig::job_datagram(rig::ref(kWorkerId, "b.pgm", pgm.size(), kDirImages),
                                            rig::ref(kThisMachine, "b.key", 0, kDirKeys), 1, 0, 0);
  for (int round = 0; round < 6; round++) {
    ASSERT_GT(burst(w, job, 3000), 2000);
    ASSERT_TRUE(console_settles(w, 1500ms, 120s)) << "round " << round;
    w.drain_reports(100ms);  // what the burst left at the master
    const uint16_t fresh = static_cast<uint16_t>(50000 + round);
    ASSERT_TRUE(
        w.send(rig::job_datagram(rig::ref(kWorkerId, "b.pgm", pgm.size(), kDirImages),
                                 rig::ref(kThisMachine, "fresh.key", 0, kDirKeys), fresh, 0, 0)));
    auto r = w.reports_until(
        [&](const std::vector<worker_dgram_t>& v) {
          return reported(v, fresh, kMsgCompletionReport, kReportExtracted);
        },
        kReportWait);
    EXPECT_TRUE(reported(r, fresh, kMsgLoadReport, kReportLoaded)) << "round " << round;
    ASSERT_TRUE(reported(r, fresh, kMsgCompletionReport, kReportExtracted))
        << "round " << round << ": the job after the burst was never finished";
  }
  EXPECT_TRUE(w.worker().running());
  w.worker().stop();
  EXPECT_EQ(w.worker().sanitizer_report(), "");
}

// 100,000 datagrams of the wrong size: the log gets the line once and then
// a count of its repeats, within the repeat interval even though nothing
// follows the flood, and the worker still takes jobs.
TEST(WorkerFlood, WrongSizeDatagramsLeaveASmallLog) {
  rig::WorkerRig w(rig::depot_ports(harness::pick_free_port(), harness::pick_free_port()));
  ASSERT_TRUE(w.started());
  ASSERT_EQ(burst(w, std::string(135, 'x'), 100000), 100000);
  auto summarised = [&] {
    return w.log_text().find("  --  last message repeated ") != std::string::npos;
  };
  ASSERT_TRUE(harness::wait_until(summarised, std::chrono::seconds(kLogRepeatSeconds + 10)))
      << w.log_text();
  std::string log = w.log_text();
  EXPECT_EQ(occurrences(log, "  --  Error receiving job: 135 bytes\n"), 1) << log;
  EXPECT_LT(log.size(), 4096u) << log;

  expect_still_takes_jobs(w, "f", 7);
}

// Datagrams of two wrong sizes in turn, as fast as one socket can, for
// `seconds`: every one logs a line that differs from the one before, so
// none is a repeat. Within the log's budget window, the log keeps at most
// its budget of entries and then counts the rest, and the timer writes that
// count when the window ends, though nothing follows the flood. Without the
// budget these seconds write tens of megabytes.
TEST(WorkerFlood, AlternatingWrongSizesAreCutAtTheLogBudget) {
  rig::WorkerRig w(rig::depot_ports(harness::pick_free_port(), harness::pick_free_port()));
  ASSERT_TRUE(w.started());
  int fd = harness::udp_bind("127.0.0.1", 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to = harness::loopback("127.0.0.1", w.js_port());
  const std::string sizes[2] = {std::string(135, 'x'), std::string(137, 'x')};
  const auto start = std::chrono::steady_clock::now();
  long sent = 0;
  while (std::chrono::steady_clock::now() - start < 3s) {
    const std::string& d = sizes[sent % 2];
    if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(d.size()))
      sent++;
  }
  close(fd);
  ASSERT_GT(sent, 10 * kLogBudgetEntries);
  const std::string count_entry = " further messages not logged\n";
  ASSERT_TRUE(
      harness::wait_until([&] { return w.log_text().find(count_entry) != std::string::npos; },
                          std::chrono::seconds(kLogBudgetSeconds + 10)))
      << w.log_text().size() << " bytes";
  std::string log = w.log_text();
  const int plain = occurrences(log, "  --  Error receiving job: 135 bytes\n") +
                    occurrences(log, "  --  Error receiving job: 137 bytes\n");
  // The start-up lines share the budget; the flood gets the rest of it.
  EXPECT_GE(plain, kLogBudgetEntries - 20);
  EXPECT_LE(plain, kLogBudgetEntries);
  // An entry of this flood is 62 bytes.
  EXPECT_LT(log.size(), static_cast<size_t>(kLogBudgetEntries) * 62 + 4096) << log.size();
  long dropped = 0;
  const size_t at = log.rfind("  --  ", log.find(count_entry));
  ASSERT_EQ(std::sscanf(log.c_str() + at, "  --  %ld further", &dropped), 1);
  EXPECT_GT(dropped, 0);
  EXPECT_LE(plain + dropped, sent);
  EXPECT_NE(log.find("  --  Worker Started.\n"), std::string::npos);

  expect_still_takes_jobs(w, "a", 8);
}

// A job port that another socket holds: the worker logs the port and the
// error and ends with status 1 instead of advertising while deaf.
TEST(WorkerStartup, ATakenJobPortIsLoggedAndEndsTheWorker) {
  int bound = 0;
  int holder = harness::udp_bind("127.0.0.1", 0, &bound);
  ASSERT_GE(holder, 0);
  harness::TempDir dir;
  int master = 0;
  int master_fd = harness::udp_bind("127.0.0.1", 0, &master);
  harness::write_file(dir / "worker.conf", "MWS_PORT = " + std::to_string(master) +
                                               "\nJS_PORT = " + std::to_string(bound) +
                                               "\nM_LIST = masters.txt\nID = 127.0.0.5\n");
  harness::write_file(dir / "masters.txt", "m = 127.0.0.1\n");
  harness::Process p;
  ASSERT_TRUE(p.start(harness::program_path("worker"), {}, dir.path()));
  int status = 0;
  ASSERT_TRUE(p.wait_exit(20s, &status)) << "the worker runs on without its job port";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(harness::read_file(dir / "worker.log")
                .find("  --  Could not bind job request respond socket to port " +
                      std::to_string(bound) + ": Address already in use\n"),
            std::string::npos)
      << harness::read_file(dir / "worker.log");
  EXPECT_EQ(p.sanitizer_report(), "");
  close(holder);
  close(master_fd);
}

// Images the loader refuses, and one it accepts whose scale space cannot fit
// in the memory the worker may use (the loader's largest size under a few
// GiB of address space): each fails its job with completion status 12 and a
// log line naming the image and why, and the worker goes on with the next.
TEST(WorkerImages, RefusedAndOversizedImagesFailOnlyTheirJob) {
  rig::WorkerRig::Options opt =
      rig::depot_ports(harness::pick_free_port(), harness::pick_free_port());
  // Sanitizers need an unlimited address space: there the limit is left out
  // and so is the oversized image.
  const bool limited = !rig::sanitizer_builds() && harness::file_exists("/usr/bin/prlimit");
  if (limited) opt.wrapper = {"/usr/bin/prlimit", "--as=6000000000", "--"};
  rig::WorkerRig w(opt);
  ASSERT_TRUE(w.started());
  struct Case {
    std::string name, file;
    uint32_t size;
    std::string logged;
  };
  std::vector<Case> cases = {
      {"zero.pgm", "P2\n2 2\n0\n0 0 0 0\n", 0, "image refused: maximum value 0 or below"},
      {"wide.pgm", "P5\n2 2\n65535\n12345678", 0,
       "image refused: 16-bit samples (maximum value above 255)"},
      {"cut.pgm", "P5\n64 64\n255\nabc", 0, "image refused: truncated raster"},
  };
  if (limited) cases.push_back({"big.pgm", "", 268435475, "image 16384x16384 needs "});
  for (Case& c : cases) {
    if (c.name == "big.pgm") {
      harness::write_file(w.img_dir() + c.name, "P5\n16384 16384\n255\n");
      ASSERT_EQ(truncate((w.img_dir() + c.name).c_str(), c.size), 0);
    } else {
      harness::write_file(w.img_dir() + c.name, c.file);
      c.size = static_cast<uint32_t>(c.file.size());
    }
  }
  std::string good = rig::synthetic_pgm(32, 32, 9);
  harness::write_file(w.img_dir() + "good.pgm", good);
  cases.push_back({"good.pgm", good, static_cast<uint32_t>(good.size()), ""});

  uint16_t ref = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        w.send(rig::job_datagram(rig::ref(kWorkerId, c.name, c.size, kDirImages),
                                 rig::ref(kThisMachine, c.name + ".key", 0, kDirKeys), ref, 0, 0)));
    auto r = w.reports_until(
        [&](const std::vector<worker_dgram_t>& v) {
          return reported(v, ref, kMsgCompletionReport, kReportFailed) ||
                 reported(v, ref, kMsgCompletionReport, kReportExtracted);
        },
        kReportWait);
    EXPECT_TRUE(reported(r, ref, kMsgLoadReport, kReportLoaded));
    if (c.logged.empty()) {
      EXPECT_TRUE(reported(r, ref, kMsgCompletionReport, kReportExtracted));
    } else {
      EXPECT_TRUE(reported(r, ref, kMsgCompletionReport, kReportFailed));
      EXPECT_NE(w.log_text().find("  --  Extraction failed: " + c.name + ": " + c.logged),
                std::string::npos)
          << w.log_text();
    }
    ASSERT_TRUE(w.worker().running());
    ref++;
  }
  EXPECT_TRUE(
      harness::wait_until([&] { return harness::file_exists(w.key_dir() + "good.pgm.key"); }, 10s));
  w.worker().stop();
  EXPECT_EQ(w.worker().sanitizer_report(), "");
}

}  // namespace
