/*
 * Formats and checks what the user types: whole_number passes a refused value's range complaint to
 * usage_error, which exits with the tool's own status, so callers see in-range numbers only.
 */
#include "tools/master/cli.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "tools/cmdline/cmdline.h"

namespace cli {

void usage_error(const usage_t& u, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n%s", u.program, message.c_str(), u.text);
  std::exit(u.status);
}

long whole_number(const usage_t& u, const std::string& what, const std::string& v, long lo,
                  long hi) {
  long n = 0;
  if (!cmdline::parse_whole(v, lo, hi, n))
    usage_error(u, cmdline::range_complaint(lo, hi)(what, v));
  return n;
}

std::string seconds_text(double s) {
  char buf[32];
  // "%g" keeps six significant digits and drops trailing zeros: 90.0 reads "90".
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

double monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

}  // namespace cli
