// The gradient field of an octave, filled in tiles where windows read it,
// and the window set-up shared by orientations and descriptors.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "siftCPU/detail.h"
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

// Field entries that a window row's vector loads may read past the row's
// last sample: one vector of the widest instruction set, less one.
constexpr int kReadAhead = 16;
// The owner of a tile claimed by several chunks.
constexpr int kSharedTile = -1;

// A tile row of n samples; with N = kGradTile a loop of fixed length over
// unaliased arrays, which the compiler turns into vectors (the same IEEE
// operations, lane by lane). N = 0 takes the length n.
template <int N>
void rowDifferences(const pixel_t* L, int w, int n, float_t* __restrict gx,
                    float_t* __restrict gy) {
  const int m = N ? N : n;
  for (int j = 0; j < m; ++j) {
    gx[j] = float_t(0.5) * (L[j + 1] - L[j - 1]);
    gy[j] = float_t(0.5) * (L[j + w] - L[j - w]);
  }
}

template <int N>
void rowEntries(pixel_t* __restrict g, const float_t* __restrict mag, const float_t* __restrict ang,
                int n) {
  const int m = N ? N : n;
  for (int j = 0; j < m; ++j) {
    g[2 * j] = mag[j];
    g[2 * j + 1] = ang[j];
  }
}

// The central differences of n samples of a level row L of width w.
void tileRowDifferences(const pixel_t* L, int w, int n, float_t* gx, float_t* gy) {
  n == kGradTile ? rowDifferences<kGradTile>(L, w, n, gx, gy) : rowDifferences<0>(L, w, n, gx, gy);
}

// The n field entries (magnitude, angle) of a tile row into g.
void storeTileRow(pixel_t* g, const float_t* mag, const float_t* ang, int n) {
  n == kGradTile ? rowEntries<kGradTile>(g, mag, ang, n) : rowEntries<0>(g, mag, ang, n);
}

// Claims for `me` (chunk + 1) the tiles of rows ty0 .. ty1 and columns
// tx0 .. tx1 of one level's owner table (tilesX tiles a row): an untouched
// tile becomes its, a tile of another chunk becomes shared.
void claimTiles(int* owners, int tilesX, int ty0, int ty1, int tx0, int tx1, int me) {
  for (int ty = ty0; ty <= ty1; ++ty) {
    for (int tx = tx0; tx <= tx1; ++tx) {
      int* const owner = owners + std::size_t(ty) * tilesX + tx;
      int seen = __atomic_load_n(owner, __ATOMIC_RELAXED);
      while (seen != me && seen != kSharedTile) {
        const int want = seen == 0 ? me : kSharedTile;
        if (__atomic_compare_exchange_n(owner, &seen, want, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
          break;
      }
    }
  }
}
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
      // A tile row at a time through the vector kernel.
      const int n = x1 - x0 + 1;
      if (n <= 0) continue;
      float_t gx[kGradTile], gy[kGradTile], mag[kGradTile], ang[kGradTile];
      tileRowDifferences(L + x0, w, n, gx, gy);
      Detail::kernels().gradientSamples(gx, gy, mag, ang, n);
      storeTileRow(g + 2 * x0, mag, ang, n);
    } else {
      // The mark is a byte pattern, so that a row's marks are one memset
      // (the angle of a sample not computed yet is never read).
      if (x1 >= x0) std::memset(g + 2 * x0, kNotComputedByte, sizeof(pixel_t) * 2 * (x1 - x0 + 1));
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

bool Sift::fieldUnshared() const { return gradientClaimed || !workers || workers->size() <= 1; }

// The tiles under the key point's orientation window and under its
// descriptor window at any orientation, each row's run extended by the
// entries that vector loads read past it (on the last columns, into the
// start of the next field row).
void Sift::claimGradient(const Keypoint& k, int chunk) {
  Setup st;
  if (!setup(k, st)) return;
  FEN_ASSERT(workHoldsGradient && gradientOctave == st.o);
  int* const owners = gradientOwners.data() +
                      std::size_t(st.si - smin - 1) * gradientTilesX * std::size_t(gradientTilesY);
  for (const Window& b : {orientationWindow(st), descriptorWindow(st)}) {
    if (b.u0 > b.u1 || b.v0 > b.v1) continue;
    const int y0 = st.yi + b.v0, y1 = st.yi + b.v1;
    const int x0 = st.xi + b.u0, end = st.xi + b.u1 + kReadAhead;
    claimTiles(owners, gradientTilesX, y0 / kGradTile, y1 / kGradTile, x0 / kGradTile,
               std::min(end, st.w - 1) / kGradTile, chunk + 1);
    if (end > st.w - 1) {
      claimTiles(owners, gradientTilesX, (y0 + 1) / kGradTile,
                 std::min(y1 + 1, st.h - 1) / kGradTile, 0,
                 std::min(end - st.w, st.w - 1) / kGradTile, chunk + 1);
    }
  }
}

// Every sample of the shared tiles, spread over the team; the tiles become complete. A window
// that computes a sample stores the whole vector of entries round it, up to
// one vector to either side along its row: the claimed tiles beside a
// shared one are completed too, so that no store lands in a shared tile.
void Sift::fillSharedGradient() {
  std::vector<std::size_t> shared;
  auto isShared = [&](std::size_t t) { return gradientOwners[t] == kSharedTile; };
  for (std::size_t t = 0; t < gradientOwners.size(); ++t) {
    if (gradientOwners[t] == 0 || gradientTiles[t] == kTileFull) continue;
    const int tx = int(t % std::size_t(gradientTilesX));
    if (isShared(t) || (tx > 0 && isShared(t - 1)) || (tx + 1 < gradientTilesX && isShared(t + 1)))
      shared.push_back(t);
  }
  if (shared.empty()) return;
  const std::size_t perLevel = std::size_t(gradientTilesX) * std::size_t(gradientTilesY);
  const std::size_t pieces = std::min(shared.size(), std::size_t(workers->size()) * 4);
  workers->run(int(pieces), [&](int p, int) {
    for (std::size_t i = shared.size() * std::size_t(p) / pieces,
                     e = shared.size() * std::size_t(p + 1) / pieces;
         i < e; ++i) {
      const std::size_t t = shared[i];
      const int li = int(t / perLevel);
      computeGradientTile(li, int(t % perLevel) / gradientTilesX,
                          int(t % perLevel) % gradientTilesX, true);
      gradientTiles[t] = kTileFull;
    }
  });
}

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
