// A fixed team of threads: one run at a time, tasks handed out by index.
#include "siftCPU/workers.h"

#include <cassert>
#include <new>
#include <utility>

namespace Fen {

void* Workers::start(void* arg) {
  const Start* const begin = static_cast<const Start*>(arg);
  begin->team->serve(begin->thread);
  return nullptr;
}

// A helper that cannot be started (no memory for its stack, the process's
// thread limit) ends the team's growth: the team is the calling thread and
// the helpers started so far, and runs every step with the same results.
Workers::Workers(int threads) {
  int wanted = threads < 1 ? 1 : threads;
  try {
    helpers_.reserve(std::size_t(wanted - 1));
    starts_.reserve(std::size_t(wanted - 1));
    for (int t = 1; t < wanted; ++t) starts_.push_back({this, t});
  } catch (const std::bad_alloc&) {
    wanted = 1;
  }
  pthread_attr_t attr;
  const bool sized = pthread_attr_init(&attr) == 0;
  if (sized) pthread_attr_setstacksize(&attr, kHelperStack);
  for (int t = 1; t < wanted; ++t) {
    pthread_t id;
    if (pthread_create(&id, sized ? &attr : nullptr, &Workers::start,
                       &starts_[std::size_t(t - 1)]) != 0)
      break;
    helpers_.push_back(id);  // within the capacity reserved above
  }
  if (sized) pthread_attr_destroy(&attr);
  threads_ = int(helpers_.size()) + 1;
}

Workers::~Workers() {
  {
    mutex_lock g(lock_);
    ending_ = true;
  }
  wake_.broadcast();
  for (const pthread_t id : helpers_) pthread_join(id, nullptr);
}

// Takes the next task index under the lock and runs it outside the lock.
void Workers::work(int thread) {
  for (;;) {
    int i;
    const std::function<void(int, int)>* task;
    {
      mutex_lock g(lock_);
      if (next_ >= count_) return;
      i = next_++;
      task = task_;
    }
    try {
      (*task)(i, thread);
    } catch (...) {
      // The first failure ends the run early and is raised again by run().
      mutex_lock g(lock_);
      if (!failure_) failure_ = std::current_exception();
      next_ = count_;
    }
  }
}

void Workers::serve(int thread) {
  unsigned long seen = 0;
  for (;;) {
    {
      mutex_lock g(lock_);
      while (!ending_ && generation_ == seen) wake_.wait(lock_);
      if (ending_) return;
      seen = generation_;
    }
    work(thread);
    {
      mutex_lock g(lock_);
      --busy_;
    }
    done_.broadcast();
  }
}

void Workers::run(int n, const std::function<void(int task, int thread)>& task) {
  if (n <= 0) return;
  if (threads_ == 1 || n == 1) {
    for (int i = 0; i < n; ++i) task(i, 0);  // a throw ends the run here too
    return;
  }
  {
    mutex_lock g(lock_);
    assert(busy_ == 0);
    task_ = &task;
    failure_ = nullptr;
    next_ = 0;
    count_ = n;
    busy_ = threads_ - 1;
    ++generation_;
  }
  wake_.broadcast();
  work(0);
  mutex_lock g(lock_);
  while (busy_ != 0) done_.wait(lock_);
  task_ = nullptr;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace Fen
