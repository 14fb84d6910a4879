// worker: the compute node. main and the thread functions of both builds.
//
// Thread tree: main starts master_service (which starts advertiser and
// master_responder) and job_service (which starts job_request_responder,
// job_reply, load_ahead and the algorithm managers; each manager starts its
// own write_keys). Every thread but write_keys receives the one argument_t.
// doc/worker.md lists what each thread blocks on and owns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "common/daemon_args.h"
#include "common/error_text.h"
#include "common/log.h"
#include "common/names.h"
#include "common/transfer.h"
#include "common/wrap.h"
#include "extract/cpu_driver.h"
#include "extract/keytext.h"
#include "siftCPU/workers.h"
#include "worker/args.h"
#include "worker/conf.h"
#include "worker/delivery.h"
#include "worker/gpu_driver.h"
#include "worker/protocol.h"
#include "worker/state.h"

// The build variant, fixed by the build: NSLOTS algorithm managers and key
// slots, and WORKER_GPU set when slot 0 drives the GPU engine. This is the
// one file compiled per variant. The CPU build links no GPU driver: its
// calls sit only in branches that build discards.
#ifndef NSLOTS
#define NSLOTS 4
#endif
#ifndef WORKER_GPU
#define WORKER_GPU 0
#endif
constexpr int kSlots = NSLOTS;
constexpr bool kGpuSlot0 = WORKER_GPU != 0;

work_slot_t wks[kSlots];

namespace {

// The CPU slots print each finished job's position in the CPU build only.
constexpr position_line kCpuSlotLine = kGpuSlot0 ? position_line::quiet : position_line::print;

// Attempts per report before it is given up.
constexpr int kReportAttempts = 6;
// Seconds between two advertisement passes.
constexpr unsigned kAdvertisePeriodSeconds = 2;

// Starts a service thread; a failure ends the process after its log line.
pthread_t start_or_exit(void* (*body)(void*), void* arg, const char* failure_text) {
  pthread_t t;
  int r = pthread_create(&t, nullptr, body, arg);
  if (r != 0) {
    log(failure_text + error_text(r), olog);
    std::exit(1);
  }
  return t;
}

// A UDP socket for a service thread; without one the worker cannot work, so
// a failure ends the process after its log line.
int udp_socket_or_exit(const char* failure_text) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    log(failure_text + error_text(errno), olog);
    std::exit(1);
  }
  return fd;
}

sockaddr_in master_address(const argument_t* st) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(st->mws_port));
  return a;
}

bool from_listed_master(const argument_t* st, node_id_t sender) {
  for (int i = 0; i < st->masters_count; i++)
    if (st->masters[i] == sender) return true;
  return false;
}

// Number of managers to start: kSlots, or fewer when the test-only
// environment variable SIFT_WORKER_MANAGERS asks for fewer (benchmarks use
// it to measure one compute thread against all of them).
int managers_to_start() {
  const char* limit = std::getenv("SIFT_WORKER_MANAGERS");
  if (limit == nullptr) return kSlots;
  int n = std::atoi(limit);
  return n >= 1 && n < kSlots ? n : kSlots;
}

// Hands one result to writer k through its slot. The slot holds one result:
// while the writer has not yet taken the previous one, the manager waits, so
// no result is ever overwritten. With no writer the result is released here.
void hand_to_writer(int k, bool has_writer, const file_ref_t& keys, Tarn::Keypoint* records,
                    int count, char* text, uint32_t text_length) {
  if (!has_writer) {
    std::free(records);
    std::free(text);
    return;
  }
  keys_to_write_lock.lock();
  while (wks[k].ready) keys_to_write.wait(keys_to_write_lock);
  wks[k].keys_dest = keys;
  wks[k].key_records = records;
  wks[k].key_count = count;
  wks[k].key_text = text;
  wks[k].key_text_length = text_length;
  wks[k].ready = 1;
  keys_to_write_lock.unlock();
  keys_to_write.broadcast();
}

// The ring entry intake fills next. Intake alone writes recv_index, so it
// reads its own cursor without the lock (the others read it under the lock).
int32_t intake_position(const argument_t* st) NO_THREAD_SAFETY_ANALYSIS { return st->recv_index; }

