// Mutexes and condition variables whose use the compiler checks.
//
// `mutex` is a pthread mutex declared as a capability: a field marked
// GUARDED_BY(m) may be read or written only while m is held, a function
// marked REQUIRES(m) may be called only so, and clang's -Wthread-safety
// proves both at compile time (the macros expand to nothing elsewhere).
// `mutex_lock` holds a mutex for a scope; `condition` waits on a mutex and
// wakes its waiters. Safe from any thread; none of them can be copied, and
// each works from static initialisation on (no constructor runs code).
#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(m) THREAD_ANNOTATION(guarded_by(m))
#define PT_GUARDED_BY(m) THREAD_ANNOTATION(pt_guarded_by(m))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For the few reads the analysis cannot follow; each use says why it is safe.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

class CAPABILITY("mutex") mutex {
 public:
  constexpr mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() ACQUIRE() { pthread_mutex_lock(&native_); }
  void unlock() RELEASE() { pthread_mutex_unlock(&native_); }

 private:
  friend class condition;
  pthread_mutex_t native_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds `m` from construction to the end of the scope.
class SCOPED_CAPABILITY mutex_lock {
 public:
  explicit mutex_lock(mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~mutex_lock() RELEASE() { m_.unlock(); }
  mutex_lock(const mutex_lock&) = delete;
  mutex_lock& operator=(const mutex_lock&) = delete;

 private:
  mutex& m_;
};

class condition {
 public:
  constexpr condition() = default;
  condition(const condition&) = delete;
  condition& operator=(const condition&) = delete;

  // Releases `m` while it waits and holds it again on return. Wakes may be
  // spurious: callers wait in a loop on their predicate.
  void wait(mutex& m) REQUIRES(m) { pthread_cond_wait(&native_, &m.native_); }
  // The same, returning by the steady-clock time `until` at the latest.
  void wait_until(mutex& m, std::chrono::steady_clock::time_point until) REQUIRES(m) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch());
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(ns.count() % 1000000000);
    pthread_cond_clockwait(&native_, &m.native_, CLOCK_MONOTONIC, &ts);
  }
  void signal() { pthread_cond_signal(&native_); }
  void broadcast() { pthread_cond_broadcast(&native_); }

 private:
  pthread_cond_t native_ = PTHREAD_COND_INITIALIZER;
};
