// Event log.
//
// log() appends one entry to `stream`: a line end, the local time in the
// 24-character ctime form, "  --  ", the message and a line end, flushing
// after each line end. Safe from any thread; one call appends one whole
// entry (all calls share one lock). A stream in a failed state loses the
// entry silently. Each program owns the global stream `olog`, opened by its
// start-up in append mode.
#pragma once

#include <fstream>
#include <string>

extern std::ofstream olog;

int log(std::string message, std::ofstream& stream);

// Formats the entry text of `message` for the time `t` (exposed for tests).
std::string log_entry(const std::string& message, long t);
