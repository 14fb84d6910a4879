// The worker's shared state: the one state record argument_t, the key-slot
// table wks, and the three lock/condition pairs that guard them.
//
// main creates one argument_t (value-initialised: numbers 0, texts empty),
// init() prepares it, the configuration readers fill it, and then every
// thread receives its address and shares it for the life of the process; nothing is ever freed.
// Fields written only before the threads start (configuration, masters) are read without a lock
// afterwards; every other shared field names its lock (GUARDED_BY, checked by clang's thread-safety
// analysis) or the one thread it belongs to. No thread ever holds two of the three locks at once.
#pragma once

#include <cstdint>
#include <string>

#include "common/keypoint.h"
#include "common/mutex.h"
#include "common/records.h"
#include "extract/cpu_driver.h"

constexpr int kRingSize = 1000;      // entries of the job ring
constexpr int kMaxMasters = 8;       // entries of the master table
constexpr int kPrefetchWindow = 11;  // jobs loaded or in process at most
// Threads per CPU slot that SLOT_THREADS may ask for.
constexpr int kMaxSlotThreads = 256;
// Largest image the worker accepts into memory, from a job's size or a
// depot's reply: a peer can never make the worker allocate more.
constexpr uint32_t kMaxImageBytes = 1u << 30;
// Send and receive time-out of every depot connection: a stalled depot fails
// one transfer instead of blocking the prefetcher or a key writer forever.
constexpr int kDepotTimeoutSeconds = 30;

// Default local directories (path prefixes; file names are appended).
constexpr const char* kDefaultImgDir = "/home/opal/img/";
constexpr const char* kDefaultKeyDir = "/home/opal/key/";

// The three lock/condition pairs; what each guards is marked on the fields.
extern mutex job_received_finished_lock;
extern condition job_received_finished;
extern mutex job_buffered_finished_lock;
extern condition job_buffered_finished;
extern mutex keys_to_write_lock;
extern condition keys_to_write;

struct argument_t {
  // Configuration: written by conf_reader/list_reader before any thread
  // starts, read-only afterwards (no lock).
  int32_t wms_port;
  int32_t mws_port;
  int32_t js_port;
  int32_t fs_rport;
  int32_t fs_wport;
  node_header_t header;
  // Texts are held whole: a local directory cut short would name another
  // folder.
  std::string m_list;
  std::string job_list;
  std::string img_dir;   // local image directory (default kDefaultImgDir)
  std::string key_dir;   // local key directory (default kDefaultKeyDir)
  int32_t slot_threads;  // SLOT_THREADS: threads per CPU slot, 0 automatic
  // PEAK_THRESHOLD, EDGE_THRESHOLD, MAX_FEATURES: the CPU slots' detection
  // controls (the defaults when absent).
  cpu_controls controls;
  // Set by job_service before the managers start, read-only afterwards: the
  // CPU slots running (managers not on the GPU) and each one's team size.
  int32_t cpu_slots;
  int32_t team_threads;
  node_id_t masters[kMaxMasters];
  int32_t masters_count;

  // The job ring. An entry belongs to one thread at a time as the job moves
  // on: intake until recv_index passes it, the prefetcher (buffer,
  // buffer_size) until loaded_count counts it, a manager until it sets the
  // state to 20/21. State changes to 11, 13, 14, 20, 21, 22 are made under
  // job_buffered_finished_lock.
  job_t jobs[kRingSize];
  // held[p]: entry p holds a job that is not yet finished and reported, so
  // intake must not reuse it. Set by intake, cleared by the reply thread.
  bool held[kRingSize] GUARDED_BY(job_buffered_finished_lock);
  // load_reported[p]: the load report of entry p is done. Reply thread only.
  bool load_reported[kRingSize];

  int32_t recv_index GUARDED_BY(job_received_finished_lock);  // written by intake only
  int32_t buffered_reply_index;                               // reply thread only
  int32_t load_index GUARDED_BY(job_received_finished_lock);  // written by the prefetcher only
  int32_t finished_index GUARDED_BY(job_received_finished_lock);
  int32_t process_index GUARDED_BY(job_buffered_finished_lock);
  int32_t done_reply_index;  // reply thread only
  int32_t received_count GUARDED_BY(job_received_finished_lock);
  // Jobs received and not yet taken by the prefetcher. The ring can hold
  // 1000 of them, and then recv_index equals load_index exactly as when it
  // holds none: only this count tells the two apart.
  int32_t unloaded_count GUARDED_BY(job_received_finished_lock);
  // Entries from done_reply_index on that managers have taken and the reply
  // thread has not yet released: the range of the completion scan, which
  // may span the whole ring when done_reply_index equals process_index.
  int32_t unreleased_count GUARDED_BY(job_buffered_finished_lock);
  int32_t loaded_count GUARDED_BY(job_buffered_finished_lock);
  // Loaded jobs that the GPU slot could not take (an image beyond its
  // engine's limits), passed on to the CPU slots: ring positions, oldest
  // first, from handed_first on. Such a job keeps state 13 and its buffer
  // until a CPU slot has run it; it is not finished before. The prefetch
  // window bounds how many wait here.
  int32_t handed[kRingSize] GUARDED_BY(job_buffered_finished_lock);
  int32_t handed_first GUARDED_BY(job_buffered_finished_lock);
  int32_t handed_count GUARDED_BY(job_buffered_finished_lock);
  int32_t buffered_reports GUARDED_BY(job_buffered_finished_lock);
  int32_t done_reports GUARDED_BY(job_buffered_finished_lock);
};

// One key slot: how a manager hands a finished result to its key writer.
// All fields guarded by keys_to_write_lock (the table wks is marked so).
struct work_slot_t {
  file_ref_t keys_dest;         // copy of the finished job's key reference
  Tarn::Keypoint* key_records;  // malloc'd records; the slot owns them until the writer takes them
  int32_t key_count;            // number of key records
  node_header_t header;         // the worker's node header, stored when the manager starts
  int32_t write_port;           // copy of fs_wport, stored when the manager starts
  const char* key_dir;          // the local key directory, stored when the manager starts
  uint8_t ready;                // 1 while a result waits for the writer
  char* key_text;               // pre-rendered key text (GPU slot), malloc'd, or nullptr
  uint32_t key_text_length;     // bytes of key_text
};

extern node_id_t broad_cast;  // 255.255.255.255, set by init
extern int32_t algo_index GUARDED_BY(keys_to_write_lock);
// One slot per algorithm manager. The slot count belongs to the build
// variant, so the table is defined beside main (worker.cc), the one file
// compiled per variant.
extern work_slot_t wks[] GUARDED_BY(keys_to_write_lock);

// Prepares a zeroed state record: cursors and counters 0, default local
// directories, broad_cast set. Runs before any other thread exists, so it
// takes no lock.
void init(void* state) NO_THREAD_SAFETY_ANALYSIS;

// Threads in each CPU slot's engine team: `configured` when it is above 0,
// else the cores this process may run on (its sched_getaffinity mask)
// shared among `cpu_slots` slots, rounded down, at least 1.
int threads_per_slot(int configured, int cpu_slots);

// Advances a ring cursor by one.
inline int32_t ring_next(int32_t p) { return (p + 1) % kRingSize; }

// True when `owner` names this machine: the worker's own id or broad_cast.
bool is_local(node_id_t owner, node_id_t self);

// Prints one console line (a line end, then `text`, then a line end) in one
// write and flushes, so lines survive a kill and never interleave.
void console(const char* format, ...) __attribute__((format(printf, 1, 2)));
