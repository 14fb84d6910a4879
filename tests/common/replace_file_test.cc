// Whole-file replacement: the target holds its old content or all of the
// new, and no temporary file outlives its object.
#include "common/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

using step = file_replacement::step;

// Each case runs in its own directory, so the final listing holds only what that case left behind.
// The content goes in as two writes, which must come out joined in the target.
TEST(FileReplacement, PutsTheWholeContentInPlace) {
  struct {
    const char* name;
    bool existing;  // the target exists before
    bool keep_old;  // commit hands the old content back
    // Permission bits asked for; the process umask is still taken off them.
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
      // The inner block ends this object's life before the directory is listed, so the listing
      // also covers what its destructor does.
      file_replacement out(target, c.mode, ".part-");
      ASSERT_GE(out.fd(), 0);
      ASSERT_TRUE(out.write("new ", 4));
      ASSERT_TRUE(out.write("content", 7));
      // With no existing target, the read is expected to give an empty string.
      EXPECT_EQ(harness::read_file(target), c.existing ? "old content" : "")
          << "the target is untouched until commit";
      ASSERT_TRUE(out.commit(c.keep_old ? &old_name : nullptr));
      EXPECT_EQ(out.failed_step(), step::none);
    }
    EXPECT_EQ(harness::read_file(target), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
    // 022, the 0660 case expects 0640 and the 0666 case 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, c.mode & ~mask);
    std::vector<std::string> left = harness::list_dir(dir.path());
    // When the old content is handed back there are two entries: the target and a file whose name
    // contains the prefix given to the constructor. Otherwise the target stands alone and the name
    // stays empty.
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
    // Every case gets this directory. One uses it as its target, and all check that it stays
    // empty, so a file moved into it instead of over it would show.
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    harness::write_file(dir / "a.key", "old content");
    {
      file_replacement out(dir / c.target, 0660);
      // Only a failed create makes the write fail. In the directory case the bytes are accepted
      // and the error first appears at commit.
      EXPECT_EQ(out.write("new", 3), c.failed != step::create);
      if (c.commit) {
        EXPECT_FALSE(out.commit());
      }
      // After a failed create, commit has been called as well, yet the step and errno reported
      // must still be those of the create.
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

// A program's output (write_whole_file): what is no regular file is written
// in place, a link to a regular file stays a link and its target gets the
// content, "-" is standard output. Nothing is left beside any of them.
TEST(OutputFile, SpecialTargetsAreWrittenInPlace) {
  // The link and its target lie in separate directories, so a leftover beside either one shows up
  // in its own listing.
  harness::TempDir dir, other;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  harness::write_file(other / "target.key", "old content");
  ASSERT_EQ(::symlink((other / "target.key").c_str(), (dir / "link.key").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir / "null.key").c_str()), 0);

  struct {
    const char* name;
    std::string path;
    mode_t kind;  // what the path names afterwards, links followed
  } cases[] = {
      {"device", "/dev/null", S_IFCHR},
      {"link to a device", dir / "null.key", S_IFCHR},
      {"FIFO", fifo, S_IFIFO},
      {"link to a regular file", dir / "link.key", S_IFREG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    std::thread reader;
    // Opening a FIFO for writing normally blocks until a reader opens it, so the reader has to be
    // running before the write starts.
    if (c.kind == S_IFIFO) {
      reader = std::thread([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        char buf[64];
        // read returns 0 once the writing end is closed, which ends the loop.
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
        if (fd >= 0) ::close(fd);
      });
    }
    std::string error;
    EXPECT_TRUE(write_whole_file(c.path, "new content", error)) << error;
    // The join comes before the check of the received text, which the reader thread fills without
    // a lock.
    if (reader.joinable()) reader.join();
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    if (c.kind == S_IFIFO) {
      EXPECT_EQ(got, "new content");
    }
  }
  struct stat link {};
  ASSERT_EQ(::lstat((dir / "link.key").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link stays";
  EXPECT_EQ(harness::read_file(other / "target.key"), "new content");
  std::vector<std::string> left = harness::list_dir(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fifo", "link.key", "null.key"}));
  EXPECT_EQ(harness::list_dir(other.path()), std::vector<std::string>{"target.key"});

  testing::internal::CaptureStdout();
  std::string error;
  EXPECT_TRUE(write_whole_file("-", "to standard output", error)) << error;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to standard output");
}

// The daemons' replacements name the file itself: a link in their folder is
// replaced, never followed out of it, and "-" is a file name.
TEST(FileReplacement, PathRuleReplacesTheLinkItself) {
  harness::TempDir dir, other;
  harness::write_file(other / "elsewhere", "keep");
  ASSERT_EQ(::symlink((other / "elsewhere").c_str(), (dir / "a.key").c_str()), 0);
  {
    file_replacement out(dir / "a.key", 0660);
    ASSERT_TRUE(out.write("new", 3));
    ASSERT_TRUE(out.commit());
  }
  struct stat st {};
  // lstat is needed here: stat would follow a surviving link to a regular file and report the same
  // type.
  ASSERT_EQ(::lstat((dir / "a.key").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(harness::read_file(dir / "a.key"), "new");
  EXPECT_EQ(harness::read_file(other / "elsewhere"), "keep");
}

}  // namespace
