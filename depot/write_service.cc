#include "depot/write_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <vector>

#include "common/log.h"
#include "common/transfer.h"
#include "depot/conf.h"
#include "depot/protocol.h"
#include "image/pgm.h"

namespace {

// Attempts at finding an unused temporary name before giving up.
constexpr int kTempAttempts = 8;
constexpr mode_t kStoredMode = 0660;

// Creates a fresh temporary file beside `path`; -1 when none can be made.
int create_temp(const char* prefix, const std::string& name, std::string& temp) {
  for (int i = 0; i < kTempAttempts; i++) {
    temp = temp_path_for(prefix, name);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kStoredMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Receives `size` bytes from the connection into `file`. False when the
// peer sends fewer (it closed, failed or stalled past its time-out) or the
// file does not take them.
bool receive_into(int fd, int file, size_t size) {
  std::vector<char> buffer(kStreamBytes);
  size_t left = size;
  while (left > 0) {
    size_t chunk = left < buffer.size() ? left : buffer.size();
    if (readn(fd, buffer.data(), chunk) != static_cast<ssize_t>(chunk)) return false;
    if (writen(file, buffer.data(), chunk) != static_cast<ssize_t>(chunk)) return false;
    left -= chunk;
  }
  return true;
}

// Stores the data of one exchange under `path`. The bytes go to a temporary
// file that replaces `path` only when all of them arrived and were written,
// so a broken transfer leaves an older file untouched and nothing behind.
bool store(int fd, const char* prefix, const std::string& name, const std::string& path,
           size_t size) {
  std::string temp;
  int file = create_temp(prefix, name, temp);
  if (file < 0) return false;
  bool ok = receive_into(fd, file, size);
  if (::close(file) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

void serve_write(int fd, in_addr_t peer) {
  file_msg_t msg{};
  ssize_t got = ::recv(fd, &msg, sizeof msg, 0);
  std::string who = requester_text(peer, msg.sender);

  std::string path;
  path_result checked =
      got == static_cast<ssize_t>(sizeof msg) ? depot_path(msg.file, path) : path_result::refused;
  if (checked != path_result::ok) {
    msg.status = kWriteBadRequest;
    send_msg(fd, msg);
    if (checked == path_result::too_long)
      log("Path too long: " + path + " sent by " + who, olog);
    else
      log("Wrong MSG From " + who + " for writing data", olog);
    return;
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    msg.status = kWriteExists;
    send_msg(fd, msg);  // a peer that never reads this reply is fine
    log("File " + path + " Exist! ", olog);
  }

  const char* prefix = msg.file.directory == kDirImages ? img_dir : key_dir;
  bool ok = store(fd, prefix, msg.file.name, path, msg.file.size);
  if (ok)
    log("Recieving " + path + " form " + who + " : Success ", olog);
  else
    log("Recieving " + path + " from " + who + " : Error ", olog);
}

void* s_write_service(void* arg) {
  write_connection_t* conn = static_cast<write_connection_t*>(arg);
  serve_write(conn->fd, conn->peer);
  close_connection(conn->fd);
  delete conn;
  return nullptr;
}

void* s_write(void*) {
  if (Tarn::verbose) std::cout << "\n write port = " << fs_wport << std::endl;
  int listen_fd = open_listener(fs_wport, "write");
  if (listen_fd < 0) return nullptr;
  log("Depot write module listening on " + std::to_string(fs_wport) + " ", olog);

  pthread_attr_t detached;
  pthread_attr_init(&detached);
  pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
  for (;;) {
    sockaddr_in peer{};
    int fd = accept_connection(listen_fd, "write", peer);
    if (fd < 0) continue;
    write_connection_t* conn = new write_connection_t{fd, peer.sin_addr.s_addr};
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
