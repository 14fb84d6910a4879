// Emulated device: the pool that runs launches, and the fibers that run the
// threads of one block.
//
// Threads: pool_threads() pool threads, started at the first launch and kept
// for the process. Each waits on the pool's condition variable for a launch,
// takes blocks from the launch's atomic block counter until none is left,
// and reports back; the launching thread waits until all have reported.
// A pool thread runs one block at a time, all its device threads as fibers
// on that pool thread, switched only at barriers and at their end.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "worker/siftCU/device/runtime.h"

#if !defined(__x86_64__)
#error "the emulated device's fiber switch is written for x86-64"
#endif

#if defined(__SANITIZE_ADDRESS__)
#define SIFT_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIFT_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SIFT_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIFT_FIBER_TSAN 1
#endif
#endif
#ifdef SIFT_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef SIFT_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

thread_local uint3 threadIdx;
thread_local uint3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;

namespace device {
void set_last_error(cudaError_t e);
bool stream_valid(cudaStream_t s);
}  // namespace device

namespace {

constexpr unsigned kMaxBlockThreads = 1024;
constexpr size_t kFiberStack = size_t(256) << 10;

struct launch_state {
  dim3 grid, block;
  device::thread_body body;
  unsigned blocks = 0;
  std::atomic<unsigned> next{0};
  // Set once a block's thread 0 has reached a barrier: every later block
  // then runs all its threads as fibers from the start.
  std::atomic<bool> barrier_seen{false};
  // Work items per block: 1, or more for a kernel known to need no barrier,
  // whose blocks are then split into runs of threads on several pool threads.
  unsigned slices = 1;
};

struct fiber {
  void* stack_pointer = nullptr;  // saved while switched out
  char* mapping = nullptr;        // guard page + stack
  size_t mapping_bytes = 0;
  bool done = true;
  uint3 index{0, 0, 0};
  void* fake_stack = nullptr;  // AddressSanitizer's fake stack while switched out
  void* tsan = nullptr;        // ThreadSanitizer's fiber
};

// Per pool thread: the fibers it owns and the scheduler context.
struct runner {
  std::vector<fiber*> fibers;
  void* scheduler = nullptr;  // the pool thread's stack pointer while a fiber runs
  fiber* current = nullptr;   // the fiber running now, null on the scheduler
  const launch_state* launch = nullptr;
  const void* scheduler_bottom = nullptr;
  size_t scheduler_size = 0;
  void* scheduler_fake_stack = nullptr;
  void* scheduler_tsan = nullptr;
};

thread_local runner* tl_runner = nullptr;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "\nemulated device: %s\n", what);
  std::abort();
}

// The context switch: saves the callee-saved registers on the current stack,
// stores the stack pointer in *from, loads `to` and restores the registers
// saved there. A fresh stack is prepared by arm() so that the first switch
// "returns" into fiber_main.
extern "C" void sift_fiber_switch(void** from, void* to);
asm(R"(
  .text
  .p2align 4
  .globl sift_fiber_switch
  .type sift_fiber_switch, @function
sift_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size sift_fiber_switch, .-sift_fiber_switch
)");

// Switches to the stack at `to`, saving the current one in *save, with the
// sanitizers told: the context entered has the stack [to_bottom, +to_size)
// and the ThreadSanitizer fiber to_tsan; *fake_save keeps AddressSanitizer's
// fake stack of the context left (null: that context ends here). Returns
// when the context left is switched back to.
void switch_stacks(void** save, void* to, void** fake_save, const void* to_bottom, size_t to_size,
                   void* to_tsan) {
#ifdef SIFT_FIBER_ASAN
  __sanitizer_start_switch_fiber(fake_save, to_bottom, to_size);
#endif
#ifdef SIFT_FIBER_TSAN
  __tsan_switch_to_fiber(to_tsan, 0);
#endif
  sift_fiber_switch(save, to);
#ifdef SIFT_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake_save != nullptr ? *fake_save : nullptr, nullptr, nullptr);
#endif
  (void)fake_save, (void)to_bottom, (void)to_size, (void)to_tsan;
}

void switch_to_fiber(runner& r, fiber& f) {
  r.current = &f;
  threadIdx = f.index;
  switch_stacks(&r.scheduler, f.stack_pointer, &r.scheduler_fake_stack, f.mapping + getpagesize(),
                kFiberStack, f.tsan);
  r.current = nullptr;
}

// Leaves the running fiber for the scheduler; returns when the fiber is
// resumed, unless `ending`, in which case it never returns.
void switch_to_scheduler(runner& r, fiber& f, bool ending) {
  switch_stacks(&f.stack_pointer, r.scheduler, ending ? nullptr : &f.fake_stack, r.scheduler_bottom,
                r.scheduler_size, r.scheduler_tsan);
}

