/*
 * Moves bytes over descriptors until the count is met, the input ends or a call fails. In the
 * versions with a progress_deadline, a call that would block waits in wait_ready and poll_until,
 * and the bytes moved push the deadline on. Using one such object for all calls of an exchange
 * carries its count from call to call.
 */
#include "common/transfer.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#ifndef SA_INTERRUPT
#define SA_INTERRUPT 0x20000000
#endif

ssize_t readn(int fd, void* buffer, size_t count) {
  char* p = static_cast<char*>(buffer);
  return move_all(count, [&](size_t done, size_t left) { return ::read(fd, p + done, left); });
}

namespace {
// A write that ends early (a call that wrote nothing) is an error.
ssize_t whole_or_error(ssize_t moved, size_t count) {
  // move_all returns a short count when a call gives 0. For readn that is end of input, but for
  // the senders it has to become -1.
  return moved == static_cast<ssize_t>(count) ? moved : -1;
}
}  // namespace

ssize_t writen(int fd, const void* buffer, size_t count) {
  const char* p = static_cast<const char*>(buffer);
  return whole_or_error(
      move_all(count, [&](size_t done, size_t left) { return ::write(fd, p + done, left); }),
      count);
}

ssize_t sendn(int fd, const void* buffer, size_t count) {
  const char* p = static_cast<const char*>(buffer);
  return whole_or_error(
      move_all(count,
               [&](size_t done, size_t left) { return ::send(fd, p + done, left, MSG_NOSIGNAL); }),
      count);
}

progress_deadline::progress_deadline(const progress_rule& rule, clock::time_point start)
    : rule_(rule), step_bytes_((rule.min_bytes + kSteps - 1) / kSteps) {
  // A min_bytes of 0 would otherwise make moved divide by zero.
  if (step_bytes_ == 0) step_bytes_ = 1;
  for (clock::time_point& t : reached_) t = start;
}

void progress_deadline::moved(size_t bytes, clock::time_point now) {
  total_ += bytes;
  uint64_t steps = total_ / step_bytes_;
  // Only the last kSteps + 1 steps are kept; older ones cannot matter.
  uint64_t first = steps > kSteps ? std::max(steps_ + 1, steps - kSteps) : steps_ + 1;
  // One call may cross several steps, and each gets the same time. With steps of 4096 bytes, a
  // total going from 4000 to 9000 stamps steps 1 and 2.
  for (uint64_t k = first; k <= steps; k++) reached_[k % (kSteps + 1)] = now;
  steps_ = steps;
}

progress_deadline::clock::time_point progress_deadline::deadline() const {
  // The bytes moved since the count reached step k - n, where n steps make
  // up min_bytes, are at least min_bytes: until that moment is a window
  // old, the exchange has kept up its rule.
  uint64_t needed = (rule_.min_bytes + step_bytes_ - 1) / step_bytes_;
  // With 16 steps needed and 20 reached, the window runs from the moment of step 4. needed never
  // exceeds kSteps, so that entry is still in the ring; before enough steps are reached, entry 0
  // holds the start time.
  uint64_t from = steps_ > needed ? steps_ - needed : 0;
  return reached_[from % (kSteps + 1)] + rule_.window;
}

int poll_until(pollfd* fds, size_t count, progress_deadline::clock::time_point deadline) {
  const bool forever = deadline == progress_deadline::clock::time_point::max();
  for (;;) {
    int timeout = -1;
    if (!forever) {
      auto now = progress_deadline::clock::now();
      if (now >= deadline) return 0;
      // Rounded up, because 0.4 ms cut to 0 would make poll return at once and the loop spin until
      // the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    int r = ::poll(fds, static_cast<nfds_t>(count), timeout);
    if (r > 0) return r;
    if (r < 0 && errno != EINTR) return -1;
    // 0: the time ran out (checked at the top); EINTR: poll again.
  }
}

bool wait_ready(int fd, short events, progress_deadline::clock::time_point deadline) {
  pollfd p{fd, events, 0};
  int r = poll_until(&p, 1, deadline);
  // Running out of time is no failed call, so errno has to be set here.
  if (r == 0) errno = ETIMEDOUT;
  return r > 0;
}

ssize_t recvn(int fd, void* buffer, size_t count, progress_deadline& progress) {
  char* p = static_cast<char*>(buffer);
  return move_with_progress(fd, POLLIN, count, progress, [&](size_t done, size_t left) {
    return ::recv(fd, p + done, left, MSG_DONTWAIT);
  });
}

ssize_t sendn(int fd, const void* buffer, size_t count, progress_deadline& progress) {
  const char* p = static_cast<const char*>(buffer);
  return whole_or_error(move_with_progress(fd, POLLOUT, count, progress,
                                           [&](size_t done, size_t left) {
                                             return ::send(fd, p + done, left,
                                                           MSG_DONTWAIT | MSG_NOSIGNAL);
                                           }),
                        count);
}

ssize_t recv_once(int fd, void* buffer, size_t capacity,
                  progress_deadline::clock::time_point deadline) {
  for (;;) {
    // Receiving comes before waiting, so data already there is returned even after the deadline.
    ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    if (errno != EINTR && !wait_ready(fd, POLLIN, deadline)) return -1;
  }
}

ssize_t readline(int fd, void* buffer, size_t capacity) {
  char* out = static_cast<char*>(buffer);
  if (capacity == 0) return 0;
  size_t stored = 0;
  while (stored + 1 < capacity) {
    char c;
    // Reading single bytes leaves everything after the newline for the next read on fd.
    ssize_t n = retry_interrupted([&] { return ::read(fd, &c, 1); });
    if (n < 0) return -1;
    if (n == 0) {  // end of input
      out[stored] = '\0';
      return static_cast<ssize_t>(stored);
    }
    out[stored++] = c;
    if (c == '\n') {
      out[stored] = '\0';
      return static_cast<ssize_t>(stored);
    }
  }
  out[stored] = '\0';
  // One more than the bytes stored, which marks a cut line: with capacity 4, "abcdef" stores "abc"
  // and returns 4, while "ab" and a newline return 3.
  return static_cast<ssize_t>(capacity);
}

namespace sys {
Sigfunc* signal(int signo, Sigfunc* handler) {
  struct sigaction act {
  }, oact{};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  act.sa_flags = (signo == SIGALRM) ? SA_INTERRUPT : SA_RESTART;
  if (sigaction(signo, &act, &oact) < 0) return SIG_ERR;
  return oact.sa_handler;
}
}  // namespace sys

void sig_chld(int) {
  // wait may set errno, and the code this handler interrupted must find its own value again.
  int saved = errno;
  int status;
  ::wait(&status);
  errno = saved;
}
