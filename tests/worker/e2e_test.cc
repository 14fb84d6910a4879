// Black-box tests of the real worker: test masters on 127.0.0.1/127.0.0.2,
// the real depot (or a fake one that misbehaves on cue), small images.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/rig.h"

namespace {

using namespace std::chrono_literals;
using harness::occurrences;
using harness::times_logged;
using rig::count;

const std::string kDepotHost = "127.0.0.1";
const std::string kWorkerId = "127.0.0.5";
const std::string kThisMachine = "255.255.255.255";

// Reports arrive within this much of the event that causes them; generous for
// sanitizer builds on a busy machine.
constexpr auto kReportWait = 60s;

// Builds the stop condition for reports_until. It is met by at least this many reports of each
// type, so tests that need an exact number check the size afterwards. The counts are captured by
// value because the lambda outlives this call.
auto has(int loads, int completions) {
  return [=](const std::vector<worker_dgram_t>& r) {
    return count(r, kMsgLoadReport) >= loads && count(r, kMsgCompletionReport) >= completions;
  };
}

// The key file that sift-keys writes for `pgm`, or "" when the tool is not
// built (the comparison is then skipped by the caller).
std::string reference_keys(harness::TempDir& dir, const std::string& pgm) {
  std::string tool = harness::program_path("sift-keys");
  if (!harness::file_exists(tool)) return "";
  harness::write_file(dir / "ref.pgm", pgm);
  harness::Process p;
  if (!p.start(tool, {dir / "ref.pgm", dir / "ref.key"}, dir.path(), "ref.out", "ref.err"))
    return "";
  int status = 0;
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED has to be tested first.
  // ref.key is read only once the tool has exited with 0, so a half-written file is not taken as
  // the reference.
  if (!p.wait_exit(60s, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return harness::read_file(dir / "ref.key");
}

// A key text is a header "N 128" and two lines per key point.
bool well_formed_keys(const std::string& text) {
  std::istringstream in(text);
  // These start values make bad headers fail the check below. Empty text leaves n at -1; text that
  // starts with a word sets n to 0 but leaves len at 0.
  int n = -1, len = 0;
  in >> n >> len;
  if (n < 0 || len != 128) return false;
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  // Three key points need 1 + 2 * 3 = 7 newlines, and "0 128\n" alone is valid. The line count is
  // at least 1 when it matches, so back() is not reached on an empty string.
  return lines == static_cast<size_t>(1 + 2 * n) && text.back() == '\n';
}

// A key text's header and its key points (two lines each), in sorted order.
std::multiset<std::string> key_points(const std::string& text) {
  // A multiset keeps duplicates, so a key point that appears twice in one text and once in the
  // other makes them differ.
  std::multiset<std::string> points;
  std::istringstream in(text);
  std::string header, a, b;
  std::getline(in, header);
  // The header goes in as an element of its own, so a different key point count also makes two
  // texts unequal.
  points.insert("header " + header);
  while (std::getline(in, a) && std::getline(in, b)) points.insert(a + "\n" + b);
  return points;
}

// Stops the process before reading its sanitizer report, because leak checks run at exit. Nothing
// can be asked of the process after this, so it belongs at the end of a test.
void expect_clean(harness::Process& p) {
  p.stop();
  EXPECT_EQ(p.sanitizer_report(), "");
}

// Checks a whole report, including the job's three values that the worker has to echo unchanged.
// It expects master index 0, so it fits only reports for the first listed master.
void expect_report(const worker_dgram_t& d, uint8_t type, uint8_t status, int position,
                   uint16_t job_ref, uint16_t lifr, uint16_t job_aux) {
  EXPECT_EQ(d.message_type, type);
  EXPECT_EQ(d.report_status, status);
  EXPECT_EQ(d.ring_position, position);
  EXPECT_EQ(d.job_ref, job_ref);
  EXPECT_EQ(d.lifr, lifr);
  EXPECT_EQ(d.job_aux, job_aux);
  EXPECT_EQ(d.master_index, 0);
  EXPECT_EQ(d.header.id, harness::addr_of(kWorkerId));
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&d);
  // The tail of the datagram must be zero, so uninitialised memory sent along with a report would
  // show up here.
  for (int i = 28; i < 64; i++) EXPECT_EQ(b[i], 0) << "byte " << i;
}

TEST(WorkerPresence, AdvertisesToEveryMasterEveryTwoSeconds) {
  rig::WorkerRig::Options opt;
  opt.second_master = true;
  rig::WorkerRig w(opt);
  ASSERT_TRUE(w.started());
  // Both masters are read side by side, so each arrival time is its own.
  std::vector<std::chrono::steady_clock::time_point> at[2];
  // Two advertisements 2 s apart arrive well within 8 s; the deadline only ends the loop when a
  // master hears nothing.
  auto until = std::chrono::steady_clock::now() + 8s;
  while ((at[0].size() < 2 || at[1].size() < 2) && std::chrono::steady_clock::now() < until) {
    for (int m = 0; m < 2; m++) {
      unsigned char buf[128];
      // The short timeout bounds how long an idle master can delay the reading of the other one,
      // which keeps the recorded arrival times close to the real ones. The buffer is twice the
      // expected 64 bytes, so an oversized datagram is not cut to a matching length.
      ssize_t n = harness::udp_recv(w.master_fd(m), buf, sizeof buf, 10ms);
      if (n < 0) continue;
      ASSERT_EQ(n, 64) << "master " << m;
      at[m].push_back(std::chrono::steady_clock::now());
      const unsigned char head[12] = {127, 0, 0, 5, 0x40, 0x42, 0x0f, 0, 1, 8, 0, 0};
      EXPECT_EQ(std::memcmp(buf, head, sizeof head), 0);
      for (int i = 12; i < 64; i++) EXPECT_EQ(buf[i], i == 27 ? 1 : 0) << "byte " << i;
    }
  }
  for (int m = 0; m < 2; m++) {
    ASSERT_GE(at[m].size(), 2u) << "master " << m;
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[m][1] - at[m][0]);
    // The bounds sit around the 2000 ms period, with more room above it than below, since a busy
    // machine delays a datagram more readily than it hurries one.
    EXPECT_GT(gap.count(), 1500) << "master " << m;
    EXPECT_LT(gap.count(), 3500) << "master " << m;
  }
  EXPECT_NE(w.worker().stdout_text().find("\nmasters count = 2\n"), std::string::npos);
  EXPECT_NE(w.log_text().find("  --  Worker Started.\n"), std::string::npos);
  expect_clean(w.worker());
}

TEST(WorkerJobs, DepotImageIsLoadedExtractedAndItsKeysStoredAtTheDepot) {
  rig::RealDepot depot;
  if (!depot.started()) GTEST_SKIP() << "depot program not built";
  std::string pgm = rig::synthetic_pgm(64, 48);
  harness::write_file(depot.img_dir() + "scene.pgm", pgm);
  rig::WorkerRig w(rig::depot_ports(depot.read_port(), depot.write_port()));
  ASSERT_TRUE(w.started());
  // The image reference gives a size of 1 although the file is far larger, and the load must still
  // succeed: for a depot image the size is not what limits the read. The key reference names
  // kDirImages, yet the key file is expected in the depot's key directory.
  ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kDepotHost, "scene.pgm", 1, kDirImages),
                                       rig::ref(kDepotHost, "scene.key", 0, kDirImages), 0x1234,
                                       0x5678, 0x9abc)));
  auto r = w.reports_until(has(1, 1), kReportWait);
  ASSERT_EQ(r.size(), 2u);
  expect_report(r[0], kMsgLoadReport, kReportLoaded, 0, 0x1234, 0x5678, 0x9abc);
  expect_report(r[1], kMsgCompletionReport, kReportExtracted, 0, 0x1234, 0x5678, 0x9abc);
  // The completion report says that extraction is done, not that the keys are stored. Delivery
  // runs on after it, so the file has to be waited for.
  ASSERT_TRUE(harness::wait_until(
      [&] { return harness::file_exists(depot.key_dir() + "scene.key"); }, 10s));
  std::string keys = harness::read_file(depot.key_dir() + "scene.key");
  EXPECT_TRUE(well_formed_keys(keys)) << keys.substr(0, 200);
  std::string want = reference_keys(w.dir(), pgm);
  if (!want.empty()) {
    EXPECT_EQ(keys, want);
  }
  std::string out = w.worker().stdout_text();
  // The console shows the ring position, here 0, and lifr in decimal: 0x5678 is 22136. The load
  // report is printed as task 1 and the completion report as task 2.
  EXPECT_NE(out.find("\nJob Loaded : 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  lifr = 22136  name = scene.pgm task = 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  lifr = 22136  name = scene.pgm task = 2\n"), std::string::npos) << out;
  EXPECT_NE(w.log_text().find("  --  job received: scene.pgm\n"), std::string::npos);
  expect_clean(w.worker());
  expect_clean(depot.process());
  // GTEST_SKIP returns from the test, so it stands last: all the other checks have run by now, and
  // the skip only records that the keys were not compared with the tool's.
  if (want.empty()) GTEST_SKIP() << "sift-keys not built: key file not compared";
}

