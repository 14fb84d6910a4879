// CPU SIFT engine: Gaussian scale space, key-point detection and refinement,
// orientations and 128-element descriptors of one grey image of floats.
//
// One Sift object serves one image and one caller at a time: it owns every
// buffer it uses (scale space, work buffer, filter taps, key points), starts
// no threads and keeps no mutable statics (the instruction set of its inner
// loops is chosen once per process, see simd/simd.h), so several objects may
// run at once on different threads. On its own it runs on the calling thread
// and takes no locks; given a team of Workers, it spreads its parallel steps
// over that team, with the same bits as on one thread. The input image is
// only read during construction and not kept. Internal preconditions are
// assertions that stay active in every build; allocation failures raise
// std::bad_alloc, which the engine does not catch. The engine prints nothing.
#pragma once

#include <cassert>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "siftCPU/fen_assert.h"

namespace Fen {

class Workers;

typedef float pixel_t;
typedef float float_t;

// The engine's error type: one message. The engine reads no files (images
// come in as samples, see image/pgm.h), so nothing in it throws one today.
struct Exception {
  explicit Exception(const std::string& message) : msg(message) {}
  std::string msg;
};

namespace Detail {
constexpr float_t expnTableMax = float_t(25.0);
// 2 pi as a float (used where the remainder is taken in float) and as a
// double (used where a value is brought back into range in double).
constexpr float_t twoPiFloat = 6.2831855f;
constexpr double twoPiDouble = 6.283185307179586;
// 1 / 2 pi rounded to double: the vector kernels' bins take the product by
// it where their tests show it rounds as the quotient does.
constexpr double inverseTwoPiDouble = 1.0 / twoPiDouble;
}  // namespace Detail

// e^-x for 0 <= x <= expnTableMax.
inline float_t fast_expn(float_t x) {
  FEN_ASSERT(Fen::float_t(0) <= x && x <= Detail::expnTableMax);
  return std::exp(-x);
}

// x modulo 2 pi, in [0, 2 pi). The remainder is exact, so for the common
// arguments below 2 * 2pi it is x itself or x - 2pi (an exact subtraction),
// which saves the library call without changing a bit.
// Both candidates are formed and one is selected, so that the common
// ranges run without a data-dependent branch.
inline float_t fast_mod_2pi(float_t x) {
  constexpr float_t y = Detail::twoPiFloat;
  if (x > -y && x < 2 * y) {
    const float_t above = x < y ? x : x - y;
    const float_t below = float_t(double(x) + Detail::twoPiDouble);
    return x >= 0 ? above : below;
  }
  if (x >= 0) return std::fmod(x, y);
  return float_t(double(std::fmod(x, y)) + Detail::twoPiDouble);
}

// floor(x) as an int: truncate, then step down for negative non-integers.
// Equal to int(std::floor(x)) wherever that is defined, without the call.
inline int fast_floor(float_t x) {
  const int t = int(x);
  return t - (float_t(t) > x ? 1 : 0);
}
inline float_t fast_abs(float_t x) { return std::fabs(x); }
inline float_t fast_atan2(float_t y, float_t x) { return std::atan2(y, x); }
inline float_t fast_sqrt(float_t x) { return std::sqrt(x); }

class Sift {
 public:
  struct Keypoint {
    int octave;          // octave index
    int column;          // integer x in the octave's grid
    int row;             // integer y in the octave's grid
    int level;           // integer level within the octave
    float_t x;           // refined x in input-image pixels
    float_t y;           // refined y in input-image pixels
    float_t levelCoord;  // refined fractional level within the octave
    float_t sigma;       // scale in input-image pixels
    float_t response;    // |DoG contrast| at the refined extremum
  };
  typedef std::vector<Keypoint>::const_iterator KeypointsConstIter;

  // One orientation of a detected key point and its descriptor.
  struct Described {
    Keypoint keypoint;
    float_t angle;
    float_t descriptor[128];
  };

  // Builds the whole scale space of the width x height `image`, with the
  // parallel steps on `team` when one is given (see setWorkers).
  Sift(const pixel_t* image, int width, int height, float_t nominalSigma, float_t baseSigma, int O,
       int levelsPerOctave, int omin, int smin, int smax, Workers* team = nullptr);
  ~Sift();
  Sift(const Sift&) = delete;
  Sift& operator=(const Sift&) = delete;

  void process(const pixel_t* image, int width, int height);
  // Builds the scale space of another image in this object, with `octaves`
  // octaves: the buffers are kept when the size and octave count are those
  // of the last image, so a caller that keeps one object for a series of
  // images of one size allocates nothing after the first. The key points of
  // the last image are dropped.
  void processImage(const pixel_t* image, int width, int height, int octaves);
  void prepareBuffers();
  void freeBuffers();

  // Blurs `src` by a Gaussian of `sigma` into `dst` (which may be `src`),
  // through `scratch` of at least width * height floats.
  void smooth(pixel_t* dst, pixel_t* scratch, const pixel_t* src, int width, int height,
              float_t sigma);

