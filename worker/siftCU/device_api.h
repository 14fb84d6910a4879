// The device interface of the GPU engine: the real runtime when the engine is
// compiled as device code, the emulated device otherwise. The one difference
// the engine's source sees is the kernel launch, written with SIFT_LAUNCH.
#pragma once

#ifdef __CUDACC__
#include <cuda_runtime.h>
#define SIFT_LAUNCH(kernel, grid, block, stream, ...) \
  kernel<<<grid, block, 0, stream>>>(__VA_ARGS__)
#define SIFT_HOST_FMA
#else
#include "worker/siftCU/device/runtime.h"
#define SIFT_LAUNCH(kernel, grid, block, stream, ...) \
  ::device::launch(grid, block, stream, kernel, __VA_ARGS__)
// Kernels heavy in fmaf get a clone with the processor's fused multiply-add
// instruction, chosen at load time; fmaf rounds once either way, so the
// results are the same bits. Not in sanitizer builds: the load-time chooser
// would run before the sanitizer's runtime is up.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SIFT_HOST_NO_CLONES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(SIFT_HOST_NO_CLONES)
#define SIFT_HOST_FMA
#else
#define SIFT_HOST_FMA __attribute__((target_clones("fma", "default")))
#endif
#endif