TEST(WorkerJobs, LocalImageAndLocalKeysUseTheWorkersDirectories) {
  // No depot is started behind these ports, so a job that wrongly went to a depot would fail to
  // load or leave no key file.
  rig::WorkerRig w(rig::depot_ports(harness::pick_free_port(), harness::pick_free_port()));
  ASSERT_TRUE(w.started());
  std::string pgm = rig::synthetic_pgm(64, 48, 2);
  harness::write_file(w.img_dir() + "own.pgm", pgm);
  // Owner = the worker's ID for the image, broad_cast for the keys; then the
  // other way round.
  ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kWorkerId, "own.pgm", pgm.size(), kDirImages),
                                       rig::ref(kThisMachine, "a.key", 0, kDirKeys), 1, 2, 3)));
  ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kThisMachine, "own.pgm", pgm.size(), kDirImages),
                                       rig::ref(kWorkerId, "b.key", 0, kDirKeys), 4, 5, 6)));
  auto r = w.reports_until(has(2, 2), kReportWait);
  ASSERT_EQ(r.size(), 4u);
  // Reports of the two jobs may interleave, so they are checked by type instead of by index. Four
  // reports with two loads leave two completions.
  EXPECT_EQ(count(r, kMsgLoadReport), 2);
  for (const auto& d : r)
    EXPECT_EQ(d.report_status, d.message_type == kMsgLoadReport ? kReportLoaded : kReportExtracted);
  ASSERT_TRUE(harness::wait_until(
      [&] {
        return harness::file_exists(w.key_dir() + "a.key") &&
               harness::file_exists(w.key_dir() + "b.key");
      },
      10s));
  std::string a = harness::read_file(w.key_dir() + "a.key");
  EXPECT_TRUE(well_formed_keys(a));
  // Both jobs extract the same image, so the two ways of naming the worker must give identical key
  // files.
  EXPECT_EQ(harness::read_file(w.key_dir() + "b.key"), a);
  std::string want = reference_keys(w.dir(), pgm);
  if (!want.empty()) {
    EXPECT_EQ(a, want);
  }
  expect_clean(w.worker());
  if (want.empty()) GTEST_SKIP() << "sift-keys not built: key file not compared";
}

