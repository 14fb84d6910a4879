#include "common/err.h"

#include <unistd.h>

#include <cstring>

void err_write(const std::string& message) {
  // One write per line so concurrent reports do not interleave mid-line.
  std::string text = "\n" + message + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}