void fiber_main() {
  runner& r = *tl_runner;
  fiber& f = *r.current;
#ifdef SIFT_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &r.scheduler_bottom, &r.scheduler_size);
#endif
  r.launch->body.call(r.launch->body.context);
  f.done = true;
  switch_to_scheduler(r, f, true);
  fatal("an ended fiber was resumed");
}

fiber* new_fiber() {
  auto* f = new fiber;
  size_t page = static_cast<size_t>(getpagesize());
  f->mapping_bytes = kFiberStack + page;
  void* m = mmap(nullptr, f->mapping_bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) fatal("cannot map a fiber stack");
  f->mapping = static_cast<char*>(m);
  mprotect(f->mapping, page, PROT_NONE);  // overflow traps instead of corrupting
#ifdef SIFT_FIBER_TSAN
  f->tsan = __tsan_create_fiber(0);
#endif
  return f;
}

// Prepares fiber f to run device thread `index` from the start: the top of
// its stack holds the six registers sift_fiber_switch restores and, above
// them, fiber_main as the return address, aligned as after a call.
void arm(fiber& f, uint3 index) {
  auto top = reinterpret_cast<uintptr_t>(f.mapping + f.mapping_bytes) & ~uintptr_t(15);
  auto* frame = reinterpret_cast<void**>(top);
  frame[-1] = nullptr;  // fiber_main's own return address: it never returns
  frame[-2] = reinterpret_cast<void*>(&fiber_main);
  for (int i = 3; i <= 8; ++i) frame[-i] = nullptr;  // rbp rbx r12 r13 r14 r15
  f.stack_pointer = frame - 8;
  f.done = false;
  f.index = index;
}

void ensure_fibers(runner& r, unsigned n) {
  while (r.fibers.size() < n) r.fibers.push_back(new_fiber());
}

uint3 thread_index(const dim3& b, unsigned t) {
  return uint3{t % b.x, (t / b.x) % b.y, t / (b.x * b.y)};
}

// Threads [first, last) of block `linear` as plain calls: the split blocks
// of a kernel that needs no barrier.
void run_slice(launch_state& L, unsigned linear, unsigned first, unsigned last) {
  const dim3 g = L.grid, b = L.block;
  blockIdx = uint3{linear % g.x, (linear / g.x) % g.y, linear / (g.x * g.y)};
  blockDim = b;
  gridDim = g;
  for (unsigned t = first; t < last; ++t) {
    threadIdx = thread_index(b, t);
    L.body.call(L.body.context);
  }
}

void run_block(runner& r, launch_state& L, unsigned linear) {
  const dim3 g = L.grid, b = L.block;
  blockIdx = uint3{linear % g.x, (linear / g.x) % g.y, linear / (g.x * g.y)};
  blockDim = b;
  gridDim = g;
  const unsigned n = b.x * b.y * b.z;
  r.launch = &L;

  unsigned armed = 0;
  if (!L.barrier_seen.load(std::memory_order_relaxed)) {
    // Thread 0 alone first: a block whose thread 0 ends without a barrier
    // runs the rest as plain calls, which is much cheaper than fibers.
    ensure_fibers(r, 1);
    arm(*r.fibers[0], thread_index(b, 0));
    switch_to_fiber(r, *r.fibers[0]);
    if (r.fibers[0]->done) {
      // A barrier reached here has no fiber to leave: fatal.
      for (unsigned z = 0; z < b.z; ++z)
        for (unsigned y = 0; y < b.y; ++y)
          for (unsigned x = (y == 0 && z == 0) ? 1 : 0; x < b.x; ++x) {
            threadIdx = uint3{x, y, z};
            L.body.call(L.body.context);
          }
      return;
    }
    L.barrier_seen.store(true, std::memory_order_relaxed);
    armed = 1;
  }
  ensure_fibers(r, n);
  for (unsigned t = armed; t < n; ++t) arm(*r.fibers[t], thread_index(b, t));
  // Rounds: each live fiber runs to its next barrier or its end; after a
  // round every live fiber waits at the same barrier, which then opens.
  unsigned live = n;
  for (unsigned t = 0; t < n; ++t)
    if (r.fibers[t]->done) --live;
  unsigned start = armed;  // fiber 0 already ran this round
  while (live > 0) {
    for (unsigned t = start; t < n; ++t) {
      fiber& f = *r.fibers[t];
      if (f.done) continue;
      switch_to_fiber(r, f);
      if (f.done) --live;
    }
    start = 0;
  }
}

class pool {
 public:
  explicit pool(unsigned n) : size_(n) {
    for (unsigned i = 0; i < n; ++i) std::thread([this] { serve(); }).detach();
  }