TEST(WorkerJobs, LoadFailuresGetOneReportAndTheWorkerGoesOn) {
  rig::RealDepot depot(false);
  if (!harness::file_exists(harness::program_path("depot"))) GTEST_SKIP() << "depot not built";
  // The ports are fixed before the worker starts, because its configuration needs them while the
  // depot is still down. The depot started further on then listens where the worker already looks.
  depot.pick_ports();
  rig::WorkerRig w(rig::depot_ports(depot.read_port(), depot.write_port()));
  ASSERT_TRUE(w.started());
  // A missing local image, then a depot image while the depot is down.
  ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kWorkerId, "none.pgm", 10, kDirImages),
                                       rig::ref(kThisMachine, "none.key", 0, kDirKeys), 1, 0, 0)));
  ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kDepotHost, "later.pgm", 1, kDirImages),
                                       rig::ref(kDepotHost, "later.key", 0, kDirKeys), 2, 0, 0)));
  auto r = w.reports_until(has(2, 0), kReportWait);
  // has(2, 0) is met as soon as two load reports are in. Draining for another 1.5 s is what would
  // reveal a repeated report or a completion for a job that was never loaded.
  auto more = w.drain_reports(1500ms);
  r.insert(r.end(), more.begin(), more.end());
  ASSERT_EQ(r.size(), 2u);
  // A failed job still uses up its ring position: the failures take 0 and 1, and the job sent
  // after the depot has started takes 2.
  expect_report(r[0], kMsgLoadReport, kReportNotLoaded, 0, 1, 0, 0);
  expect_report(r[1], kMsgLoadReport, kReportNotLoaded, 1, 2, 0, 0);
  std::string log = w.log_text();
  EXPECT_NE(log.find("  --  Error opening File  " + w.img_dir() + "none.pgm  :  No such file"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  --  Connection Err for Reading later.pgm\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  --  Job was not buffered! none.pgm\n"), std::string::npos) << log;
  EXPECT_NE(w.worker().stdout_text().find("\nJob Not Loaded : 1\n"), std::string::npos);

  ASSERT_TRUE(depot.start());
  std::string pgm = rig::synthetic_pgm(64, 48, 3);
  harness::write_file(depot.img_dir() + "later.pgm", pgm);
  // Asks for the same image name as the failed job, so this also shows that an earlier connection
  // error is not held against a file.
  ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kDepotHost, "later.pgm", 1, kDirImages),
                                       rig::ref(kDepotHost, "later.key", 0, kDirKeys), 3, 0, 0)));
  r = w.reports_until(has(1, 1), kReportWait);
  ASSERT_EQ(r.size(), 2u);
  expect_report(r[0], kMsgLoadReport, kReportLoaded, 2, 3, 0, 0);
  expect_report(r[1], kMsgCompletionReport, kReportExtracted, 2, 3, 0, 0);
  EXPECT_TRUE(harness::wait_until(
      [&] { return harness::file_exists(depot.key_dir() + "later.key"); }, 10s));
  expect_clean(w.worker());
  expect_clean(depot.process());
}

