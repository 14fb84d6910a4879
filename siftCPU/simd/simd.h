// The engine's one choice of instruction set, made once per process, and
// the kernel table of each set. Private to the engine.
//
// The chosen set is the widest one this processor runs (and this build
// compiled), unless the environment setting SIFT_SIMD names another:
// "scalar", "sse4", "avx2" or "avx512". A named set the processor cannot
// run gives way to the widest one below it that it can; an unknown name is
// ignored. The vector window kernels reproduce the C library's atan2f and
// expf: before first use, the chosen set's kernels are compared with the
// library on a sample, and a library that computes otherwise makes the
// engine run the plain loops (kScalar) for the whole process.
#pragma once

#include <vector>

#include "siftCPU/simd/kernels.h"

namespace Fen {
namespace Detail {

// "scalar", "sse4", "avx2", "avx512".
const char* setName(InstructionSet set);

// The sets this processor runs and this build compiled, narrowest first;
// kScalar always.
std::vector<InstructionSet> supportedSets();

// The set that `setting` (SIFT_SIMD's value, or nullptr) selects on this
// processor, before the library check.
InstructionSet selectSet(const char* setting);

// The table of a supported set (else the plain table).
const Kernels& kernelsFor(InstructionSet set);

// The engine's table: the set chosen once, at first use, as described
// above.
const Kernels& kernels();

}  // namespace Detail
}  // namespace Fen
