/*
 * Turns option text into checked numbers for the tools and reads the monotonic clock. Both parsers
 * accept a value only if the conversion used up the entire string, and pass anything else to
 * usage_error, which ends the process, so callers have no failure value to test.
 */
#include "tools/master/cli.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace cli {

void usage_error(const usage_t& u, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n%s", u.program, message.c_str(), u.text);
  std::exit(u.status);
}

long whole_number(const usage_t& u, const std::string& what, const std::string& v, long lo,
                  long hi) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(v.c_str(), &end, 10);
  // errno catches numbers too large for a long, which strtol clamps to the nearest limit and which
  // could otherwise pass the range test.
  if (v.empty() || *end != '\0' || errno != 0 || n < lo || n > hi)
    usage_error(u, what + " wants a whole number from " + std::to_string(lo) + " to " +
                       std::to_string(hi) + ", not \"" + v + "\"");
  return n;
}

double seconds(const usage_t& u, const std::string& what, const std::string& v, bool zero_ok,
               double max) {
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  bool in_range = zero_ok ? d >= 0 : d > 0;
  if (v.empty() || *end != '\0' || !in_range || !(d <= max))
    usage_error(u, what + " wants a number of seconds, not \"" + v + "\"");
  return d;
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

double monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

}  // namespace cli
