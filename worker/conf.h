// Readers of the worker's configuration file and master list.
//
// Both files share one line rule: at most 1023 characters per line, a line
// starting with "#" or shorter than 3 characters is skipped, and a line is
// three fields separated by white space: a key, a one-character separator
// (not checked) and a value. Called once at start-up, before any thread
// starts; they write the state record without locks.
#pragma once

#include <string>

#include "worker/state.h"

struct conf_line_t {
  std::string key;    // at most key_max characters
  std::string value;  // the whole value word; empty when the line has none
  bool more = false;  // more text follows the value on the line
};

// Splits one line (without its line end) by the rules above. Returns false
// for a line that is skipped: a comment, a short line, a blank line.
// `length_with_end` is the line's length counting its line end, if any.
bool split_conf_line(const std::string& line, size_t length_with_end, size_t key_max,
                     conf_line_t& out);

// Reads the configuration file at `path` into `state`; logs unknown keys,
// refused lines and values, and a file that cannot be read, then prints the
// summary line. A line longer than 1023 characters or holding a NUL byte is
// refused whole. Returns false when the worker must not start: a line that
// sets a local directory (IMG_DIR, KEY_DIR) was refused, so the worker would
// read and write another folder than the one configured.
bool conf_reader(std::string path, argument_t* state);

// Reads the master list named by m_list into masters/masters_count (at most
// kMaxMasters; further lines are logged and ignored), then prints the count.
void list_reader(void* state);

// Converts a dotted IPv4 text into `id`; a text that is no address leaves
// `id` unchanged.
void id_ston(node_id_t* id, char* text);
