// The choice of instruction set and the kernel table of each set.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "siftCPU/simd/simd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <hwy/detect_targets.h>
#define FEN_SIMD_X86 1
#endif

namespace Fen {
namespace Detail {

#ifdef FEN_SIMD_X86
// The vector kernels of each set that the vector library's targets compiled
// (blur_lanes.cc, window_lanes.cc, orient_lanes.cc): their entries of the
// set's table.
#define FEN_DECLARE_FILLS(ns)              \
  namespace ns {                           \
  void fillBlurKernels(Kernels& k);        \
  void fillWindowKernels(Kernels& k);      \
  void fillOrientationKernels(Kernels& k); \
  }
#if HWY_TARGETS & HWY_SSE4
FEN_DECLARE_FILLS(N_SSE4)
#endif
#if HWY_TARGETS & HWY_AVX2
FEN_DECLARE_FILLS(N_AVX2)
#endif
#if HWY_TARGETS & HWY_AVX3
FEN_DECLARE_FILLS(N_AVX3)
#endif
#undef FEN_DECLARE_FILLS
#endif

namespace {

constexpr InstructionSet kSets[] = {InstructionSet::kScalar, InstructionSet::kSse4,
                                    InstructionSet::kAvx2, InstructionSet::kAvx512};
constexpr int kSetCount = int(sizeof kSets / sizeof kSets[0]);

#ifdef FEN_SIMD_X86
// Half-float conversions (CPUID leaf 1, ECX bit 29), which not every
// compiler's feature test names.
bool hasF16c() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 29)) != 0;
}

// Whether the processor (and the operating system, for the wider
// registers) runs everything the set's kernels are compiled for: the
// compiler's own feature checks.
bool runs(InstructionSet set) {
  __builtin_cpu_init();
  switch (set) {
    case InstructionSet::kScalar:
      return true;
    case InstructionSet::kSse4:
      return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("ssse3") &&
             __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
    case InstructionSet::kAvx2:
      return runs(InstructionSet::kSse4) && __builtin_cpu_supports("avx2") &&
             __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("bmi2") && hasF16c();
    case InstructionSet::kAvx512:
      return runs(InstructionSet::kAvx2) && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512bw");
  }
  return false;
}

// The vector entries of t's set, where this build compiled them.
bool fill(Kernels& t) {
#define FEN_FILL(ns)             \
  ns::fillBlurKernels(t);        \
  ns::fillWindowKernels(t);      \
  ns::fillOrientationKernels(t); \
  return true
  switch (t.set) {
    case InstructionSet::kScalar:
      break;
    case InstructionSet::kSse4:
#if HWY_TARGETS & HWY_SSE4
      FEN_FILL(N_SSE4);
#endif
      break;
    case InstructionSet::kAvx2:
#if HWY_TARGETS & HWY_AVX2
      FEN_FILL(N_AVX2);
#endif
      break;
    case InstructionSet::kAvx512:
#if HWY_TARGETS & HWY_AVX3
      FEN_FILL(N_AVX3);
#endif
      break;
  }
#undef FEN_FILL
  return false;
}
#endif

// The table of every set, and whether this processor and build have it.
struct Tables {
  Kernels table[kSetCount];
  bool present[kSetCount] = {};
  Tables() {
    for (int i = 0; i < kSetCount; ++i) table[i] = kPlainKernels;
    present[0] = true;
#ifdef FEN_SIMD_X86
    for (int i = 1; i < kSetCount; ++i) {
      Kernels& t = table[i];
      t.set = kSets[i];
      present[i] = runs(t.set) && fill(t);
    }
#endif
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// Whether the set's window kernels give the C library's bits on a few
// hundred gradient pairs and window arguments. The vector sequences are
// those of the C library this system is built on; a library that computes
// atan2f or expf otherwise fails this at once.
bool agreesWithLibrary(const Kernels& k) {
  constexpr int n = 512;
  float gx[n], gy[n], x[n], want[2][n], got[2][n];
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return float(state >> 8) / 16777216.0f;  // [0, 1)
  };
  for (int i = 0; i < n; ++i) {
    gx[i] = 0.5f * (next() - next());
    gy[i] = 0.5f * (next() - next());
    x[i] = 25.0f * next();
  }
  gradientSamplesPlain(gx, gy, want[0], want[1], n);
  k.gradientSamples(gx, gy, got[0], got[1], n);
  if (std::memcmp(want, got, sizeof want) != 0) return false;
  expnSamplesPlain(x, want[0], n);
  k.expnSamples(x, got[0], n);
  return std::memcmp(want[0], got[0], sizeof want[0]) == 0;
}

const Kernels& chooseKernels() {
  const Kernels& k = kernelsFor(selectSet(std::getenv("SIFT_SIMD")));
  return agreesWithLibrary(k) ? k : kPlainKernels;
}

}  // namespace

const char* setName(InstructionSet set) {
  switch (set) {
    case InstructionSet::kScalar:
      return "scalar";
    case InstructionSet::kSse4:
      return "sse4";
    case InstructionSet::kAvx2:
      return "avx2";
    case InstructionSet::kAvx512:
      return "avx512";
  }
  return "?";
}

std::vector<InstructionSet> supportedSets() {
  std::vector<InstructionSet> out;
  for (int i = 0; i < kSetCount; ++i)
    if (tables().present[i]) out.push_back(kSets[i]);
  return out;
}

InstructionSet selectSet(const char* setting) {
  int limit = kSetCount - 1;
  if (setting) {
    for (int i = 0; i < kSetCount; ++i)
      if (std::strcmp(setting, setName(kSets[i])) == 0) limit = i;
  }
  for (int i = limit; i > 0; --i)
    if (tables().present[i]) return kSets[i];
  return InstructionSet::kScalar;
}

const Kernels& kernelsFor(InstructionSet set) {
  for (int i = 0; i < kSetCount; ++i)
    if (kSets[i] == set && tables().present[i]) return tables().table[i];
  return kPlainKernels;
}

const Kernels& kernels() {
  static const Kernels& chosen = chooseKernels();
  return chosen;
}

}  // namespace Detail
}  // namespace Fen
