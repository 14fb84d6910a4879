/*
 * Both directions first try a kernel call in a lambda run by move_with_progress, and switch to
 * copy_through_buffer only if that call is refused before it has moved a byte. The fallback can
 * therefore start with the full size and neither repeat nor lose data. Success always means that
 * the full byte count was moved.
 */
#include "depot/stream.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/transfer.h"
#include "depot/protocol.h"

namespace {

// Largest piece handed to one sendfile or splice call.
constexpr size_t kKernelChunk = 256 * kBlockBytes;

// Moves `count` bytes that sit in the pipe `pipe_out` to `file`.
bool drain_pipe(int pipe_out, int file, size_t count) {
  ssize_t n = move_all(count, [&](size_t, size_t left) {
    return ::splice(pipe_out, nullptr, file, nullptr, left, SPLICE_F_MOVE);
  });
  return n == static_cast<ssize_t>(count);
}

}  // namespace

bool copy_through_buffer(int from, int to, size_t size, bool to_socket,
                         progress_deadline& progress) {
  std::vector<char> buffer(kStreamBytes);
  size_t left = size;
  while (left > 0) {
    // The last piece is cut to what is left, so no byte beyond `size` is taken from the source: 40
    // blocks go as 16, 16 and 8.
    size_t chunk = left < buffer.size() ? left : buffer.size();
    ssize_t in =
        to_socket ? readn(from, buffer.data(), chunk) : recvn(from, buffer.data(), chunk, progress);
    if (in != static_cast<ssize_t>(chunk)) return false;
    ssize_t out =
        to_socket ? sendn(to, buffer.data(), chunk, progress) : writen(to, buffer.data(), chunk);
    if (out != static_cast<ssize_t>(chunk)) return false;
    left -= chunk;
  }
  return true;
}

bool send_file(int file, int sock, size_t size, progress_deadline& progress) {
  off_t offset = 0;
  bool unsupported = false;
  ssize_t sent = move_with_progress(sock, POLLOUT, size, progress, [&](size_t, size_t left) {
    ssize_t n = ::sendfile(sock, file, &offset, std::min(left, kKernelChunk));
    // sendfile advances `offset` itself, so 0 means nothing has been sent yet; the same error
    // later on is a plain failure.
    if (n < 0 && offset == 0 && (errno == EINVAL || errno == ENOSYS)) unsupported = true;
    return n;  // 0: the file ended early
  });
  if (unsupported) return copy_through_buffer(file, sock, size, true, progress);
  return sent == static_cast<ssize_t>(size);
}

bool receive_file(int sock, int file, size_t size, progress_deadline& progress) {
  // With nothing to move, neither a pipe nor the socket is touched.
  if (size == 0) return true;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return copy_through_buffer(sock, file, size, false, progress);
  // A larger pipe means fewer calls; the default size is kept if refused.
  ::fcntl(pipe_fds[1], F_SETPIPE_SZ, static_cast<int>(kKernelChunk));
  bool unsupported = false;
  bool stored = true;
  ssize_t got = move_with_progress(sock, POLLIN, size, progress, [&](size_t done, size_t left) {
    // The pipe is empty before each call, so only the socket can make it wait.
    ssize_t n = ::splice(sock, nullptr, pipe_fds[1], nullptr, std::min(left, kKernelChunk),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && done == 0 && (errno == EINVAL || errno == ENOSYS)) unsupported = true;
    // Emptying the pipe completely here is what keeps the next splice from blocking on a full
    // pipe.
    if (n > 0 && !drain_pipe(pipe_fds[0], file, static_cast<size_t>(n))) {
      stored = false;
      // Replaces whatever errno the file side left, so that it cannot pass for a condition of the
      // socket.
      errno = EIO;
      return ssize_t{-1};
    }
    return n;
  });
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // The pipe is still empty here, since `unsupported` is set only while `done` is 0.
  if (unsupported) return copy_through_buffer(sock, file, size, false, progress);
  return stored && got == static_cast<ssize_t>(size);
}
