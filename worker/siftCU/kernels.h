// The GPU engine's kernels and device functions. Pitches are in samples.
// Compiled as device code, or by the host compiler for the emulated device.
#pragma once

#include <cstdint>

#include "common/keypoint.h"
#include "worker/siftCU/device_api.h"
#include "worker/siftCU/extrema.h"

namespace Tarn {

// 2*pi as used wherever an angle is reduced or binned.
constexpr double kTwoPi = 6.283185307179;

__host__ __device__ double Mod_PI2(double x);
__host__ __device__ void first_normalize_histogram(float* first, float* last);
__host__ __device__ void second_normalize_histogram(float* first, float* last);

// 16 x 16 blocks over the source; the destination is twice as wide and high.
__global__ void up_sample(float* destination, float* source, int source_pitch,
                          int destination_pitch, int width, int height);
// 16 x 16 blocks over the destination: every second sample of every second row.
__global__ void down_sample(float* destination, float* source, int destination_pitch,
                            int source_pitch, int width, int height);
// One separable pass: filters rows of `row_length` samples with filter record
// `record` of `table` and writes them transposed.
__global__ void gaussian_blur(float* destination, const float* source, int source_pitch,
                              int destination_pitch, int row_length, int row_count, int run_length,
                              int rows_per_block, int record, const float* table);
__global__ void DOG_calcuculation(float* destination, float* source, int level_size, int pitch,
                                  int width, int height, int levels);
// Strict extrema of DoG level l + 1 among their 26 neighbours; at most
// `capacity` candidates are stored, the counter counts all.
__global__ void extrema_detectionD(const float* dog, Extrema* candidates, int16_t pitch,
                                   int16_t width, int16_t height, int8_t octave, int8_t pass,
                                   int* counter, int capacity);
__global__ void keypoint_localizationD(const float* dog, Keypoint* keys, const Extrema* candidates,
                                       int16_t pitch, int16_t width, int16_t height, int* counter,
                                       const int* count);
__global__ void calculate_gradianD(float* gradient, const float* level, int16_t pitch,
                                   int16_t width, int16_t height);
// Scale and 1 to 3 orientations; extra orientations are appended at
// `append` while it is below `capacity`.
__global__ void keypoint_orientations(const float* gradient, Keypoint* keys, int row_length,
                                      int16_t width, int16_t height, const int* count, int* append,
                                      float sigma_k, float scale, int capacity);
__global__ void keypoint_descriptorD(const float* gradient, Keypoint* keys, int row_length,
                                     int16_t width, int16_t height, const int* count);

}  // namespace Tarn
