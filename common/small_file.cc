/*
 * Reads a regular file into a string under a size limit, tested once against fstat and again for
 * each chunk. Failures after the open clear ok and still reach the shared close at the end.
 */
#include "common/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool read_small_file(const std::string& path, size_t max_bytes, std::string& text,
                     std::string& why, bool* opened) {
  text.clear();
  if (opened) *opened = false;
  // O_NOCTTY keeps a terminal, refused below, from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  if (opened) *opened = true;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    ok = false;
  } else if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    why = "larger than " + std::to_string(max_bytes) + " bytes";
    ok = false;
  }
  // The size may change while reading: the bound holds whatever stat said.
  char buf[4096];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (text.size() + static_cast<size_t>(n) > max_bytes) {
      // With a bound of 5000, chunks of 4096 and 904 bytes are accepted; one more byte is refused.
      why = "larger than " + std::to_string(max_bytes) + " bytes";
      ok = false;
    } else {
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) text.clear();
  return ok;
}
