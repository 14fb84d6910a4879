#include "common/log.h"

#include <ctime>

#include "common/mutex.h"

std::ofstream olog;

namespace {

mutex log_lock;  // serialises whole entries on every stream

// Writes one formatted entry; the lock keeps entries whole.
void write_entry(const std::string& entry, std::ofstream& stream) REQUIRES(log_lock) {
  // Two flushes, as the format asks: after the leading line end and at the
  // end of the entry. Both happen under the lock, so entries never interleave.
  stream.write(entry.data(), 1);
  stream.flush();
  stream.write(entry.data() + 1, static_cast<std::streamsize>(entry.size() - 1));
  stream.flush();
}

}  // namespace

std::string log_entry(const std::string& message, long t) {
  time_t now = static_cast<time_t>(t);
  char when[32];
  // ctime_r is the reentrant form; its text is 24 characters and a newline.
  if (ctime_r(&now, when) == nullptr) when[0] = '\0';
  std::string stamp(when);
  if (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
  return "\n" + stamp + "  --  " + message + "\n";
}

int log(std::string message, std::ofstream& stream) {
  std::string entry = log_entry(message, static_cast<long>(time(nullptr)));
  mutex_lock hold(log_lock);
  write_entry(entry, stream);
  return 0;
}
