// Pieces shared by the gradient field and the descriptor: the mark of a
// sample not computed yet and the batch of gathered window samples. Private to those files
// of the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "siftCPU/siftCPU.h"
#include "siftCPU/simd/simd.h"

namespace Fen {

namespace {

// Marks a field entry whose sample has not been computed yet: every byte
// of magnitude and angle set to this, a NaN with its sign bit set. Real
// magnitudes are square roots of sums of squares: never NaN, never
// negative, so "computed" is a magnitude >= 0 and its sign bit clear.
constexpr unsigned char kNotComputedByte = 0xff;

// n elements of v from a cache line's start on, v grown to hold them: the
// vector kernels store whole vectors into these arrays, and a vector that
// straddles two lines costs about twice one within a line.
template <class T>
T* alignedIn(std::vector<T>& v, std::size_t n) {
  constexpr std::size_t kLine = 64 / sizeof(T);
  if (v.size() < n + kLine) v.resize(n + kLine);
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(v.data());
  return v.data() + ((kLine - a / sizeof(T) % kLine) % kLine);
}

// A descriptor's in-grid window samples in window order, gathered so that
// the work that does not depend on the running sums goes many samples per
// vector operation. Per sample: magnitude, gradient angle, window argument,
// the spatial weights and padded cell, then the intermediate values of a
// flush. The arrays live in the Sift object's vectors, which are sized once.
enum BatchArray { kMag, kAng, kWarg, kWx0, kWx1, kWy0, kWy1, kWin, kC0, kArrays = kC0 + 8 };
enum BatchIndex { kCell, kOff0, kOff1, kIndexArrays };

struct SampleBatch {
  static constexpr int kCapacity = 256;
  // Room for the samples and for padding to a multiple of kPadTo.
  static constexpr int kPadTo = 16;
  static constexpr std::size_t kStride = kCapacity + kPadTo;
  SampleBatch(std::vector<float>& values, std::vector<int>& indices) {
    store = alignedIn(values, kArrays * kStride);
    index = alignedIn(indices, kIndexArrays * kStride);
  }
  float* f(int a) const { return store + std::size_t(a) * kStride; }
  int* idx(int a) const { return index + std::size_t(a) * kStride; }
  float* store;
  int* index;
  int size = 0;
};

// The window samples of a batch whose field entries were not computed yet,
// computed together (many per vector operation) before the batch is
// flushed, then stored in the field and in the batch.
//
// Threads whose windows overlap may compute the same sample at once; they
// store the same bits, the angle before the magnitude, as atomic floats
// (plain moves on x86), so a magnitude read as computed (not negative)
// guarantees that its angle is visible.
struct PendingSamples {
  static constexpr int kCapacity = SampleBatch::kCapacity;
  float_t gx[kCapacity], gy[kCapacity], mag[kCapacity], ang[kCapacity];
  pixel_t* entry[kCapacity];
  int slot[kCapacity];
  int n = 0;

  // Batch slot i takes the field entry g (magnitude, angle) of the level
  // sample L of a level of width w: at once if it is computed, else once
  // resolve() has run.
  void gather(pixel_t* g, const pixel_t* L, int w, int i, float_t* bmag, float_t* bang) {
    float_t m;
    __atomic_load(g, &m, __ATOMIC_ACQUIRE);
    if (m >= 0) {
      bmag[i] = m;
      __atomic_load(g + 1, bang + i, __ATOMIC_RELAXED);
      return;
    }
    gx[n] = float_t(0.5) * (L[1] - L[-1]);
    gy[n] = float_t(0.5) * (L[w] - L[-w]);
    entry[n] = g;
    slot[n] = i;
    ++n;
  }

  void resolve(float_t* bmag, float_t* bang) {
    if (n == 0) return;
    Detail::kernels().gradientSamples(gx, gy, mag, ang, n);
    for (int k = 0; k < n; ++k) {
      __atomic_store(entry[k] + 1, ang + k, __ATOMIC_RELAXED);
      __atomic_store(entry[k], mag + k, __ATOMIC_RELEASE);
      bmag[slot[k]] = mag[k];
      bang[slot[k]] = ang[k];
    }
    n = 0;
  }
};

}  // namespace

}  // namespace Fen
