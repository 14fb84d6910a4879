// Key text: the worker's key file format, rendered from key records.
//
// Header "<count> 128\n"; per record a line of y, x, sigma and angle, each
// multiplied by scaling_rate(octave) and printed as "%5.3f" separated by one
// space, then a line of the 128 values (int)(512 * d), each followed by one
// space. Pure functions; safe from any thread (a team is used by one caller
// at a time).
#pragma once

#include <cstdint>
#include <string>

#include "common/keypoint.h"

namespace Fen {
class Workers;
}

// 2^o as a float: 1 << o for o >= 0, 1.0 / (1 << -o) for o < 0.
float scaling_rate(char o);

// Renders `count` records into the key text (the buffer is sized from the
// text, never fixed per record).
std::string render_keys(const Tarn::Keypoint* records, int count);

// The same text with the records formatted in chunks on `team` (nullptr: on
// the calling thread), each chunk into its own buffer, then joined in
// record order: byte for byte the text of render_keys(records, count).
std::string render_keys(const Tarn::Keypoint* records, int count, Fen::Workers* team);

namespace keytext_detail {
// The short path of "%5.3f": for |value| below 2^24, sets `thousandths` to
// |value| * 1000 rounded to the nearest whole number, ties to even, and
// returns true; false for larger values, infinities and NaN. Exposed for
// its test against std::to_chars.
bool fixed_thousandths(float value, std::uint64_t& thousandths);
}  // namespace keytext_detail