TEST(WorkerJobs, AnImageNameWithoutItsEndIsRefusedNotCutShort) {
  // The image name fills its 39 bytes with no NUL. Cut to 38 characters it
  // would name a file that exists; the worker must refuse the name instead.
  rig::WorkerRig w(rig::depot_ports(harness::pick_free_port(), harness::pick_free_port()));
  ASSERT_TRUE(w.started());
  const std::string cut(kFileNameBytes - 1, 'n');
  const std::string full(kFileNameBytes, 'n');
  std::string pgm = rig::synthetic_pgm(64, 48, 9);
  harness::write_file(w.img_dir() + cut, pgm);
  file_ref_t image = rig::ref(kWorkerId, cut, pgm.size(), kDirImages);
  // rig::ref is given the 38-character name, which fits; overwriting the whole field afterwards
  // removes the terminating NUL, leaving 39 bytes of 'n'.
  std::memset(image.name, 'n', sizeof image.name);
  ASSERT_TRUE(
      w.send(rig::job_datagram(image, rig::ref(kThisMachine, "n.key", 0, kDirKeys), 1, 0, 0)));
  auto r = w.reports_until(has(1, 0), kReportWait);
  auto more = w.drain_reports(1000ms);
  r.insert(r.end(), more.begin(), more.end());
  ASSERT_EQ(r.size(), 1u);
  expect_report(r[0], kMsgLoadReport, kReportNotLoaded, 0, 1, 0, 0);
  std::string log = w.log_text();
  // The message must carry all 39 characters. The shorter name belongs to a file that exists, so a
  // cut name would load and this error would not appear.
  EXPECT_NE(log.find("  --  Error opening File  " + w.img_dir() + full + "  :  "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  --  job received: " + full + "\n"), std::string::npos) << log;
  // The console line shows the name and nothing of the field after it.
  EXPECT_NE(w.worker().stdout_text().find("  name = " + full + " task = 1\n"), std::string::npos)
      << w.worker().stdout_text();
  EXPECT_FALSE(harness::file_exists(w.key_dir() + "n.key"));
  expect_clean(w.worker());
}

TEST(WorkerJobs, ThirtyJobsAtOnceKeepElevenInTheWindow) {
  rig::WorkerRig w(rig::depot_ports(harness::pick_free_port(), harness::pick_free_port()));
  ASSERT_TRUE(w.started());
  std::string pgm = rig::synthetic_pgm(64, 48, 4);
  harness::write_file(w.img_dir() + "s.pgm", pgm);
  for (int i = 0; i < 30; i++)
    ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kWorkerId, "s.pgm", pgm.size(), kDirImages),
                                         rig::ref(kThisMachine, "k" + std::to_string(i), 0, 2),
                                         static_cast<uint16_t>(i), 0, 0)));
  auto r = w.reports_until(has(30, 30), kReportWait);
  auto more = w.drain_reports(500ms);
  r.insert(r.end(), more.begin(), more.end());
  // Thirty jobs with one load and one completion each. The drain before this lets surplus reports
  // arrive, so a duplicate breaks the total.
  ASSERT_EQ(r.size(), 60u);
  for (int p = 0; p < 30; p++) {
    EXPECT_EQ(count(r, kMsgLoadReport, p), 1) << p;
    EXPECT_EQ(count(r, kMsgCompletionReport, p), 1) << p;
  }
  for (const auto& d : r) {
    // The jobs go to a fresh worker one after another with job_ref counting from 0, so each job's
    // ring position equals its job_ref.
    EXPECT_EQ(d.job_ref, d.ring_position);
    EXPECT_EQ(d.report_status, d.message_type == kMsgLoadReport ? kReportLoaded : kReportExtracted);
  }
  // In console order, a load is printed only while fewer than 11 earlier
  // jobs are still loaded or in process ("pro = " marks an extraction done).
  std::istringstream out(w.worker().stdout_text());
  std::string line;
  int loaded = 0, processed = 0, widest = 0;
  while (std::getline(out, line)) {
    // rfind with position 0 tests for a prefix. The new load is counted before the difference is
    // taken: with 10 loaded jobs not yet processed, the next load gives 11, the highest value
    // allowed.
    if (line.rfind("Job Loaded : ", 0) == 0) widest = std::max(widest, ++loaded - processed);
    if (line.rfind("pro = ", 0) == 0) processed++;
  }
  EXPECT_EQ(loaded, 30);
  EXPECT_EQ(processed, 30);
  EXPECT_LE(widest, 11);
  EXPECT_TRUE(
      harness::wait_until([&] { return harness::list_dir(w.key_dir()).size() == 30; }, 10s));
  expect_clean(w.worker());
}

