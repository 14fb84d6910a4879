// The fused blur's band loop.
#include "siftCPU/blur.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Fen {
namespace Detail {

namespace {
constexpr std::size_t kLineFloats = 16;  // floats in a 64-byte cache line
}  // namespace

std::size_t blurScratchSize(int width, int W) {
  // The ring of 2W+4 filtered rows and one source row padded by W on each
  // side, and room to start the ring on a cache line.
  return std::size_t(2 * W + 4) * std::size_t(width) + std::size_t(width) + std::size_t(3 * W) +
         kLineFloats;
}

namespace {

// Filters one source row `s` into `out` with its end samples repeated W
// times beyond each end. Outputs whose taps lie inside the row read it
// directly; the others read a copy of the row's ends with the repeats.
void filterSourceRow(float* out, const float* s, int width, const float* f, int W, float* pad,
                     const Kernels& path) {
  const int taps = 2 * W + 1;
  if (width <= 2 * W) {
    for (int i = 0; i < W; ++i) pad[i] = s[0];
    std::copy(s, s + width, pad + W);
    for (int i = 0; i < W; ++i) pad[W + width + i] = s[width - 1];
    path.filterRow(out, pad, width, f, taps);
    return;
  }
  // Outputs 0 .. E-1 read samples -W .. E+W-1; outputs width-E .. width-1
  // read width-E-W .. width+W-1. E is at least W, and at least 16 where the
  // row allows, so that the ends fill whole vectors rather than go one
  // output at a time; the outputs that the middle call computes as well get
  // the same sums, so writing them twice changes no bit.
  const int E = std::min(width - W, std::max(W, 16));
  for (int i = 0; i < E + 2 * W; ++i) pad[i] = s[std::max(0, i - W)];
  path.filterRow(out, pad, E, f, taps);
  path.filterRow(out + W, s, width - 2 * W, f, taps);
  for (int i = 0; i < E + 2 * W; ++i) pad[i] = s[std::min(width - 1, width - E - W + i)];
  path.filterRow(out + width - E, pad, E, f, taps);
}

}  // namespace

void blurBand(float* dst, const float* src, int width, int height, int y0, int y1, const float* f,
              int W, float* scratch, const Kernels& path) {
  if (width <= 0 || y0 >= y1) return;
  const int taps = 2 * W + 1;
  // The ring rows start on cache lines where the width allows, so that the
  // column sums load whole lines.
  float* const ring =
      scratch +
      (kLineFloats - (reinterpret_cast<std::uintptr_t>(scratch) / sizeof(float)) % kLineFloats) %
          kLineFloats;
  constexpr int kRingExtra = 3;  // rows beyond the taps: four output rows at once
  float* const pad = ring + std::size_t(taps + kRingExtra) * std::size_t(width);
  // The ring holds taps + 3 rows, so that four output rows can be summed in
  // one pass.
  auto ringRow = [&](int r) {
    return ring + std::size_t(r % (taps + kRingExtra)) * std::size_t(width);
  };
  std::vector<const float*> rp(static_cast<std::size_t>(taps) + kRingExtra);  // rows of 4 outputs
  auto clampRow = [&](int r) { return std::min(height - 1, std::max(0, r)); };

  int next = std::max(0, y0 - W);  // the next source row to filter
  auto filterUpTo = [&](int last) {
    for (; next <= last; ++next)
      filterSourceRow(ringRow(next), src + std::size_t(next) * std::size_t(width), width, f, W, pad,
                      path);
  };
  int y = y0;
  if (taps >= 3) {
    for (; y + 4 <= y1; y += 4) {
      filterUpTo(std::min(height - 1, y + 3 + W));
      for (int k = 0; k < taps + 3; ++k) rp[std::size_t(k)] = ringRow(clampRow(y - W + k));
      float* const out[4] = {dst + std::size_t(y) * std::size_t(width),
                             dst + std::size_t(y + 1) * std::size_t(width),
                             dst + std::size_t(y + 2) * std::size_t(width),
                             dst + std::size_t(y + 3) * std::size_t(width)};
      path.filterColumnQuad(out, rp.data(), width, f, taps);
    }
  }
  for (; y + 2 <= y1; y += 2) {
    filterUpTo(std::min(height - 1, y + 1 + W));
    for (int k = 0; k <= taps; ++k) rp[std::size_t(k)] = ringRow(clampRow(y - W + k));
    path.filterColumnPair(dst + std::size_t(y) * std::size_t(width),
                          dst + std::size_t(y + 1) * std::size_t(width), rp.data(), width, f, taps);
  }
  if (y < y1) {
    filterUpTo(std::min(height - 1, y + W));
    for (int k = 0; k < taps; ++k) rp[std::size_t(k)] = ringRow(clampRow(y - W + k));
    path.filterColumns(dst + std::size_t(y) * std::size_t(width), rp.data(), width, f, taps);
  }
}

}  // namespace Detail
}  // namespace Fen
