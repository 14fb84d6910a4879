#include "depot/read_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "common/log.h"
#include "depot/conf.h"
#include "depot/protocol.h"
#include "depot/stream.h"
#include "image/pgm.h"

namespace {

// Opens `path` for serving when it names a regular file; -1 otherwise. A
// directory or a file that cannot be opened is treated as absent rather
// than announced as found and then not sent. O_NONBLOCK keeps a FIFO from
// stalling the open; it has no effect on regular files.
int open_stored(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void serve_read(int fd, in_addr_t peer) {
  file_msg_t msg;
  bool whole = receive_request(fd, msg);
  std::string who = requester_text(peer, msg.sender);

  if (!whole || msg.type != kFileRead) {
    msg.status = kReadBadRequest;
    send_msg(fd, msg);
    log("Wrong MSG From " + who + " for reading data", olog);
    return;
  }

  std::string path;
  path_result checked = depot_path(msg.file, path);
  if (checked == path_result::too_long) {
    msg.status = kReadNotFound;
    send_msg(fd, msg);
    log("Path too long: " + path + " requested by " + who, olog);
    return;
  }
  if (checked == path_result::refused) path = name_text(msg.file.name);

  struct stat st {};
  int file = checked == path_result::ok ? open_stored(path, st) : -1;
  if (file < 0) {
    msg.status = kReadNotFound;
    send_msg(fd, msg);
    log("File " + path + " Not Found! ", olog);
    return;
  }
  if (st.st_size >= kMaxFileBytes) {
    ::close(file);
    msg.status = kReadNotFound;
    send_msg(fd, msg);
    log("File " + path + " Too Large! ", olog);
    return;
  }

  size_t size = static_cast<size_t>(st.st_size);
  msg.file.size = static_cast<uint32_t>(size);
  msg.status = kReadFound;
  bool ok = send_msg(fd, msg) && send_file(file, fd, size);
  ::close(file);
  log("Sending " + path + " to " + who + (ok ? " : Success " : " : Error "), olog);
}

void* s_read_service(void* arg) {
  const int listen_fd = *static_cast<const int*>(arg);
  for (;;) {
    sockaddr_in peer{};
    read_lock.lock();
    int fd = accept_connection(listen_fd, "read", peer);
    read_lock.unlock();
    if (fd < 0) continue;
    set_peer_timeouts(fd, kPeerTimeout);
    serve_read(fd, peer.sin_addr.s_addr);
    close_connection(fd);
  }
  return nullptr;
}

void* s_read(void*) {
  if (Tarn::verbose) std::cout << "\n read port = " << fs_rport << std::endl;
  // Lives for the whole process: the server threads keep its address.
  static int listen_fd = -1;
  listen_fd = open_listener(fs_rport, "read");
  if (listen_fd < 0) return nullptr;
  log("Depot read module listening on " + std::to_string(fs_rport) + " ", olog);

  for (int i = 0; i < kReadPoolThreads; i++) {
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, s_read_service, &listen_fd);
    if (rc != 0) log("Could not creat sift read service thread: " + error_text(rc), olog);
  }
  for (;;) pause();
  return nullptr;
}
