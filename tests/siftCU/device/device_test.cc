// The emulated device: the runtime semantics the GPU engine relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "worker/siftCU/device/runtime.h"

// Puts the kernel first at the call site and moves it behind the launch shape for the real call.
// At least one kernel argument is needed, since the variadic part follows a comma.
#define LAUNCH(kernel, grid, block, stream, ...) \
  ::device::launch(grid, block, stream, kernel, __VA_ARGS__)

namespace {

// Device buffer of n values, released at scope end.
template <class T>
struct dbuf {
  T* p = nullptr;
  // EXPECT and not ASSERT, because a fatal assertion returns from its function, which GoogleTest
  // does not allow in a constructor. The test therefore runs on after a failed allocation.
  explicit dbuf(size_t n) { EXPECT_EQ(cudaMalloc((void**)&p, n * sizeof(T)), cudaSuccess); }
  ~dbuf() { cudaFree(p); }
};

// n counts elements, not bytes. A failed copy is recorded as a test failure, but the caller still
// gets a vector of n values.
template <class T>
std::vector<T> download(const T* p, size_t n) {
  std::vector<T> v(n);
  EXPECT_EQ(cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

// Each round every thread writes its slot, waits, then reads its neighbour's
// slot of that round: a missing barrier reads a stale value.
__global__ void barrier_rounds(int* out, int rounds) {
  // One slot per thread of the block, so this kernel must not be launched with more than 256
  // threads per block.
  __shared__ int slots[256];
  const int t = threadIdx.x, n = blockDim.x;
  int sum = 0;
  for (int r = 0; r < rounds; ++r) {
    // The value names its writer: block 3, round 2, thread 7 stores 302007, so a stale or foreign
    // read changes the sum.
    slots[t] = (int)blockIdx.x * 100000 + r * 1000 + t;
    __syncthreads();
    sum += slots[(t + 1) % n];
    // The second wait keeps a fast thread from starting the next round and overwriting its slot
    // before its neighbour has read it.
    __syncthreads();
  }
  out[blockIdx.x * n + t] = sum;
}

TEST(EmulatedDevice, BarrierHoldsForEveryThreadAndShareIsPerBlock) {
  const int blocks = 40, threads = 192, rounds = 5;
  dbuf<int> out(blocks * threads);
  LAUNCH(barrier_rounds, dim3(blocks), dim3(threads), nullptr, out.p, rounds);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  auto v = download(out.p, blocks * threads);
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < threads; ++t) {
      int expect = 0;
      // For block 1, thread 191 the neighbour wraps to thread 0, and five rounds add up to 500000
      // + 10000 + 0 = 510000.
      for (int r = 0; r < rounds; ++r) expect += b * 100000 + r * 1000 + (t + 1) % threads;
      ASSERT_EQ(v[b * threads + t], expect) << "block " << b << " thread " << t;
    }
}

// Threads that return after the barrier do not hold up the others, and
// threads with two-dimensional indices see their own threadIdx.
__global__ void barrier_then_exit(int* out) {
  __shared__ int tile[16][16];
  const int x = threadIdx.x, y = threadIdx.y;
  tile[y][x] = (int)(blockIdx.y * 1000 + blockIdx.x * 100) + y * 16 + x;
  __syncthreads();
  // These threads have already filled their tile cell, so the ones that stay can still read it.
  if ((x + y) % 3 == 0) return;
  const int i = ((blockIdx.y * gridDim.x + blockIdx.x) * 16 + y) * 16 + x;
  // The mirrored cell belongs to another thread for every x and y, since 15 - x never equals x.
  // The read thus depends on the barrier above.
  out[i] = tile[15 - y][15 - x];
}

TEST(EmulatedDevice, TwoDimensionalBlocksAndEarlyReturn) {
  const dim3 grid(3, 2);
  dbuf<int> out(6 * 256);
  // The kernel writes no negative values, so a -1 left in the output marks a thread that returned
  // early.
  std::vector<int> minus(6 * 256, -1);
  cudaMemcpy(out.p, minus.data(), minus.size() * 4, cudaMemcpyHostToDevice);
  LAUNCH(barrier_then_exit, grid, dim3(16, 16), nullptr, out.p);
  auto v = download(out.p, 6 * 256);
  for (int by = 0; by < 2; ++by)
    for (int bx = 0; bx < 3; ++bx)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          const int i = ((by * 3 + bx) * 16 + y) * 16 + x;
          // Thread (1, 0) of block (2, 1) writes index 1281 and reads the cell of thread (14, 15):
          // 1000 + 200 + 240 + 14 = 1454.
          const int expect = (x + y) % 3 == 0 ? -1 : by * 1000 + bx * 100 + (15 - y) * 16 + 15 - x;
          ASSERT_EQ(v[i], expect) << bx << "," << by << " " << x << "," << y;
        }
}

__global__ void contend(int* counter, int* slots, int capacity) {
  // atomicAdd returns the value before the addition, which gives each thread its own slot. The
  // counter goes on rising past capacity; only the store is guarded.
  const int i = atomicAdd(counter, 1);
  if (i < capacity) slots[i] = (int)(blockIdx.x * blockDim.x + threadIdx.x);
}

TEST(EmulatedDevice, AtomicsHoldAcrossParallelBlocks) {
  const int blocks = 500, threads = 96, total = blocks * threads;
  dbuf<int> counter(1), slots(total);
  const int zero = 0;
  for (int run = 0; run < 3; ++run) {
    // Only the counter is reset between runs. The slots keep old ids, but capacity equals the
    // thread count, so a correct run overwrites all of them.
    cudaMemcpy(counter.p, &zero, 4, cudaMemcpyHostToDevice);
    LAUNCH(contend, dim3(blocks), dim3(threads), nullptr, counter.p, slots.p, total);
    EXPECT_EQ(download(counter.p, 1)[0], total);
    auto v = download(slots.p, total);
    std::vector<char> seen(total, 0);
    for (int s : v) {
      // With 48,000 slots, ids in range and no id seen twice, every thread must have stored its id
      // exactly once.
      ASSERT_TRUE(s >= 0 && s < total);
      ASSERT_FALSE(seen[s]) << "thread " << s << " got two slots";
      seen[s] = 1;
    }
  }
  EXPECT_GE(device::pool_threads(), 1u);
}

TEST(EmulatedDevice, PitchedUploadAndFreshMemoryPattern) {
  // Pitch and width count floats here while the copy calls take bytes, hence the factors of 4:
  // rows of 20 bytes placed 32 bytes apart.
  const int w = 5, h = 3, pitch = 8;  // floats
  dbuf<float> d(pitch * h);
  auto fresh = download(d.p, pitch * h);
  for (float f : fresh) {
    uint32_t bits;
    // The bits are compared as an integer because a NaN is unequal even to itself.
    std::memcpy(&bits, &f, 4);
    EXPECT_EQ(bits, device::kFreshPattern);
    EXPECT_TRUE(std::isnan(f));
  }
  std::vector<float> host(w * h);
  for (int i = 0; i < w * h; ++i) host[i] = float(i);
  ASSERT_EQ(cudaMemcpy2D(d.p, pitch * 4, host.data(), w * 4, w * 4, h, cudaMemcpyHostToDevice),
            cudaSuccess);
  auto v = download(d.p, pitch * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < pitch; ++x) {
      // Columns 5 to 7 are padding and must still hold the fresh NaN pattern; a copy of whole
      // pitches would overwrite them.
      if (x < w)
        EXPECT_EQ(v[y * pitch + x], float(y * w + x));
      else
        EXPECT_TRUE(std::isnan(v[y * pitch + x])) << "padding of row " << y << " was written";
    }
}

TEST(EmulatedDevice, CopiesRejectHostPointersAndBadRanges) {
  dbuf<float> d(16);
  std::vector<float> host(32, 1.0f), other(32);
  // All five copies run while this array is being initialised, before the loop checks any result.
  // The device buffer holds 64 bytes; three rows of 16 bytes at pitch 32 would end at byte 80.
  struct {
    const char* what;
    cudaError_t result;
  } cases[] = {
      {"host as device destination",
       cudaMemcpy(other.data(), host.data(), 64, cudaMemcpyHostToDevice)},
      {"past the allocation", cudaMemcpy(d.p, host.data(), 17 * 4, cudaMemcpyHostToDevice)},
      {"device as host source swapped", cudaMemcpy(d.p, host.data(), 16, cudaMemcpyDeviceToHost)},
      {"pitched rows past the end",
       cudaMemcpy2D(d.p, 32, host.data(), 16, 16, 3, cudaMemcpyHostToDevice)},
      {"row wider than pitch",
       cudaMemcpy2D(d.p, 8, host.data(), 16, 16, 2, cudaMemcpyHostToDevice)},
  };
  for (const auto& c : cases) EXPECT_NE(c.result, cudaSuccess) << c.what;
  EXPECT_NE(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the last error is cleared by reading it";
  EXPECT_STRNE(cudaGetErrorString(cudaErrorInvalidValue), cudaGetErrorString(cudaSuccess));
  EXPECT_EQ(cudaFree(host.data()), cudaErrorInvalidDevicePointer);
  // Clears the error left by the refused free, so that it does not show up in a later test's
  // check.
  cudaGetLastError();
}

__global__ void affine(float* data, int n, float a, float b) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  // The grid is rounded up to whole blocks: 4000 values take 32 blocks, or 4096 threads, and the
  // last 96 must not touch the buffer.
  if (i < n) data[i] = data[i] * a + b;
}

TEST(EmulatedDevice, LaunchesRunInLaunchOrderAcrossStreams) {
  const int n = 4000;
  dbuf<float> d(n);
  std::vector<float> ones(n, 1.0f);
  cudaMemcpy(d.p, ones.data(), n * 4, cudaMemcpyHostToDevice);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  // Affine maps do not commute: any other order gives another value.
  const float steps[][2] = {{2, 1}, {3, 0}, {1, 5}, {2, -4}, {0.5f, 1}, {3, 3}};
  float expect = 1.0f;
  int k = 0;
  // The value goes 1, 3, 9, 14, 24, 13, 42. All of these are exact in float, so the result can be
  // compared with equality.
  for (const auto& st : steps) {
    // Even steps use the default stream and odd ones use s, so each step depends on a launch from
    // the other stream.
    LAUNCH(affine, dim3((n + 127) / 128), dim3(128), k++ % 2 ? s : nullptr, d.p, n, st[0], st[1]);
    expect = expect * st[0] + st[1];
  }
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  for (float f : download(d.p, n)) ASSERT_EQ(f, expect);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST(EmulatedDevice, BadLaunchesAreReportedNotRun) {
  dbuf<float> d(4);
  struct {
    const char* what;
    dim3 grid, block;
  } cases[] = {
      {"no blocks", dim3(0), dim3(32)},
      {"too many threads", dim3(1), dim3(2048)},
      {"empty block", dim3(1), dim3(0)},
  };
  for (const auto& c : cases) {
    LAUNCH(affine, c.grid, c.block, nullptr, d.p, 4, 1.0f, 0.0f);
    // The launch result is visible only through the last error, and reading it clears it, so each
    // case is judged by its own launch.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << c.what;
  }
  cudaStream_t gone;
  cudaStreamCreate(&gone);
  cudaStreamDestroy(gone);
  EXPECT_EQ(cudaStreamDestroy(gone), cudaErrorInvalidResourceHandle);
  cudaGetLastError();
}

TEST(EmulatedDevice, LargeAllocationsAreMappedUntouched) {
  const size_t big = size_t(300) << 20;
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, big), cudaSuccess);
  // Starts at a nonzero value so that the zero below proves the copy wrote it. Small buffers start
  // with the NaN pattern instead.
  float last = 1.0f;
  ASSERT_EQ(cudaMemcpy(&last, static_cast<char*>(p) + big - 4, 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(last, 0.0f);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
}

}  // namespace

namespace {

// Every thread writes its own coordinates; nothing else.
__global__ void coordinates(int* out) {
  const int threads = blockDim.x * blockDim.y;
  const int t = threadIdx.y * blockDim.x + threadIdx.x;
  const int b = blockIdx.y * gridDim.x + blockIdx.x;
  out[b * threads + t] = b * 100000 + (int)threadIdx.y * 1000 + (int)threadIdx.x;
}

// Launches after the first of a kernel that needs no barrier may split its
// blocks across pool threads: every thread still runs once with its own
// indices.
TEST(EmulatedDevice, FewBlocksOfABarrierFreeKernelRunEveryThreadOnce) {
  // One linear block, three blocks of 8 x 12 threads and a 2 x 2 grid, so both the block and the
  // thread index get flattened from two dimensions.
  const dim3 shapes[][2] = {{dim3(1), dim3(96)}, {dim3(3, 1), dim3(8, 12)}, {dim3(2, 2), dim3(32)}};
  for (int repeat = 0; repeat < 3; ++repeat) {
    for (const auto& s : shapes) {
      const int blocks = s[0].x * s[0].y, threads = s[1].x * s[1].y;
      dbuf<int> out(blocks * threads);
      LAUNCH(coordinates, s[0], s[1], nullptr, out.p);
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      const std::vector<int> v = download(out.p, blocks * threads);
      for (int b = 0; b < blocks; ++b)
        for (int t = 0; t < threads; ++t)
          ASSERT_EQ(v[b * threads + t], b * 100000 + (t / (int)s[1].x) * 1000 + t % (int)s[1].x)
              << "launch " << repeat << " block " << b << " thread " << t;
    }
  }
}

// A kernel that has used the barrier keeps whole blocks on one pool thread.
TEST(EmulatedDevice, BarrierKernelStaysWholeOnLaterLaunches) {
  for (int repeat = 0; repeat < 3; ++repeat) {
    dbuf<int> out(2 * 128);
    LAUNCH(barrier_rounds, dim3(2), dim3(128), nullptr, out.p, 2);
    const std::vector<int> v = download(out.p, 2 * 128);
    // Two rounds add 0 and 1000 for the round number and everything else twice: block 1, thread
    // 127 wraps to slot 0 and gives 201000.
    for (int b = 0; b < 2; ++b)
      for (int t = 0; t < 128; ++t)
        ASSERT_EQ(v[b * 128 + t], 2 * b * 100000 + 1000 + 2 * ((t + 1) % 128)) << b << "," << t;
  }
}

}  // namespace
