// The engine's team of threads: every task runs once, per-thread indices stay
// in range, a throwing task surfaces in the caller, the team is reusable, and
// a team the system cannot start in full runs on the threads it got.
#include "siftCPU/workers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

TEST(Workers, EveryTaskRunsOnceOnAMemberOfTheTeam) {
  for (int threads : {1, 2, 7}) {
    Fen::Workers team(threads);
    for (int n : {0, 1, 5, 1000}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << n << " tasks");
      std::vector<std::atomic<int>> runs(std::size_t(n) + 1);
      std::atomic<bool> thread_in_range{true};
      team.run(n, [&](int i, int t) {
        runs[std::size_t(i)]++;
        if (t < 0 || t >= threads) thread_in_range = false;
      });
      for (int i = 0; i < n; ++i) ASSERT_EQ(runs[std::size_t(i)], 1) << "task " << i;
      EXPECT_EQ(runs[std::size_t(n)], 0);
      EXPECT_TRUE(thread_in_range);
    }
  }
}

TEST(Workers, AThrowingTaskIsRethrownAndTheTeamGoesOn) {
  for (int threads : {1, 4}) {
    Fen::Workers team(threads);
    EXPECT_THROW(team.run(100,
                          [](int i, int) {
                            if (i == 37) throw std::runtime_error("task 37");
                          }),
                 std::runtime_error);
    std::atomic<int> sum{0};
    team.run(10, [&](int i, int) { sum += i; });
    EXPECT_EQ(sum, 45);
  }
}

namespace {

// The address space this process has mapped, in bytes (VmSize).
std::size_t mappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::size_t(std::stoull(line.substr(7))) * 1024;
  return 0;
}

}  // namespace

// In a child whose address space leaves room for a few thread stacks only,
// a team of 256 is smaller but complete: it runs every task once, on
// members it names, and ends cleanly. No exception leaves the constructor.
TEST(Workers, ATeamTheSystemCannotStartWhollyRunsOnFewerThreads) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtime maps memory of its own for each new thread and "
                  "aborts when the address space is full; the plain build runs this test";
#endif
  const std::size_t mapped = mappedBytes();
  ASSERT_GT(mapped, 0u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlim_t limit = rlim_t(mapped) + (rlim_t(96) << 20);
    const struct rlimit as { limit, limit };
    if (setrlimit(RLIMIT_AS, &as) != 0) _exit(3);
    int code = 0;
    try {
      Fen::Workers team(256);
      if (team.size() < 1 || team.size() >= 256) code = 4;
      std::vector<std::atomic<int>> runs(1000);
      std::atomic<bool> thread_in_range{true};
      team.run(1000, [&](int i, int t) {
        runs[std::size_t(i)]++;
        if (t < 0 || t >= team.size()) thread_in_range = false;
      });
      for (auto& r : runs)
        if (r != 1) code = 5;
      if (!thread_in_range) code = 6;
    } catch (...) {
      code = 7;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3 setrlimit, 4 team size, 5 a task not run once, "
                                       "6 thread index, 7 an exception";
}
