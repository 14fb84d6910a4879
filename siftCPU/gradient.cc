// The gradient field of an octave, filled in tiles where windows read it,
// and the window set-up shared by orientations and descriptors.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "siftCPU/siftCPU.h"
#include "siftCPU/window_samples.h"
#include "siftCPU/workers.h"

namespace Fen {

namespace {

// A pause in a spin wait, where the processor has one.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Side of a square tile of the lazily computed gradient field.
constexpr int kGradTile = 32;
// Tile states: not touched, samples marked to be computed on first read,
// every sample computed, and being marked by one thread.
constexpr unsigned char kTileNone = 0, kTileMarked = 1, kTileFull = 2, kTileMarking = 3;
}  // namespace

void Sift::startGradient(int o) {
  if (workHoldsGradient && gradientOctave == o) return;
  gradientTilesX = (getOctaveWidth(o) + kGradTile - 1) / kGradTile;
  gradientTilesY = (getOctaveHeight(o) + kGradTile - 1) / kGradTile;
  gradientTiles.assign(std::size_t(smax - smin - 2) * gradientTilesX * gradientTilesY, 0);
  workHoldsGradient = true;
  gradientOctave = o;
}

// The interior samples of one tile of level li of the held field, rows
// y0 .. y1 and columns x0 .. x1: computed in full (`full`), or only marked
// so that the windows compute the samples they read, one at a time.
void Sift::computeGradientTile(int li, int ty, int tx, bool full) {
  const int o = gradientOctave;
  const int w = getOctaveWidth(o);
  const int h = getOctaveHeight(o);
  const std::size_t wh = std::size_t(w) * std::size_t(h);
  const pixel_t* level = getLevel(o, smin + 1 + li);
  pixel_t* grad = workBuffer + 2 * wh * std::size_t(li);
  const int y0 = std::max(1, ty * kGradTile), y1 = std::min(h - 2, ty * kGradTile + kGradTile - 1);
  const int x0 = std::max(1, tx * kGradTile), x1 = std::min(w - 2, tx * kGradTile + kGradTile - 1);
  for (int y = y0; y <= y1; ++y) {
    const pixel_t* L = level + std::size_t(y) * w;
    pixel_t* g = grad + 2 * std::size_t(y) * w;
    if (full) {
      for (int x = x0; x <= x1; ++x) gradientSample(g + 2 * x, L + x, w);
    } else {
      // The angle of a sample not computed yet is never read: writing it
      // too makes the marks one contiguous fill.
      const float_t mark[4] = {kNotComputed, 0, kNotComputed, 0};
      int x = x0;
      for (; x + 1 <= x1; x += 2) std::memcpy(g + 2 * x, mark, sizeof mark);
      for (; x <= x1; ++x) {
        g[2 * x] = kNotComputed;
        g[2 * x + 1] = 0;
      }
    }
  }
}

void Sift::prepareGrad(int o) {
  startGradient(o);
  for (int li = 0; li < smax - smin - 2; ++li) {
    for (int ty = 0; ty < gradientTilesY; ++ty) {
      for (int tx = 0; tx < gradientTilesX; ++tx) {
        unsigned char& state =
            gradientTiles[(std::size_t(li) * gradientTilesY + ty) * gradientTilesX + tx];
        if (state != kTileFull) computeGradientTile(li, ty, tx, true);
        state = kTileFull;
      }
    }
  }
}

// Threads whose windows share a tile may get here at once: one of them
// takes the untouched tile (an atomic exchange of its state), marks its
// samples and publishes the marked state; the others wait for that. The
// marking writes happen before any window reads the tile's samples.
void Sift::ensureGradient(const Setup& st, const Window& bounds) {
  startGradient(st.o);
  if (bounds.u0 > bounds.u1 || bounds.v0 > bounds.v1) return;
  const int li = st.si - smin - 1;
  const int ty0 = (st.yi + bounds.v0) / kGradTile, ty1 = (st.yi + bounds.v1) / kGradTile;
  const int tx0 = (st.xi + bounds.u0) / kGradTile, tx1 = (st.xi + bounds.u1) / kGradTile;
  for (int ty = ty0; ty <= ty1; ++ty) {
    for (int tx = tx0; tx <= tx1; ++tx) {
      unsigned char* const state =
          &gradientTiles[(std::size_t(li) * gradientTilesY + ty) * gradientTilesX + tx];
      unsigned char seen = __atomic_load_n(state, __ATOMIC_ACQUIRE);
      if (seen == kTileNone && __atomic_compare_exchange_n(state, &seen, kTileMarking, false,
                                                           __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
        computeGradientTile(li, ty, tx, false);
        __atomic_store_n(state, kTileMarked, __ATOMIC_RELEASE);
        continue;
      }
      while (seen == kTileMarking) {
        spinPause();
        seen = __atomic_load_n(state, __ATOMIC_ACQUIRE);
      }
    }
  }
}

bool Sift::fieldUnshared() const { return !workers || workers->size() <= 1; }

bool Sift::setup(const Keypoint& k, Setup& st) const {
  st.o = k.octave;
  if (!(omin <= st.o && st.o <= omin + O - 1)) return false;
  const float_t p = getOctaveSamplingPeriod(st.o);
  st.w = getOctaveWidth(st.o);
  st.h = getOctaveHeight(st.o);
  st.xk = k.x / p;
  st.yk = k.y / p;
  st.sk = k.sigma / p;
  st.xi = int(double(st.xk) + 0.5);
  st.yi = int(double(st.yk) + 0.5);
  st.si = k.level;
  return 0 <= st.xi && st.xi <= st.w - 1 && 0 <= st.yi && st.yi <= st.h - 1 && smin + 1 <= st.si &&
         st.si <= smax - 2;
}

Sift::Window Sift::window(const Setup& st, int R) const {
  return Window{std::max(-R, 1 - st.xi), std::min(R, st.w - 2 - st.xi), std::max(-R, 1 - st.yi),
                std::min(R, st.h - 2 - st.yi)};
}

pixel_t* Sift::gradientLevel(const Setup& st) {
  return workBuffer + 2 * std::size_t(st.w) * std::size_t(st.h) * std::size_t(st.si - smin - 1);
}

}  // namespace Fen
