// Settings of worker.conf seen from outside: the real worker with the
// threads per CPU slot, long local directories, and a configuration it must
// refuse at start.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/rig.h"
#include "tests/worker/cpu_keys.h"

namespace {

using namespace std::chrono_literals;
using rig::count;
using worker_test::cpu_keys;

const std::string kThisMachine = "255.255.255.255";
constexpr auto kWait = 120s;

// The number of threads of process `pid`.
int threads_of(int pid) {
  const std::string status = harness::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// Runs local jobs (images from the worker's own directory, keys to it) on
// `images` (name -> PGM) and returns the key files (name -> text); all jobs
// must report success.
std::map<std::string, std::string> run_local_jobs(
    rig::WorkerRig& w, const std::string& img_dir, const std::string& key_dir,
    const std::map<std::string, std::string>& images) {
  std::map<std::string, std::string> keys;
  uint16_t ref = 0;
  for (const auto& [name, pgm] : images) {
    harness::write_file(img_dir + name + ".pgm", pgm);
    EXPECT_TRUE(w.send(
        rig::job_datagram(rig::ref(kThisMachine, name + ".pgm", (uint32_t)pgm.size(), kDirImages),
                          rig::ref(kThisMachine, name + ".key", 0, kDirKeys), ++ref, 0, 0)));
  }
  const int jobs = int(images.size());
  auto r = w.reports_until(
      [&](const std::vector<worker_dgram_t>& v) { return count(v, kMsgCompletionReport) >= jobs; },
      kWait);
  EXPECT_EQ(count(r, kMsgCompletionReport), jobs);
  for (const auto& d : r) {
    if (d.message_type == kMsgCompletionReport) {
      EXPECT_EQ(d.report_status, kReportExtracted);
    }
  }
  for (const auto& [name, pgm] : images) {
    const std::string path = key_dir + name + ".key";
    EXPECT_TRUE(harness::wait_until([&] { return harness::file_exists(path); }, 30s)) << path;
    keys[name] = harness::read_file(path);
  }
  return keys;
}

// Each CPU slot runs its image on a team of SLOT_THREADS threads; the key
// files are the same bytes for every team size, and the same as the engine
// on one thread gives in this process.
TEST(WorkerSlotThreads, KeyFilesAreTheSameForEveryTeamSize) {
  std::map<std::string, std::string> images;
  for (const char* photo : {"camera.pgm", "motorcycle.pgm", "cliffs_640x480.pgm"})
    images[photo] = harness::photo(photo);
  // Four engines on 1920x1080 with the sanitizers' shadow memory would not
  // fit on a test machine.
  if (!rig::sanitizer_builds()) images["cliffs.pgm"] = harness::photo("cliffs.pgm");
  for (const auto& [name, pgm] : images) ASSERT_FALSE(pgm.empty()) << name;

  std::map<int, std::map<std::string, std::string>> keys;
  std::map<int, int> threads;
  for (int team : {1, 3}) {
    rig::WorkerRig::Options o =
        rig::depot_ports(harness::pick_free_port(), harness::pick_free_port());
    o.extra_conf = "SLOT_THREADS = " + std::to_string(team) + "\n";
    rig::WorkerRig w(o);
    ASSERT_TRUE(w.started());
    keys[team] = run_local_jobs(w, w.img_dir(), w.key_dir(), images);
    threads[team] = threads_of(w.worker().pid());
    const std::string log = w.log_text();
    EXPECT_NE(
        log.find("  --  CPU slots: 4, engine threads per slot: " + std::to_string(team) + "\n"),
        std::string::npos)
        << log;
    w.worker().stop();
    EXPECT_EQ(w.worker().sanitizer_report(), "");
  }
  // Four slots, each with two helper threads more.
  EXPECT_EQ(threads[3] - threads[1], 4 * 2) << threads[1] << " and " << threads[3] << " threads";
  for (const auto& [name, pgm] : images) {
    const std::string want = cpu_keys(pgm);
    ASSERT_FALSE(want.empty()) << name;
    EXPECT_TRUE(keys[1][name] == want) << name << " with one thread per slot";
    EXPECT_TRUE(keys[3][name] == want) << name << " with three threads per slot";
  }
}

// The detection controls of worker.conf reach every CPU slot: the key files
// are those of the engine with the same thresholds and cap in this process,
// and differ from the defaults' (so the keys were not ignored).
TEST(WorkerControls, KeyFilesFollowTheConfiguredControls) {
  std::map<std::string, std::string> images;
  for (const char* photo : {"camera.pgm", "motorcycle.pgm"}) images[photo] = harness::photo(photo);
  for (const auto& [name, pgm] : images) ASSERT_FALSE(pgm.empty()) << name;
  struct Case {
    const char* conf;
    cpu_controls controls;
  };
  cpu_controls peak, edge_and_cap;
  peak.thresholds.peak = 0.02f;
  edge_and_cap.thresholds.edge = 4.0f;
  edge_and_cap.max_features = 25;
  for (const Case& c : {Case{"PEAK_THRESHOLD = 0.02\n", peak},
                        Case{"EDGE_THRESHOLD = 4\nMAX_FEATURES = 25\n", edge_and_cap}}) {
    rig::WorkerRig::Options o =
        rig::depot_ports(harness::pick_free_port(), harness::pick_free_port());
    o.extra_conf = c.conf;
    rig::WorkerRig w(o);
    ASSERT_TRUE(w.started());
    const std::map<std::string, std::string> keys =
        run_local_jobs(w, w.img_dir(), w.key_dir(), images);
    w.worker().stop();
    EXPECT_EQ(w.worker().sanitizer_report(), "");
    for (const auto& [name, pgm] : images) {
      const std::string want = cpu_keys(pgm, &c.controls);
      ASSERT_FALSE(want.empty()) << name;
      EXPECT_TRUE(keys.at(name) == want) << name << " with " << c.conf;
      EXPECT_NE(keys.at(name), cpu_keys(pgm)) << name << " with " << c.conf;
    }
    if (c.controls.max_features > 0) {
      for (const auto& [name, text] : keys) {
        EXPECT_EQ(text.rfind("25 128\n", 0), 0u) << name;
      }
    }
  }
}

// Without SLOT_THREADS the CPU slots share the cores the worker may run on:
// started on k cores, each of the 4 slots gets k / 4 threads (at least 1).
TEST(WorkerSlotThreads, TheDefaultSharesTheProcessesCores) {
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  for (int cores : {8, 3}) {
    std::string list;
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < cores; c++)
      if (CPU_ISSET(c, &own)) list += (taken++ ? "," : "") + std::to_string(c);
    rig::WorkerRig::Options o =
        rig::depot_ports(harness::pick_free_port(), harness::pick_free_port());
    o.wrapper = {"/usr/bin/taskset", "-c", list};
    rig::WorkerRig w(o);
    ASSERT_TRUE(w.started());
    const std::string want =
        "  --  CPU slots: 4, engine threads per slot: " + std::to_string(std::max(1, taken / 4)) +
        "\n";
    ASSERT_TRUE(harness::wait_until(
        [&] { return w.log_text().find("CPU slots:") != std::string::npos; }, 10s));
    EXPECT_NE(w.log_text().find(want), std::string::npos) << list << "\n" << w.log_text();
  }
}

// Local directories far beyond 99 characters are used whole: a local job
// reads its image from the configured IMG_DIR and writes its key file to
// the configured KEY_DIR, nowhere else.
TEST(WorkerLocalDirectories, LongDirectoriesAreUsedWhole) {
  harness::TempDir base;
  std::string deep = base.path();
  for (char c : {'a', 'b', 'c'}) {
    deep += "/" + std::string(60, c);
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  }
  const std::string img = deep + "/images/", key = deep + "/keys/";
  ASSERT_EQ(::mkdir(img.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(key.c_str(), 0755), 0);
  ASSERT_GT(img.size(), 150u);
  rig::WorkerRig::Options o =
      rig::depot_ports(harness::pick_free_port(), harness::pick_free_port());
  o.extra_conf = "IMG_DIR = " + img + "\nKEY_DIR = " + key + "\n";
  rig::WorkerRig w(o);
  ASSERT_TRUE(w.started());
  const std::string pgm = rig::synthetic_pgm(64, 48, 5);
  auto keys = run_local_jobs(w, img, key, {{"deep", pgm}});
  EXPECT_TRUE(keys["deep"] == cpu_keys(pgm));
  EXPECT_TRUE(harness::list_dir(w.key_dir()).empty()) << "the rig's own key directory is unused";
  w.worker().stop();
  EXPECT_EQ(w.worker().sanitizer_report(), "");
}

// A local directory that cannot be taken whole stops the worker at start,
// with a log line and status 1: run with another folder, a local job would
// read and write the wrong files while its master hears "done".
TEST(WorkerLocalDirectories, ADirectoryThatCannotBeTakenWholeStopsTheStart) {
  struct Case {
    const char* name;
    std::string line;
    const char* logged;
  } cases[] = {
      {"beyond_the_line_limit", "IMG_DIR = /" + std::string(1100, 'd') + "/\n",
       "  --  Conf file line refused: IMG_DIR: longer than 1023 characters\n"},
      {"with_a_blank", "KEY_DIR = /data/my keys/\n",
       "  --  Conf file line refused: KEY_DIR: a path with white space, or more than one value\n"},
      {"with_a_nul_byte", std::string("IMG_DIR = /data/img/\0/x/\n", 25),
       "  --  Conf file line refused: IMG_DIR: holds a NUL byte\n"},
  };
  for (const Case& c : cases) {
    harness::TempDir dir;
    harness::write_file(dir / "worker.conf", "JS_PORT = 0\nID = 127.0.0.5\n" + c.line);
    harness::Process p;
    ASSERT_TRUE(p.start(harness::program_path("worker"), {}, dir.path())) << c.name;
    int status = 0;
    ASSERT_TRUE(p.wait_exit(20s, &status)) << c.name << ": the worker started";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.name << ": " << status;
    const std::string log = harness::read_file(dir / "worker.log");
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
    EXPECT_NE(log.find("  --  Worker not started: a local directory in worker.conf was refused\n"),
              std::string::npos)
        << c.name << "\n"
        << log;
    EXPECT_EQ(p.sanitizer_report(), "");
  }
}

}  // namespace
