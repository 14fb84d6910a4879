#include "depot/protocol.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

std::string requester_text(node_id_t peer, node_id_t sender) {
  std::string text = dotted(peer);
  if (sender != peer) text += " (sender " + dotted(sender) + ")";
  return text;
}

void set_peer_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // A socket that refuses the option merely loses the time-out.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool receive_request(int fd, file_msg_t& msg) {
  msg = file_msg_t{};
  return ::recv(fd, &msg, sizeof msg, 0) == static_cast<ssize_t>(sizeof msg);
}

bool send_msg(int fd, const file_msg_t& msg) {
  return sendn(fd, &msg, sizeof msg) == static_cast<ssize_t>(sizeof msg);
}

void close_connection(int fd) {
  if (::close(fd) == -1) log("Close error on connection: " + error_text(errno), olog);
}

void end_depot(int status) { std::quick_exit(status); }

int open_listener(int port, const std::string& what) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  int fd = retry_interrupted(
      [&] { return ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC); });
  if (fd < 0) {
    log("Accept error on " + what + " socket: " + error_text(errno), olog);
    return -1;
  }
  return fd;
}
