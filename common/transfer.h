// Robust transfer functions and the signal installer.
//
// Stateless; safe from any thread. Interrupted calls (EINTR) are retried here
// and nowhere else: by these functions, and by retry_interrupted for the
// other calls that may be interrupted.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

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
