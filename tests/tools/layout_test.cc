// A job-list batch with --layout classic: each key file that arrives in the
// key directory is rewritten there in the classic layout, with the very
// numbers sift-keys --layout classic gives.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/cluster_util.h"
#include "tests/support/harness.h"

namespace {

using namespace std::chrono_literals;

TEST(MasterLayout, ClassicKeyFilesFromAJobList) {
  std::string missing =
      tools_test::missing_program({"worker", "depot", "sift-master", "sift-scene", "sift-keys"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  tools_test::local_cluster c;
  const auto names = tools_test::make_scenes(c.images(), 2, 160, 120);
  ASSERT_EQ(names.size(), 2u);
  ASSERT_TRUE(c.start_depot());
  ASSERT_TRUE(c.start_workers(1));
  std::vector<std::string> lines;
  // A line with just the image name leaves the depot and the key name to the master; for x.pgm the
  // test then looks for x.key.
  for (const auto& n : names) lines.push_back(n);
  harness::Process master;
  ASSERT_TRUE(master.start(harness::program_path("sift-master"),
                           c.master_args(lines, {"--layout", "classic", "--timeout", "20"}),
                           c.root(), "master.out", "master.err"));
  int raw = -1;
  // The key files are read after the master has ended, so that none is compared while it is still
  // being rewritten.
  ASSERT_TRUE(master.wait_exit(tools_test::sanitized_build() ? 600s : 120s, &raw));
  ASSERT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0)
      << harness::read_file(c.root() + "/master.out")
      << harness::read_file(c.root() + "/master.err");
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    // The text sift-keys prints for the same image is the reference, and comparing it whole covers
    // layout and numbers at once. A failed run stops the test here, before its output could be
    // taken for the wanted text.
    const auto want = tools_test::run_program(
        "sift-keys", {"--layout", "classic", c.images() + "/" + n}, c.root(), 120s);
    ASSERT_EQ(want.status, 0) << want.err;
    const std::string key = c.keys() + "/" + n.substr(0, n.rfind('.')) + ".key";
    EXPECT_TRUE(harness::read_file(key) == want.out) << key << " is not the classic text";
  }
  EXPECT_EQ(c.sanitizer_reports(), "");
}

}  // namespace
