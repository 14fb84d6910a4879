// Key-point detection: DoG stack per octave, strict 26-neighbour extrema and
// their quadratic refinement with the contrast and edge tests.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "common/solve3.h"
#include "siftCPU/detail.h"
#include "siftCPU/siftCPU.h"
#include "siftCPU/simd/simd.h"
#include "siftCPU/workers.h"

namespace Fen {

namespace {

// Whether v is strictly greater (Greater = true) or strictly smaller than
// all 26 neighbours of *pt; stops at the first neighbour that fails.
template <bool Greater>
inline bool isExtremum(const pixel_t* pt, std::ptrdiff_t xo, std::ptrdiff_t yo, std::ptrdiff_t so) {
  const pixel_t v = *pt;
  for (int ds = -1; ds <= 1; ++ds) {
    for (int dy = -1; dy <= 1; ++dy) {
      const pixel_t* q = pt + ds * so + dy * yo;
      for (int dx = -1; dx <= 1; ++dx) {
        if (ds == 0 && dy == 0 && dx == 0) continue;
        const pixel_t n = q[dx * xo];
        if (Greater ? !(v > n) : !(v < n)) return false;
      }
    }
  }
  return true;
}

// The smallest float f with double(f) >= t.
float_t floatAtOrAbove(double t) {
  float_t f = float_t(t);
  if (double(f) < t) f = std::nextafter(f, std::numeric_limits<float_t>::infinity());
  return f;
}

}  // namespace

namespace Detail {

void scanLevels(std::vector<Sift::Keypoint>* out, const pixel_t* dog, int w, int h, int levels,
                int y0, int y1, double pre, int octave, int smin, const Kernels* path) {
  if (y0 >= y1 || levels < 3 || w < 3) return;
  const std::ptrdiff_t xo = 1;
  const std::ptrdiff_t yo = w;
  const std::ptrdiff_t so = std::ptrdiff_t(w) * h;
  auto test = [&](int k, int y, int x) {
    const pixel_t* q = dog + so * k + yo * y + x;
    const pixel_t v = *q;
    const bool hit = (v >= pre && isExtremum<true>(q, xo, yo, so)) ||
                     (v <= -pre && isExtremum<false>(q, xo, yo, so));
    if (hit) {
      Sift::Keypoint kp{};
      kp.octave = octave;
      kp.column = x;
      kp.row = y;
      kp.level = smin + k;
      out[k - 1].push_back(kp);
    }
  };
  if (!path || !path->rowBounds) {
    for (int y = y0; y < y1; ++y)
      for (int k = 1; k <= levels - 2; ++k)
        for (int x = 1; x <= w - 2; ++x) test(k, y, x);
    return;
  }
  // For a float v, v >= pre in double is v >= preUp in float.
  const float_t preUp = floatAtOrAbove(pre);
  const int lanes = path->markLanes;
  // Row by row: the bounds of every row's 3x3 samples over each scanned
  // level and the two next to it, kept for three rows; the marks of row y
  // take those of rows y-1 .. y+1, and the marked samples get the exact
  // test. Each row of every level is read once for the bounds.
  const int scanned = levels - 2;
  const int n = w - 2;
  const std::size_t stride = std::size_t(n);
  const std::unique_ptr<float_t[]> bounds(new float_t[std::size_t(2 * 3 * scanned) * stride]);
  // Row r's bounds of scanned level j (0-based), largest (0) or smallest (1).
  auto at = [&](int r, int j, int lowest) {
    return bounds.get() + (std::size_t((r % 3) * scanned + j) * 2 + std::size_t(lowest)) * stride;
  };
  std::vector<unsigned> masks(std::size_t(n / lanes + 1));
  std::vector<const float_t*> rowsOf(static_cast<std::size_t>(levels));
  std::vector<float_t*> his(static_cast<std::size_t>(scanned));
  std::vector<float_t*> los(his.size());
  auto rowBounds = [&](int r) {
    for (int k = 0; k < levels; ++k) rowsOf[std::size_t(k)] = dog + so * k + yo * r + 1;
    for (int j = 0; j < scanned; ++j) {
      his[std::size_t(j)] = at(r, j, 0);
      los[std::size_t(j)] = at(r, j, 1);
    }
    path->rowBounds(his.data(), los.data(), rowsOf.data(), levels, n);
  };
  rowBounds(y0 - 1);
  rowBounds(y0);
  for (int y = y0; y < y1; ++y) {
    rowBounds(y + 1);
    for (int j = 0; j < scanned; ++j) {
      const float_t* hi[3] = {at(y - 1, j, 0), at(y, j, 0), at(y + 1, j, 0)};
      const float_t* lo[3] = {at(y - 1, j, 1), at(y, j, 1), at(y + 1, j, 1)};
      path->markBounded(masks.data(), dog + so * (j + 1) + yo * y + 1, hi, lo, n, preUp);
      for (int c = 0; c * lanes < n; ++c)
        for (unsigned m = masks[std::size_t(c)]; m != 0; m &= m - 1)
          test(j + 1, y, 1 + c * lanes + __builtin_ctz(m));
    }
  }
}

void scanExtrema(std::vector<Sift::Keypoint>& out, const pixel_t* dog, int w, int h, int levels,
                 double pre, int octave, int smin, const Kernels* marks) {
  std::vector<std::vector<Sift::Keypoint>> lists(std::size_t(std::max(0, levels - 2)));
  scanLevels(lists.data(), dog, w, h, levels, 1, h - 1, pre, octave, smin, marks);
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
}

}  // namespace Detail

namespace {

// Scans rows y0 .. y1-1 (1 <= y0, y1 <= h-1) of DoG levels 1 .. levels-2 of
// one octave whose levels + 1 Gaussian levels are gauss[0 .. levels], and
// appends the candidates of level k to out[k-1]. The DoG rows y0-1 .. y1 of
// every level are formed into `band` first (the same float differences as a
// whole stack would hold), so no stack of the whole octave is ever written;
// `band` holds bandFloats(w, levels, y1 - y0) floats.
void scanBand(std::vector<Sift::Keypoint>* out, const pixel_t* const* gauss, int w, int levels,
              int y0, int y1, double pre, int octave, int smin, float_t* band) {
  const int rows = y1 - y0 + 2;
  const std::size_t bo = std::size_t(w) * std::size_t(rows);
  const std::size_t at = std::size_t(y0 - 1) * std::size_t(w);
  const Detail::Kernels& path = Detail::kernels();
  std::vector<std::size_t> n0;
  for (int k = 1; k <= levels - 2; ++k) n0.push_back(out[k - 1].size());
  for (int k = 0; k < levels; ++k)
    path.difference(band + bo * std::size_t(k), gauss[k + 1] + at, gauss[k] + at, int(bo));
  Detail::scanLevels(out, band, w, rows, levels, 1, rows - 1, pre, octave, smin, &path);
  for (int k = 1; k <= levels - 2; ++k)
    for (std::size_t i = n0[std::size_t(k - 1)]; i < out[k - 1].size(); ++i)
      out[k - 1][i].row += y0 - 1;
}

// Floats of a scan band of `rows` rows: its DoG rows and one more at each
// end, of every level.
std::size_t bandFloats(int w, int levels, int rows) {
  return std::size_t(w) * std::size_t(rows + 2) * std::size_t(levels);
}

// Rows per scan band: the band's DoG rows of every level stay near 1 MiB.
int bandRows(int w, int levels) {
  return std::max(
      16, int((std::size_t(1) << 18) / (std::size_t(std::max(w, 1)) * std::size_t(levels))));
}

// Derivatives of the DoG at one sample: gradient (Dx, Dy, Ds) and the
// symmetric Hessian. g[k] (k = -1 .. 2) is the sample in Gaussian level k
// of the four round it, g[0] in the lower of the two whose difference is
// its DoG level; every DoG value is formed on the spot as the same float
// difference that the DoG stack holds.
struct Derivatives {
  float_t Dx, Dy, Ds, Dxx, Dyy, Dss, Dxy, Dxs, Dys;
};

Derivatives derivatives(const pixel_t* const* g, std::ptrdiff_t yo) {
  const std::ptrdiff_t xo = 1;
#define at(i, j, k) (g[(k) + 1][(i)*xo + (j)*yo] - g[k][(i)*xo + (j)*yo])
  Derivatives d;
  d.Dx = float_t(0.5 * (at(+1, 0, 0) - at(-1, 0, 0)));
  d.Dy = float_t(0.5 * (at(0, +1, 0) - at(0, -1, 0)));
  d.Ds = float_t(0.5 * (at(0, 0, +1) - at(0, 0, -1)));
  d.Dxx = float_t(double(at(+1, 0, 0) + at(-1, 0, 0)) - 2.0 * at(0, 0, 0));
  d.Dyy = float_t(double(at(0, +1, 0) + at(0, -1, 0)) - 2.0 * at(0, 0, 0));
  d.Dss = float_t(double(at(0, 0, +1) + at(0, 0, -1)) - 2.0 * at(0, 0, 0));
  d.Dxy = float_t(0.25 * (at(+1, +1, 0) + at(-1, -1, 0) - at(-1, +1, 0) - at(+1, -1, 0)));
  d.Dxs = float_t(0.25 * (at(+1, 0, +1) + at(-1, 0, -1) - at(-1, 0, +1) - at(+1, 0, -1)));
  d.Dys = float_t(0.25 * (at(0, +1, +1) + at(0, -1, -1) - at(0, -1, +1) - at(0, +1, -1)));
#undef at
  return d;
}

// What refinement needs to know of the octave and the thresholds.
struct RefineParams {
  const pixel_t* const* gauss;  // the octave's Gaussian levels smin .. smax
  int w, h, smin, smax;
  float_t threshold, edgeLimit;
};

// Refines candidate k (column, row, level set) by up to five quadratic fits,
// moving one pixel at a time, and judges it. On success sets k's integer
// position to where the fit ended and returns the refined octave
// coordinates (xn, yn, sn) and its contrast |val|; false when the candidate
// is dropped.
bool refineCandidate(const RefineParams& rp, Sift::Keypoint& k, float_t& xn, float_t& yn,
                     float_t& sn, float_t& contrast) {
  const std::ptrdiff_t yo = rp.w;
  int x = k.column;
  int y = k.row;
  const int s = k.level;
  int dx = 0, dy = 0;
  Derivatives d{};
  float_t b[3] = {0, 0, 0};
  // The sample in Gaussian levels s - 1 .. s + 2 (g + 1 at level s).
  const pixel_t* g[4] = {};

  for (int iter = 0; iter < 5; ++iter) {
    x += dx;
    y += dy;
    const std::ptrdiff_t at = yo * y + x;
    for (int i = 0; i < 4; ++i) g[i] = rp.gauss[s - rp.smin - 1 + i] + at;
    d = derivatives(g + 1, yo);
    float_t A[3][3] = {{d.Dxx, d.Dxy, d.Dxs}, {d.Dxy, d.Dyy, d.Dys}, {d.Dxs, d.Dys, d.Dss}};
    b[0] = -d.Dx;
    b[1] = -d.Dy;
    b[2] = -d.Ds;
    solve3(A, b);

    dx = ((b[0] > 0.6 && x < rp.w - 2) ? 1 : 0) + ((b[0] < -0.6 && x > 1) ? -1 : 0);
    dy = ((b[1] > 0.6 && y < rp.h - 2) ? 1 : 0) + ((b[1] < -0.6 && y > 1) ? -1 : 0);
    if (dx == 0 && dy == 0) break;
  }

  const float_t D0 = g[2][0] - g[1][0];
  const float_t dot = b[0] * d.Dx + b[1] * d.Dy + b[2] * d.Ds;
  const float_t val = float_t(double(D0) + 0.5 * double(dot));
  const float_t trace = d.Dxx + d.Dyy;
  const float_t det = d.Dxx * d.Dyy - d.Dxy * d.Dxy;
  const float_t score = (trace * trace) / det;
  xn = float_t(x) + b[0];
  yn = float_t(y) + b[1];
  sn = float_t(s) + b[2];

  const bool good = fast_abs(val) > rp.threshold && score < rp.edgeLimit && score >= 0 &&
                    fast_abs(b[0]) < 1.5 && fast_abs(b[1]) < 1.5 && fast_abs(b[2]) < 1.5 &&
                    xn >= 0 && xn <= float_t(rp.w - 1) && yn >= 0 && yn <= float_t(rp.h - 1) &&
                    sn >= float_t(rp.smin) && sn <= float_t(rp.smax);
  if (good) {
    k.column = x;
    k.row = y;
    contrast = fast_abs(val);
  }
  return good;
}

}  // namespace

namespace {

// Refines the candidates in `list`, all of octave o, and keeps the
// survivors, in order, with every field set.
void refineList(const RefineParams& rp, const Sift& sift, int o,
                std::vector<Sift::Keypoint>& list) {
  const float_t p = sift.getOctaveSamplingPeriod(o);
  std::size_t kept = 0;
  for (const Sift::Keypoint& c : list) {
    Sift::Keypoint k = c;
    float_t xn, yn, sn, contrast;
    if (!refineCandidate(rp, k, xn, yn, sn, contrast)) continue;
    k.octave = o;
    k.x = xn * p;
    k.y = yn * p;
    k.levelCoord = sn;
    k.sigma = sift.getScaleFromIndex(float_t(o), sn);
    k.response = contrast;
    list[kept++] = k;
  }
  list.resize(kept);
}

}  // namespace

namespace {

// Every key point of every octave, in the order of their candidates (octave,
// level, row, column). The scan goes in bands of rows, every octave's bands
// at once on a team; each band fills one list per scanned level with its
// candidates and refines them while the band's levels are still in the
// caches, and the lists are joined by octave, level and band. scratchOf(thread,
// n) gives the team thread's scratch of n floats.
template <class ScratchOf>
void findKeypoints(Sift& sift, double pre, float_t threshold, float_t edgeLimit, Workers* workers,
                   ScratchOf scratchOf, std::vector<Sift::Keypoint>& out) {
  const int omin = sift.getOmin(), O = sift.getO(), smin = sift.getSmin();
  const int levels = sift.getSmax() - smin;
  const int scanned = std::max(0, levels - 2);  // DoG levels that hold candidates
  struct Band {
    int o, y0, y1;
  };
  std::vector<Band> bands;
  std::size_t need = 0;  // floats of the largest band
  for (int o = omin; o < omin + O; ++o) {
    const int w = sift.getOctaveWidth(o), h = sift.getOctaveHeight(o);
    const int step = bandRows(w, levels);
    for (int y = 1; y < h - 1; y += step) {
      bands.push_back({o, y, std::min(h - 1, y + step)});
      need = std::max(need, bandFloats(w, levels, bands.back().y1 - y));
    }
  }
  // Every octave's Gaussian levels smin .. smax.
  std::vector<const pixel_t*> gauss(std::size_t(O) * std::size_t(levels + 1));
  for (int o = omin; o < omin + O; ++o)
    for (int s = 0; s <= levels; ++s)
      gauss[std::size_t(o - omin) * std::size_t(levels + 1) + std::size_t(s)] =
          sift.getLevel(o, smin + s);
  std::vector<std::vector<Sift::Keypoint>> found(bands.size() * std::size_t(scanned));
  auto scan = [&](int i, int thread) {
    const Band& b = bands[std::size_t(i)];
    std::vector<Sift::Keypoint>* lists = &found[std::size_t(i) * std::size_t(scanned)];
    const pixel_t* const* octave = &gauss[std::size_t(b.o - omin) * std::size_t(levels + 1)];
    scanBand(lists, octave, sift.getOctaveWidth(b.o), levels, b.y0, b.y1, pre, b.o, smin,
             scratchOf(thread, need));
    const RefineParams rp{octave,   sift.getOctaveWidth(b.o), sift.getOctaveHeight(b.o),
                          smin,     sift.getSmax(),           threshold,
                          edgeLimit};
    for (int k = 0; k < scanned; ++k) refineList(rp, sift, b.o, lists[k]);
  };
  if (workers && workers->size() > 1) {
    workers->run(int(bands.size()), scan);
  } else {
    for (std::size_t i = 0; i < bands.size(); ++i) scan(int(i), 0);
  }
  // Joined into a list of exactly their number, so that it carries no room
  // to spare from here to the describing step.
  std::size_t total = out.size();
  for (const auto& f : found) total += f.size();
  out.reserve(total);
  for (std::size_t b0 = 0; b0 < bands.size();) {
    std::size_t b1 = b0;
    while (b1 < bands.size() && bands[b1].o == bands[b0].o) ++b1;
    for (int k = 0; k < scanned; ++k)
      for (std::size_t b = b0; b < b1; ++b) {
        const auto& f = found[b * std::size_t(scanned) + std::size_t(k)];
        out.insert(out.end(), f.begin(), f.end());
      }
    b0 = b1;
  }
}

}  // namespace

void Sift::detectKeypoints(float_t threshold, float_t edgeThreshold) {
  // The gradient field lies where levels smin, smax - 1 and smax were:
  // once it has been started they are gone, and the key points found from
  // them with these thresholds are kept instead of being found again.
  if (workHoldsGradient) detectionLevelsLost = true;
  workHoldsGradient = false;
  if (detectionLevelsLost) {
    FEN_ASSERT(detected && threshold == detectedThreshold && edgeThreshold == detectedEdge);
    return;
  }
  keypoints.clear();
  const float_t edgeLimit = (edgeThreshold + 1) * (edgeThreshold + 1) / edgeThreshold;
  const int team = workers ? workers->size() : 1;
  if (threadScratch.size() < std::size_t(team)) threadScratch.resize(std::size_t(team));
  // The scale space's work space is free by now: the scan's bands may use it.
  auto scratchOf = [this](int thread, std::size_t n) { return scratchFor(thread, n, 0); };
  findKeypoints(*this, 0.8 * double(threshold), threshold, edgeLimit, workers, scratchOf,
                keypoints);
  detected = true;
  detectedThreshold = threshold;
  detectedEdge = edgeThreshold;
}

Sift::Keypoint Sift::getKeypoint(float_t x, float_t y, float_t sigma) const {
  const float_t a = std::log2(sigma / baseSigma);
  int o = int(std::floor(float_t(double(a) - (smin + 0.5) / levelsPerOctave)));
  o = std::min(o, omin + O - 1);
  o = std::max(o, omin);
  const float_t levelCoord = (a - float_t(o)) * float_t(levelsPerOctave);
  int level = int(double(levelCoord) + 0.5);
  level = std::min(level, smax - 2);
  level = std::max(level, smin + 1);
  const float_t p = getOctaveSamplingPeriod(o);
  Keypoint k;
  k.octave = o;
  k.column = int(double(x / p) + 0.5);
  k.row = int(double(y / p) + 0.5);
  k.level = level;
  k.x = x;
  k.y = y;
  k.levelCoord = levelCoord;
  k.sigma = sigma;
  k.response = 0;
  return k;
}

}  // namespace Fen
