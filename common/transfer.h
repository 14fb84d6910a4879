// Robust transfer functions and the signal installer.
//
// Stateless; safe from any thread. Interrupted calls (EINTR) are retried here
// and nowhere else.
#pragma once

#include <sys/types.h>

#include <cstddef>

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
