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
