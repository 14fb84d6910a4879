// Event log.
//
// log() appends one entry to `stream`: a line end, the local time in the
// 24-character ctime form, "  --  ", the message and a line end, flushing
// after each line end. Safe from any thread; one call appends one whole
// entry (all calls share one lock). A stream in a failed state loses the
// entry silently. Each program owns the global stream `olog`, opened by its
// start-up in append mode.
//
// Repeats: a message equal to the one just written to the same stream, with
// nothing else written to the stream in between, is not written again but
// counted. The count is written as the entry "last message repeated N times"
// before the next different message, and at the latest kLogRepeatSeconds
// after the first uncounted repeat: by the next repeat after that time, or,
// for olog, by a timer, so a flood that stops is summarised too. So a peer
// that makes the program log the same line over and over adds about one
// entry per interval to the file, not one per event.
//
// Budget: each stream writes at most kLogBudgetEntries entries per window of
// kLogBudgetSeconds; the window starts with the first entry after the last
// one ended. Messages beyond the budget are not written but counted, and the
// count is written as the entry "N further messages not logged" once the
// window has ended: with the next message to the stream or, for olog, by the
// timer. Counted repeats do not spend the budget (their summary entry does),
// and a summary of repeats is written even when the budget is spent, so the
// count of a written entry is never lost. So messages that differ each time
// (a peer alternating two datagram sizes, or spoofing sender addresses) add
// at most about kLogBudgetEntries entries per window to the file. The budget
// is well above what the programs log in normal running: their start-up, a
// worker taking a full ring of 1000 jobs at once, a depot logging a read and
// a write for each of 100 jobs a second.
#pragma once

#include <fstream>
#include <string>

extern std::ofstream olog;

int log(std::string message, std::ofstream& stream);

// Formats the entry text of `message` for the time `t` (exposed for tests).
std::string log_entry(const std::string& message, long t);

// Longest time a counted repeat waits for its summary entry.
constexpr int kLogRepeatSeconds = 5;

// Sets that time in milliseconds (tests only; the programs keep the default).
void log_repeat_interval_ms(long milliseconds);

// Entries each stream may write per budget window, and the window's length.
constexpr long kLogBudgetEntries = 2000;
constexpr int kLogBudgetSeconds = 10;

// Sets the budget and the window's length in milliseconds, for windows that
// start from now on (tests only; the programs keep the defaults).
void log_budget(long entries, long window_ms);
