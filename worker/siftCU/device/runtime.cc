// Emulated device memory, copies, streams and errors.
#include "worker/siftCU/device/runtime.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "common/mutex.h"

namespace {

// Both fields are needed to give the memory back: munmap wants the length, and malloc'ed memory
// must go to free instead. The length also bounds the range check of the copies.
struct allocation {
  size_t bytes;
  bool mapped;  // mmap'ed (large) rather than malloc'ed (small, filled)
};

// Every live device allocation by start address, and the live streams.
struct registry {
  mutex lock;
  std::map<uintptr_t, allocation> allocations GUARDED_BY(lock);
  std::set<cudaStream_t> streams GUARDED_BY(lock);
};

// The local static is constructed once even when several host threads make the first call
// together. As it is never destroyed, calls made during process exit still find it.
registry& memory() {
  static registry* r = new registry;  // lives for the process
  return *r;
}

thread_local cudaError_t last_error = cudaSuccess;

// Success leaves an earlier error in place, so a failure stays readable until cudaGetLastError or
// cudaDeviceReset clears it. Returning the code lets callers record and return in one statement.
cudaError_t record(cudaError_t e) {
  if (e != cudaSuccess) last_error = e;
  return e;
}

// True when [p, p + bytes) lies inside one live allocation.
bool on_device(const void* p, size_t bytes) {
  registry& r = memory();
  mutex_lock g(r.lock);
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // upper_bound finds the first start above the address, so the entry before it is the one
  // allocation that can contain it.
  auto it = r.allocations.upper_bound(a);
  if (it == r.allocations.begin()) return false;
  --it;
  // Comparing offset and remainder avoids computing p + bytes, which could wrap. With 100 bytes at
  // address 1000 and p at 1040, 60 bytes remain: a copy of 60 passes and one of 61 fails.
  return a - it->first <= it->second.bytes && bytes <= it->second.bytes - (a - it->first);
}

// Only the sides that the kind names as device memory are looked up; host pointers are taken as
// given.
bool sides_valid(const void* dst, size_t dst_bytes, const void* src, size_t src_bytes,
                 cudaMemcpyKind kind) {
  switch (kind) {
    case cudaMemcpyHostToHost:
      return true;
    case cudaMemcpyHostToDevice:
      return on_device(dst, dst_bytes);
    case cudaMemcpyDeviceToHost:
      return on_device(src, src_bytes);
    case cudaMemcpyDeviceToDevice:
      return on_device(dst, dst_bytes) && on_device(src, src_bytes);
  }
  return false;
}

// The caller holds the registry lock and drops the map entry itself, which lets cudaDeviceReset
// call this while iterating.
void release(uintptr_t start, const allocation& a) {
  if (a.mapped)
    munmap(reinterpret_cast<void*>(start), a.bytes);
  else
    std::free(reinterpret_cast<void*>(start));
}

}  // namespace

namespace device {
void set_last_error(cudaError_t e) { record(e); }
bool stream_valid(cudaStream_t s) {
  // Null stands for the default stream, which is never in the set.
  if (s == nullptr) return true;
  registry& r = memory();
  mutex_lock g(r.lock);
  return r.streams.count(s) != 0;
}
}  // namespace device

