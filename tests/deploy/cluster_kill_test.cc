// sift-cluster killed with SIGKILL mid-batch (what a batch system or the
// out-of-memory killer sends; no trap sees it): the depot, the workers and
// the master it started must end with it. They carry a mark in their
// environment, by which the test finds any that survive.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "tests/support/harness.h"
#include "tests/support/procs.h"

namespace {

using namespace std::chrono_literals;
using harness::Process;
using harness::TempDir;

TEST(ClusterKilled, TakesTheProgramsItStartedWithIt) {
  TempDir dir;
  const std::string images = dir / "images", keys = dir / "keys";
  ASSERT_EQ(mkdir(images.c_str(), 0755), 0);
  // Enough images that the batch is still running when the first key file
  // arrives.
  const int count = 40;
  for (int i = 0; i < count; i++) {
    Process scene;
    ASSERT_TRUE(scene.start(harness::program_path("sift-scene"),
                            {"--seed", std::to_string(300 + i), "--width", "320", "--height", "240",
                             images + "/s" + std::to_string(i) + ".pgm"},
                            dir.path(), "scene.out", "scene.err"));
    int status = -1;
    ASSERT_TRUE(scene.wait_exit(30s, &status) && status == 0);
  }
  const std::string mark = "SIFT_LAB_MARK=cluster-" + std::to_string(getpid());
  Process cluster;
  // env execs the script: the process keeps the PID that is killed.
  ASSERT_TRUE(
      cluster.start("/usr/bin/env",
                    {mark, "TMPDIR=" + dir.path(), std::string("SIFT_BUILD_DIR=") + SIFT_BIN_DIR,
                     harness::program_path("sift-cluster"), "run", images, keys, "--workers", "2"},
                    dir.path()));
  std::vector<procs::live_process> running;
  std::multiset<std::string> names;
  ASSERT_TRUE(harness::wait_until(
      [&] {
        if (harness::list_dir(keys).empty()) return false;
        running = procs::marked_processes(mark);
        names.clear();
        for (const auto& p : running) names.insert(p.comm);
        return names.count("depot") == 1 && names.count("worker") == 2 &&
               names.count("sift-master") == 1;
      },
      120s, 10ms))
      << "the batch did not get going\n"
      << cluster.stderr_text() << procs::describe(running);

  ASSERT_EQ(kill(cluster.pid(), SIGKILL), 0);
  int raw = 0;
  ASSERT_TRUE(cluster.wait_exit(10s, &raw));
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);

  std::vector<procs::live_process> left;
  bool gone = harness::wait_until(
      [&] {
        left = procs::marked_processes(mark);
        return left.empty();
      },
      10s, 20ms);
  for (const auto& p : left) kill(p.pid, SIGKILL);  // marked: started by this test
  EXPECT_TRUE(gone) << "survived sift-cluster:" << procs::describe(left);
  EXPECT_LT(harness::list_dir(keys).size(), static_cast<size_t>(count))
      << "the batch was over before the kill";
}

}  // namespace
