// Fuzz target: the depot's request handling of all three services, fed raw
// messages. The first byte picks the service (read, write, partition); the
// rest is what a peer sends: a 64-byte message (or less), and for a write
// the data after it. Each read and write request runs on one end of a
// socketpair whose other end has already sent everything and shut down.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "depot/conf.h"
#include "depot/partition_service.h"
#include "depot/protocol.h"
#include "depot/read_service.h"
#include "depot/write_service.h"

namespace {

char work_dir[] = "/tmp/depot-fuzz-XXXXXX";

// Removes the files the requests stored, and the directory.
void remove_work_dir() {
  if (DIR* d = opendir(work_dir)) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        ::unlink((std::string(work_dir) + "/" + e->d_name).c_str());
    closedir(d);
  }
  ::rmdir(work_dir);
}

struct fuzz_setup {
  int reply_fd = -1;  // where partition replies go: a socket of our own
  int send_fd = -1;
  fuzz_setup() {
    if (mkdtemp(work_dir) == nullptr) std::abort();
    ::signal(SIGPIPE, SIG_IGN);  // as the depot does
    std::atexit(remove_work_dir);
    std::string prefix = std::string(work_dir) + "/";
    std::strcpy(img_dir, prefix.c_str());
    std::strcpy(key_dir, prefix.c_str());
    olog.open("/dev/null", std::ios::out | std::ios::app);
    // A small image and a key file for the requests to find.
    std::string pgm = "P5\n8 8\n255\n" + std::string(64, '\x80');
    for (const char* name : {"a.pgm", "k.key"}) {
      int fd = ::open((prefix + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, pgm.data(), pgm.size()) != static_cast<ssize_t>(pgm.size()))
        std::abort();
      ::close(fd);
    }
    reply_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(reply_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(reply_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    ph_port = ntohs(a.sin_port);
    send_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  }
};

void drain(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_setup setup;
  if (size == 0) return 0;
  const uint8_t service = data[0] % 3;
  const uint8_t* msg = data + 1;
  const size_t length = size - 1;
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);

  if (service == 2) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = loopback;
    handle_partition(msg, static_cast<ssize_t>(length < 64 ? length : 64), 0, from, setup.send_fd);
    drain(setup.reply_fd);
    return 0;
  }

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int big = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // A stalled exchange must not slow the fuzzer down.
  const exchange_limits limits{std::chrono::milliseconds(200),
                               {64 * 1024, std::chrono::milliseconds(200)}};
  if (length > 0 && ::send(fds[1], msg, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
  }
  ::shutdown(fds[1], SHUT_WR);
  if (service == 0)
    serve_read(fds[0], loopback, limits);
  else
    serve_write(fds[0], loopback, limits);
  ::close(fds[0]);
  drain(fds[1]);
  ::close(fds[1]);
  return 0;
}
