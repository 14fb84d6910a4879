// The plain forms of the engine's orientations and descriptors, for the
// tests: straightforward transcriptions of the algorithm over every sample of
// the window, reading the whole gradient field of the key point's octave.
// The engine (orient.cc, descriptor.cc) computes the same bits by faster
// roads; the tests hold it to these. Not part of the engine's library.
#pragma once

#include "siftCPU/siftCPU.h"

namespace Fen {
namespace Reference {

// The key point's orientations (up to 4) into `angles`; returns how many.
// Computes the whole gradient field of the key point's octave in `s`.
int orientations(Sift& s, const Sift::Keypoint& k, float* angles);

// The 128 values of the key point's descriptor at `angle` into `d`, as
// Sift::computeKeypointDescriptor gives them. Computes the whole gradient
// field of the key point's octave in `s`.
void descriptor(Sift& s, const Sift::Keypoint& k, float angle, float* d);

}  // namespace Reference
}  // namespace Fen
