// The checked mutex and condition: exclusion, and a wait that gives the
// mutex up while it sleeps and holds it again when it returns.
#include "common/mutex.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct counter {
  mutex lock;
  condition changed;
  int value GUARDED_BY(lock) = 0;
};

TEST(CheckedMutex, WaitersSeeEveryIncrement) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  counter c;
  int seen_at_end = -1;
  // The waiter holds the lock while it checks, so producers can only make
  // progress while it sleeps in wait().
  std::thread waiter([&] {
    mutex_lock hold(c.lock);
    while (c.value < kThreads * kEach) c.changed.wait(c.lock);
    seen_at_end = c.value;
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; t++)
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        {
          mutex_lock hold(c.lock);
          c.value++;
        }
        c.changed.broadcast();
      }
    });
  for (auto& p : producers) p.join();
  waiter.join();
  EXPECT_EQ(seen_at_end, kThreads * kEach);
}

}  // namespace