// Runs one loaded job on a CPU slot, on its engine team when it has one; its
// key records go to writer k.
bool run_cpu_job(int k, bool has_writer, const file_ref_t& image, const file_ref_t& keys,
                 char* buffer, uint32_t size, int position, Fen::Workers* team,
                 const cpu_controls& controls) {
  int count = 0;
  std::string why;
  Tarn::Keypoint* records =
      siftCPU(buffer, size, count, position, kCpuSlotLine, &why, team, &controls);
  if (records == nullptr) {
    log("Extraction failed: " + name_text(image.name) + ": " + why, olog);
    return false;
  }
  hand_to_writer(k, has_writer, keys, records, count, nullptr, 0);
  return true;
}

// The engine team of a CPU slot: `threads` threads, the slot's own among
// them; nullptr (the slot's thread alone) for 1, or when the helper threads
// cannot be started (logged).
std::unique_ptr<Fen::Workers> make_team(int k, int threads) {
  if (threads <= 1) return nullptr;
  try {
    return std::make_unique<Fen::Workers>(threads);
  } catch (const std::system_error& e) {
    log("Could not creat engine team of " + std::to_string(threads) + " threads for slot " +
            std::to_string(k) + ": " + error_text(e.code().value()) +
            "; the slot runs on one thread",
        olog);
    return nullptr;
  }
}

// Whether slot 0 drives the GPU engine: in the GPU builds, unless the
// configuration sets detection controls, which only the CPU engine takes
// (slot 0 is then one more CPU slot, so every key file follows them).
bool gpu_slot_used(const argument_t* st) { return kGpuSlot0 && st->controls.is_default(); }

// Slot 0's engine in the GPU builds; nullptr (and a log line) when the
// device cannot be used.
Tarn::sift* setup_gpu_slot() {
  if constexpr (kGpuSlot0) {
    Tarn::sift* engine = gpu_slot_setup();
    if (engine == nullptr)
      log("GPU slot set-up failed: slot 0 passes its jobs to the CPU slots", olog);
    return engine;
  } else {
    return nullptr;
  }
}

// Runs one loaded job on slot 0 of the GPU builds; its key text goes to
// writer k. A job the slot cannot take (an image beyond the engine's limits,
// or any job when the slot has no engine) is not_taken, with `buffer` still
// the caller's; the refusal is logged once, here.
gpu_job run_gpu_job(Tarn::sift* engine, int k, bool has_writer, const file_ref_t& image,
                    const file_ref_t& keys, char* buffer, uint32_t size, const char* instead) {
  if (engine == nullptr) return gpu_job::not_taken;
  std::string text, refusal;
  gpu_job got = gpu_job::failed;
  if constexpr (kGpuSlot0)
    got = gpu_slot_job(buffer, size, *engine, name_text(image.name), text, refusal);
  if (got == gpu_job::not_taken)
    log("GPU slot cannot take image " + name_text(image.name) + " " + refusal + "; " + instead,
        olog);
  if (got != gpu_job::done) return got;
  char* copy = static_cast<char*>(std::malloc(text.size() > 0 ? text.size() : 1));
  if (copy == nullptr) return gpu_job::failed;
  std::memcpy(copy, text.data(), text.size());
  hand_to_writer(k, has_writer, keys, nullptr, 0, copy, static_cast<uint32_t>(text.size()));
  return gpu_job::done;
}

// Passes the loaded job at ring position j, which the GPU slot could not
// take, to the CPU slots: it keeps state 13 and gets its buffer back.
void hand_to_cpu_slots(argument_t* st, int32_t j, char* buffer, uint32_t size) {
  job_buffered_finished_lock.lock();
  st->jobs[j].buffer = buffer;
  st->jobs[j].buffer_size = size;
  st->handed[(st->handed_first + st->handed_count) % kRingSize] = j;
  st->handed_count++;
  job_buffered_finished_lock.unlock();
  job_buffered_finished.broadcast();
}

}  // namespace

void* master_responder(void*) { return nullptr; }

