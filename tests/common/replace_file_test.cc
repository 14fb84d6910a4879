// Whole-file replacement: the target holds its old content or all of the
// new, and no temporary file outlives its object.
#include "common/replace_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

using step = file_replacement::step;

// Both tests run a table of rows, each in its own temporary directory, taking a file_replacement
// through write and commit and then comparing the target and the directory listing with what
// should remain. The first covers commits that succeed, the second a failed create, a failed place
// and an object that ends without commit. The object lives in an inner block so that its
// destructor has run before the directory is listed.
TEST(FileReplacement, PutsTheWholeContentInPlace) {
  struct {
    const char* name;
    bool existing;  // the target exists before
    bool keep_old;  // commit hands the old content back
    mode_t mode;
  } cases[] = {
      {"fresh file", false, false, 0660},
      {"over an old file", true, false, 0666},
      {"old content handed back", true, true, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    const std::string target = dir / "a.key";
    if (c.existing) harness::write_file(target, "old content");
    std::string old_name;
    {
      file_replacement out(target, c.mode, ".part-");
      ASSERT_GE(out.fd(), 0);
      ASSERT_TRUE(out.write("new ", 4));
      ASSERT_TRUE(out.write("content", 7));
      EXPECT_EQ(harness::read_file(target), c.existing ? "old content" : "")
          << "the target is untouched until commit";
      ASSERT_TRUE(out.commit(c.keep_old ? &old_name : nullptr));
      EXPECT_EQ(out.failed_step(), step::none);
    }
    EXPECT_EQ(harness::read_file(target), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
    // 022, mode 0666 is expected to end as 0644 and 0660 as 0640.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, c.mode & ~mask);
    std::vector<std::string> left = harness::list_dir(dir.path());
    // A kept old file stays beside the target under a name with the given prefix, so two entries
    // remain, and old_name opens without the directory being added.
    if (c.keep_old) {
      ASSERT_EQ(left.size(), 2u);
      EXPECT_NE(old_name.find(".part-"), std::string::npos) << old_name;
      EXPECT_EQ(harness::read_file(old_name), "old content");
    } else {
      EXPECT_EQ(left, std::vector<std::string>{"a.key"});
      EXPECT_TRUE(old_name.empty());
    }
  }
}

TEST(FileReplacement, FailureLeavesTheTargetAndNoTemporary) {
  struct {
    const char* name;
    const char* target;  // in the test directory
    bool commit;         // false: the object ends without commit
    step failed;
    int error;
  } cases[] = {
      {"no such directory", "missing/a.key", true, step::create, ENOENT},
      {"target is a directory", "sub", true, step::place, EISDIR},
      {"abandoned before commit", "a.key", false, step::none, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    harness::write_file(dir / "a.key", "old content");
    {
      file_replacement out(dir / c.target, 0660);
      // Only a failed create makes the write fail. In the "sub" row the three bytes are accepted
      // and the error first shows in commit.
      EXPECT_EQ(out.write("new", 3), c.failed != step::create);
      if (c.commit) {
        EXPECT_FALSE(out.commit());
      }
      EXPECT_EQ(out.failed_step(), c.failed);
      EXPECT_EQ(out.error(), c.error);
    }
    EXPECT_EQ(harness::read_file(dir / "a.key"), "old content");
    EXPECT_TRUE(harness::list_dir(dir / "sub").empty());
    std::vector<std::string> left = harness::list_dir(dir.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.key", "sub"}));
  }
}

}  // namespace
