// Reading a small text file whole, such as a configuration file or a list,
// without trusting what the path names.
//
// Stateless; safe from any thread. The caller owns the text it gets back.
#pragma once

#include <cstddef>
#include <string>

enum class text_file_result {
  ok,
  cannot_open,  // errno tells why
  not_regular,  // a directory, a device such as /dev/zero, a FIFO, ...
  too_large,    // more than the caller's bound
  read_error,   // errno tells why
};

// Reads the regular file at `path` into `text` when it holds at most
// `max_bytes` bytes. Never reads more than max_bytes + 1 bytes, never waits
// for a FIFO's writer, and leaves `text` empty unless the result is ok.
text_file_result read_text_file(const std::string& path, size_t max_bytes, std::string& text);
