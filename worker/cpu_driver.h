// CPU driver of the algorithm managers: one in-memory PGM file in, key
// records out.
//
// Runs one CPU engine object on the calling thread (kept by that thread from
// image to image); takes no locks and starts no threads. Safe to call from
// several threads at once.
#pragma once

#include <cstdint>

#include "common/keypoint.h"
#include "image/pgm.h"

// Parses the PGM file of `length` bytes at `file` (which the driver takes
// over and releases with free()), runs the CPU engine with the worker's
// parameters and returns `count` key records allocated with malloc() (the
// caller releases them with free()), or nullptr when the image could not be
// parsed. An image without key points gives count 0 and a non-null result.
// `position` is the job's ring position, printed on the console ("pro = ")
// in the CPU build only.
Tarn::Keypoint* siftCPU(char* file, uint32_t length, int& count, int position);

// Wall-clock milliseconds of the engine's stages in one extract_keys call.
struct cpu_stage_times {
  double scale_space = 0;  // engine construction: the Gaussian scale space
  double detection = 0;    // DoG, extrema and refinement
  double descriptors = 0;  // orientations, descriptors and the key records
};

namespace Fen {
class Workers;
}

// The non-printing core of siftCPU: runs the engine on a loaded image with
// the worker's parameters and returns `count` key records allocated with
// malloc() (never nullptr, also for 0 records). Takes over image.data: it is
// released (delete[]) as soon as the scale space is built and set to
// nullptr. Fills `times` when it is not null. With a `team` the engine's
// parallel steps run on it (the records are the same bits); without one
// everything runs on the calling thread.
//
// Each calling thread keeps its engine, with its buffers, for its next
// image: images of one size then cost no allocation and no page faults. An
// allocation failure drops the thread's engine and raises std::bad_alloc.
Tarn::Keypoint* extract_keys(Tarn::pgm_image& image, int& count,
                             cpu_stage_times* times = nullptr, Fen::Workers* team = nullptr);

// The number of octaves the CPU slots use for a width x height image:
// floor(log2(min(width, height))) + 1 - 3 in double precision, at least 1.
int cpu_octave_count(int width, int height);
