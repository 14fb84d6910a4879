/*
 * Reads a regular file with one bounded readn call and returns the outcome as an enum, with errno
 * kept for the caller.
 */
#include "common/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/transfer.h"

text_file_result read_text_file(const std::string& path, size_t max_bytes, std::string& text) {
  text.clear();
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return text_file_result::cannot_open;
  struct stat st {};
  text_file_result result = text_file_result::ok;
  if (::fstat(fd, &st) != 0) {
    result = text_file_result::read_error;
  } else if (!S_ISREG(st.st_mode)) {
    result = text_file_result::not_regular;
  } else if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    result = text_file_result::too_large;
  } else {
    // One byte more than allowed tells a file that grew since fstat.
    text.resize(max_bytes + 1);
    // With max_bytes 10 the buffer holds 11 bytes: n = 11 means too large, while 10 or fewer is
    // the whole file, since readn stops short only at end of input.
    ssize_t n = readn(fd, &text[0], text.size());
    if (n < 0) {
      result = text_file_result::read_error;
    } else if (static_cast<size_t>(n) > max_bytes) {
      result = text_file_result::too_large;
    } else {
      text.resize(static_cast<size_t>(n));
    }
    if (result != text_file_result::ok) text.clear();
  }
  // close may change errno, which the caller needs after read_error.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}