  unsigned size() const { return size_; }

  // Runs every block of `L`; returns when all are done.
  void run(launch_state& L) EXCLUDES(lock_) {
    mutex_lock lk(lock_);
    job_ = &L;
    ++generation_;
    active_ = size_;
    work_.broadcast();
    while (active_ != 0) done_.wait(lock_);
    job_ = nullptr;
  }

 private:
  void serve() EXCLUDES(lock_) {
    auto* r = new runner;  // lives as long as the thread (the process)
    tl_runner = r;
#ifdef SIFT_FIBER_TSAN
    r->scheduler_tsan = __tsan_get_current_fiber();
#endif
    uint64_t seen = 0;
    for (;;) {
      launch_state* L;
      {
        mutex_lock lk(lock_);
        while (generation_ == seen) work_.wait(lock_);
        seen = generation_;
        L = job_;
      }
      const unsigned items = L->blocks * L->slices;
      const unsigned threads = L->block.x * L->block.y * L->block.z;
      unsigned item;
      while ((item = L->next.fetch_add(1, std::memory_order_relaxed)) < items) {
        if (L->slices == 1) {
          run_block(*r, *L, item);
        } else {
          const unsigned slice = item % L->slices;
          run_slice(*L, item / L->slices, threads * slice / L->slices,
                    threads * (slice + 1) / L->slices);
        }
      }
      mutex_lock lk(lock_);
      if (--active_ == 0) done_.signal();
    }
  }

  const unsigned size_;
  mutex lock_;
  condition work_;  // a new launch (generation_ changed)
  condition done_;  // active_ reached 0
  uint64_t generation_ GUARDED_BY(lock_) = 0;
  launch_state* job_ GUARDED_BY(lock_) = nullptr;
  unsigned active_ GUARDED_BY(lock_) = 0;
};

unsigned configured_threads() {
  if (const char* v = std::getenv("SIFT_DEVICE_THREADS")) {
    int n = std::atoi(v);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

pool& the_pool() {
  static pool* p = new pool(configured_threads());  // lives for the process
  return *p;
}

// Launches, one at a time, and what the launches of each kernel have shown:
// true once a launch ran without any barrier, false once one reached a
// barrier (which stands).
struct launch_table {
  mutex lock;  // held for a whole launch
  std::map<const void*, bool> barrier_free GUARDED_BY(lock);
};

launch_table& launches() {
  static auto* t = new launch_table;  // lives for the process
  return *t;
}

// Work items per block for a launch of `blocks` blocks of `threads`: a
// kernel known to need no barrier gets its blocks split until there are
// about four items per pool thread, in runs of at least 16 threads.
unsigned slices_for(bool no_barrier, unsigned blocks, unsigned threads, unsigned pool_size) {
  if (!no_barrier || blocks >= 4 * pool_size) return 1;
  unsigned want = (4 * pool_size + blocks - 1) / blocks;
  unsigned most = threads / 16;
  return std::max(1u, std::min(want, most));
}

}  // namespace

void __syncthreads() {
  runner* r = tl_runner;
  if (r == nullptr || r->current == nullptr)
    fatal("__syncthreads() reached in a block whose thread 0 returned without it");
  switch_to_scheduler(*r, *r->current, false);
}

namespace device {

unsigned pool_threads() { return the_pool().size(); }

void launch_grid(dim3 grid, dim3 block, cudaStream_t stream, thread_body body) {
  uint64_t threads = uint64_t(block.x) * block.y * block.z;
  uint64_t blocks = uint64_t(grid.x) * grid.y * grid.z;
  if (threads == 0 || threads > kMaxBlockThreads || block.z > 64 || blocks == 0 || grid.y > 65535 ||
      grid.z > 65535 || blocks > 0xFFFFFFFFu) {
    set_last_error(cudaErrorInvalidConfiguration);
    return;
  }
  if (!stream_valid(stream)) {
    set_last_error(cudaErrorInvalidResourceHandle);
    return;
  }
  launch_state L;
  L.grid = grid;
  L.block = block;
  L.body = body;
  L.blocks = static_cast<unsigned>(blocks);
  launch_table& table = launches();
  mutex_lock g(table.lock);
  auto known = table.barrier_free.find(body.kernel);
  const bool no_barrier = known != table.barrier_free.end() && known->second;
  L.slices = slices_for(no_barrier, L.blocks, static_cast<unsigned>(threads), pool_threads());
  the_pool().run(L);
  if (L.slices == 1) {
    const bool barrier = L.barrier_seen.load(std::memory_order_relaxed);
    if (known == table.barrier_free.end())
      table.barrier_free[body.kernel] = !barrier;
    else if (barrier)
      known->second = false;
  }
}

}  // namespace device
