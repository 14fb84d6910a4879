// Key file layouts the tools write, and the check that a key file is whole.
//
// "worker": the worker's own key text, byte for byte (extract/keytext.h).
// "classic": the same header line ("<count> 128"), then per key point one
// line "y x scale orientation" and its 128 descriptor values in seven lines
// of 20, 20, 20, 20, 20, 20 and 8, values separated by one space. The
// classic text is made from the worker's text by regrouping its words, so
// every number reads exactly as the worker printed it.
// Pure functions; safe from any thread.
#pragma once

#include <string>

namespace keyfiles {

enum class layout { worker, classic };

// "worker" or "classic"; false for anything else.
bool parse_layout(const std::string& name, layout& out);

// The classic layout of a worker key text; false when `worker_text` is not
// a whole worker key text.
bool to_classic(const std::string& worker_text, std::string& out);

// `text` in layout `l` from a worker key text (a copy for "worker").
bool relayout(const std::string& worker_text, layout l, std::string& out);

// True when `text` is a whole key file in layout `l`: a header "<n> 128",
// then exactly the lines of n key points, each with its number of values,
// and a final line end.
bool complete(const std::string& text, layout l);

}  // namespace keyfiles
