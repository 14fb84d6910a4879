#include "common/error_text.h"

#include <cstring>

namespace {
// The GNU strerror_r returns the text, which may or may not be `buf`; the
// POSIX one returns 0 and fills `buf`. Either is taken here.
[[maybe_unused]] const char* text_of(const char* result, const char*) { return result; }
[[maybe_unused]] const char* text_of(int result, const char* buf) {
  return result == 0 ? buf : "Unknown error";
}
}  // namespace

std::string error_text(int err) {
  char buf[256];
  buf[0] = '\0';
  return text_of(strerror_r(err, buf, sizeof buf), buf);
}
