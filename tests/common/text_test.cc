// Error numbers and name fields as the programs print them.
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error_text.h"
#include "common/names.h"

namespace {

// The tests compare error_text with the C library's wording, call it from four threads at once,
// and check where name_text ends a fixed-width field.
TEST(ErrorText, GivesTheLibraryTextOfEachNumber) {
  struct {
    int err;
    const char* text;
  } cases[] = {
      {ENOENT, "No such file or directory"},
      {EINVAL, "Invalid argument"},
      {EEXIST, "File exists"},
      {ECONNREFUSED, "Connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.err), c.text) << c.err;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(error_text(123456).rfind("Unknown error", 0), 0u) << error_text(123456);
}

// Each call has its own buffer: texts taken on several threads at once are
// never another thread's.
TEST(ErrorText, ThreadsGetTheirOwnTexts) {
  const int numbers[] = {ENOENT, EINVAL, 123456, 654321};
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  // t is captured by value because the loop goes on changing it. Each thread writes only its own
  // element of wrong, and the counts are read after the joins, so no lock is needed.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      const std::string expected = error_text(numbers[t]);
      for (int i = 0; i < 2000; i++)
        if (error_text(numbers[t]) != expected) wrong[t]++;
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; t++) EXPECT_EQ(wrong[t], 0) << numbers[t];
  EXPECT_NE(error_text(123456), error_text(654321));
}

TEST(NameText, StopsAtTheNulOrTheFieldEnd) {
  char field[kFileNameBytes];
  std::memset(field, 'a', sizeof field);
  EXPECT_EQ(name_text(field), std::string(kFileNameBytes, 'a')) << "no NUL: the whole field";
  // The 12 bytes are 7 of name, the NUL and 4 of junk, so leftover bytes follow the terminator and
  // must not appear.
  std::memcpy(field, "img.pgm\0junk", 12);
  EXPECT_EQ(name_text(field), "img.pgm");
  field[0] = '\0';
  EXPECT_EQ(name_text(field), "");
  EXPECT_EQ(name_text("abcdef", 3), "abc");
}

}  // namespace
