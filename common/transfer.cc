#include "common/transfer.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#ifndef SA_INTERRUPT
#define SA_INTERRUPT 0x20000000
#endif

ssize_t readn(int fd, void* buffer, size_t count) {
  char* p = static_cast<char*>(buffer);
  size_t left = count;
  while (left > 0) {
    ssize_t n = retry_interrupted([&] { return ::read(fd, p, left); });
    if (n < 0) return -1;
    if (n == 0) break;  // end of input
    p += n;
    left -= static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(count - left);
}

namespace {
template <typename Op>
ssize_t write_all(const void* buffer, size_t count, Op op) {
  const char* p = static_cast<const char*>(buffer);
  size_t left = count;
  while (left > 0) {
    ssize_t n = retry_interrupted([&] { return op(p, left); });
    if (n <= 0) return -1;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(count);
}
}  // namespace

ssize_t writen(int fd, const void* buffer, size_t count) {
  return write_all(buffer, count, [fd](const char* p, size_t n) { return ::write(fd, p, n); });
}

ssize_t sendn(int fd, const void* buffer, size_t count) {
  return write_all(buffer, count,
                   [fd](const char* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

ssize_t readline(int fd, void* buffer, size_t capacity) {
  char* out = static_cast<char*>(buffer);
  if (capacity == 0) return 0;
  size_t stored = 0;
  while (stored + 1 < capacity) {
    char c;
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
  return static_cast<ssize_t>(capacity);
}

namespace sys {
Sigfunc* signal(int signo, Sigfunc* handler) {
  struct sigaction act {}, oact {};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  act.sa_flags = (signo == SIGALRM) ? SA_INTERRUPT : SA_RESTART;
  if (sigaction(signo, &act, &oact) < 0) return SIG_ERR;
  return oact.sa_handler;
}
}  // namespace sys

void sig_chld(int) {
  int saved = errno;
  int status;
  ::wait(&status);
  errno = saved;
}