TEST(WorkerJobs, RingWrapsAndEveryJobIsReportedOnce) {
  rig::WorkerRig w(rig::depot_ports(harness::pick_free_port(), harness::pick_free_port()));
  ASSERT_TRUE(w.started());
  std::string pgm = rig::synthetic_pgm(16, 16, 5);
  harness::write_file(w.img_dir() + "t.pgm", pgm);
  const int total = 1100;
  // The master paces itself: at most 100 jobs outstanding.
  std::vector<worker_dgram_t> all;
  int sent = 0;
  while (count(all, kMsgCompletionReport) < total) {
    // Sends only while fewer than 100 jobs lack a completion. That stays far below the ring's 1000
    // places, so the positions can wrap without a job being dropped.
    while (sent < total && sent - count(all, kMsgCompletionReport) < 100) {
      ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kWorkerId, "t.pgm", pgm.size(), 1),
                                           rig::ref(kThisMachine, "t.key", 0, 2),
                                           static_cast<uint16_t>(sent), 0, 0)));
      sent++;
    }
    // Remembers the size so that a round without new reports can be recognised. The final round
    // may bring fewer than 10 reports, in which case the 2 s limit ends the wait and the
    // completion count decides.
    size_t before = all.size();
    auto r =
        w.reports_until([&](const std::vector<worker_dgram_t>& v) { return v.size() >= 10; }, 2s);
    all.insert(all.end(), r.begin(), r.end());
    ASSERT_TRUE(all.size() > before || count(all, kMsgCompletionReport) == total)
        << "no progress after " << count(all, kMsgCompletionReport) << " completions";
  }
  auto more = w.drain_reports(500ms);
  all.insert(all.end(), more.begin(), more.end());
  std::map<int, int> loads, completions;
  for (const auto& d : all) {
    (d.message_type == kMsgLoadReport ? loads : completions)[d.job_ref]++;
    // The ring has 1000 positions: job 999 gets 999, job 1000 starts again at 0 and job 1099 gets
    // 99.
    EXPECT_EQ(d.ring_position, d.job_ref % 1000);
  }
  ASSERT_EQ(loads.size(), static_cast<size_t>(total));
  ASSERT_EQ(completions.size(), static_cast<size_t>(total));
  // The maps have exactly 1100 keys, and each key from 0 to 1099 must have been counted once; a
  // missing one would read as 0 here and fail.
  for (int i = 0; i < total; i++) {
    EXPECT_EQ(loads[i], 1) << i;
    EXPECT_EQ(completions[i], 1) << i;
  }
  EXPECT_EQ(w.log_text().find("ring full"), std::string::npos);
  expect_clean(w.worker());
}