  // Finds the key points of the image's scale space. Once orientations or
  // descriptors have been computed, the levels that only detection reads
  // hold the gradient field: until the next image, detection can then only
  // be asked again with the same thresholds, and keeps its key points.
  void detectKeypoints(float_t threshold, float_t edgeThreshold);
  KeypointsConstIter keypointsBegin() const { return keypoints.begin(); }
  KeypointsConstIter keypointsEnd() const { return keypoints.end(); }
  Keypoint getKeypoint(float_t x, float_t y, float_t sigma) const;

  // Every orientation of every detected key point with its descriptor: key
  // points in detection order, each one's orientations in the order that
  // computeKeypointOrientations gives them. Replaces the contents of `out`.
  void describeKeypoints(std::vector<Described>& out);

  // The team that runs the parallel steps from now on; nullptr (the default)
  // runs everything on the calling thread. The team must outlive its use.
  void setWorkers(Workers* team) { workers = team; }

  void prepareGrad(int o);
  // Writes up to 4 orientations into `angles`; returns how many.
  int computeKeypointOrientations(float_t angles[4], Keypoint keypoint);
  // Fills the 128 floats of `descr`.
  void computeKeypointDescriptor(float_t* descr, Keypoint keypoint, float_t angle);

  int getOctaveWidth(int o) const {
    FEN_ASSERT(omin <= o && o < omin + O);
    return o >= 0 ? (imageWidth >> o) : (imageWidth << -o);
  }
  int getOctaveHeight(int o) const {
    FEN_ASSERT(omin <= o && o < omin + O);
    return o >= 0 ? (imageHeight >> o) : (imageHeight << -o);
  }
  float_t getOctaveSamplingPeriod(int o) const {
    return o >= 0 ? float_t(1 << o) : float_t(1) / float_t(1 << -o);
  }
  // Level s of octave o, getOctaveWidth(o) x getOctaveHeight(o) samples;
  // each level starts on a cache line. Levels smin + 1 .. smax - 2 are those
  // the orientations and descriptors read; the others (smin, smax - 1 and
  // smax) share their memory with the gradient field once orientations or
  // descriptors have been computed, until the next image is processed.
  pixel_t* getLevel(int o, int s) {
    FEN_ASSERT(omin <= o && o < omin + O);
    FEN_ASSERT(smin <= s && s <= smax);
    return levelTable[std::size_t(o - omin) * std::size_t(smax - smin + 1) + std::size_t(s - smin)];
  }
  float_t getScaleFromIndex(float_t o, float_t s) const {
    return baseSigma * std::pow(float_t(2), o + s / float_t(levelsPerOctave));
  }

  int getO() const { return O; }
  int getOmin() const { return omin; }
  int getSmin() const { return smin; }
  int getSmax() const { return smax; }
  int getFilterCapacity() const { return filterCapacity; }
  const float_t* getFilterTaps() const { return filterTaps; }
  std::size_t getWorkBufferSize() const { return workBufferSize; }
  // Floats of all the engine's image-sized buffers: levels, work buffer and
  // gradient field together.
  std::size_t getBufferFloats() const { return arenaSize; }
  // getBufferFloats() of an engine for a width x height image with O
  // octaves from omin and levels smin .. smax, before it is made.
  static std::size_t bufferFloatsFor(int width, int height, int O, int omin, int smin, int smax);
  const pixel_t* getWorkBuffer() const { return workBuffer; }

