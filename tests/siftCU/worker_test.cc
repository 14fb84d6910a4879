// The GPU build of the worker end to end on the emulated device: the real
// worker-gpu and the real depot on loopback, jobs from a test master.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/siftCU/gpu_support.h"
#include "tests/support/harness.h"
#include "tests/support/rig.h"
#include "tests/worker/cpu_keys.h"

namespace {

using namespace std::chrono_literals;
using rig::count;
using worker_test::cpu_keys;

const std::string kDepotHost = "127.0.0.1";
const std::string kThisMachine = "255.255.255.255";
constexpr auto kWait = 120s;

// The rig's worker as the GPU build, on two device threads.
rig::WorkerRig::Options gpu_worker(int rport, int wport, const std::string& managers = "") {
  rig::WorkerRig::Options o;
  o.fs_rport = rport;
  o.fs_wport = wport;
  o.program = "worker-gpu";
  o.env.push_back("SIFT_DEVICE_THREADS=2");
  if (!managers.empty()) o.env.push_back("SIFT_WORKER_MANAGERS=" + managers);
  return o;
}

// Key text of the GPU engine: descriptor values are preceded by a space.
// The CPU slots' text ends every descriptor value with one instead.
enum class format { gpu, cpu, bad };

format format_of(const std::string& text) {
  std::istringstream in(text);
  std::string header, numbers, values;
  if (!std::getline(in, header)) return format::bad;
  std::istringstream h(header);
  int n = -1, len = 0;
  h >> n >> len;
  if (n < 0 || len != 128 || std::count(text.begin(), text.end(), '\n') != 1 + 2 * n)
    return format::bad;
  if (n == 0) return format::gpu;  // both formats agree on an empty file
  std::getline(in, numbers);
  std::getline(in, values);
  if (values.front() == ' ' && values.back() != ' ') return format::gpu;
  if (values.front() != ' ' && values.back() == ' ') return format::cpu;
  return format::bad;
}

TEST(GpuWorker, FiveSlotsDeliverEveryKeyFileToTheDepot) {
  rig::RealDepot depot;
  if (!depot.started()) GTEST_SKIP() << "depot not built";
  rig::WorkerRig w(gpu_worker(depot.read_port(), depot.write_port()));
  ASSERT_TRUE(w.started());
  const int jobs = 12;
  for (int i = 0; i < jobs; ++i) {
    const std::string pgm = rig::synthetic_pgm(64, 48, 10 + i);
    harness::write_file(depot.img_dir() + "s" + std::to_string(i) + ".pgm", pgm);
    ASSERT_TRUE(w.send(rig::job_datagram(
        rig::ref(kDepotHost, "s" + std::to_string(i) + ".pgm", (uint32_t)pgm.size(), kDirImages),
        rig::ref(kDepotHost, "s" + std::to_string(i) + ".key", 0, kDirKeys), (uint16_t)i, 0, 0)));
  }
  auto r = w.reports_until(
      [&](const std::vector<worker_dgram_t>& v) { return count(v, kMsgCompletionReport) >= jobs; },
      kWait);
  ASSERT_EQ(count(r, kMsgCompletionReport), jobs);
  for (const auto& d : r) {
    if (d.message_type == kMsgCompletionReport) {
      EXPECT_EQ(d.report_status, kReportExtracted);
    }
  }
  bool all = harness::wait_until(
      [&] {
        for (int i = 0; i < jobs; ++i)
          if (!harness::file_exists(depot.key_dir() + "s" + std::to_string(i) + ".key"))
            return false;
        return true;
      },
      30s);
  ASSERT_TRUE(all) << "every key file reaches the depot";
  for (int i = 0; i < jobs; ++i) {
    const std::string text = harness::read_file(depot.key_dir() + "s" + std::to_string(i) + ".key");
    EXPECT_NE(format_of(text), format::bad) << i << ":\n" << text.substr(0, 300);
  }
  EXPECT_TRUE(harness::list_dir(w.key_dir()).empty()) << "nothing stays local";
  w.worker().stop();
  EXPECT_EQ(w.worker().sanitizer_report(), "");
}

// With slot 0 alone, every job it can take runs on the GPU engine: its key
// files go where the key reference says, the depot or the local key
// directory, in the GPU format. An image beyond the engine's limits runs on
// the CPU engine instead, with a log line.
TEST(GpuWorker, SlotZeroDeliversGpuKeyFilesAndRunsOversizedImagesOnTheCpu) {
  rig::RealDepot depot;
  if (!depot.started()) GTEST_SKIP() << "depot not built";
  rig::WorkerRig w(gpu_worker(depot.read_port(), depot.write_port(), "1"));
  ASSERT_TRUE(w.started());
  const std::string pgm = rig::synthetic_pgm(64, 48, 3);
  const std::string wide = rig::synthetic_pgm(1601, 16, 4);
  harness::write_file(depot.img_dir() + "a.pgm", pgm);
  harness::write_file(w.img_dir() + "b.pgm", pgm);
  harness::write_file(depot.img_dir() + "wide.pgm", wide);
  ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kDepotHost, "a.pgm", pgm.size(), kDirImages),
                                       rig::ref(kDepotHost, "a.key", 0, kDirKeys), 1, 0, 0)));
  ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kThisMachine, "b.pgm", pgm.size(), kDirImages),
                                       rig::ref(kThisMachine, "b.key", 0, kDirKeys), 2, 0, 0)));
  ASSERT_TRUE(w.send(rig::job_datagram(rig::ref(kDepotHost, "wide.pgm", wide.size(), kDirImages),
                                       rig::ref(kDepotHost, "wide.key", 0, kDirKeys), 3, 0, 0)));
  auto r = w.reports_until(
      [&](const std::vector<worker_dgram_t>& v) { return count(v, kMsgCompletionReport) >= 3; },
      kWait);
  std::map<int, int> status;
  for (const auto& d : r)
    if (d.message_type == kMsgCompletionReport) status[d.job_ref] = d.report_status;
  EXPECT_EQ(status[1], kReportExtracted);
  EXPECT_EQ(status[2], kReportExtracted);
  EXPECT_EQ(status[3], kReportExtracted);
  ASSERT_TRUE(harness::wait_until(
      [&] {
        return harness::file_exists(depot.key_dir() + "a.key") &&
               harness::file_exists(w.key_dir() + "b.key");
      },
      30s));
  const std::string a = harness::read_file(depot.key_dir() + "a.key");
  const std::string b = harness::read_file(w.key_dir() + "b.key");
  EXPECT_EQ(format_of(a), format::gpu) << a.substr(0, 300);
  EXPECT_EQ(gpu_test::sorted_lines(a), gpu_test::sorted_lines(b))
      << "the same image gives the same key points, wherever they go";
  ASSERT_TRUE(
      harness::wait_until([&] { return harness::file_exists(depot.key_dir() + "wide.key"); }, 30s));
  EXPECT_EQ(harness::read_file(depot.key_dir() + "wide.key"), cpu_keys(wide));
  const std::string log = w.log_text();
  EXPECT_EQ(harness::occurrences(log,
                                 "  --  GPU slot cannot take image wide.pgm (1601x16): octave "
                                 "wider or higher than 3200; run on the CPU engine\n"),
            1)
      << log;
  // The 600 MB of device stores cost memory only where an image used them
  // (sanitizers keep shadow memory of their own for every mapping).
  if (!rig::sanitizer_builds()) {
    const std::string proc =
        harness::read_file("/proc/" + std::to_string(w.worker().pid()) + "/status");
    const size_t at = proc.find("VmHWM:");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(std::stol(proc.substr(at + 6)), 200L * 1024) << "peak resident KiB";
  }
  w.worker().stop();
  EXPECT_EQ(w.worker().sanitizer_report(), "");
}

