// The engine's team of threads: every task runs once, per-thread indices stay
// in range, a throwing task surfaces in the caller, and the team is reusable.
#include "siftCPU/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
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