 private:
  // Whether a key point lies in the octave range, inside its octave's image
  // and at a level that has a gradient field; sets the shared window set-up.
  struct Setup {
    int o, w, h, xi, yi, si;
    float_t xk, yk, sk;
  };
  bool setup(const Keypoint& k, Setup& st) const;
  // Offsets (u, v) of a window of radius R round the key point's pixel,
  // clipped to the octave's interior.
  struct Window {
    int u0, u1, v0, v1;
  };
  Window window(const Setup& st, int R) const;
  // The orientation histogram's window: radius floor(3 * 1.5 sk).
  Window orientationWindow(const Setup& st) const;
  // The descriptor's window at any orientation: radius floor(c sqrt(2) 5 / 2
  // + 0.5) for the cell width c.
  Window descriptorWindow(const Setup& st) const;
  // The descriptor's frame at one orientation: sine, cosine, cell width and
  // its window, cut to the bounding box of the rotated 4 x 4 grid.
  struct DescriptorFrame {
    float_t st0, ct0, c;
    Window bounds;
  };
  DescriptorFrame descriptorFrame(const Setup& st, float_t angle) const;
  // One thread's scratch for its descriptor windows: one window row of
  // geometry (spatial weights, window arguments and cells) and the batch of
  // window samples with their intermediate values. Sized on first use.
  struct Scratch {
    std::vector<float_t> rowCoords;
    std::vector<int> rowBins;
    std::vector<float_t> batchValues;
    std::vector<int> batchIndices;
    int rowIndex[256];  // positions of a row's in-grid samples
  };
  int orientations(float_t angles[4], const Keypoint& keypoint);
  void descriptor(Scratch& scratch, float_t* descr, const Keypoint& keypoint, float_t angle);
  // The key point's level of the cached gradient field (magnitude, angle).
  pixel_t* gradientLevel(const Setup& st);
  // The gradient field is filled lazily where windows read it: startGradient
  // makes the work buffer the (still empty) field of octave o unless it
  // already is; ensureGradient marks the tiles under a window as not yet
  // computed, and the windows compute each sample on its first read. Once
  // startGradient has run for an octave, windows of that octave may run on
  // several threads at once.
  void startGradient(int o);
  void ensureGradient(const Setup& st, const Window& bounds);
  // Whether the windows run on this thread alone (no team, or a team of
  // one), so that the field is read and written with plain vector moves.
  bool fieldUnshared() const;
  void computeGradientTile(int level, int ty, int tx, bool full);
  // The team's describing step, one octave at a time: each chunk of key
  // points claims the tiles its windows may read (claimGradient, chunks in
  // parallel); the tiles claimed by more than one chunk, and the claimed
  // tiles beside them, are then computed in full, in parallel
  // (fillSharedGradient). From then on until
  // gradientClaimed is cleared, every tile a window reads is either
  // complete or read and written by its chunk alone, so the windows take
  // the one-thread path (fieldUnshared).
  void claimGradient(const Keypoint& k, int chunk);
  // Cuts an octave's run of n key points into `chunks` (<= n) chunks of
  // about equal work: starts[c] is the first key point of chunk c,
  // starts[chunks] = n.
  void splitRun(const Keypoint* run, std::size_t n, std::size_t chunks,
                std::vector<std::size_t>& starts) const;
  void fillSharedGradient();

  float_t nominalSigma;
  float_t baseSigma;
  int O;
  int levelsPerOctave;
  int omin;
  int smin;
  int smax;
  int imageWidth = 0;
  int imageHeight = 0;
  float_t descriptorMagnification;
  bool descriptorNormalization;

  // One array holds every image-sized buffer: first the work buffer's
  // region, which holds the levels that only the scale space and detection
  // read, followed by the work space of the scale space (the doubled image,
  // a blur's copy), until the gradient field of the octave being described
  // takes their place; then the levels that describing reads. So the field
  // reuses the memory of levels that are no longer needed instead of
  // adding its own.
  pixel_t* arena = nullptr;
  std::size_t arenaSize = 0;  // floats in arena
  // Per octave and level (smin .. smax), its first sample in the arena.
  std::vector<pixel_t*> levelTable;
  pixel_t* workBuffer = nullptr;          // in the arena
  std::size_t workBufferSize = 0;         // floats in workBuffer
  pixel_t* workSpace = nullptr;           // the scale space's, in workBuffer
  int bufferWidth = 0, bufferHeight = 0;  // image size the buffers were made for
  bool workHoldsGradient = false;
  // Whether the gradient field has overwritten levels that detection reads
  // since the scale space was built, and the thresholds of the key points
  // found since then (detected: whether there are any).
  bool detectionLevelsLost = false;
  bool detected = false;
  float_t detectedThreshold = 0, detectedEdge = 0;
  int gradientOctave = 0;
  // Per level, tile row and tile column of the held gradient field: 0 not
  // touched, 1 marked (samples computed on first read), 2 fully computed.
  // Meaningful only while workHoldsGradient is set.
  std::vector<unsigned char> gradientTiles;
  // Per tile of the held field while the team describes an octave: 0 no
  // chunk claimed it, chunk + 1 for the one chunk that did, -1 several.
  std::vector<int> gradientOwners;
  bool gradientClaimed = false;
  int gradientTilesX = 0;
  int gradientTilesY = 0;
  // Window scratch per team member; the first also serves the calls for
  // one key point.
  std::vector<Scratch> scratch = std::vector<Scratch>(1);
  float_t* filterTaps = nullptr;
  int filterCapacity = 0;
  // Per team thread: the blur's ring of filtered rows and the scan's band of
  // DoG rows, kept from level to level and from image to image, where the
  // work buffer's region has no room for them (see scratchFor).
  std::vector<std::vector<float_t>> threadScratch;
  // Team thread `thread`'s scratch of `need` floats: slice `thread` of the
  // work buffer's region beyond its first `inUse` floats of work space,
  // which no level and no gradient field holds while the scale space is
  // built or detected, when that slice fits there; the thread's own kept
  // vector otherwise. threadScratch must have a vector for every team
  // thread before the team runs.
  float_t* scratchFor(int thread, std::size_t need, std::size_t inUse);
  std::size_t workSpaceSize = 0;  // floats from workSpace to the region's end
  std::size_t workSize = 0;       // floats of the scale space's work at workSpace
  std::vector<Keypoint> keypoints;
  Workers* workers = nullptr;
};

}  // namespace Fen
