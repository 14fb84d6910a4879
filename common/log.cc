#include "common/log.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "common/mutex.h"

std::ofstream olog;

namespace {

using clock_type = std::chrono::steady_clock;

// The repeat state of the stream written last. Allocated once and never
// freed, so the timer thread can use it while the process exits.
struct repeats_t {
  mutex lock;  // serialises whole entries on every stream
  condition wake;  // a summary became due for olog
  std::ofstream* stream GUARDED_BY(lock) = nullptr;  // the stream of the last entry
  std::streamoff end GUARDED_BY(lock) = -1;  // its position after that entry
  std::string last GUARDED_BY(lock);  // the last message written
  long count GUARDED_BY(lock) = 0;  // repeats of `last` not yet summarised
  clock_type::time_point due GUARDED_BY(lock);  // when the summary of `count` is due
  std::chrono::milliseconds interval GUARDED_BY(lock){kLogRepeatSeconds * 1000};
  bool timer_started GUARDED_BY(lock) = false;
  bool exiting GUARDED_BY(lock) = false;  // olog is about to be destroyed: the timer stops
};

repeats_t& repeats() {
  static repeats_t* r = new repeats_t;
  return *r;
}

// Writes one entry; the lock keeps entries whole.
void write_entry(repeats_t& r, std::ofstream& stream, const std::string& message)
    REQUIRES(r.lock) {
  (void)r;  // named for the lock requirement only
  std::string entry = log_entry(message, static_cast<long>(time(nullptr)));
  // Two flushes, as the format asks: after the leading line end and at the
  // end of the entry. Both happen under the lock, so entries never interleave.
  stream.write(entry.data(), 1);
  stream.flush();
  stream.write(entry.data() + 1, static_cast<std::streamsize>(entry.size() - 1));
  stream.flush();
}

// Writes the summary of the counted repeats, if any. A
// stream that has moved on since the repeated entry (closed, reopened on
// another file) gets none: the summary belongs after that entry.
void write_summary(repeats_t& r) REQUIRES(r.lock) {
  if (r.count == 0 || r.stream == nullptr) return;
  if (!r.stream->good() || r.stream->tellp() != std::streampos(r.end)) {
    r.count = 0;
    return;
  }
  write_entry(r, *r.stream, "last message repeated " + std::to_string(r.count) + " times");
  r.count = 0;
  r.end = r.stream->tellp();
}

// Writes olog's pending summary when it falls due, so a flood that stops is
// summarised without waiting for another entry.
void timer(repeats_t* r) {
  mutex_lock hold(r->lock);
  for (;;) {
    while (!r->exiting && (r->count == 0 || r->stream != &olog)) r->wake.wait(r->lock);
    if (r->exiting) return;
    if (clock_type::now() >= r->due)
      write_summary(*r);
    else
      r->wake.wait_until(r->lock, r->due);
  }
}

// At exit, before olog is destroyed: its pending summary is written and the
// timer leaves olog alone from then on.
void at_exit() {
  repeats_t& r = repeats();
  mutex_lock hold(r.lock);
  if (r.stream == &olog) write_summary(r);
  r.exiting = true;
  r.wake.broadcast();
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

void log_repeat_interval_ms(long milliseconds) {
  repeats_t& r = repeats();
  mutex_lock hold(r.lock);
  r.interval = std::chrono::milliseconds(milliseconds);
}

int log(std::string message, std::ofstream& stream) {
  repeats_t& r = repeats();
  mutex_lock hold(r.lock);
  // A repeat only while nothing else reached the stream since the last
  // entry: the stream is the same and stands where that entry ended (a
  // stream reopened on another file, say, does not).
  const bool same_stream = r.stream == &stream && stream.good() && r.end >= 0 &&
                           stream.tellp() == std::streampos(r.end);
  if (same_stream && message == r.last) {
    if (r.count == 0) r.due = clock_type::now() + r.interval;
    r.count++;
    if (clock_type::now() >= r.due) {
      write_summary(r);
    } else if (r.count == 1 && &stream == &olog) {
      if (!r.timer_started && !r.exiting) {
        r.timer_started = true;
        std::atexit(at_exit);
        try {
          std::thread(timer, &r).detach();
        } catch (const std::system_error&) {
          // No thread to spare: the count is written with the next entry.
        }
      }
      r.wake.broadcast();
    }
    return 0;
  }
  if (same_stream) write_summary(r);
  else if (r.stream != &stream && r.stream != nullptr && r.count > 0 && r.stream == &olog)
    write_summary(r);  // olog lives for the process: its summary is never lost
  write_entry(r, stream, message);
  r.stream = &stream;
  r.last = std::move(message);
  r.count = 0;
  r.end = stream.good() ? static_cast<std::streamoff>(stream.tellp()) : -1;
  return 0;
}
