// Bounded reads of small regular files.
#include "common/small_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

// One table checks read_small_file's four outputs: the return value, the text, the reason and
// whether the path could be opened. The bound is inclusive, so ten bytes pass with a maximum of 10
// and are refused with 9. A directory or FIFO counts as opened although it is refused.
TEST(SmallFile, ReadsRegularFilesWithinTheBoundAndRefusesTheRest) {
  harness::TempDir dir;
  harness::write_file(dir / "ten", "0123456789");
  harness::write_file(dir / "empty", "");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    size_t max;
    bool ok, opened;
    std::string text, why;
  } cases[] = {
      {dir / "ten", 10, true, true, "0123456789", ""},
      {dir / "empty", 10, true, true, "", ""},
      {dir / "ten", 9, false, true, "", "larger than 9 bytes"},
      {"/dev/zero", 10, false, true, "", "not a regular file"},
      {dir.path(), 10, false, true, "", "not a regular file"},
      // A FIFO without a writer: opening must not wait for one.
      {dir / "fifo", 10, false, true, "", "not a regular file"},
      {dir / "missing", 10, false, false, "", "No such file or directory"},
  };
  for (const Case& c : cases) {
    // Starting from "old" shows that a refused read empties the text too, and opened starts as the
    // opposite of the expected value so that a call that never sets it fails.
    std::string text = "old", why;
    bool opened = !c.opened;
    EXPECT_EQ(read_small_file(c.path, c.max, text, why, &opened), c.ok) << c.path;
    EXPECT_EQ(opened, c.opened) << c.path;
    EXPECT_EQ(text, c.text) << c.path;
    if (!c.ok) {
      EXPECT_EQ(why, c.why) << c.path;
    }
  }
}

}  // namespace
