// The plain inner loops and the choice of a path.
#include "siftCPU/lanes.h"

namespace Fen {
namespace Detail {

// Gathers the filter, difference and candidate-scan loops of each instruction set into tables of
// function pointers, so that callers use one LanePath whatever the processor. lanePaths lists the
// usable sets from narrowest to widest and bestLanePath keeps the last, so that order decides
// which loops run. The plain loops fix the order of additions that the vector sets have to match
// bit for bit.
#define FEN_LANES_DECLARE(ns)                                                                      \
  namespace ns {                                                                                   \
  void filterRow(float* out, const float* in, int n, const float* f, int taps);                    \
  void filterColumns(float* out, const float* const* rows, int n, const float* f, int taps);       \
  void filterColumnPair(float* out0, float* out1, const float* const* rows, int n, const float* f, \
                        int taps);                                                                 \
  void filterColumnQuad(float* const out[4], const float* const* rows, int n, const float* f,      \
                        int taps);                                                                 \
  void difference(float* out, const float* b, const float* a, int n);                              \
  int markCandidates(unsigned* masks, const float* p, int n, float preUp, std::ptrdiff_t yo,       \
                     std::ptrdiff_t so);                                                           \
  }
FEN_LANES_DECLARE(base)
#ifdef FEN_LANES_X86
FEN_LANES_DECLARE(avx2)
FEN_LANES_DECLARE(avx512)
#endif
#undef FEN_LANES_DECLARE

namespace {

// The plain loops: one output at a time.
void plainRow(float* out, const float* in, int n, const float* f, int taps) {
  for (int x = 0; x < n; ++x) {
    // Float addition is not associative, so the sum takes the taps in increasing order from 0.
    // With n = 4 and taps = 3 the loop reads in[0] to in[5].
    float a = 0;
    for (int k = 0; k < taps; ++k) a += f[k] * in[x + k];
    out[x] = a;
  }
}

void plainColumns(float* out, const float* const* rows, int n, const float* f, int taps) {
  for (int x = 0; x < n; ++x) {
    float a = 0;
    for (int k = 0; k < taps; ++k) a += f[k] * rows[k][x];
    out[x] = a;
  }
}

void plainColumnPair(float* out0, float* out1, const float* const* rows, int n, const float* f,
                     int taps) {
  // Two separate passes: out0 must not overlap rows[1 .. taps], which the second pass still reads.
  plainColumns(out0, rows, n, f, taps);
  plainColumns(out1, rows + 1, n, f, taps);
}

void plainColumnQuad(float* const out[4], const float* const* rows, int n, const float* f,
                     int taps) {
  for (int r = 0; r < 4; ++r) plainColumns(out[r], rows + r, n, f, taps);
}

void plainDifference(float* out, const float* b, const float* a, int n) {
  for (int i = 0; i < n; ++i) out[i] = b[i] - a[i];
}

// The plain scan marks nothing: every sample goes to the exact test.
int plainMarks(unsigned*, const float*, int, float, std::ptrdiff_t, std::ptrdiff_t) { return 0; }

}  // namespace

std::vector<LanePath> lanePaths() {
  std::vector<LanePath> paths;
  // Added unconditionally, so the list is not empty and back() in bestLanePath is valid.
  paths.push_back({"plain", 1, plainRow, plainColumns, plainColumnPair, plainColumnQuad,
                   plainDifference, plainMarks});
  paths.push_back({"base", 4, base::filterRow, base::filterColumns, base::filterColumnPair,
                   base::filterColumnQuad, base::difference,
                   base::markCandidates});  // the build's own flags
#ifdef FEN_LANES_X86
  __builtin_cpu_init();
  // The test keeps these pointers out of the list on a processor that lacks their instructions.
  if (__builtin_cpu_supports("avx2"))
    paths.push_back({"avx2", 8, avx2::filterRow, avx2::filterColumns, avx2::filterColumnPair,
                     avx2::filterColumnQuad, avx2::difference, avx2::markCandidates});
  if (__builtin_cpu_supports("avx512f"))
    paths.push_back({"avx512", 16, avx512::filterRow, avx512::filterColumns,
                     avx512::filterColumnPair, avx512::filterColumnQuad, avx512::difference,
                     avx512::markCandidates});
#endif
  return paths;
}

const LanePath& bestLanePath() {
  // The list is a temporary, so its entry is copied; a reference into it would dangle. A local
  // static is initialised once even when threads arrive together.
  static const LanePath best = lanePaths().back();
  return best;
}

}  // namespace Detail
}  // namespace Fen
