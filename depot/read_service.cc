#include "depot/read_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <thread>
#include <vector>

#include "common/log.h"
#include "depot/conf.h"
#include "depot/protocol.h"
#include "depot/stream.h"
#include "image/pgm.h"

namespace {

enum class opened { file, missing, failed };

// Opens `path` for serving. file: `fd` and `st` describe a regular file.
// missing: no regular file is there (a directory, a FIFO or nothing). failed:
// the open failed for another reason (errno tells), such as a lack of
// descriptors, which is no proof that the file is missing. O_NONBLOCK keeps a
// FIFO from stalling the open; it has no effect on regular files.
opened open_stored(const std::string& path, struct stat& st, int& fd) {
  fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? opened::missing : opened::failed;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fd = -1;
    return opened::missing;
  }
  return opened::file;
}

using clock_type = progress_deadline::clock;

// A connection the pool accepted whose request has not been taken yet.
struct waiting_t {
  int fd;
  in_addr_t peer;
  clock_type::time_point accepted;
};

// The read module's waiting room: connections accepted but not yet served,
// at most kReadWaiting of them.
std::vector<waiting_t> waiting GUARDED_BY(read_lock);

waiting_t take_waiting(size_t i) REQUIRES(read_lock) {
  waiting_t w = waiting[i];
  waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
  return w;
}

// With read_lock held: waits for the next connection to serve, one whose
// request has arrived (or that closed or failed) or whose request deadline
// has passed, accepting new connections into the waiting room meanwhile.
// A connection that sends nothing thus costs a descriptor and a place in
// the room for at most the request deadline, never a server thread.
waiting_t next_to_serve(int listen_fd, const exchange_limits& limits) REQUIRES(read_lock) {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    auto deadline = clock_type::time_point::max();
    for (const waiting_t& w : waiting) {
      fds.push_back({w.fd, POLLIN, 0});
      deadline = std::min(deadline, w.accepted + limits.request);
    }
    // A full room leaves further connections in the listen queue.
    bool room = waiting.size() < kReadWaiting;
    if (room) fds.push_back({listen_fd, POLLIN, 0});
    if (poll_until(fds.data(), fds.size(), deadline) < 0) {
      std::this_thread::sleep_for(kAcceptBackoff);  // out of memory: do not spin
      continue;
    }
    for (size_t i = 0; i < waiting.size(); i++)
      if (fds[i].revents != 0) return take_waiting(i);
    auto now = clock_type::now();
    for (size_t i = 0; i < waiting.size(); i++)
      if (now >= waiting[i].accepted + limits.request) return take_waiting(i);
    if (room && fds.back().revents != 0) {
      sockaddr_in peer{};
      int fd = accept_connection(listen_fd, "read", peer);
      if (fd >= 0) waiting.push_back({fd, peer.sin_addr.s_addr, clock_type::now()});
    }
  }
}

}  // namespace

void serve_read(int fd, in_addr_t peer, const exchange_limits& limits,
                progress_deadline::clock::time_point accepted) {
  progress_deadline progress(limits.progress, accepted);
  set_nonblocking(fd);
  file_msg_t msg;
  bool whole = receive_request(fd, msg, accepted + limits.request, progress);
  std::string who = requester_text(peer, msg.sender);

  if (!whole || msg.type != kFileRead) {
    msg.status = kReadBadRequest;
    send_msg(fd, msg, progress);
    log("Wrong MSG From " + who + " for reading data", olog);
    return;
  }

  std::string path;
  path_result checked = depot_path(msg.file, path);
  if (checked == path_result::too_long) {
    msg.status = kReadNotFound;
    send_msg(fd, msg, progress);
    log("Path too long: " + path + " requested by " + who, olog);
    return;
  }
  if (checked == path_result::refused) path = name_text(msg.file.name);

  struct stat st {};
  int file = -1;
  opened how = checked == path_result::ok ? open_stored(path, st, file) : opened::missing;
  if (how == opened::failed) {
    // The file may well be there: answer as a read that failed, not as a
    // missing file. When its length can still be told, the client gets the
    // found reply and then no data (a short transfer); either way the
    // connection is reset so that the client cannot take it for a success.
    // (An empty file gets no reply: the found reply alone would be a
    // complete transfer.)
    log("Could not open " + path + ": " + error_text(errno), olog);
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        st.st_size < kMaxFileBytes) {
      msg.file.size = static_cast<uint32_t>(st.st_size);
      msg.status = kReadFound;
      send_msg(fd, msg, progress);
    }
    reset_on_close(fd);
    log("Sending " + path + " to " + who + " : Error ", olog);
    return;
  }
  if (how == opened::missing) {
    msg.status = kReadNotFound;
    send_msg(fd, msg, progress);
    log("File " + path + " Not Found! ", olog);
    return;
  }
  if (st.st_size >= kMaxFileBytes) {
    ::close(file);
    msg.status = kReadNotFound;
    send_msg(fd, msg, progress);
    log("File " + path + " Too Large! ", olog);
    return;
  }

  size_t size = static_cast<size_t>(st.st_size);
  msg.file.size = static_cast<uint32_t>(size);
  msg.status = kReadFound;
  bool ok = send_msg(fd, msg, progress) && send_file(file, fd, size, progress);
  ::close(file);
  if (!ok) reset_on_close(fd);
  log("Sending " + path + " to " + who + (ok ? " : Success " : " : Error "), olog);
}

void* s_read_service(void* arg) {
  const int listen_fd = *static_cast<const int*>(arg);
  for (;;) {
    read_lock.lock();
    waiting_t next = next_to_serve(listen_fd, kExchangeLimits);
    read_lock.unlock();
    serve_read(next.fd, next.peer, kExchangeLimits, next.accepted);
    close_connection(next.fd);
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
  if (fs_rport == 0)
    log("Depot read module bound to port " + std::to_string(bound_port(listen_fd)), olog);

  for (int i = 0; i < kReadPoolThreads; i++) {
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, s_read_service, &listen_fd);
    if (rc != 0) log("Could not creat sift read service thread: " + error_text(rc), olog);
  }
  for (;;) pause();
  return nullptr;
}
