// Key text: the worker's key file format, rendered from key records.
//
// Header "<count> 128\n"; per record a line of y, x, sigma and angle, each
// multiplied by scaling_rate(octave) and printed as "%5.3f" separated by one
// space, then a line of the 128 values (int)(512 * d), each followed by one
// space. Pure functions; safe from any thread (a team is used by one caller
// at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The same text with the records formatted on `team` (nullptr: on the
// calling thread), as stream_keys gives it.
std::string render_keys(const Tarn::Keypoint* records, int count, Fen::Workers* team);

// Takes the pieces of a streamed key text in order; false when a piece
// could not be taken, which ends the stream.
using KeyTextSink = std::function<bool(const char* data, std::size_t length)>;

// Hands the key text of render_keys(records, count) to `sink` in pieces of
// a few hundred records (at most about 450 KB each), in order, so that the
// whole text is never held at once. With a `team` (nullptr: the calling
// thread) a round of pieces, one per member, is formatted while the
// previous round goes to the sink; a stream holds at most two rounds. The
// sink is called by one thread at a time, any member of the team. False
// when the sink refused a piece: it is then given no more.
bool stream_keys(const Tarn::Keypoint* records, int count, Fen::Workers* team,
                 const KeyTextSink& sink);

namespace keytext_detail {
// The short path of "%5.3f": for |value| below 2^24, sets `thousandths` to
// |value| * 1000 rounded to the nearest whole number, ties to even, and
// returns true; false for larger values, infinities and NaN. Exposed for
// its test against std::to_chars.
bool fixed_thousandths(float value, std::uint64_t& thousandths);
}  // namespace keytext_detail
