// The C library's text for an error number, as log lines and messages quote
// it: the text of errno, or of the number a thread call returns.
//
// Safe from any thread: each call formats into a buffer of its own (the
// text strerror returns may be shared between threads, so nothing here uses
// it).
#pragma once

#include <string>

std::string error_text(int err);
