// What the tools say about themselves: --help and --version.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/version.h"
#include "tests/support/cluster_util.h"
#include "tests/support/harness.h"

namespace {

using namespace std::chrono_literals;

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(Help, EachOptionOnceAndEveryToolItsOwnText) {
  std::string missing =
      tools_test::missing_program({"sift-master", "sift-scene", "sift-partition"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  harness::TempDir dir;
  struct {
    const char* program;
    // Entries that start with "--" must be listed exactly once as options; the others are plain
    // text that has to appear somewhere in the help.
    std::vector<std::string> options;
  } cases[] = {
      {"sift-master", {"--version", "--key-names", "--verbose", "--timeout", "--help"}},
      {"sift-scene", {"--seed", "--width", "--height", "--version", "Exit status"}},
      {"sift-partition", {"--timeout", "--version", "4 the depot refused"}},
      {"sift-cluster", {"--key-names", "--verbose", "--timeout", "--version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto r = tools_test::run_program(c.program, {"--help"}, dir.path(), 10s);
    EXPECT_EQ(r.status, 0);
    // Help that was asked for goes to stdout alone.
    EXPECT_EQ(r.err, "");
    for (const std::string& o : c.options) {
      if (o.rfind("--", 0) != 0) {
        EXPECT_NE(r.out.find(o), std::string::npos) << o << "\n" << r.out;
        continue;
      }
      // Listed once as an option: at the start of a line, after blanks.
      EXPECT_EQ(occurrences(r.out, "\n  " + o + " "), 1u) << o << "\n" << r.out;
    }
    const auto v = tools_test::run_program(c.program, {"--version"}, dir.path(), 10s);
    EXPECT_EQ(v.out, std::string(c.program) + " " + SIFT_VERSION + "\n");
  }
}

// sift-cluster installed next to the other programs, away from the source
// tree, takes its version from them.
TEST(Help, InstalledClusterKnowsItsVersion) {
  std::string missing = tools_test::missing_program({"sift-cluster", "sift-master"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  harness::TempDir dir;
  const std::string bin = dir / "bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  // A real copy, not a link: a link could be followed back to the place the program came from, and
  // the test would no longer show that it works away from there.
  harness::write_file(bin + "/sift-cluster",
                      harness::read_file(harness::program_path("sift-cluster")));
  // The copy is written as plain data, so it is given its execute permission here before it is
  // started.
  ASSERT_EQ(::chmod((bin + "/sift-cluster").c_str(), 0755), 0);
  // A link is enough for sift-master, which only has to be found under its name beside the copy.
  ASSERT_EQ(::symlink(harness::program_path("sift-master").c_str(), (bin + "/sift-master").c_str()),
            0);
  harness::Process p;
  ASSERT_TRUE(p.start(bin + "/sift-cluster", {"--version"}, dir.path()));
  // This is the raw wait status, so WIFEXITED is asked first: the exit code means something only
  // if the program was not ended by a signal.
  int raw = -1;
  ASSERT_TRUE(p.wait_exit(10s, &raw));
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
  EXPECT_EQ(p.stdout_text(), std::string("sift-cluster ") + SIFT_VERSION + "\n");
}

}  // namespace
