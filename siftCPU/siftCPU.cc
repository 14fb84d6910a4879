// The Sift object: its buffers, the resamplers and the Gaussian scale space.
#include "siftCPU/siftCPU.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "siftCPU/blur.h"
#include "siftCPU/detail.h"
#include "siftCPU/sift-convCPU.h"
#include "siftCPU/simd/simd.h"
#include "siftCPU/workers.h"

namespace Fen {

namespace Detail {

void copy(pixel_t* dst, const pixel_t* src, int width, int height) {
  std::memcpy(dst, src, sizeof(pixel_t) * std::size_t(width) * std::size_t(height));
}

namespace {

constexpr int kUpsampleRows = 16;

// copyAndUpsampleRows for the rows j0 .. j1-1 (j0 a multiple of 16).
void upsampleRowsBand(pixel_t* dst, const pixel_t* src, int width, int height, int j0_, int j1) {
  // Blocks of up to 16 rows: each output position then receives 16
  // neighbouring samples of its column at once, instead of one sample per
  // column-long stride.
  constexpr int kRows = kUpsampleRows;
  for (int j0 = j0_; j0 < j1; j0 += kRows) {
    const int live = std::min(kRows, j1 - j0);
    const pixel_t* rows = src + std::size_t(j0) * width;
    pixel_t* out = dst + j0;
    for (int k = 0; k < width - 1; ++k) {
      for (int r = 0; r < live; ++r) {
        const pixel_t a = rows[std::size_t(r) * width + k];
        const pixel_t b = rows[std::size_t(r) * width + k + 1];
        out[r] = a;
        out[std::size_t(height) + r] = pixel_t((a + b) * 0.5f);
      }
      out += 2 * std::size_t(height);
    }
    for (int r = 0; r < live; ++r) {
      const pixel_t last = rows[std::size_t(r) * width + width - 1];
      out[r] = last;
      out[std::size_t(height) + r] = last;
    }
  }
}

}  // namespace

void copyAndUpsampleRows(pixel_t* dst, const pixel_t* src, int width, int height) {
  upsampleRowsBand(dst, src, width, height, 0, height);
}

}  // namespace Detail

namespace {

// Doubled input row y: a0, (a0+a1)*0.5, a1, ..., a(w-1), a(w-1).
void doubleRow(pixel_t* out, const pixel_t* a, int width) {
  for (int k = 0; k < width - 1; ++k) {
    out[2 * k] = a[k];
    out[2 * k + 1] = pixel_t((a[k] + a[k + 1]) * 0.5f);
  }
  out[2 * width - 2] = a[width - 1];
  out[2 * width - 1] = a[width - 1];
}

// Rows 2*y0 .. 2*y1-1 of the image doubled in both dimensions, in its own
// layout, with the bits of two copyAndUpsampleRows calls: row 2y is input
// row y doubled, row 2y+1 the mean ((r + s) * 0.5) of the doubled rows y and
// y+1, and the last input row's doubled row is repeated. `spare` holds
// 2*width floats.
void doubleImageRows(pixel_t* dst, const pixel_t* src, int width, int height, int y0, int y1,
                     pixel_t* spare) {
  const std::size_t w2 = 2 * std::size_t(width);
  for (int y = y0; y < y1; ++y)
    doubleRow(dst + 2 * std::size_t(y) * w2, src + std::size_t(y) * width, width);
  for (int y = y0; y < y1; ++y) {
    const pixel_t* r = dst + 2 * std::size_t(y) * w2;
    pixel_t* out = dst + (2 * std::size_t(y) + 1) * w2;
    if (y == height - 1) {
      std::memcpy(out, r, w2 * sizeof(pixel_t));
      continue;
    }
    const pixel_t* next = r + 2 * w2;
    if (y + 1 == y1) {  // the next band's first row
      doubleRow(spare, src + std::size_t(y + 1) * width, width);
      next = spare;
    }
    for (std::size_t k = 0; k < w2; ++k) out[k] = pixel_t((r[k] + next[k]) * 0.5f);
  }
}

// Whether a step over `samples` samples is worth spreading over a team.
bool worthSpreading(const Workers* team, std::size_t samples) {
  return team && team->size() > 1 && samples >= (std::size_t(1) << 16);
}

// copyAndUpsampleRows in blocks of rows spread over the team.
void upsample(Workers* team, pixel_t* dst, const pixel_t* src, int width, int height) {
  if (!worthSpreading(team, std::size_t(width) * std::size_t(height))) {
    Detail::copyAndUpsampleRows(dst, src, width, height);
    return;
  }
  const int blocks = (height + Detail::kUpsampleRows - 1) / Detail::kUpsampleRows;
  const int n = std::min(blocks, 4 * team->size());
  team->run(n, [&](int i, int) {
    const int b0 = blocks * i / n, b1 = blocks * (i + 1) / n;
    Detail::upsampleRowsBand(dst, src, width, height, b0 * Detail::kUpsampleRows,
                             std::min(height, b1 * Detail::kUpsampleRows));
  });
}

// The image doubled in both dimensions, in bands of rows over the team.
void doubleImage(Workers* team, pixel_t* dst, const pixel_t* src, int width, int height) {
  std::vector<pixel_t> spare;
  if (!worthSpreading(team, std::size_t(width) * std::size_t(height))) {
    spare.resize(2 * std::size_t(width));
    doubleImageRows(dst, src, width, height, 0, height, spare.data());
    return;
  }
  const int n = std::min(height, 4 * team->size());
  spare.resize(2 * std::size_t(width) * std::size_t(n));
  team->run(n, [&](int i, int) {
    doubleImageRows(dst, src, width, height, height * i / n, height * (i + 1) / n,
                    spare.data() + 2 * std::size_t(width) * std::size_t(i));
  });
}

}  // namespace

namespace Detail {

void copyAndDownsample(pixel_t* dst, const pixel_t* src, int width, int height, int d) {
  for (int y = 0; y <= height - d; y += d) {
    const pixel_t* row = src + std::size_t(y) * width;
    for (int x = 0; x <= width - d; x += d) *dst++ = row[x];
  }
}

void normalize_histogram(float_t* first, float_t* last) {
  float_t acc = 0;
  for (float_t* p = first; p != last; ++p) acc += *p * *p;
  const float_t norm = fast_sqrt(acc) + std::numeric_limits<float_t>::epsilon();
  for (float_t* p = first; p != last; ++p) *p /= norm;
}

namespace {

// The whole pages inside [p, p + bytes) of an array of at least 1 MiB, or
// an empty range.
std::pair<std::uintptr_t, std::uintptr_t> large_pages_of(void* p, std::size_t bytes) {
  constexpr std::uintptr_t kPage = 4096;
  if (bytes < (std::size_t(1) << 20)) return {0, 0};
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  return {(a + kPage - 1) & ~(kPage - 1), (a + bytes) & ~(kPage - 1)};
}

}  // namespace

void huge_pages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  const auto [lo, hi] = large_pages_of(p, bytes);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void prefault(void* p, std::size_t bytes) {
  huge_pages(p, bytes);
#ifdef MADV_POPULATE_WRITE
  const auto [lo, hi] = large_pages_of(p, bytes);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
#endif
}

}  // namespace Detail

Sift::Sift(const pixel_t* image, int width, int height, float_t nominalSigma_, float_t baseSigma_,
           int O_, int levelsPerOctave_, int omin_, int smin_, int smax_, Workers* team)
    : nominalSigma(nominalSigma_),
      baseSigma(baseSigma_),
      O(O_),
      levelsPerOctave(levelsPerOctave_),
      omin(omin_),
      smin(smin_),
      smax(smax_),
      descriptorMagnification(3.0f),
      descriptorNormalization(true),
      workers(team) {
  try {
    process(image, width, height);
  } catch (...) {
    // The destructor does not run for a constructor that throws.
    freeBuffers();
    throw;
  }
}

Sift::~Sift() { freeBuffers(); }

void Sift::processImage(const pixel_t* image, int width, int height, int octaves) {
  keypoints.clear();
  if (octaves != O) {
    freeBuffers();  // the octave table is sized by O
    O = octaves;
  }
  process(image, width, height);
}

namespace {

// The large arrays start on a cache line, so that rows whose width is a
// multiple of 16 floats are read and written in whole lines.
constexpr std::align_val_t kArrayAlignment{64};

pixel_t* newArray(std::size_t n) {
  return static_cast<pixel_t*>(::operator new[](n * sizeof(pixel_t), kArrayAlignment));
}

void deleteArray(pixel_t* p) {
  if (p) ::operator delete[](p, kArrayAlignment);
}

}  // namespace

void Sift::freeBuffers() {
  delete[] filterTaps;
  filterTaps = nullptr;
  deleteArray(arena);
  arena = nullptr;
  arenaSize = 0;
  levelTable.clear();
  workBuffer = nullptr;
  workBufferSize = 0;
  workSpace = nullptr;
  workSpaceSize = 0;
  workSize = 0;
}

namespace {

// Floats from one level's start to the next: a whole number of cache lines.
std::size_t levelStride(std::size_t samples) {
  constexpr std::size_t kLine = 64 / sizeof(pixel_t);
  return (samples + kLine - 1) / kLine * kLine;
}

// Levels smin + 1 .. smax - 2 are those that describing reads.
bool describedLevel(int s, int smin, int smax) { return smin + 1 <= s && s <= smax - 2; }

// The one array's layout, in floats: the region that the levels only the
// scale space and detection read share with the work space and then the
// gradient field, and the levels that describing reads.
struct ArenaLayout {
  std::size_t dropped = 0, work = 0, region = 0, total = 0;
};

ArenaLayout arenaLayout(int width, int height, int O, int omin, int smin, int smax) {
  // What lives when, in first-octave images L (w0 x h0 samples) for the
  // usual six levels: the scale space writes every level of every octave
  // (about 8 L) and, with a team, the doubled image (1 L); detection reads
  // every level; describing reads the three middle levels of each octave
  // (about 4 L) and the gradient field of one octave at a time (6 L for the
  // first). The field therefore goes where the other levels and the work
  // space were: 10 L in all instead of 14 L.
  auto side = [](int n, int o) { return std::size_t(o >= 0 ? (n >> o) : (n << -o)); };
  const std::size_t w0 = side(width, omin), h0 = side(height, omin);
  std::size_t kept = 0, dropped = 0;
  for (int o = omin; o < omin + O; ++o) {
    const std::size_t stride = levelStride(side(width, o) * side(height, o));
    for (int s = smin; s <= smax; ++s) (describedLevel(s, smin, smax) ? kept : dropped) += stride;
  }
  // The work space: the doubled image, a band-parallel blur's copy of one
  // level, or a half-size up-sampling step; at most one first-octave image.
  const std::size_t work = levelStride(w0 * h0);
  const std::size_t field = 2 * std::size_t(std::max(0, smax - smin - 2)) * w0 * h0;
  ArenaLayout a;
  a.dropped = dropped;
  a.work = work;
  a.region = levelStride(std::max(field, dropped + work));
  // The window kernels may load up to one vector beyond a level's last
  // sample (lanes that they then drop): the last level is followed by room
  // for the widest vector, as every other level is followed by another.
  constexpr std::size_t kVectorRoom = 64;
  a.total = a.region + kept + kVectorRoom;
  return a;
}

}  // namespace

std::size_t Sift::bufferFloatsFor(int width, int height, int O, int omin, int smin, int smax) {
  return arenaLayout(width, height, O, omin, smin, smax).total;
}

void Sift::prepareBuffers() {
  const int levels = smax - smin + 1;
  auto describedLevel = [&](int s) { return ::Fen::describedLevel(s, smin, smax); };
  const ArenaLayout layout = arenaLayout(imageWidth, imageHeight, O, omin, smin, smax);
  const std::size_t dropped = layout.dropped, work = layout.work, region = layout.region,
                    total = layout.total;
  // Reused only for the same image size: another size with the same first
  // octave area can need larger arrays in later octaves.
  if (arena && arenaSize == total && bufferWidth == imageWidth && bufferHeight == imageHeight)
    return;

  freeBuffers();
  workHoldsGradient = false;
  gradientOctave = 0;
  try {
    // Not cleared: every use writes before it reads, and untouched pages of a
    // large uncleared allocation cost no memory.
    arena = newArray(total);
    levelTable.resize(std::size_t(O) * std::size_t(levels));
  } catch (...) {
    // Nothing half-made stays for a later call to reuse.
    freeBuffers();
    throw;
  }
  // The work buffer's region first: the dropped levels, then the work space.
  pixel_t* nextDropped = arena;
  pixel_t* nextKept = arena + region;
  for (int o = omin; o < omin + O; ++o) {
    const std::size_t stride =
        levelStride(std::size_t(getOctaveWidth(o)) * std::size_t(getOctaveHeight(o)));
    for (int s = smin; s <= smax; ++s) {
      pixel_t*& next = describedLevel(s) ? nextKept : nextDropped;
      levelTable[std::size_t(o - omin) * std::size_t(levels) + std::size_t(s - smin)] = next;
      next += stride;
    }
  }
  // Nearly every sample of the array is written while the scale space is
  // built, and the rest by the first octave's gradient field: on one thread,
  // map the pages in one go rather than fault them in one by one. With a
  // team the bands fault their own rows' pages in parallel, which measured
  // faster than mapping them up front.
  if (!workers || workers->size() == 1)
    Detail::prefault(arena, total * sizeof(pixel_t));
  else
    Detail::huge_pages(arena, total * sizeof(pixel_t));
  // Recorded only once every array exists.
  arenaSize = total;
  workBuffer = arena;
  workBufferSize = region;
  workSpace = arena + dropped;
  workSpaceSize = region - dropped;
  workSize = work;
  bufferWidth = imageWidth;
  bufferHeight = imageHeight;
}

float_t* Sift::scratchFor(int thread, std::size_t need, std::size_t inUse) {
  const std::size_t slice = levelStride(need);
  if (!workHoldsGradient && workSpace && inUse + std::size_t(thread + 1) * slice <= workSpaceSize)
    return workSpace + inUse + std::size_t(thread) * slice;
  // The list of vectors is sized before the team runs (see threadScratch).
  FEN_ASSERT(std::size_t(thread) < threadScratch.size());
  std::vector<float_t>& s = threadScratch[std::size_t(thread)];
  if (s.size() < need) s.resize(need);
  return s.data();
}

void Sift::smooth(pixel_t* dst, pixel_t* scratch, const pixel_t* src, int width, int height,
                  float_t sigma) {
  const int W = int(std::ceil(float_t(4.0) * sigma));
  if (!filterTaps) filterCapacity = 0;
  if (filterCapacity < W) {
    delete[] filterTaps;
    filterTaps = nullptr;
    filterTaps = new float_t[2 * W + 1];
    filterCapacity = W;
  }
  const float_t sigma2 = sigma * sigma;
  for (int j = 0; j <= 2 * W; ++j) {
    const double q = -0.5 * double((j - W) * (j - W)) / double(sigma2);
    filterTaps[j] = std::exp(float_t(q));
  }
  normalize(filterTaps, W);

  // Both passes fused over bands of rows; with a team, one band per thread
  // (each band filters the 2W rows round its ends again, so bands stay
  // tall), and an in-place blur goes through `scratch`, since neighbouring
  // bands read each other's source rows.
  const Detail::Kernels& path = Detail::kernels();
  const int team = workers ? workers->size() : 1;
  int bands = 1;
  if (team > 1 && std::size_t(width) * std::size_t(height) >= (std::size_t(1) << 16))
    bands = std::max(1, std::min(team, height / (4 * W + 4)));
  // The rings go beyond the work space, which may hold the blur's source or
  // its copy.
  const std::size_t need = Detail::blurScratchSize(width, W);
  if (threadScratch.size() < std::size_t(team)) threadScratch.resize(std::size_t(team));
  auto scratchOf = [&](int thread) { return scratchFor(thread, need, workSize); };
  if (bands == 1) {
    Detail::blurBand(dst, src, width, height, 0, height, filterTaps, W, scratchOf(0), path);
    return;
  }
  pixel_t* const out = dst == src ? scratch : dst;
  workers->run(bands, [&](int b, int thread) {
    Detail::blurBand(out, src, width, height, height * b / bands, height * (b + 1) / bands,
                     filterTaps, W, scratchOf(thread), path);
  });
  if (out != dst) {
    workers->run(bands, [&](int b, int) {
      const std::size_t r0 = std::size_t(height * b / bands),
                        r1 = std::size_t(height * (b + 1) / bands);
      std::memcpy(dst + r0 * width, out + r0 * width,
                  (r1 - r0) * std::size_t(width) * sizeof(pixel_t));
    });
  }
}

void Sift::process(const pixel_t* image, int width, int height) {
  imageWidth = width;
  imageHeight = height;
  prepareBuffers();
  // The levels are written again: no gradient field and no key points of
  // an earlier image stand.
  workHoldsGradient = false;
  detectionLevelsLost = false;
  detected = false;

  const float_t levelRatio = float_t(std::pow(2.0, 1.0 / levelsPerOctave));
  const float_t deltaBase =
      baseSigma * std::sqrt(float_t(1) - float_t(1) / (levelRatio * levelRatio));

  pixel_t* const first = getLevel(omin, smin);
  pixel_t* const work = workSpace;
  const float_t sa0 = baseSigma * std::pow(levelRatio, float_t(smin));
  const float_t sb0 = nominalSigma / std::pow(float_t(2), float_t(omin));
  // The first octave doubles the image in one pass in its own layout. With a
  // team, the doubled image goes to the work buffer and its blur into the
  // first level, so that the blur's bands need not go through a copy.
  const pixel_t* seed = first;
  if (omin == -1) {
    pixel_t* const doubled =
        sa0 > sb0 && worthSpreading(workers, std::size_t(width) * std::size_t(height)) ? work
                                                                                       : first;
    doubleImage(workers, doubled, image, width, height);
    seed = doubled;
  } else if (omin < 0) {
    upsample(workers, work, image, width, height);
    upsample(workers, first, work, height, 2 * width);
    for (int o = -1; o > omin; --o) {
      upsample(workers, work, first, width << -o, height << -o);
      upsample(workers, first, work, height << -o, 2 * (width << -o));
    }
  } else if (omin == 0) {
    Detail::copy(first, image, width, height);
  } else {
    Detail::copyAndDownsample(first, image, width, height, 1 << omin);
  }

  if (sa0 > sb0) {
    smooth(first, work, seed, getOctaveWidth(omin), getOctaveHeight(omin),
           std::sqrt(sa0 * sa0 - sb0 * sb0));
  } else if (seed != first) {
    Detail::copy(first, seed, getOctaveWidth(omin), getOctaveHeight(omin));
  }

  for (int o = omin; o < omin + O; ++o) {
    const int w = getOctaveWidth(o);
    const int h = getOctaveHeight(o);
    if (o > omin) {
      const int sbest = std::min(smin + levelsPerOctave, smax);
      Detail::copyAndDownsample(getLevel(o, smin), getLevel(o - 1, sbest), getOctaveWidth(o - 1),
                                getOctaveHeight(o - 1), 2);
      const float_t sa = baseSigma * std::pow(levelRatio, float_t(smin));
      const float_t sb = baseSigma * std::pow(levelRatio, float_t(sbest - levelsPerOctave));
      if (sa > sb) {
        smooth(getLevel(o, smin), work, getLevel(o, smin), w, h, std::sqrt(sa * sa - sb * sb));
      }
    }
    for (int s = smin + 1; s <= smax; ++s) {
      const float_t sd = deltaBase * std::pow(levelRatio, float_t(s));
      smooth(getLevel(o, s), work, getLevel(o, s - 1), w, h, sd);
    }
  }
}

}  // namespace Fen