void* advertiser(void* arg) {
  argument_t* st = static_cast<argument_t*>(arg);
  sockaddr_in to = master_address(st);
  int fd = udp_socket_or_exit("Could not creat advertisement socket: ");
  worker_dgram_t ad = make_advertisement(st->header);
  for (;;) {
    for (int i = 0; i < st->masters_count; i++) {
      to.sin_addr.s_addr = st->masters[i];
      ad.header.status = st->header.status;
      ssize_t n = ::sendto(fd, &ad, sizeof ad, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (n != static_cast<ssize_t>(sizeof ad)) log("Error sending Ad: " + error_text(errno), olog);
    }
    sleep(kAdvertisePeriodSeconds);
  }
}

void* master_service(void* arg) {
  start_or_exit(advertiser, arg, "Could not creat advertiser thread: ");
  pthread_t responder =
      start_or_exit(master_responder, arg, "Could not creat master responder thread: ");
  pthread_join(responder, nullptr);
  return nullptr;
}

void* job_request_responder(void* arg) {
  argument_t* st = static_cast<argument_t*>(arg);
  int fd = udp_socket_or_exit("Could not creat job request respond socket: ");
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = htonl(INADDR_ANY);
  here.sin_port = htons(static_cast<uint16_t>(st->js_port));
  // A worker that cannot take jobs must not keep advertising: it says so and
  // ends. _Exit: the other threads may still be logging, so static
  // destructors must not run under them.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) {
    log("Could not bind job request respond socket to port " + std::to_string(st->js_port) + ": " +
            error_text(errno),
        olog);
    std::_Exit(1);
  }

  char buf[kJobDatagramBytes];
  for (;;) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC: the result is the datagram's real length, even when longer
    // than the buffer, so an oversized job is recognised and logged as such.
    ssize_t n = retry_interrupted([&] {
      return ::recvfrom(fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                        &from_len);
    });
    if (n < 0) {
      log("Error receiving job: " + error_text(errno), olog);
      continue;
    }
    if (n != static_cast<ssize_t>(kJobDatagramBytes)) {
      log("Error receiving job: " + std::to_string(n) + " bytes", olog);
      continue;
    }
    if (!from_listed_master(st, from.sin_addr.s_addr)) {
      log("Job from unlisted sender dropped: " + dotted(from.sin_addr.s_addr), olog);
      continue;
    }
    // The record is kept byte for byte: a name without its NUL stays so, and
    // the file calls refuse it (every reader of a name bounds it by its
    // field) instead of taking a shorter name that may be another file.
    job_t job;
    std::memcpy(&job, buf, sizeof job);
    job.buffer = nullptr;
    job.buffer_size = 0;
    job.master_index = 0;
    job.state = kJobReceived;

    const int32_t pos = intake_position(st);
    job_buffered_finished_lock.lock();
    bool full = st->held[pos];
    if (!full) {
      st->jobs[pos] = job;
      st->held[pos] = true;
    }
    job_buffered_finished_lock.unlock();
    if (full) {
      log("Job ring full, job dropped: " + name_text(job.image.name), olog);
      continue;
    }
    job_received_finished_lock.lock();
    st->recv_index = ring_next(pos);
    st->received_count++;
    st->unloaded_count++;
    job_received_finished_lock.unlock();
    job_received_finished.signal();
    log("job received: " + name_text(job.image.name), olog);
  }
}

