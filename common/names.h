// File names and addresses as the programs check and print them.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "common/records.h"

// True when the `field_bytes`-byte name field `name` holds a plain file name:
// NUL-terminated within the field, not empty, no "/", not "." or "..". Such a
// name appended to a directory prefix never reaches outside that directory.
bool plain_file_name(const char* name, size_t field_bytes);

// The `field_bytes`-byte name field `name` as text: up to its NUL, or all of
// the field when it holds none (for log lines and paths).
std::string name_text(const char* name, size_t field_bytes = kFileNameBytes);

// Dotted-decimal text of an address in network order (through Inet_ntop, so
// a failure is reported by the program's own policy); "?" when it fails.
std::string dotted(node_id_t address);
