// CPU driver of the algorithm managers: one in-memory PGM file in, key
// records out.
//
// Runs one CPU engine object on the calling thread; takes no locks and
// starts no threads. Safe to call from several threads at once.
#pragma once

#include <cstdint>

#include "common/keypoint.h"

// Parses the PGM file of `length` bytes at `file` (which the driver takes
// over and releases with free()), runs the CPU engine with the worker's
// parameters and returns `count` key records allocated with malloc() (the
// caller releases them with free()), or nullptr when the image could not be
// parsed. An image without key points gives count 0 and a non-null result.
// `position` is the job's ring position, printed on the console ("pro = ")
// in the CPU build only.
Tarn::Keypoint* siftCPU(char* file, uint32_t length, int& count, int position);