TEST(WorkerJobs, MalformedAndUnlistedDatagramsAreDropped) {
  rig::WorkerRig w(rig::depot_ports(harness::pick_free_port(), harness::pick_free_port()));
  ASSERT_TRUE(w.started());
  std::string pgm = rig::synthetic_pgm(64, 48, 6);
  harness::write_file(w.img_dir() + "g.pgm", pgm);
  std::string job = rig::job_datagram(rig::ref(kWorkerId, "g.pgm", pgm.size(), kDirImages),
                                      rig::ref(kThisMachine, "g.key", 0, kDirKeys), 9, 0, 0);
  // A job datagram is exactly 136 bytes. One byte less, one more, and two jobs in one datagram
  // (272) must each be refused by length, even though the last two begin with a complete job.
  ASSERT_TRUE(w.send(job.substr(0, 135)));
  ASSERT_TRUE(w.send(job + "x"));
  ASSERT_TRUE(w.send(job + job));
  ASSERT_TRUE(w.send(job, "127.0.0.3"));
  EXPECT_TRUE(w.drain_reports(1500ms).empty());
  std::string log = w.log_text();
  EXPECT_NE(log.find("  --  Error receiving job: 135 bytes\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  --  Error receiving job: 137 bytes\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  --  Error receiving job: 272 bytes\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  --  Job from unlisted sender dropped: 127.0.0.3\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("job received"), std::string::npos);
  // Nothing was queued: the next good job takes ring position 0.
  ASSERT_TRUE(w.send(job));
  // Position 0 shows that the four refused datagrams did not advance the ring.
  auto r = w.reports_until(has(1, 1), kReportWait);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].ring_position, 0);
  EXPECT_EQ(r[1].report_status, kReportExtracted);
  expect_clean(w.worker());
}

TEST(WorkerJobs, DepotClosingMidTransferFailsOneFileOnly) {
  std::string pgm = rig::synthetic_pgm(64, 48, 7);
  {
    // The depot breaks off while it sends the image, so the load fails. The keys would go to the
    // worker's own directory, which keeps the write side out of this half.
    rig::FakeDepot depot(rig::FakeDepot::Mode::close_mid_read);
    depot.put("cut.pgm", pgm);
    rig::WorkerRig w(rig::depot_ports(depot.read_port(), depot.write_port()));
    ASSERT_TRUE(w.started());
    ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kDepotHost, "cut.pgm", 1, kDirImages),
                                         rig::ref(kThisMachine, "cut.key", 0, 2), 1, 0, 0)));
    auto r = w.reports_until(has(1, 0), kReportWait);
    auto more = w.drain_reports(1000ms);
    r.insert(r.end(), more.begin(), more.end());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].report_status, kReportNotLoaded);
    EXPECT_NE(w.log_text().find("  --  Reading cut.pgm from 127.0.0.1 : Error \n"),
              std::string::npos);
    EXPECT_TRUE(w.worker().running());
    expect_clean(w.worker());
  }
  {
    // Here the image arrives whole and the connection breaks during the key send. Extraction has
    // succeeded by then, so both reports are positive and the failed delivery appears only in the
    // log.
    rig::FakeDepot depot(rig::FakeDepot::Mode::close_mid_write);
    depot.put("ok.pgm", pgm);
    rig::WorkerRig w(rig::depot_ports(depot.read_port(), depot.write_port()));
    ASSERT_TRUE(w.started());
    // Two jobs, so that the second log line proves the writing side goes on after its first failed
    // send.
    for (uint16_t i = 0; i < 2; i++)
      ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kDepotHost, "ok.pgm", 1, kDirImages),
                                           rig::ref(kDepotHost, "cut" + std::to_string(i), 0, 2), i,
                                           0, 0)));
    auto r = w.reports_until(has(2, 2), kReportWait);
    ASSERT_EQ(r.size(), 4u);
    for (const auto& d : r)
      EXPECT_EQ(d.report_status,
                d.message_type == kMsgLoadReport ? kReportLoaded : kReportExtracted);
    EXPECT_TRUE(harness::wait_until(
        [&] {
          std::string log = w.log_text();
          return log.find("  --  Sending cut0 to 127.0.0.1 : Error \n") != std::string::npos &&
                 log.find("  --  Sending cut1 to 127.0.0.1 : Error \n") != std::string::npos;
        },
        10s))
        << w.log_text();
    EXPECT_TRUE(depot.stored().empty());
    expect_clean(w.worker());
  }
}

