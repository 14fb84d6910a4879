// Command-line helpers for the tools that read their arguments themselves
// (the option tables are in tools/cmdline): usage errors, whole numbers in
// a range, the monotonic clock. Usage errors print the message and the
// tool's usage text to standard error and end the process.
#pragma once

#include <string>

namespace cli {

struct usage_t {
  const char* program;  // e.g. "sift-master"
  const char* text;     // the usage text
  int status;           // exit status of a usage error
};

[[noreturn]] void usage_error(const usage_t& u, const std::string& message);

// `v` as a whole number in [lo, hi]; a usage error naming `what` otherwise.
long whole_number(const usage_t& u, const std::string& what, const std::string& v, long lo,
                  long hi);

// Seconds as a user writes them: "30", "1.5".
std::string seconds_text(double s);

// Seconds on the monotonic clock.
double monotonic_seconds();

}  // namespace cli
