/*
 * Wraps system and C library calls so that a failure goes to err_print with the name of the call.
 * Wrappers with a result also return it, so callers can still test it; the void ones give the
 * caller no sign of failure. Writen, Readn and Readline go through the looping transfer functions,
 * while the other transfer wrappers make a single call.
 */
#include "common/wrap.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/err.h"

int Accept(int fd, struct sockaddr* sa, socklen_t* salenptr) {
  int n = ::accept(fd, sa, salenptr);
  // An accept interrupted by a signal is reported like any other failure, not retried.
  if (n < 0) err_print("accept error");
  return n;
}

void Bind(int fd, const struct sockaddr* sa, socklen_t salen) {
  if (::bind(fd, sa, salen) < 0) err_print("bind error");
}

void Close(int fd) {
  if (::close(fd) == -1) err_print("close error");
}

void Connect(int fd, const struct sockaddr* sa, socklen_t salen) {
  if (::connect(fd, sa, salen) < 0) err_print("connect error");
}

void Getpeername(int fd, struct sockaddr* sa, socklen_t* salenptr) {
  if (::getpeername(fd, sa, salenptr) < 0) err_print("getpeername error");
}

void Getsockname(int fd, struct sockaddr* sa, socklen_t* salenptr) {
  if (::getsockname(fd, sa, salenptr) < 0) err_print("getsockname error");
}

void Listen(int fd, int backlog) {
  if (::listen(fd, backlog) < 0) err_print("listen error");
}

void Shutdown(int fd, int how) {
  if (::shutdown(fd, how) < 0) err_print("shutdown error");
}

int Socket(int family, int type, int protocol) {
  int n = ::socket(family, type, protocol);
  if (n < 0) err_print("socket error");
  return n;
}

const char* Inet_ntop(int family, const void* addrptr, char* strptr, size_t len) {
  // inet_ntop writes its text into strptr, so null is refused before the call.
  if (strptr == nullptr) {
    err_print("NULL 3rd argument to inet_ntop");
    return nullptr;
  }
  const char* ptr = ::inet_ntop(family, addrptr, strptr, static_cast<socklen_t>(len));
  // Besides an unknown family, a len too small for the address text ends here.
  if (ptr == nullptr) err_print("inet_ntop error");
  return ptr;
}

void Inet_pton(int family, const char* strptr, void* addrptr) {
  int n = ::inet_pton(family, strptr, addrptr);
  // 0 means the text is no valid address for the family, and -1 that the family is unknown; both
  // are reported.
  if (n <= 0) err_print(std::string("inet_pton error for ") + strptr);
}

void Write(int fd, const void* ptr, size_t nbytes) {
  // A partial write counts as an error and the rest is not written; Writen is the one that
  // continues.
  if (::write(fd, ptr, nbytes) != static_cast<ssize_t>(nbytes)) err_print("write error");
}

ssize_t Writen(int fd, const void* ptr, size_t nbytes) {
  ssize_t n = writen(fd, ptr, nbytes);
  if (n != static_cast<ssize_t>(nbytes)) err_print("writen error");
  return n;
}

ssize_t Read(int fd, void* ptr, size_t nbytes) {
  ssize_t n = ::read(fd, ptr, nbytes);
  // End of input gives 0, which is returned without a report.
  if (n == -1) err_print("read error");
  return n;
}

ssize_t Readn(int fd, void* ptr, size_t nbytes) {
  ssize_t n = readn(fd, ptr, nbytes);
  // A count below nbytes means the input ended early; it is not reported, so the caller has to
  // compare.
  if (n < 0) err_print("readn error");
  return n;
}

ssize_t Readline(int fd, void* ptr, size_t maxlen) {
  ssize_t n = readline(fd, ptr, maxlen);
  // A line cut at the capacity returns maxlen and passes without a report.
  if (n < 0) err_print("readline error");
  return n;
}

void Fclose(FILE* fp) {
  // fclose flushes buffered output, so an earlier write may fail only here.
  if (std::fclose(fp) != 0) err_print("fclose error");
}

