// Robust transfer functions, the progress rule that bounds an exchange with
// a peer, and the signal installer.
//
// The functions are stateless and safe from any thread; a progress_deadline
// belongs to the one exchange (and thread) that moves its bytes.
// Interrupted calls (EINTR) are retried here and nowhere else: by these
// functions, and by retry_interrupted for the other calls that may be
// interrupted.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

// Calls `call` again for as long as it fails with EINTR and returns its first
// other result. Every retry of an interrupted call goes through here.
template <typename Call>
auto retry_interrupted(Call call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

// Reads until `count` bytes have arrived or the input ends. Returns the bytes
// read (fewer than `count` only at end of input), or -1 on an error.
ssize_t readn(int fd, void* buffer, size_t count);

// Writes all `count` bytes. Returns `count`, or -1 on an error (a write that
// makes no progress counts as an error).
ssize_t writen(int fd, const void* buffer, size_t count);

// Same as writen for a socket, but sends with MSG_NOSIGNAL so that a peer that
// has gone away fails the call instead of raising SIGPIPE.
ssize_t sendn(int fd, const void* buffer, size_t count);

// Reads one line byte by byte, at most capacity - 1 bytes, keeping the
// newline; always NUL-terminates (capacity >= 1). Returns the bytes stored,
// or `capacity` when the capacity ran out before a newline, 0 at end of
// input with nothing stored, -1 on an error.
ssize_t readline(int fd, void* buffer, size_t capacity);

// Moves up to `count` bytes by repeated calls of `step(done, left)`, each
// one attempt as read, write, send, sendfile or splice make it: a positive
// count, 0 at the end of the input, or -1 with errno. Interrupted calls are
// retried. Returns the bytes moved (fewer than `count` only when a call gave
// 0), or -1 on an error.
template <typename Step>
ssize_t move_all(size_t count, Step step) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = step(done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The least progress an exchange with a peer must keep up: at least
// `min_bytes` moved in every `window`, counted from the exchange's start.
struct progress_rule {
  size_t min_bytes;
  std::chrono::milliseconds window;
};

// What every exchange between the worker and the depot must keep up. A peer
// that trickles or stops holds a thread for about a window, never longer.
constexpr progress_rule kPeerProgress{64 * 1024, std::chrono::seconds(30)};

// The moment at which one exchange has moved less than its rule's
// `min_bytes` in the last `window`. Bytes are counted in steps of a
// kSteps-th of min_bytes (rounded up), which keeps the record small: the
// deadline is never late, and may come while the window still holds up to
// min_bytes plus one step.
class progress_deadline {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr size_t kSteps = 16;

  explicit progress_deadline(const progress_rule& rule, clock::time_point start = clock::now());

  // Counts `bytes` as moved at `now`.
  void moved(size_t bytes, clock::time_point now = clock::now());
  clock::time_point deadline() const;

 private:
  progress_rule rule_;
  uint64_t step_bytes_;
  uint64_t total_ = 0;
  uint64_t steps_ = 0;  // whole steps moved: total_ / step_bytes_
  // reached_[k % (kSteps + 1)]: when the count first reached k steps.
  clock::time_point reached_[kSteps + 1];
};

// Polls `fds` until at least one is ready or `deadline` passes (never, for
// time_point::max()). Returns the number ready, 0 at the deadline, or -1
// when poll fails.
int poll_until(pollfd* fds, size_t count, progress_deadline::clock::time_point deadline);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or `deadline`
// passes. True when ready, or when an error or hang-up is pending (the next
// call on fd reports it); false at the deadline (errno ETIMEDOUT) or when
// poll fails.
bool wait_ready(int fd, short events, progress_deadline::clock::time_point deadline);

// move_all for a peer that must keep up `progress`: `step` must not block
// (a non-blocking descriptor, or MSG_DONTWAIT); when it would, this waits
// for `events` on `fd` until progress's deadline. Every byte moved counts
// towards progress. Returns the bytes moved (fewer than `count` only when a
// call gave 0), or -1: errno ETIMEDOUT when the exchange fell below its
// rule, else the call's error.
template <typename Step>
ssize_t move_with_progress(int fd, short events, size_t count, progress_deadline& progress,
                           Step step) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = step(done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_ready(fd, events, progress.deadline())) return -1;
      continue;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    progress.moved(static_cast<size_t>(n));
  }
  return static_cast<ssize_t>(done);
}

// Receives exactly `count` bytes from a socket under `progress`. Returns
// `count`, fewer when the peer closed first, or -1 (ETIMEDOUT: too slow).
ssize_t recvn(int fd, void* buffer, size_t count, progress_deadline& progress);

// Sends all `count` bytes to a socket under `progress`, with MSG_NOSIGNAL.
// Returns `count` or -1 (ETIMEDOUT: the peer took them too slowly).
ssize_t sendn(int fd, const void* buffer, size_t count, progress_deadline& progress);

// One receive of at most `capacity` bytes: of what has arrived, or else of
// what arrives before `deadline` (after which it returns -1 with errno
// ETIMEDOUT). Returns what the receive returns.
ssize_t recv_once(int fd, void* buffer, size_t capacity,
                  progress_deadline::clock::time_point deadline);

using Sigfunc = void(int);

// The name `signal` is taken by the C library with the same type, so the
// installer lives in a namespace of its own.
namespace sys {
// Installs `handler` for `signo` with an empty mask: SA_INTERRUPT for SIGALRM
// (slow calls return with EINTR), SA_RESTART for every other signal. Returns
// the previous handler, or SIG_ERR.
Sigfunc* signal(int signo, Sigfunc* handler);
}  // namespace sys

// Reaps one child with wait(); its status is ignored.
void sig_chld(int signo);
