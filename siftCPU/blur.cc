// The fused blur's band loop and the choice of its inner loops.
#include "siftCPU/blur.h"

#include <algorithm>
#include <cstddef>

namespace Fen {
namespace Detail {

#define FEN_BLUR_DECLARE(ns)                                                          \
  namespace ns {                                                                      \
  void filterRow(float* out, const float* in, int n, const float* f, int taps);       \
  void filterColumns(float* out, const float* const* rows, int n, const float* f,     \
                     int taps);                                                       \
  }
FEN_BLUR_DECLARE(base)
#ifdef FEN_BLUR_X86
FEN_BLUR_DECLARE(avx2)
FEN_BLUR_DECLARE(avx512)
#endif
#undef FEN_BLUR_DECLARE

namespace {

// The plain loops: one output at a time.
void plainRow(float* out, const float* in, int n, const float* f, int taps) {
  for (int x = 0; x < n; ++x) {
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

}  // namespace

std::vector<BlurPath> blurPaths() {
  std::vector<BlurPath> paths;
  paths.push_back({"plain", plainRow, plainColumns});
  paths.push_back({"base", base::filterRow, base::filterColumns});  // the build's own flags
#ifdef FEN_BLUR_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) paths.push_back({"avx2", avx2::filterRow, avx2::filterColumns});
  if (__builtin_cpu_supports("avx512f"))
    paths.push_back({"avx512", avx512::filterRow, avx512::filterColumns});
#endif
  return paths;
}

const BlurPath& bestBlurPath() {
  static const BlurPath best = blurPaths().back();
  return best;
}

std::size_t blurScratchSize(int width, int W) {
  // The ring of 2W+1 filtered rows and one source row padded by W on each
  // side.
  return std::size_t(2 * W + 1) * std::size_t(width) + std::size_t(width) + std::size_t(2 * W);
}

void blurBand(float* dst, const float* src, int width, int height, int y0, int y1,
              const float* f, int W, float* scratch, const BlurPath& path) {
  if (width <= 0 || y0 >= y1) return;
  const int taps = 2 * W + 1;
  float* const ring = scratch;
  float* const pad = scratch + std::size_t(taps) * std::size_t(width);
  auto ringRow = [&](int r) { return ring + std::size_t(r % taps) * std::size_t(width); };
  std::vector<const float*> rp(static_cast<std::size_t>(taps));  // the rows of one output row

  int next = std::max(0, y0 - W);  // the next source row to filter
  for (int y = y0; y < y1; ++y) {
    const int last = std::min(height - 1, y + W);
    for (; next <= last; ++next) {
      // The row with its end samples repeated W times beyond each end.
      const float* s = src + std::size_t(next) * std::size_t(width);
      for (int i = 0; i < W; ++i) pad[i] = s[0];
      std::copy(s, s + width, pad + W);
      for (int i = 0; i < W; ++i) pad[W + width + i] = s[width - 1];
      path.filterRow(ringRow(next), pad, width, f, taps);
    }
    for (int k = 0; k < taps; ++k) rp[k] = ringRow(std::min(height - 1, std::max(0, y - W + k)));
    path.filterColumns(dst + std::size_t(y) * std::size_t(width), rp.data(), width, f, taps);
  }
}

}  // namespace Detail
}  // namespace Fen
