// Event log: entry format, and whole entries under concurrent writers.
#include "common/log.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

// The 24-character ctime form: "Thu Dec 17 10:04:53 2026".
bool is_stamp(const std::string& s) {
  const char* shape = "Aaa Aaa _9 99:99:99 9999";
  if (s.size() != 24) return false;
  for (size_t i = 0; i < 24; i++) {
    char c = s[i], k = shape[i];
    bool ok = (k == 'A' && c >= 'A' && c <= 'Z') || (k == 'a' && c >= 'a' && c <= 'z') ||
              (k == '9' && c >= '0' && c <= '9') ||
              (k == '_' && (c == ' ' || (c >= '0' && c <= '9'))) || (k == c);
    if (!ok) return false;
  }
  return true;
}

TEST(Log, EntryOnEmptyFile) {
  harness::TempDir dir;
  std::string path = dir / "worker.log";
  std::ofstream out(path, std::ios::app | std::ios::binary);
  EXPECT_EQ(log("Worker Started.", out), 0);
  std::string text = harness::read_file(path);
  ASSERT_EQ(text.size(), 1 + 24 + 6 + 15 + 1) << text;
  EXPECT_EQ(text[0], '\n');
  EXPECT_TRUE(is_stamp(text.substr(1, 24))) << text;
  EXPECT_EQ(text.substr(25), "  --  Worker Started.\n");
}

TEST(Log, EntryTextForAKnownTime) {
  // 24-character ctime form without its newline; local time zone applies.
  std::string e = log_entry("x", 0);
  EXPECT_EQ(e.front(), '\n');
  EXPECT_EQ(e.size(), 1u + 24 + 6 + 1 + 1);
  EXPECT_EQ(e.substr(25), "  --  x\n");
}

TEST(Log, FailedStreamLosesTheEntryQuietly) {
  std::ofstream closed;
  EXPECT_EQ(log("lost", closed), 0);
}

TEST(Log, ConcurrentCallsGiveWholeEntries) {
  harness::TempDir dir;
  std::string path = dir / "many.log";
  std::ofstream out(path, std::ios::app | std::ios::binary);
  const int threads = 16, per_thread = 200;
  // All entries are written: the budget is not what this test is about.
  log_budget(threads * per_thread, 60000);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&out, t] {
      for (int i = 0; i < per_thread; i++) {
        std::string msg = "thread " + std::to_string(t) + " entry " + std::to_string(i) + " ";
        msg += std::string(static_cast<size_t>(50 + (t * 37 + i) % 400), 'a' + t);
        log(msg, out);
      }
    });
  }
  for (auto& th : pool) th.join();
  out.close();
  log_budget(kLogBudgetEntries, kLogBudgetSeconds * 1000);

  // Every entry is "\n<stamp>  --  <message>\n"; the file is their concatenation.
  std::string text = harness::read_file(path);
  size_t pos = 0;
  int entries = 0;
  std::vector<int> next(threads, 0);
  while (pos < text.size()) {
    ASSERT_EQ(text[pos], '\n') << "at " << pos;
    ASSERT_TRUE(is_stamp(text.substr(pos + 1, 24))) << "at " << pos;
    ASSERT_EQ(text.substr(pos + 25, 6), "  --  ");
    size_t end = text.find('\n', pos + 31);
    ASSERT_NE(end, std::string::npos);
    std::istringstream msg(text.substr(pos + 31, end - pos - 31));
    std::string word, fill;
    int t = -1, i = -1;
    msg >> word >> t >> word >> i >> fill;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    EXPECT_EQ(i, next[t]++) << "entries of one thread keep their order";
    EXPECT_EQ(fill, std::string(static_cast<size_t>(50 + (t * 37 + i) % 400), 'a' + t));
    entries++;
    pos = end + 1;
  }
  EXPECT_EQ(entries, threads * per_thread);
}

// The messages of a log file's entries, in order.
std::vector<std::string> messages(const std::string& path) {
  std::vector<std::string> out;
  std::string text = harness::read_file(path);
  for (size_t at = text.find("  --  "); at != std::string::npos; at = text.find("  --  ", at)) {
    size_t end = text.find('\n', at);
    out.push_back(text.substr(at + 6, end - at - 6));
    at = end;
  }
  return out;
}

TEST(LogRepeats, ARepeatedMessageIsWrittenOnceThenCounted) {
  struct Case {
    const char* name;
    std::vector<std::string> logged;
    std::vector<std::string> written;
  } cases[] = {
      {"one repeat run", {"a", "a", "a", "b"}, {"a", "last message repeated 2 times", "b"}},
      {"not consecutive", {"a", "b", "a", "b"}, {"a", "b", "a", "b"}},
      {"two runs",
       {"a", "a", "b", "b", "b", "a"},
       {"a", "last message repeated 1 times", "b", "last message repeated 2 times", "a"}},
      {"no repeat", {"a", "b"}, {"a", "b"}},
      // A repeat that no other message follows is summarised when it falls
      // due (olog only, below) or at the next message.
      {"trailing run", {"a", "a"}, {"a"}},
  };
  for (const Case& c : cases) {
    harness::TempDir dir;
    std::string path = dir / "x.log";
    std::ofstream out(path, std::ios::app | std::ios::binary);
    for (const std::string& m : c.logged) log(m, out);
    out.close();
    EXPECT_EQ(messages(path), c.written) << c.name;
  }
}

