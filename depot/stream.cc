#include "depot/stream.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/transfer.h"
#include "depot/protocol.h"

namespace {

// Largest piece handed to one sendfile or splice call.
constexpr size_t kKernelChunk = 256 * kBlockBytes;

// Moves `count` bytes that sit in the pipe `pipe_out` to `file`.
bool drain_pipe(int pipe_out, int file, size_t count) {
  while (count > 0) {
    ssize_t n = retry_interrupted(
        [&] { return ::splice(pipe_out, nullptr, file, nullptr, count, SPLICE_F_MOVE); });
    if (n <= 0) return false;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool copy_through_buffer(int from, int to, size_t size, bool to_socket) {
  std::vector<char> buffer(kStreamBytes);
  size_t left = size;
  while (left > 0) {
    size_t chunk = left < buffer.size() ? left : buffer.size();
    if (readn(from, buffer.data(), chunk) != static_cast<ssize_t>(chunk)) return false;
    ssize_t out = to_socket ? sendn(to, buffer.data(), chunk) : writen(to, buffer.data(), chunk);
    if (out != static_cast<ssize_t>(chunk)) return false;
    left -= chunk;
  }
  return true;
}

bool send_file(int file, int sock, size_t size) {
  off_t offset = 0;
  size_t left = size;
  while (left > 0) {
    ssize_t n = retry_interrupted(
        [&] { return ::sendfile(sock, file, &offset, left < kKernelChunk ? left : kKernelChunk); });
    if (n < 0 && offset == 0 && (errno == EINVAL || errno == ENOSYS))
      return copy_through_buffer(file, sock, size, true);
    if (n <= 0) return false;  // 0: the file ended early
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool receive_file(int sock, int file, size_t size) {
  if (size == 0) return true;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return copy_through_buffer(sock, file, size, false);
  // A larger pipe means fewer calls; the default size is kept if refused.
  ::fcntl(pipe_fds[1], F_SETPIPE_SZ, static_cast<int>(kKernelChunk));
  bool ok = true;
  size_t left = size;
  while (left > 0) {
    ssize_t n = retry_interrupted([&] {
      return ::splice(sock, nullptr, pipe_fds[1], nullptr, left < kKernelChunk ? left : kKernelChunk,
                      SPLICE_F_MOVE);
    });
    if (n < 0 && left == size && (errno == EINVAL || errno == ENOSYS)) {
      ok = copy_through_buffer(sock, file, size, false);
      break;
    }
    if (n <= 0 || !drain_pipe(pipe_fds[0], file, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
    left -= static_cast<size_t>(n);
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  return ok;
}