void* job_reply(void* arg) {
  argument_t* st = static_cast<argument_t*>(arg);
  sockaddr_in to = master_address(st);
  int fd = udp_socket_or_exit("Could not creat job reply socket: ");
  for (;;) {
    bool load;
    int position;
    uint8_t status = 0;
    job_buffered_finished_lock.lock();
    while (st->buffered_reports <= 0 && st->done_reports <= 0)
      job_buffered_finished.wait(job_buffered_finished_lock);
    if (st->buffered_reports > 0) {
      // Load results arrive in ring order, so the next one is at b.
      st->buffered_reports--;
      load = true;
      position = st->buffered_reply_index;
      status = st->jobs[position].state == kJobNotLoaded ? kReportNotLoaded : kReportLoaded;
    } else {
      st->done_reports--;
      load = false;
      position = completion_scan(st->jobs, st->done_reply_index, st->unreleased_count);
      if (position >= 0) {
        status = st->jobs[position].state == kJobDone ? kReportExtracted : kReportFailed;
        st->jobs[position].state = kJobReported;
      }
    }
    job_buffered_finished_lock.unlock();

    if (position >= 0) {
      // The entry stays held until it is released below, so intake cannot
      // reuse it while its fields are copied here without the lock.
      const job_t& job = st->jobs[position];
      worker_dgram_t report = make_report(st->header, job, position,
                                          load ? kMsgLoadReport : kMsgCompletionReport, status);
      if (st->masters_count > 0) {
        to.sin_addr.s_addr = st->masters[job.master_index % st->masters_count];
        for (int attempt = 1; attempt <= kReportAttempts; attempt++) {
          job_received_finished_lock.lock();
          int32_t load_index = st->load_index;
          job_received_finished_lock.unlock();
          console("%d  lifr = %u  name = %s task = %d", load_index, job.lifr,
                  name_text(job.image.name).c_str(), load ? 1 : 2);
          ssize_t n =
              ::sendto(fd, &report, sizeof report, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
          if (n == static_cast<ssize_t>(sizeof report)) break;
          log("Error sending job reply: " + error_text(errno), olog);
        }
      }
    }

    job_buffered_finished_lock.lock();
    if (load) {
      st->load_reported[st->buffered_reply_index] = true;
      st->buffered_reply_index = ring_next(st->buffered_reply_index);
    }
    release_reported(st);
    job_buffered_finished_lock.unlock();
  }
}

void* load_ahead(void* arg) {
  argument_t* st = static_cast<argument_t*>(arg);
  for (;;) {
    job_received_finished_lock.lock();
    while (!may_prefetch(st->unloaded_count, st->load_index, st->finished_index))
      job_received_finished.wait(job_received_finished_lock);
    int32_t p = st->load_index;
    st->load_index = ring_next(p);
    st->unloaded_count--;
    job_received_finished_lock.unlock();

    // No lock held over the transfer: the entry at p is the prefetcher's
    // until loaded_count counts it below.
    bool ok = read_file(st, p);
    console("%s%d", ok ? "Job Loaded : " : "Job Not Loaded : ", p);

    job_buffered_finished_lock.lock();
    st->jobs[p].state = ok ? kJobLoaded : kJobNotLoaded;
    st->loaded_count++;
    st->buffered_reports++;
    job_buffered_finished_lock.unlock();
    job_buffered_finished.broadcast();
  }
}

void* write_keys(void* arg) {
  const int k = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    keys_to_write_lock.lock();
    while (!wks[k].ready) keys_to_write.wait(keys_to_write_lock);
    work_slot_t slot = wks[k];
    wks[k].ready = 0;
    wks[k].key_records = nullptr;
    wks[k].key_text = nullptr;
    keys_to_write_lock.unlock();
    keys_to_write.broadcast();  // the manager may wait for its slot

    if (slot.key_text != nullptr) {
      deliver_key_text(slot, slot.key_text, slot.key_text_length);
      std::free(slot.key_text);
    } else {
      std::string text = render_keys(slot.key_records, slot.key_count);
      std::free(slot.key_records);
      deliver_key_text(slot, text.data(), text.size());
    }
  }
}

