#include "depot/protocol.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "common/transfer.h"
#include "common/wrap.h"
#include "depot/conf.h"

namespace {
constexpr int kListenQueue = 10;
}  // namespace

bool stored_file_name(const char (&name)[kFileNameBytes]) {
  return plain_file_name(name, kFileNameBytes) && std::strstr(name, kTempMarker) == nullptr;
}

path_result depot_path(const file_ref_t& file, std::string& path) {
  const char* prefix;
  if (file.directory == kDirImages)
    prefix = img_dir;
  else if (file.directory == kDirKeys)
    prefix = key_dir;
  else
    return path_result::refused;
  if (!stored_file_name(file.name)) return path_result::refused;
  path = std::string(prefix) + file.name;
  return path.size() > kConfWordChars ? path_result::too_long : path_result::ok;
}

int remove_temp_files(const char* prefix) {
  // The prefix is a directory followed by the start of every file name. A
  // file being received is named prefix + name + marker + "<pid>.<n>".
  std::string text = prefix;
  size_t slash = text.rfind('/');
  std::string dir = slash == std::string::npos ? "." : text.substr(0, slash + 1);
  std::string start = slash == std::string::npos ? text : text.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, start.size(), start) != 0) continue;
    size_t marker = name.rfind(kTempMarker);
    if (marker == std::string::npos || marker < start.size()) continue;
    // The marker is followed by the writer's process id, "." and a counter.
    // A live process of that id may be another depot sharing the directory;
    // a file of this process's own id is stale, since this depot has not yet
    // received anything.
    const char* digits = name.c_str() + marker + std::strlen(kTempMarker);
    char* end = nullptr;
    long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '.' || pid <= 0) continue;
    const char* count = end + 1;
    std::strtoul(count, &end, 10);
    if (end == count || *end != '\0') continue;
    if (pid != getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
    if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0) removed++;
  }
  ::closedir(d);
  return removed;
}

std::string requester_text(node_id_t peer, node_id_t sender) {
  std::string text = dotted(peer);
  if (sender != peer) text += " (sender " + dotted(sender) + ")";
  return text;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void reset_on_close(int fd) {
  linger now{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

bool receive_request(int fd, file_msg_t& msg, progress_deadline::clock::time_point deadline,
                     progress_deadline& progress) {
  msg = file_msg_t{};
  ssize_t n = recv_once(fd, &msg, sizeof msg, deadline);
  if (n > 0) progress.moved(static_cast<size_t>(n));
  return n == static_cast<ssize_t>(sizeof msg);
}

bool send_msg(int fd, const file_msg_t& msg, progress_deadline& progress) {
  return sendn(fd, &msg, sizeof msg, progress) == static_cast<ssize_t>(sizeof msg);
}

void close_connection(int fd) {
  if (::close(fd) == -1) log("Close error on connection: " + error_text(errno), olog);
}

void end_depot(int status) { std::quick_exit(status); }

int open_listener(int port, const std::string& what) {
  // Non-blocking: the services wait for connections in poll, so that no
  // descriptor is held for a connection that has not come (a blocked
  // accept holds the number it will return).
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    log("Can not creat " + what + " socket: " + error_text(errno), olog);
    return -1;
  }
  // A restarted depot must be able to bind while connections it closed
  // before are still in TIME_WAIT.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    log("Can not bind " + what + " socket: " + error_text(errno), olog);
    ::close(fd);
    return -1;
  }
  if (::listen(fd, kListenQueue) < 0) {
    log("Listen error on " + what + " socket: " + error_text(errno), olog);
    ::close(fd);
    return -1;
  }
  return fd;
}

int accept_connection(int listen_fd, const std::string& what, sockaddr_in& peer) {
  socklen_t len = sizeof peer;
  int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Interrupted, or the connection went before it was taken.
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) return -1;
    log("Accept error on " + what + " socket: " + error_text(err), olog);
    // The waiting connection stays queued; it is taken once a descriptor
    // is free again (idle connections end at their request deadline).
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
      std::this_thread::sleep_for(kAcceptBackoff);
    return -1;
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}
