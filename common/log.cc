#include "common/log.h"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "common/mutex.h"

std::ofstream olog;

namespace {

using clock_type = std::chrono::steady_clock;

// The budget of one stream in its current window.
struct budget_t {
  std::ofstream* stream = nullptr;
  clock_type::time_point window_end;  // when the current window ends
  long written = 0;                   // entries written in the current window
  long dropped = 0;                   // messages not written in it
  std::streamoff end = -1;            // the stream's position after the last entry written
};

// The repeat state of the stream written last, and the budgets. Allocated
// once and never freed, so the timer thread can use it while the process
// exits.
struct repeats_t {
  mutex lock;                                        // serialises whole entries on every stream
  condition wake;                                    // a summary became due for olog
  std::ofstream* stream GUARDED_BY(lock) = nullptr;  // the stream of the last entry
  std::streamoff end GUARDED_BY(lock) = -1;          // its position after that entry
  std::string last GUARDED_BY(lock);                 // the last message written
  long count GUARDED_BY(lock) = 0;                   // repeats of `last` not yet summarised
  clock_type::time_point due GUARDED_BY(lock);       // when the summary of `count` is due
  std::chrono::milliseconds interval GUARDED_BY(lock){kLogRepeatSeconds * 1000};
  // One budget per stream in use; a stream whose window ended with nothing
  // dropped needs none and loses its record.
  std::vector<budget_t> budgets GUARDED_BY(lock);
  long budget GUARDED_BY(lock) = kLogBudgetEntries;  // entries per window
  std::chrono::milliseconds window GUARDED_BY(lock){kLogBudgetSeconds * 1000};
  bool timer_started GUARDED_BY(lock) = false;
  bool exiting GUARDED_BY(lock) = false;  // olog is about to be destroyed: the timer stops
};

repeats_t& repeats() {
  static repeats_t* r = new repeats_t;
  return *r;
}

budget_t* find_budget(repeats_t& r, const std::ofstream* stream) REQUIRES(r.lock) {
  for (budget_t& b : r.budgets)
    if (b.stream == stream) return &b;
  return nullptr;
}

// Writes one entry; the lock keeps entries whole. The entry spends the
// stream's budget when `spends` is set.
void write_entry(repeats_t& r, std::ofstream& stream, const std::string& message,
                 bool spends = true) REQUIRES(r.lock) {
  std::string entry = log_entry(message, static_cast<long>(time(nullptr)));
  // Two flushes, as the format asks: after the leading line end and at the
  // end of the entry. Both happen under the lock, so entries never interleave.
  stream.write(entry.data(), 1);
  stream.flush();
  stream.write(entry.data() + 1, static_cast<std::streamsize>(entry.size() - 1));
  stream.flush();
  if (budget_t* b = find_budget(r, &stream)) {
    if (spends) b->written++;
    b->end = stream.good() ? static_cast<std::streamoff>(stream.tellp()) : -1;
  }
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

// Writes the count of the messages `b` dropped, if any, and starts a new
// window at `now`. The count does not spend the new window's budget.
void next_window(repeats_t& r, budget_t& b, clock_type::time_point now) REQUIRES(r.lock) {
  const long dropped = b.dropped;
  b.window_end = now + r.window;
  b.written = 0;
  b.dropped = 0;
  if (dropped > 0 && b.stream->good() && b.stream->tellp() == std::streampos(b.end)) {
    write_entry(r, *b.stream, std::to_string(dropped) + " further messages not logged", false);
  }
}

// The budget of `stream` at `now`, its window rolled over if it ended. A
// stream that does not stand where its last entry left it (reopened on
// another file, say) starts afresh: a count of dropped messages belongs to
// the file they were dropped from.
budget_t& budget_at(repeats_t& r, std::ofstream& stream, clock_type::time_point now)
    REQUIRES(r.lock) {
  // Records of windows that ended with nothing dropped are of no use.
  for (size_t i = 0; i < r.budgets.size();) {
    const budget_t& b = r.budgets[i];
    if (b.stream != &stream && b.dropped == 0 && now >= b.window_end) {
      r.budgets[i] = r.budgets.back();
      r.budgets.pop_back();
    } else {
      i++;
    }
  }
  budget_t* b = find_budget(r, &stream);
  if (b == nullptr) {
    r.budgets.push_back(budget_t{});
    b = &r.budgets.back();
    b->stream = &stream;
    b->window_end = now + r.window;
  } else if (!stream.good() || stream.tellp() != std::streampos(b->end)) {
    b->dropped = 0;
    b->written = 0;
    b->window_end = now + r.window;
  } else if (now >= b->window_end) {
    next_window(r, *b, now);
  }
  b->end = stream.good() ? static_cast<std::streamoff>(stream.tellp()) : -1;
  return *b;
}

void* timer(void* arg);
void at_exit();

// Starts the timer that writes olog's summaries when they fall due.
void start_timer(repeats_t& r) REQUIRES(r.lock) {
  if (r.timer_started || r.exiting) return;
  r.timer_started = true;
  std::atexit(at_exit);
  // A plain detached thread: when none can be made (no memory or
  // descriptors to spare) the counts are written with the next entries.
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  pthread_create(&id, &attr, timer, &r);
  pthread_attr_destroy(&attr);
}

// Writes olog's pending summaries when they fall due, so a flood that stops
// is summarised without waiting for another entry.
void* timer(void* arg) {
  repeats_t* r = static_cast<repeats_t*>(arg);
  mutex_lock hold(r->lock);
  while (!r->exiting) {
    const bool repeats_pending = r->count > 0 && r->stream == &olog;
    budget_t* b = find_budget(*r, &olog);
    const bool drops_pending = b != nullptr && b->dropped > 0;
    if (!repeats_pending && !drops_pending) {
      r->wake.wait(r->lock);
      continue;
    }
    const auto now = clock_type::now();
    if (repeats_pending && now >= r->due) {
      write_summary(*r);
    } else if (drops_pending && now >= b->window_end) {
      next_window(*r, *b, now);
    } else {
      auto until = repeats_pending ? r->due : b->window_end;
      if (drops_pending && b->window_end < until) until = b->window_end;
      r->wake.wait_until(r->lock, until);
    }
  }
  return nullptr;
}

// At exit, before olog is destroyed: its pending summaries are written and
// the timer leaves olog alone from then on.
void at_exit() {
  repeats_t& r = repeats();
  mutex_lock hold(r.lock);
  if (r.stream == &olog) write_summary(r);
  if (budget_t* b = find_budget(r, &olog)) {
    if (b->dropped > 0) next_window(r, *b, clock_type::now());
  }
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

void log_budget(long entries, long window_ms) {
  repeats_t& r = repeats();
  mutex_lock hold(r.lock);
  r.budget = entries;
  r.window = std::chrono::milliseconds(window_ms);
}

int log(std::string message, std::ofstream& stream) {
  repeats_t& r = repeats();
  mutex_lock hold(r.lock);
  const auto now = clock_type::now();
  // A repeat only while nothing else reached the stream since the last
  // entry: the stream is the same and stands where that entry ended (a
  // stream reopened on another file, say, does not).
  const bool same_stream =
      r.stream == &stream && stream.good() && r.end >= 0 && stream.tellp() == std::streampos(r.end);
  if (same_stream && message == r.last) {
    if (r.count == 0) r.due = now + r.interval;
    r.count++;
    if (now >= r.due) {
      write_summary(r);
    } else if (r.count == 1 && &stream == &olog) {
      start_timer(r);
      r.wake.broadcast();
    }
    return 0;
  }
  if (same_stream)
    write_summary(r);
  else if (r.stream != &stream && r.stream != nullptr && r.count > 0 && r.stream == &olog)
    write_summary(r);  // olog lives for the process: its summary is never lost
  budget_t& b = budget_at(r, stream, now);
  if (b.written >= r.budget) {
    // Not written but counted. Nothing is left to repeat: the message after
    // this one follows a gap in the file, not the last entry.
    b.dropped++;
    r.stream = &stream;
    r.last.clear();
    r.count = 0;
    r.end = -1;
    if (b.dropped == 1 && &stream == &olog) {
      start_timer(r);
      r.wake.broadcast();
    }
    return 0;
  }
  write_entry(r, stream, message);
  r.stream = &stream;
  r.last = std::move(message);
  r.count = 0;
  r.end = stream.good() ? static_cast<std::streamoff>(stream.tellp()) : -1;
  return 0;
}