TEST(LogRepeats, AnythingElseOnTheStreamEndsTheRun) {
  harness::TempDir dir;
  std::string path = dir / "x.log";
  std::ofstream out(path, std::ios::app | std::ios::binary);
  log("a", out);
  out << "\nwritten past the log  --  by hand\n" << std::flush;
  log("a", out);
  // Reopened on another file: the first message there is written too.
  out.close();
  out.clear();
  std::string other = dir / "y.log";
  out.open(other, std::ios::app | std::ios::binary);
  log("a", out);
  out.close();
  EXPECT_EQ(messages(path), (std::vector<std::string>{"a", "by hand", "a"}));
  EXPECT_EQ(messages(other), (std::vector<std::string>{"a"}));
}

TEST(LogRepeats, AFloodOnTheProgramLogIsSummarisedOncePerIntervalAndWhenItStops) {
  harness::TempDir dir;
  std::string path = dir / "flood.log";
  olog.open(path, std::ios::app | std::ios::binary);
  log_repeat_interval_ms(200);
  log("start", olog);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  long sent = 0;
  while (std::chrono::steady_clock::now() < until) {
    log("Error receiving job: 135 bytes", olog);
    sent++;
  }
  // Nothing follows the flood: the timer writes its last summary.
  auto counted = [&] {
    long total = 0;
    for (const std::string& e : messages(path)) {
      long n = 0;
      if (std::sscanf(e.c_str(), "last message repeated %ld times", &n) == 1) total += n;
    }
    return total;
  };
  EXPECT_TRUE(
      harness::wait_until([&] { return counted() == sent - 1; }, std::chrono::milliseconds(3000)));
  log_repeat_interval_ms(kLogRepeatSeconds * 1000);
  auto m = messages(path);
  olog.close();
  olog.clear();
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m[0], "start");
  EXPECT_EQ(m[1], "Error receiving job: 135 bytes");
  for (size_t i = 2; i < m.size(); i++)
    EXPECT_EQ(m[i].rfind("last message repeated ", 0), 0u) << m[i];
  EXPECT_EQ(counted(), sent - 1);
  // About one summary per 200 ms of a one-second flood, however many lines.
  EXPECT_LE(m.size(), 2u + 8u) << sent << " messages";
  EXPECT_GT(sent, 1000);
}

// One step of a budget case: log `n` messages that differ from each other
// and from everything before, repeat the last message `n` times, or wait
// until the window has ended.
struct Step {
  enum Kind { distinct, repeat, wait } kind;
  long n;
};

// A file's messages with each run of the distinct messages of a budget case
// told as "N distinct", so the expectation stays short.
std::vector<std::string> runs(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  long run = 0;
  for (const std::string& e : entries) {
    if (e.rfind("m ", 0) == 0) {
      run++;
      continue;
    }
    if (run > 0) out.push_back(std::to_string(run) + " distinct");
    run = 0;
    out.push_back(e);
  }
  if (run > 0) out.push_back(std::to_string(run) + " distinct");
  return out;
}

std::string n_of(long n, const char* what) { return std::to_string(n) + what; }

