/*
 * Defines state shared across the process and a few helpers. init() zeroes the counters and
 * indices of an argument_t, sets its default directories and gives the broadcast id its value.
 * is_local() compares owners with that id, so init() has to run first.
 */
#include "worker/state.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

node_id_t broad_cast = 0;
int32_t algo_index = 0;

mutex job_received_finished_lock;
condition job_received_finished;
mutex job_buffered_finished_lock;
condition job_buffered_finished;
mutex keys_to_write_lock;
condition keys_to_write;

void init(void* state) {
  argument_t* st = static_cast<argument_t*>(state);
  st->masters_count = 0;
  st->recv_index = st->buffered_reply_index = st->load_index = 0;
  st->finished_index = st->process_index = st->done_reply_index = 0;
  st->received_count = st->loaded_count = st->buffered_reports = st->done_reports = 0;
  st->unloaded_count = st->unreleased_count = 0;
  std::memset(st->held, 0, sizeof st->held);
  std::memset(st->load_reported, 0, sizeof st->load_reported);
  st->handed_first = st->handed_count = 0;
  st->img_dir = kDefaultImgDir;
  st->key_dir = kDefaultKeyDir;
  broad_cast = kBroadcastId;
}

int threads_per_slot(int configured, int cpu_slots) {
  if (configured > 0) return configured;
  // A mask large enough for the machine: sched_getaffinity refuses one
  // smaller than the kernel's.
  int cores = 1;
  // Doubles the mask only on EINVAL; any other failure leaves `cores` at 1.
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const bool got = sched_getaffinity(0, bytes, set) == 0;
    // errno is read before CPU_FREE, which could change it.
    const bool too_small = !got && errno == EINVAL;
    if (got) cores = CPU_COUNT_S(bytes, set);
    CPU_FREE(set);
    if (!too_small) break;
  }
  // 16 cores over 3 slots give 5 threads; 2 over 4 give 0, raised to 1.
  return std::max(1, cores / std::max(1, cpu_slots));
}

bool is_local(node_id_t owner, node_id_t self) { return owner == self || owner == broad_cast; }

void console(const char* format, ...) {
  char line[512];
  line[0] = '\n';
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line + 1, sizeof line - 2, format, ap);
  va_end(ap);
  // Text beyond 509 characters is cut, leaving room for the closing newline.
  size_t len = 1 + (n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 3));
  line[len++] = '\n';
  // A single fwrite keeps messages from different threads from mixing.
  std::fwrite(line, 1, len, stdout);
  std::fflush(stdout);
}
