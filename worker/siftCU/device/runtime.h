// Emulated device: the part of the device runtime the GPU engine uses, run
// on the host's CPUs, so the engine's kernels compile with the host compiler
// and run on any x86-64 machine, GPU or not.
//
// Device memory lives in separate host allocations that the copies check
// (a device pointer passed as host memory, or a copy out of range, fails with
// cudaErrorInvalidValue); small allocations are filled with a NaN pattern so
// a missing upload shows as a wrong result. Launches run the whole grid on a
// pool of CPU threads, blocks in parallel, and return when it is done, so
// work on every stream runs in launch order and copies see all earlier work.
// The threads of a block run as fibers on one pool thread: `__shared__` data
// is per block, `__syncthreads()` is a true barrier, atomics are real
// atomics. Thread 0 of a kernel that uses the barrier must reach it (a block
// whose thread 0 returns without a barrier runs its other threads without
// fibers; a barrier there aborts with a message). A kernel none of whose
// launches has reached a barrier may later have its blocks split across
// pool threads, so such a kernel must not pass data between its threads
// through `__shared__` variables (without a barrier it cannot do so safely
// on a real device either).
//
// Calls may come from any host thread; launches from several threads are
// serialised. The last error is kept per host thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

// Qualifiers of device code: plain host functions here.
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
// One copy per pool thread, and a pool thread runs one block at a time.
#define __shared__ static thread_local

// Fast device maths: the exact host functions.
#define __expf(x) ::expf(x)
#define __sinf(x) ::sinf(x)
#define __cosf(x) ::cosf(x)
#define __fmaf_rn(a, b, c) ::fmaf((a), (b), (c))

struct uint3 {
  unsigned x, y, z;
};

struct dim3 {
  unsigned x, y, z;
  constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
};

enum cudaError_t {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidPitchValue = 12,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInvalidResourceHandle = 400,
};

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
};

struct device_stream;
typedef device_stream* cudaStream_t;

// Device built-ins, set for the running device thread.
extern thread_local uint3 threadIdx;
extern thread_local uint3 blockIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

// Barrier of the calling block's threads.
void __syncthreads();

inline int atomicAdd(int* address, int value) {
  return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
inline unsigned atomicAdd(unsigned* address, unsigned value) {
  return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}

cudaError_t cudaMalloc(void** pointer, size_t bytes);
cudaError_t cudaFree(void* pointer);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                         size_t height, cudaMemcpyKind kind);
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaDeviceSynchronize();
// Releases every allocation and stream and clears the last error.
cudaError_t cudaDeviceReset();
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);

namespace device {

// Type-erased body of one device thread; `kernel` identifies the kernel.
struct thread_body {
  void (*call)(void* context);
  void* context;
  const void* kernel;
};

// Runs `body` once for every thread of every block; blocks in parallel on
// the pool. Sets the last error on a bad configuration or stream.
void launch_grid(dim3 grid, dim3 block, cudaStream_t stream, thread_body body);

// The launch behind the kernel-launch macro: every device thread calls
// `kernel` with copies of `args`.
template <class... P, class... A>
void launch(dim3 grid, dim3 block, cudaStream_t stream, void (*kernel)(P...), const A&... args) {
  auto run = [&]() { kernel(static_cast<P>(args)...); };
  using run_t = decltype(run);
  launch_grid(grid, block, stream,
              thread_body{[](void* c) { (*static_cast<run_t*>(c))(); }, &run,
                          reinterpret_cast<const void*>(kernel)});
}

// Number of pool threads (fixed at first use: SIFT_DEVICE_THREADS, else the
// number of CPUs).
unsigned pool_threads();

// Allocations at or below this size are filled with the NaN pattern; larger
// ones are mapped untouched (zero pages) so they cost memory only where used.
constexpr size_t kFilledAllocationLimit = size_t(32) << 20;
// The fill pattern of fresh small allocations (a NaN as float, -1 as int).
constexpr uint32_t kFreshPattern = 0xFFFFFFFFu;

}  // namespace device
