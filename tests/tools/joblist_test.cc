// Reading a job list: pipes as well as files, and the bounds that keep a
// list that never ends a line, or never ends, from filling the memory.
#include "tools/master/joblist.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

constexpr node_id_t kDepot = 0x0100007F;  // 127.0.0.1

TEST(JobList, APipeIsReadToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than a pipe holds, so that the reader must keep up with the writer.
  std::string text = "a.pgm\nb.pgm 127.0.0.1 b.key\n";
  for (int i = 0; i < 20000; ++i) text += "# padding line\n";
  std::thread writer([&] {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  std::vector<master::job_entry_t> jobs;
  std::string error;
  const bool ok = master::read_job_list("/dev/fd/" + std::to_string(fds[0]), kDepot, jobs, error);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(ok) << error;
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].key, "b.key");
}

TEST(JobList, LinesAndFilesPastTheirBounds) {
  harness::TempDir dir;
  const std::string longest = "a.pgm" + std::string(master::kMaxJobLineBytes - 5, ' ');
  // Comment lines "#\n" to one byte past the bound.
  std::string big;
  big.reserve(master::kMaxJobListBytes + 2);
  while (big.size() <= master::kMaxJobListBytes) big += "#\n";
  struct {
    const char* what;
    std::string text;
    std::string error;  // "" when the list is taken
  } cases[] = {
      {"the longest line", longest + "\n", ""},
      {"one byte more", longest + " \n", "job list line 1: longer than 4096 bytes"},
      {"the same without its line end", "b.pgm\n" + longest + " ",
       "job list line 2: longer than 4096 bytes"},
      {"a list past 64 MiB of short lines", big, " is larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    harness::write_file(dir / "list", c.text);
    std::vector<master::job_entry_t> jobs;
    std::string error;
    const bool ok = master::read_job_list(dir / "list", kDepot, jobs, error);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(jobs.size(), 1u);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace
