// The diagnostics switch of both programs.
//
// While `verbose` is non-zero, a failing image loader writes its message to
// standard output (no line end), the tile writer reports a file it cannot
// write, the GPU engine prints its diagnostics and the depot's read and
// write modules print their ports. It is 0 at start and nothing in the
// programs sets it; tests do, while no other thread of theirs runs. The image
// code and the GPU engine know it as Tarn::verbose.
#pragma once

extern int verbose;

namespace Tarn {
using ::verbose;
}