TEST(WorkerJobs, SlowWriterLosesNoResult) {
  // One manager and its writer; the depot reads slowly, so the manager
  // finishes jobs faster than its writer delivers them.
  rig::FakeDepot depot(rig::FakeDepot::Mode::slow_write);
  std::vector<std::string> pgms;
  for (int i = 0; i < 6; i++) {
    pgms.push_back(rig::synthetic_pgm(64, 48, 10 + i));
    depot.put("s" + std::to_string(i) + ".pgm", pgms.back());
  }
  rig::WorkerRig::Options opt = rig::depot_ports(depot.read_port(), depot.write_port());
  // With several managers the jobs would be spread over several writers, and finished results
  // would not have to queue up behind a single slow one.
  opt.env = {"SIFT_WORKER_MANAGERS=1"};
  rig::WorkerRig w(opt);
  ASSERT_TRUE(w.started());
  for (int i = 0; i < 6; i++)
    ASSERT_TRUE(w.send(
        rig::job_datagram(rig::ref(kDepotHost, "s" + std::to_string(i) + ".pgm", 1, kDirImages),
                          rig::ref(kDepotHost, "s" + std::to_string(i) + ".key", 0, kDirKeys),
                          static_cast<uint16_t>(i), 0, 0)));
  auto r = w.reports_until(has(6, 6), kReportWait);
  ASSERT_EQ(count(r, kMsgCompletionReport), 6);
  ASSERT_TRUE(harness::wait_until([&] { return depot.stored().size() == 6; }, 60s));
  auto stored = depot.stored();
  bool compared = false;
  for (int i = 0; i < 6; i++) {
    // Indexing the local copy yields an empty text for a missing name, which well_formed_keys
    // rejects. Each text is compared with the reference for its own image, so results stored under
    // each other's names would also be noticed.
    const std::string& text = stored["s" + std::to_string(i) + ".key"];
    EXPECT_TRUE(well_formed_keys(text)) << i;
    std::string want = reference_keys(w.dir(), pgms[i]);
    if (!want.empty()) {
      EXPECT_EQ(text, want) << i;
      compared = true;
    }
  }
  // One connection for each key file: a higher number would mean that a delivery was repeated.
  EXPECT_EQ(depot.write_connections(), 6);
  expect_clean(w.worker());
  if (!compared) GTEST_SKIP() << "sift-keys not built: key files not compared";
}

TEST(WorkerReports, AnUnsendableReportIsTriedSixTimesThenGivenUp) {
  // The first master is the broadcast address: without SO_BROADCAST the
  // kernel refuses every send to it (nothing leaves the machine), so every
  // report and every advertisement to it fails. The second master still gets
  // its advertisements.
  rig::WorkerRig::Options opt;
  opt.masters = "bad = 255.255.255.255\ngood = 127.0.0.1\n";
  rig::WorkerRig w(opt);
  ASSERT_TRUE(w.started());
  unsigned char ad[128];
  // Sends to the broadcast entry are refused, so this datagram comes from the second entry. It
  // proves that a failing master does not keep the advertisements from the next one.
  EXPECT_EQ(harness::udp_recv(w.master_fd(0), ad, sizeof ad, 5s), 64);
  for (uint16_t i = 0; i < 2; i++)
    ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kWorkerId, "none.pgm", 1, kDirImages),
                                         rig::ref(kThisMachine, "none.key", 0, 2), i, 0, 0)));
  // Two jobs times six tries make 12. The console line is printed once for each try, including
  // those whose send fails.
  ASSERT_TRUE(harness::wait_until(
      [&] { return occurrences(w.worker().stdout_text(), "name = none.pgm task = 1\n") >= 12; },
      20s));
  // Repeats of one line are counted, and the count is written within the
  // log's repeat interval.
  harness::wait_until(
      [&] {
        return times_logged(w.log_text(), "  --  Error sending job reply: Permission denied\n") >=
               12;
      },
      20s);
  // The waits above end at 12 or more. This pause gives a seventh try time to show before the
  // exact counts are checked.
  std::this_thread::sleep_for(300ms);
  std::string log = w.log_text();
  EXPECT_EQ(times_logged(log, "  --  Error sending job reply: Permission denied\n"), 12) << log;
  EXPECT_EQ(occurrences(w.worker().stdout_text(), "task = 1\n"), 12);
  // Advertisements keep failing for as long as the worker runs, so their number depends on timing
  // and only a lower bound holds.
  EXPECT_GE(times_logged(log, "  --  Error sending Ad: Permission denied\n"), 1);
  expect_clean(w.worker());
}