void* algorithm_manager(void* arg) {
  argument_t* st = static_cast<argument_t*>(arg);
  keys_to_write_lock.lock();
  const int k = algo_index++;
  keys_to_write_lock.unlock();

  pthread_t writer;
  int r = pthread_create(&writer, nullptr, write_keys, reinterpret_cast<void*>(intptr_t{k}));
  const bool has_writer = r == 0;
  if (has_writer)
    pthread_detach(writer);
  else
    log("Could not creat Write Key thread: " + error_text(r), olog);

  keys_to_write_lock.lock();
  wks[k].header = st->header;
  wks[k].write_port = st->fs_wport;
  wks[k].key_dir = st->key_dir.c_str();
  keys_to_write_lock.unlock();

  const bool on_gpu = gpu_slot_used(st) && k == 0;
  Tarn::sift* engine = on_gpu ? setup_gpu_slot() : nullptr;
  // Jobs the GPU slot cannot take go to the CPU slots; without any, slot 0
  // runs them on the CPU engine itself.
  const bool cpu_slots = st->cpu_slots > 0;
  const char* instead = cpu_slots ? "passed to a CPU slot" : "run on the CPU engine";
  std::unique_ptr<Fen::Workers> team = on_gpu ? nullptr : make_team(k, st->team_threads);

  for (;;) {
    job_buffered_finished_lock.lock();
    // A CPU slot takes the jobs that the GPU slot passed on before the next
    // job of the ring: they are older.
    while (st->loaded_count < 1 && (on_gpu || st->handed_count == 0))
      job_buffered_finished.wait(job_buffered_finished_lock);
    int32_t j;
    if (!on_gpu && st->handed_count > 0) {
      j = st->handed[st->handed_first];
      st->handed_first = ring_next(st->handed_first);
      st->handed_count--;
    } else {
      j = st->process_index;
      st->process_index = ring_next(j);
      st->loaded_count--;
      st->unreleased_count++;
    }
    const uint16_t state = st->jobs[j].state;
    // A job that was not loaded gets no state change from here on, so once
    // its load report is done the reply thread may release its entry to
    // intake at any moment: its name is copied while the entry is certainly
    // still this job's.
    const file_ref_t image = st->jobs[j].image;
    job_buffered_finished_lock.unlock();

    // A loaded job j is this manager's until its state changes below.
    job_t& job = st->jobs[j];
    if (state == kJobLoaded) {
      char* buffer = job.buffer;
      const uint32_t size = job.buffer_size;
      job.buffer = nullptr;  // the driver takes the buffer over
      bool ok;
      if (on_gpu) {
        const gpu_job got =
            run_gpu_job(engine, k, has_writer, image, job.keys, buffer, size, instead);
        if (got == gpu_job::not_taken && cpu_slots) {
          // Not finished: the CPU slot that runs it finishes it.
          hand_to_cpu_slots(st, j, buffer, size);
          continue;
        }
        ok = got == gpu_job::done ||
             (got == gpu_job::not_taken &&
              run_cpu_job(k, has_writer, image, job.keys, buffer, size, j, nullptr, st->controls));
      } else {
        ok = run_cpu_job(k, has_writer, image, job.keys, buffer, size, j, team.get(), st->controls);
      }
      job_buffered_finished_lock.lock();
      job.state = ok ? kJobDone : kJobFailed;
      st->done_reports++;
      job_buffered_finished_lock.unlock();
      job_buffered_finished.broadcast();
    } else if (state == kJobNotLoaded) {
      log("Job was not buffered! " + name_text(image.name), olog);
    }

    job_received_finished_lock.lock();
    st->finished_index = ring_next(st->finished_index);
    job_received_finished_lock.unlock();
    job_received_finished.signal();
  }
}

void* job_service(void* arg) {
  argument_t* st = static_cast<argument_t*>(arg);
  const int managers = managers_to_start();
  // Written before the managers start, read-only afterwards.
  st->cpu_slots = gpu_slot_used(st) ? managers - 1 : managers;
  if (kGpuSlot0 && !gpu_slot_used(st))
    log("Detection controls set (PEAK_THRESHOLD, EDGE_THRESHOLD or MAX_FEATURES): the GPU "
        "engine does not take them, slot 0 runs the CPU engine",
        olog);
  st->team_threads = st->cpu_slots > 0 ? threads_per_slot(st->slot_threads, st->cpu_slots) : 1;
  log("CPU slots: " + std::to_string(st->cpu_slots) +
          ", engine threads per slot: " + std::to_string(st->team_threads),
      olog);
  pthread_t intake =
      start_or_exit(job_request_responder, arg, "Could not creat Job Request Responder thread: ");
  start_or_exit(job_reply, arg, "Could not creat Job Reply thread: ");
  start_or_exit(load_ahead, arg, "Could not creat Job scheduler thread: ");
  for (int i = managers; i > 0; i--)
    start_or_exit(algorithm_manager, arg, "Could not creat Algorithm Manager thread: ");
  pthread_join(intake, nullptr);
  return nullptr;
}

int main(int argc, char** argv) {
  if (int status = worker_args(argc, argv, WORKER_GPU != 0); status != kDaemonStart) return status;
  // The one state record, all bytes zero; it lives as long as the process.
  static argument_t state;
  olog.open("worker.log", std::ios::app | std::ios::binary);
  log("Worker Started.", olog);
  init(&state);
  if (!conf_reader("worker.conf", &state)) {
    log("Worker not started: a local directory in worker.conf was refused", olog);
    return 1;
  }
  list_reader(&state);
  // A write to a connection a depot has closed fails with EPIPE instead of
  // ending the process.
  sys::signal(SIGPIPE, SIG_IGN);
  pthread_t t = start_or_exit(master_service, &state, "Could not creat master service thread: ");
  pthread_detach(t);
  t = start_or_exit(job_service, &state, "Could not creat job service thread: ");
  pthread_detach(t);
  for (;;) pause();
}