FILE* Fdopen(int fd, const char* type) {
  FILE* fp = ::fdopen(fd, type);
  // When fdopen fails, fd stays open and still belongs to the caller.
  if (fp == nullptr) err_print("fdopen error");
  return fp;
}

char* Fgets(char* ptr, int n, FILE* stream) {
  char* rptr = std::fgets(ptr, n, stream);
  // fgets returns null at end of file as well as on an error; ferror tells them apart.
  if (rptr == nullptr && std::ferror(stream)) err_print("fgets error");
  return rptr;
}

FILE* Fopen(const char* filename, const char* mode) {
  FILE* fp = std::fopen(filename, mode);
  if (fp == nullptr) err_print("fopen error");
  return fp;
}

void Fputs(const char* ptr, FILE* stream) {
  if (std::fputs(ptr, stream) == EOF) err_print("fputs error");
}

ssize_t Recv(int fd, void* ptr, size_t nbytes, int flags) {
  ssize_t n = ::recv(fd, ptr, nbytes, flags);
  // With MSG_DONTWAIT in flags, having nothing to receive yet is reported too.
  if (n < 0) err_print("recv error");
  return n;
}

ssize_t Recvfrom(int fd, void* ptr, size_t nbytes, int flags, struct sockaddr* sa,
                 socklen_t* salenptr) {
  ssize_t n = ::recvfrom(fd, ptr, nbytes, flags, sa, salenptr);
  if (n < 0) err_print("recvfrom error");
  return n;
}

ssize_t Recvmsg(int fd, struct msghdr* msg, int flags) {
  ssize_t n = ::recvmsg(fd, msg, flags);
  if (n < 0) err_print("recvmsg error");
  return n;
}

int Select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
           struct timeval* timeout) {
  int n = ::select(nfds, readfds, writefds, exceptfds, timeout);
  // 0 means the timeout passed with nothing ready, which is not an error.
  if (n < 0) err_print("select error");
  return n;
}

void Send(int fd, const void* ptr, size_t nbytes, int flags) {
  if (::send(fd, ptr, nbytes, flags) != static_cast<ssize_t>(nbytes)) err_print("send error");
}

void Sendto(int fd, const void* ptr, size_t nbytes, int flags, const struct sockaddr* sa,
            socklen_t salen) {
  if (::sendto(fd, ptr, nbytes, flags, sa, salen) != static_cast<ssize_t>(nbytes))
    err_print("sendto error");
}

void Sendmsg(int fd, const struct msghdr* msg, int flags) {
  // sendmsg returns one total for all its buffers, so their lengths are added up for the
  // comparison: buffers of 4 and 100 bytes must give 104.
  size_t nbytes = 0;
  for (size_t i = 0; i < msg->msg_iovlen; i++) nbytes += msg->msg_iov[i].iov_len;
  if (::sendmsg(fd, msg, flags) != static_cast<ssize_t>(nbytes)) err_print("sendmsg error");
}

pid_t Fork() {
  pid_t pid = ::fork();
  // On success both processes return from here, the child with 0 and the parent with the child's
  // pid.
  if (pid == -1) err_print("fork error");
  return pid;
}

void* Malloc(size_t size) {
  void* ptr = std::malloc(size);
  // A size of 0 may also give null, depending on the C library, and is then reported.
  if (ptr == nullptr) err_print("malloc error");
  return ptr;
}

pid_t Wait(int* iptr) {
  pid_t pid = ::wait(iptr);
  // Having no child left to wait for also gives -1 and is reported.
  if (pid == -1) err_print("wait error");
  return pid;
}

pid_t Waitpid(pid_t pid, int* iptr, int options) {
  pid_t r = ::waitpid(pid, iptr, options);
  // With WNOHANG, 0 means that no child has changed state yet; it is returned without a report.
  if (r == -1) err_print("waitpid error");
  return r;
}

Sigfunc* Signal(int signo, Sigfunc* func) {
  Sigfunc* sigfunc = sys::signal(signo, func);
  // Failure is told by SIG_ERR and not by null, since the previous handler may be SIG_DFL, a null
  // pointer on Linux.
  if (sigfunc == SIG_ERR) err_print("signal error");
  return sigfunc;
}
