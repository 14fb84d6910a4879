#include "depot/write_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <thread>

#include "common/log.h"
#include "common/replace_file.h"
#include "depot/conf.h"
#include "depot/protocol.h"
#include "depot/stream.h"
#include "image/pgm.h"

namespace {

constexpr mode_t kStoredMode = 0660;

// Stores the data of one exchange under `path`. The bytes go to a temporary
// file (its name holds kTempMarker, so no service serves it) that replaces
// `path` only when all of them arrived and were written, so a broken
// transfer leaves an older file untouched and nothing behind. `leftover`
// receives the temporary name of replaced old content, to be removed once
// the exchange is over, or stays empty.
bool store(int fd, const std::string& path, size_t size, progress_deadline& progress,
           std::string& leftover) {
  file_replacement out(path, kStoredMode, kTempMarker);
  if (out.fd() < 0) return false;
  if (!receive_file(fd, out.fd(), size, progress)) return false;
  return out.commit(&leftover);
}

}  // namespace

void serve_write(int fd, in_addr_t peer, const exchange_limits& limits,
                 progress_deadline::clock::time_point accepted) {
  progress_deadline progress(limits.progress, accepted);
  set_nonblocking(fd);
  file_msg_t msg;
  bool whole = receive_request(fd, msg, accepted + limits.request, progress);
  std::string who = requester_text(peer, msg.sender);

  std::string path;
  path_result checked = whole ? depot_path(msg.file, path) : path_result::refused;
  if (checked != path_result::ok) {
    msg.status = kWriteBadRequest;
    send_msg(fd, msg, progress);
    if (checked == path_result::too_long)
      log("Path too long: " + path + " sent by " + who, olog);
    else
      log("Wrong MSG From " + who + " for writing data", olog);
    return;
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    msg.status = kWriteExists;
    send_msg(fd, msg, progress);  // a peer that never reads this reply is fine
    log("File " + path + " Exist! ", olog);
  }

  std::string leftover;
  bool ok = store(fd, path, msg.file.size, progress, leftover);
  if (ok) {
    log("Recieving " + path + " form " + who + " : Success ", olog);
  } else {
    // A clean close would tell the sender that the file was taken.
    reset_on_close(fd);
    log("Recieving " + path + " from " + who + " : Error ", olog);
  }
  if (!leftover.empty()) {
    // Freeing the old content's blocks can take a while; the peer need not
    // wait for it, so its end of the exchange is closed first.
    ::shutdown(fd, SHUT_RDWR);
    ::unlink(leftover.c_str());
  }
}

void* s_write_service(void* arg) {
  write_connection_t* conn = static_cast<write_connection_t*>(arg);
  serve_write(conn->fd, conn->peer, kExchangeLimits, conn->accepted);
  close_connection(conn->fd);
  delete conn;
  return nullptr;
}

void* s_write(void*) {
  if (Tarn::verbose) std::cout << "\n write port = " << fs_wport << std::endl;
  int listen_fd = open_listener(fs_wport, "write");
  if (listen_fd < 0) return nullptr;
  log("Depot write module listening on " + std::to_string(fs_wport) + " ", olog);
  if (fs_wport == 0)
    log("Depot write module bound to port " + std::to_string(bound_port(listen_fd)), olog);

  pthread_attr_t detached;
  pthread_attr_init(&detached);
  pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
  for (;;) {
    pollfd incoming{listen_fd, POLLIN, 0};
    if (poll_until(&incoming, 1, progress_deadline::clock::time_point::max()) < 0) {
      std::this_thread::sleep_for(kAcceptBackoff);  // out of memory: do not spin
      continue;
    }
    sockaddr_in peer{};
    int fd = accept_connection(listen_fd, "write", peer);
    if (fd < 0) continue;
    write_connection_t* conn =
        new write_connection_t{fd, peer.sin_addr.s_addr, progress_deadline::clock::now()};
    pthread_t tid;
    int rc = pthread_create(&tid, &detached, s_write_service, conn);
    if (rc != 0) {
      log("Could not creat sift write service thread: " + error_text(rc), olog);
      close_connection(fd);
      delete conn;
    }
  }
  return nullptr;
}
