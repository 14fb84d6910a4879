// A fixed team of threads for the parallel steps of one engine run.
//
// Workers(n) starts n - 1 helper threads, or as many as the system lets it
// start (size() tells how many members the team has), each with a small
// stack; run() spreads n tasks over them and the calling thread, which takes
// part as thread 0, and returns when every task has ended. Tasks are taken in index order but may
// end in any order, so a task writes only to its own output slot and the caller joins the slots in
// index order: results never depend on scheduling. One caller at a time; the
// team itself takes its lock only to hand out a run and to collect it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

#include "common/mutex.h"

namespace Fen {

class Workers {
 public:
  // threads >= 1; 1 runs every task on the calling thread. Never fails for
  // want of threads: a helper that cannot be started leaves a smaller team.
  explicit Workers(int threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  int size() const { return threads_; }

  // Calls task(i, thread) once for every i in [0, n), where thread in
  // [0, size()) names the team member running it (for per-thread scratch).
  // If a task throws, the tasks not yet started are dropped and run()
  // rethrows the first exception once the others have ended.
  void run(int n, const std::function<void(int task, int thread)>& task) EXCLUDES(lock_);

 private:
  // A helper's stack: the engine's tasks keep a few KiB on it, so a small
  // one leaves the address space to the images.
  static constexpr std::size_t kHelperStack = std::size_t(2) << 20;
  struct Start {
    Workers* team;
    int thread;
  };
  static void* start(void* arg);
  void serve(int thread) EXCLUDES(lock_);
  void work(int thread) EXCLUDES(lock_);

  int threads_ = 1;                 // set once by the constructor
  std::vector<pthread_t> helpers_;  // set up and joined by the owner alone
  // What each helper starts with, made before it starts: a helper that
  // allocated or freed memory before its first task would make itself a
  // malloc arena (an address-space reservation) at once.
  std::vector<Start> starts_;
  mutex lock_;
  condition wake_;  // a new run, or the end
  condition done_;  // a helper finished its share of a run
  unsigned long generation_ GUARDED_BY(lock_) = 0;
  bool ending_ GUARDED_BY(lock_) = false;
  int busy_ GUARDED_BY(lock_) = 0;
  int next_ GUARDED_BY(lock_) = 0;
  int count_ GUARDED_BY(lock_) = 0;
  const std::function<void(int, int)>* task_ GUARDED_BY(lock_) = nullptr;
  std::exception_ptr failure_ GUARDED_BY(lock_);
};

}  // namespace Fen