cudaError_t cudaMalloc(void** pointer, size_t bytes) {
  if (pointer == nullptr) return record(cudaErrorInvalidValue);
  *pointer = nullptr;
  // A request for zero bytes succeeds with a null pointer, which cudaFree accepts.
  if (bytes == 0) return cudaSuccess;
  // The limit itself still counts as small: exactly 32 MiB is malloc'ed and filled, one byte more
  // is mapped.
  allocation a{bytes, bytes > device::kFilledAllocationLimit};
  void* p;
  if (a.mapped) {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
             -1, 0);
    if (p == MAP_FAILED) return record(cudaErrorMemoryAllocation);
  } else {
    p = std::malloc(bytes);
    if (p == nullptr) return record(cudaErrorMemoryAllocation);
    std::memset(p, 0xFF, bytes);  // kFreshPattern in every byte
  }
  registry& r = memory();
  // Locking only after the fill keeps a long memset from holding up other threads.
  mutex_lock g(r.lock);
  r.allocations[reinterpret_cast<uintptr_t>(p)] = a;
  *pointer = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
  if (pointer == nullptr) return cudaSuccess;
  registry& r = memory();
  mutex_lock g(r.lock);
  // Only the exact start address matches, so a pointer into the middle of an allocation, or one
  // already freed, is refused.
  auto it = r.allocations.find(reinterpret_cast<uintptr_t>(pointer));
  if (it == r.allocations.end()) return record(cudaErrorInvalidDevicePointer);
  release(it->first, it->second);
  r.allocations.erase(it);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
  // This test comes first, so an empty copy succeeds even with null pointers or an unknown kind.
  if (bytes == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return record(cudaErrorInvalidValue);
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDeviceToDevice)
    return record(cudaErrorInvalidMemcpyDirection);
  if (!sides_valid(dst, bytes, src, bytes, kind)) return record(cudaErrorInvalidValue);
  std::memmove(dst, src, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                         size_t height, cudaMemcpyKind kind) {
  if (width == 0 || height == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return record(cudaErrorInvalidValue);
  if (width > dpitch || width > spitch) return record(cudaErrorInvalidPitchValue);
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDeviceToDevice)
    return record(cudaErrorInvalidMemcpyDirection);
  // Both sides span (height - 1) whole pitches plus one row of `width`.
  size_t dst_span, src_span;
  // The height is at least 1 here, so height - 1 cannot wrap. With a pitch of 512, a width of 100
  // and 3 rows the span is 2 * 512 + 100 = 1124 bytes, so the last row needs no padding behind it.
  if (__builtin_mul_overflow(dpitch, height - 1, &dst_span) ||
      __builtin_add_overflow(dst_span, width, &dst_span) ||
      __builtin_mul_overflow(spitch, height - 1, &src_span) ||
      __builtin_add_overflow(src_span, width, &src_span))
    return record(cudaErrorInvalidValue);
  if (!sides_valid(dst, dst_span, src, src_span, kind)) return record(cudaErrorInvalidValue);
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  // Copying row by row leaves the destination's padding between width and pitch untouched.
  for (size_t row = 0; row < height; ++row) std::memmove(d + row * dpitch, s + row * spitch, width);
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  if (stream == nullptr) return record(cudaErrorInvalidValue);
  // A stream is only a token: launches complete before they return.
  cudaStream_t s = reinterpret_cast<cudaStream_t>(new char);
  registry& r = memory();
  mutex_lock g(r.lock);
  r.streams.insert(s);
  *stream = s;
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  registry& r = memory();
  mutex_lock g(r.lock);
  // erase reports how many entries it removed, so an unknown or already destroyed stream stops
  // here and each token is deleted once.
  if (stream == nullptr || r.streams.erase(stream) == 0)
    return record(cudaErrorInvalidResourceHandle);
  delete reinterpret_cast<char*>(stream);
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  // Launches and copies complete before they return: nothing is pending.
  return last_error;
}

cudaError_t cudaDeviceReset() {
  registry& r = memory();
  mutex_lock g(r.lock);
  // Every device pointer and stream handle given out before this call is invalid afterwards,
  // whichever thread holds it.
  for (const auto& [start, a] : r.allocations) release(start, a);
  r.allocations.clear();
  for (cudaStream_t s : r.streams) delete reinterpret_cast<char*>(s);
  r.streams.clear();
  // The error is thread-local, so those of other host threads remain.
  last_error = cudaSuccess;
  return cudaSuccess;
}

cudaError_t cudaGetLastError() {
  cudaError_t e = last_error;
  last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() { return last_error; }

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    case cudaErrorInvalidPitchValue:
      return "invalid pitch argument";
    case cudaErrorInvalidDevicePointer:
      return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection:
      return "invalid copy direction";
    case cudaErrorInvalidResourceHandle:
      return "invalid resource handle";
  }
  return "unrecognized error code";
}
