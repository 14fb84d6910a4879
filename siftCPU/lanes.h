// The engine's inner loops in vectors, one set per instruction set, and
// the choice of the widest set the processor runs.
//
// Every path gives the same bits as the plain one: the blur's lanes each
// perform exactly the plain loop's sequence of operations, and the scan's
// marks only ever add samples for the exact test (see lanes-kernel.cc).
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <vector>

namespace Fen {
namespace Detail {

struct LanePath {
  const char* name;
  int lanes;  // samples per mask word of markCandidates
  // out[x] = f[0]*in[x] + ... + f[taps-1]*in[x+taps-1] for x in [0, n).
  void (*filterRow)(float* out, const float* in, int n, const float* f, int taps);
  // out[x] = f[0]*rows[0][x] + ... + f[taps-1]*rows[taps-1][x].
  void (*filterColumns)(float* out, const float* const* rows, int n, const float* f, int taps);
  // out0 from rows[0 .. taps-1], out1 from rows[1 .. taps], in one pass.
  void (*filterColumnPair)(float* out0, float* out1, const float* const* rows, int n,
                           const float* f, int taps);
  // out[r] from rows[r .. r+taps-1] for r = 0 .. 3, in one pass over taps+3
  // rows; taps >= 3.
  void (*filterColumnQuad)(float* const out[4], const float* const* rows, int n, const float* f,
                           int taps);
  // out[i] = b[i] - a[i] for i in [0, n).
  void (*difference)(float* out, const float* b, const float* a, int n);
  // For the DoG samples p[0 .. n-1] of one row (all off the stack's outer
  // frame, strides yo and so to the next row and level): bit l of masks[c]
  // is set for sample c*lanes + l if it may be a candidate, that is if it is
  // past the pre-threshold (|v| >= preUp) and beyond the largest (smallest)
  // of its 26 neighbours. Every real candidate is marked. Returns how many
  // samples it covered, a multiple of its width; the rest are for the exact
  // test alone.
  int (*markCandidates)(unsigned* masks, const float* p, int n, float preUp, std::ptrdiff_t yo,
                        std::ptrdiff_t so);
};

// Every path this processor can run, the plain one first.
std::vector<LanePath> lanePaths();
// The widest of them, chosen once.
const LanePath& bestLanePath();

}  // namespace Detail
}  // namespace Fen
