// Reading a small text file (a configuration file, a master list) whole and
// within a bound, so that a path naming a device, a pipe or a directory, or a
// huge file, can never make a program read for ever or fill its memory.
#pragma once

#include <cstddef>
#include <string>

// Reads the file at `path` into `text`. Refused, with `why` saying so and
// `text` empty: a file that cannot be opened (`why` is the system's text for
// the error), one that is not a regular file ("not a regular file"), one
// longer than `max_bytes` ("larger than N bytes"), and a failed read.
// `opened`, when given, tells whether the open itself succeeded. Opening
// never blocks (a FIFO without a writer is refused as not a regular file).
bool read_small_file(const std::string& path, size_t max_bytes, std::string& text,
                     std::string& why, bool* opened = nullptr);