TEST(WorkerJobs, AFullRingDropsNewJobsAndKeepsTheQueuedOnes) {
  // The depot never answers, so the first job stays in the prefetcher and no
  // job finishes: the ring fills with 1000 jobs and the next is dropped.
  rig::FakeDepot depot(rig::FakeDepot::Mode::stall_read);
  rig::WorkerRig w(rig::depot_ports(depot.read_port(), depot.write_port()));
  ASSERT_TRUE(w.started());
  for (int i = 0; i <= 1000; i++) {
    ASSERT_TRUE(
        w.send(rig::job_datagram(rig::ref(kDepotHost, "j" + std::to_string(i), 1, 1),
                                 rig::ref(kDepotHost, "k", 0, 2), static_cast<uint16_t>(i), 0, 0)));
    // Paced so the job port's receive buffer never overflows.
    if (i % 50 == 49) {
      // Runs after each 50th job: at i = 49 it waits for 50 logged jobs, at i = 999 for 1000. The
      // job with i = 1000 falls outside the pacing, which matters because it is never logged as
      // received.
      ASSERT_TRUE(harness::wait_until(
          [&] { return occurrences(w.log_text(), "  --  job received: ") >= i + 1; }, 20s))
          << i;
    }
  }
  ASSERT_TRUE(harness::wait_until(
      [&] {
        return w.log_text().find("  --  Job ring full, job dropped: j1000\n") != std::string::npos;
      },
      20s))
      << w.log_text().substr(w.log_text().size() > 500 ? w.log_text().size() - 500 : 0);
  std::string log = w.log_text();
  // The job held in the prefetcher still occupies its place, so exactly 1000 jobs are accepted, j0
  // to j999, and only j1000 is turned away.
  EXPECT_EQ(occurrences(log, "  --  job received: "), 1000);
  EXPECT_EQ(occurrences(log, "Job ring full"), 1);
  EXPECT_NE(log.find("  --  job received: j999\n"), std::string::npos);
  EXPECT_TRUE(w.drain_reports(300ms).empty());
  expect_clean(w.worker());
}

TEST(WorkerGpuSlot, SlotZeroHandsItsKeyTextToItsWriter) {
  if (!harness::file_exists(harness::program_path("worker-gpu")))
    GTEST_SKIP() << "worker-gpu not built";
  {
    // The GPU build of some sanitizer variants dies before main; that is the
    // GPU build's own fault, reported by its tests, not this slot's.
    harness::TempDir probe;
    harness::Process p;
    ASSERT_TRUE(p.start(harness::program_path("worker-gpu"), {}, probe.path()));
    std::this_thread::sleep_for(300ms);
    // The log file is the sign that the program got as far as its own start-up. The skip leaves
    // the whole test, not just this block.
    if (!harness::file_exists(probe / "worker.log"))
      GTEST_SKIP() << "worker-gpu does not reach main in this build";
  }
  rig::FakeDepot depot;
  std::string pgm = rig::synthetic_pgm(64, 48, 8);
  depot.put("g.pgm", pgm);
  // Only the manager of slot 0, the GPU slot, takes jobs.
  rig::WorkerRig::Options opt = rig::depot_ports(depot.read_port(), depot.write_port());
  opt.program = "worker-gpu";
  opt.env = {"SIFT_WORKER_MANAGERS=1"};
  rig::WorkerRig w(opt);
  ASSERT_TRUE(w.started());
  // The same image lies at the depot and in the worker's directory, so the two jobs below take
  // different routes in and out but must yield the same key points.
  harness::write_file(w.img_dir() + "g.pgm", pgm);
  ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kDepotHost, "g.pgm", 1, kDirImages),
                                       rig::ref(kDepotHost, "g.key", 0, kDirKeys), 1, 0, 0)));
  ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kWorkerId, "g.pgm", pgm.size(), kDirImages),
                                       rig::ref(kThisMachine, "g.key", 0, kDirKeys), 2, 0, 0)));
  auto r = w.reports_until(has(2, 2), kReportWait);
  ASSERT_EQ(r.size(), 4u);
  for (const auto& d : r)
    EXPECT_EQ(d.report_status, d.message_type == kMsgLoadReport ? kReportLoaded : kReportExtracted);
  // Delivered where each job's key reference says, like a CPU result.
  ASSERT_TRUE(harness::wait_until(
      [&] {
        // Both files are called g.key, and only the owner in each key reference separates them.
        // Requiring both shows that neither job's text went to the other's destination.
        return depot.stored().count("g.key") == 1 && harness::file_exists(w.key_dir() + "g.key");
      },
      20s))
      << w.log_text();
  std::string local = harness::read_file(w.key_dir() + "g.key");
  // The GPU engine may emit key points in any order: compare as sets.
  EXPECT_TRUE(key_points(depot.stored()["g.key"]) == key_points(local));
  EXPECT_TRUE(well_formed_keys(local)) << local.substr(0, 200);
  // The CPU driver prints "pro = " for a run, so its absence shows that neither job was extracted
  // on a CPU slot.
  EXPECT_EQ(w.worker().stdout_text().find("pro = "), std::string::npos);
  expect_clean(w.worker());
}

}  // namespace