TEST(LogBudget, MessagesBeyondTheBudgetAreCountedAndTheCountWrittenWhenTheWindowEnds) {
  const long B = kLogBudgetEntries;
  const auto window = std::chrono::milliseconds(400);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> written;
  } cases[] = {
      {"within the budget",
       {{Step::distinct, B}, {Step::wait, 0}, {Step::distinct, 1}},
       {n_of(B + 1, " distinct")}},
      {"budget spent, count written with the first message of the next window",
       {{Step::distinct, B + 50}, {Step::wait, 0}, {Step::distinct, 1}},
       {n_of(B, " distinct"), "50 further messages not logged", "1 distinct"}},
      {"no count before the window ends", {{Step::distinct, B + 50}}, {n_of(B, " distinct")}},
      {"each window has its own budget",
       {{Step::distinct, B + 5},
        {Step::wait, 0},
        {Step::distinct, B + 7},
        {Step::wait, 0},
        {Step::distinct, 1}},
       {n_of(B, " distinct"), "5 further messages not logged", n_of(B, " distinct"),
        "7 further messages not logged", "1 distinct"}},
      // Repeats are counted, not written: only their summary spends the
      // budget, so one more message than B - 1 is dropped, not 5000.
      {"repeats do not spend the budget",
       {{Step::distinct, 10},
        {Step::repeat, 5000},
        {Step::distinct, B - 10},
        {Step::wait, 0},
        {Step::distinct, 1}},
       {"10 distinct", "last message repeated 5000 times", n_of(B - 11, " distinct"),
        "1 further messages not logged", "1 distinct"}},
      // A repeat of the last entry written is counted even once the budget
      // is spent, and its summary is written before the dropped messages.
      {"repeat summary written with the budget spent",
       {{Step::distinct, B},
        {Step::repeat, 100},
        {Step::distinct, 3},
        {Step::wait, 0},
        {Step::distinct, 1}},
       {n_of(B, " distinct"), "last message repeated 100 times", "3 further messages not logged",
        "1 distinct"}},
      // A message dropped between two equal ones ends the run: the second is
      // no repeat of the entry in the file and is dropped too.
      {"a dropped message ends the run",
       {{Step::distinct, B},
        {Step::distinct, 1},
        {Step::repeat, 20},
        {Step::wait, 0},
        {Step::distinct, 1}},
       {n_of(B, " distinct"), "21 further messages not logged", "1 distinct"}},
  };
  log_budget(kLogBudgetEntries, window.count());
  long serial = 0;
  for (const Case& c : cases) {
    harness::TempDir dir;
    std::string path = dir / "x.log";
    std::ofstream out(path, std::ios::app | std::ios::binary);
    auto window_start = std::chrono::steady_clock::now();
    std::string last;
    for (const Step& s : c.steps) {
      if (s.kind == Step::wait) {
        std::this_thread::sleep_until(window_start + window + std::chrono::milliseconds(50));
        window_start = std::chrono::steady_clock::now();
        continue;
      }
      for (long i = 0; i < s.n; i++) {
        if (s.kind == Step::distinct) last = "m " + std::to_string(serial++);
        log(last, out);
      }
    }
    const auto took = std::chrono::steady_clock::now() - window_start;
    out.close();
    if (took >= window) {
      ADD_FAILURE() << c.name << ": a window ended within a step; the machine is too slow";
      continue;
    }
    EXPECT_EQ(runs(messages(path)), c.written) << c.name;
  }
  log_budget(kLogBudgetEntries, kLogBudgetSeconds * 1000);
}

TEST(LogBudget, BudgetsAreKeptPerStream) {
  log_budget(kLogBudgetEntries, 60000);
  harness::TempDir dir;
  std::ofstream a(dir / "a.log", std::ios::app | std::ios::binary);
  std::ofstream b(dir / "b.log", std::ios::app | std::ios::binary);
  for (long i = 0; i < kLogBudgetEntries + 10; i++) log("a " + std::to_string(i), a);
  for (long i = 0; i < 10; i++) log("b " + std::to_string(i), b);
  a.close();
  b.close();
  log_budget(kLogBudgetEntries, kLogBudgetSeconds * 1000);
  EXPECT_EQ(messages(dir / "a.log").size(), static_cast<size_t>(kLogBudgetEntries));
  EXPECT_EQ(messages(dir / "b.log").size(), 10u);
}

// A flood of messages that all differ, on the program log: the budget's
// entries per window and the counts of the rest, the last count written by
// the timer after the flood stops. Every message is accounted for.
TEST(LogBudget, AnAlternatingFloodOnTheProgramLogIsBoundedAndEveryMessageCounted) {
  harness::TempDir dir;
  std::string path = dir / "flood.log";
  olog.open(path, std::ios::app | std::ios::binary);
  log_budget(kLogBudgetEntries, 300);
  const auto start = std::chrono::steady_clock::now();
  long sent = 0;
  while (std::chrono::steady_clock::now() < start + std::chrono::milliseconds(1000)) {
    log(sent % 2 ? "Error receiving job: 137 bytes" : "Error receiving job: 135 bytes", olog);
    sent++;
  }
  const long windows =
      1 + (std::chrono::steady_clock::now() - start) / std::chrono::milliseconds(300);
  auto accounted = [&](long* counts, long* plain) {
    long total = 0;
    *counts = *plain = 0;
    for (const std::string& e : messages(path)) {
      long n = 0;
      if (std::sscanf(e.c_str(), "%ld further messages not logged", &n) == 1) {
        total += n;
        ++*counts;
      } else {
        EXPECT_EQ(e.rfind("Error receiving job: 13", 0), 0u) << e;
        total++;
        ++*plain;
      }
    }
    return total;
  };
  long counts = 0, plain = 0;
  EXPECT_TRUE(harness::wait_until([&] { return accounted(&counts, &plain) == sent; },
                                  std::chrono::milliseconds(3000)))
      << accounted(&counts, &plain) << " of " << sent;
  log_budget(kLogBudgetEntries, kLogBudgetSeconds * 1000);
  olog.close();
  olog.clear();
  EXPECT_GT(sent, 10 * kLogBudgetEntries) << "the flood did not outrun the budget";
  EXPECT_LE(plain, windows * kLogBudgetEntries);
  EXPECT_GE(counts, 1);
  EXPECT_LE(counts, windows);
}

}  // namespace