// Every job that lands on the GPU slot with an image larger than its image
// store (1920x1080) goes to a CPU slot of the same worker: none fails, each
// such image is logged once, and its key file is the CPU slots' text.
TEST(GpuWorker, ImagesTheGpuSlotCannotHoldRunOnACpuSlot) {
  rig::RealDepot depot;
  if (!depot.started()) GTEST_SKIP() << "depot not built";
  rig::WorkerRig::Options o = gpu_worker(depot.read_port(), depot.write_port());
  o.extra_conf = "SLOT_THREADS = 2\n";
  rig::WorkerRig w(o);
  ASSERT_TRUE(w.started());
  // Sanitizer builds run the engine many times slower, with shadow memory
  // for each of its arrays: four CPU engines on 1920x1080 do not fit there.
  // They take an image beyond another of the GPU engine's limits, 20 times
  // smaller, through the same hand-over.
  const bool sanitized = rig::sanitizer_builds();
  const std::string photo =
      sanitized ? rig::synthetic_pgm(1601, 64, 7) : harness::photo("cliffs.pgm");
  const std::string refusal = sanitized ? " (1601x64): octave wider or higher than 3200"
                                        : " (1920x1080): image larger than the image store";
  ASSERT_FALSE(photo.empty());
  const std::string want = cpu_keys(photo);
  ASSERT_FALSE(want.empty());
  const int jobs = 10;
  auto name = [](int i, const char* ext) { return "c" + std::to_string(i) + ext; };
  for (int i = 0; i < jobs; ++i) {
    // Half from the depot, half from the worker's own image directory.
    const bool local = i % 2 == 1;
    const std::string owner = local ? kThisMachine : kDepotHost;
    harness::write_file((local ? w.img_dir() : depot.img_dir()) + name(i, ".pgm"), photo);
    ASSERT_TRUE(w.send(
        rig::job_datagram(rig::ref(owner, name(i, ".pgm"), (uint32_t)photo.size(), kDirImages),
                          rig::ref(owner, name(i, ".key"), 0, kDirKeys), (uint16_t)i, 0, 0)));
  }
  auto r = w.reports_until(
      [&](const std::vector<worker_dgram_t>& v) { return count(v, kMsgCompletionReport) >= jobs; },
      kWait);
  std::map<int, int> status;
  for (const auto& d : r)
    if (d.message_type == kMsgCompletionReport) status[d.job_ref] = d.report_status;
  ASSERT_EQ(status.size(), size_t(jobs)) << w.log_text();
  for (const auto& [job, s] : status) EXPECT_EQ(s, kReportExtracted) << "job " << job;
  for (int i = 0; i < jobs; ++i) {
    const std::string key = (i % 2 == 1 ? w.key_dir() : depot.key_dir()) + name(i, ".key");
    ASSERT_TRUE(harness::wait_until([&] { return harness::file_exists(key); }, 30s)) << key;
    EXPECT_TRUE(harness::read_file(key) == want) << key << " differs from the CPU slots' text";
  }
  const std::string log = w.log_text();
  int passed = 0;
  for (int i = 0; i < jobs; ++i) {
    const int n = harness::occurrences(log, "  --  GPU slot cannot take image " + name(i, ".pgm") +
                                                refusal + "; passed to a CPU slot\n");
    EXPECT_LE(n, 1) << name(i, ".pgm") << "\n" << log;
    passed += n;
  }
  EXPECT_GE(passed, 1) << "slot 0 took none of the jobs\n" << log;
  EXPECT_EQ(log.find("rejects"), std::string::npos) << log;
  w.worker().stop();
  EXPECT_EQ(w.worker().sanitizer_report(), "");
}

}  // namespace
