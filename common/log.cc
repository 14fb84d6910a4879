#include "common/log.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
<<<<<<< HEAD

#include "common/mutex.h"
=======
#include <mutex>
#include <system_error>
#include <thread>
>>>>>>> harden-worker

std::ofstream olog;

namespace {

<<<<<<< HEAD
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

=======
using clock_type = std::chrono::steady_clock;

// The repeat state of the stream written last. Allocated once and never
// freed, so the timer thread can use it while the process exits.
struct repeats_t {
  std::mutex lock;  // serialises whole entries on every stream
  std::condition_variable wake;  // a summary became due for olog
  std::ofstream* stream = nullptr;  // the stream of the last entry
  std::streamoff end = -1;  // its position after that entry
  std::string last;  // the last message written
  long count = 0;  // repeats of `last` not yet summarised
  clock_type::time_point due;  // when the summary of `count` must be written
  std::chrono::milliseconds interval{kLogRepeatSeconds * 1000};
  bool timer_started = false;
  bool exiting = false;  // olog is about to be destroyed: the timer stops
};

repeats_t& repeats() {
  static repeats_t* r = new repeats_t;
  return *r;
}

// Writes one entry; needs the lock.
void write_entry(std::ofstream& stream, const std::string& message) {
  std::string entry = log_entry(message, static_cast<long>(time(nullptr)));
  // Two flushes, as the format asks: after the leading line end and at the
  // end of the entry. Both happen under the lock, so entries never interleave.
  stream.write(entry.data(), 1);
  stream.flush();
  stream.write(entry.data() + 1, static_cast<std::streamsize>(entry.size() - 1));
  stream.flush();
}

// Writes the summary of the counted repeats, if any; needs the lock. A
// stream that has moved on since the repeated entry (closed, reopened on
// another file) gets none: the summary belongs after that entry.
void write_summary(repeats_t& r) {
  if (r.count == 0 || r.stream == nullptr) return;
  if (!r.stream->good() || r.stream->tellp() != std::streampos(r.end)) {
    r.count = 0;
    return;
  }
  write_entry(*r.stream, "last message repeated " + std::to_string(r.count) + " times");
  r.count = 0;
  r.end = r.stream->tellp();
}

// Writes olog's pending summary when it falls due, so a flood that stops is
// summarised without waiting for another entry.
void timer(repeats_t* r) {
  std::unique_lock<std::mutex> hold(r->lock);
  for (;;) {
    while (!r->exiting && (r->count == 0 || r->stream != &olog)) r->wake.wait(hold);
    if (r->exiting) return;
    if (clock_type::now() >= r->due)
      write_summary(*r);
    else
      r->wake.wait_until(hold, r->due);
  }
}

// At exit, before olog is destroyed: its pending summary is written and the
// timer leaves olog alone from then on.
void at_exit() {
  repeats_t& r = repeats();
  std::lock_guard<std::mutex> hold(r.lock);
  if (r.stream == &olog) write_summary(r);
  r.exiting = true;
  r.wake.notify_all();
}

>>>>>>> harden-worker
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
  std::lock_guard<std::mutex> hold(r.lock);
  r.interval = std::chrono::milliseconds(milliseconds);
}

int log(std::string message, std::ofstream& stream) {
<<<<<<< HEAD
  std::string entry = log_entry(message, static_cast<long>(time(nullptr)));
  mutex_lock hold(log_lock);
  write_entry(entry, stream);
=======
  repeats_t& r = repeats();
  std::lock_guard<std::mutex> hold(r.lock);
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
      r.wake.notify_all();
    }
    return 0;
  }
  if (same_stream) write_summary(r);
  else if (r.stream != &stream && r.stream != nullptr && r.count > 0 && r.stream == &olog)
    write_summary(r);  // olog lives for the process: its summary is never lost
  write_entry(stream, message);
  r.stream = &stream;
  r.last = std::move(message);
  r.count = 0;
  r.end = stream.good() ? static_cast<std::streamoff>(stream.tellp()) : -1;
>>>>>>> harden-worker
  return 0;
}
