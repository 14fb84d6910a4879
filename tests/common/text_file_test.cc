// read_text_file: only small regular files, read whole.
#include "common/text_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

// Each row reads one path with a byte limit and checks both the result code and the text, which
// must be empty after any refusal. The limit is inclusive: an empty file passes with a limit of 0.
TEST(ReadTextFile, TakesOnlySmallRegularFiles) {
  harness::TempDir dir;
  harness::write_file(dir / "ten", "0123456789");
  harness::write_file(dir / "empty", "");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct {
    std::string path;
    size_t max_bytes;
    text_file_result result;
    const char* text;
  } cases[] = {
      {dir / "ten", 10, text_file_result::ok, "0123456789"},
      {dir / "ten", 9, text_file_result::too_large, ""},
      {dir / "empty", 0, text_file_result::ok, ""},
      {dir / "none", 10, text_file_result::cannot_open, ""},
      {dir.path(), 10, text_file_result::not_regular, ""},
      {dir / "fifo", 10, text_file_result::not_regular, ""},  // no wait for a writer
      {"/dev/zero", 10, text_file_result::not_regular, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " max " + std::to_string(c.max_bytes));
    std::string text = "left over";
    EXPECT_EQ(read_text_file(c.path, c.max_bytes, text), c.result);
    EXPECT_EQ(text, c.text);
  }
  // A later library call may change errno, so it is checked straight after a failing read, with
  // only the passing assertion between.
  std::string text;
  ASSERT_EQ(read_text_file(dir / "none", 10, text), text_file_result::cannot_open);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
