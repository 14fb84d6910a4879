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
#include <string>

#include "common/daemon_args.h"
#include "common/log.h"
#include "common/transfer.h"
#include "common/wrap.h"
#include "worker/args.h"
#include "worker/conf.h"
#include "worker/cpu_driver.h"
#include "worker/delivery.h"
#include "worker/keytext.h"
#include "worker/protocol.h"
#include "worker/state.h"
#if WORKER_GPU
#include "worker/gpu_driver.h"
#endif

namespace {

// Attempts per report before it is given up.
constexpr int kReportAttempts = 6;
// Seconds between two advertisement passes.
constexpr unsigned kAdvertisePeriodSeconds = 2;

// Starts a service thread; a failure ends the process after its log line.
pthread_t start_or_exit(void* (*body)(void*), void* arg, const char* failure_text) {
  pthread_t t;
  int r = pthread_create(&t, nullptr, body, arg);
  if (r != 0) {
    log(std::string(failure_text) + std::strerror(r), olog);
    std::exit(1);
  }
  return t;
}

// A UDP socket for a service thread; without one the worker cannot work, so
// a failure ends the process after its log line.
int udp_socket_or_exit(const char* failure_text) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    log(std::string(failure_text) + std::strerror(errno), olog);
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

std::string name_of(const file_ref_t& ref) {
  return std::string(ref.name, strnlen(ref.name, sizeof ref.name));
}

// Number of managers to start: NSLOTS, or fewer when the test-only
// environment variable SIFT_WORKER_MANAGERS asks for fewer (benchmarks use
// it to measure one compute thread against all of them).
int managers_to_start() {
  const char* limit = std::getenv("SIFT_WORKER_MANAGERS");
  if (limit == nullptr) return NSLOTS;
  int n = std::atoi(limit);
  return n >= 1 && n < NSLOTS ? n : NSLOTS;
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
  pthread_mutex_lock(&keys_to_write_lock);
  while (wks[k].ready) pthread_cond_wait(&keys_to_write, &keys_to_write_lock);
  wks[k].keys_dest = keys;
  wks[k].key_records = records;
  wks[k].key_count = count;
  wks[k].key_text = text;
  wks[k].key_text_length = text_length;
  wks[k].ready = 1;
  pthread_mutex_unlock(&keys_to_write_lock);
  pthread_cond_broadcast(&keys_to_write);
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
      if (n != static_cast<ssize_t>(sizeof ad))
        log(std::string("Error sending Ad: ") + std::strerror(errno), olog);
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
  Bind(fd, reinterpret_cast<sockaddr*>(&here), sizeof here);

  char buf[kJobDatagramBytes];
  for (;;) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC: the result is the datagram's real length, even when longer
    // than the buffer, so an oversized job is recognised and logged as such.
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (n < 0) {
      if (errno != EINTR) log(std::string("Error receiving job: ") + std::strerror(errno), olog);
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

    const int32_t pos = st->recv_index;  // intake alone moves recv_index
    pthread_mutex_lock(&job_buffered_finished_lock);
    bool full = st->held[pos];
    if (!full) {
      st->jobs[pos] = job;
      st->held[pos] = true;
    }
    pthread_mutex_unlock(&job_buffered_finished_lock);
    if (full) {
      log("Job ring full, job dropped: " + name_of(job.image), olog);
      continue;
    }
    pthread_mutex_lock(&job_received_finished_lock);
    st->recv_index = ring_next(pos);
    st->received_count++;
    pthread_mutex_unlock(&job_received_finished_lock);
    pthread_cond_signal(&job_received_finished);
    log("job received: " + name_of(job.image), olog);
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
    pthread_mutex_lock(&job_buffered_finished_lock);
    while (st->buffered_reports <= 0 && st->done_reports <= 0)
      pthread_cond_wait(&job_buffered_finished, &job_buffered_finished_lock);
    if (st->buffered_reports > 0) {
      // Load results arrive in ring order, so the next one is at b.
      st->buffered_reports--;
      load = true;
      position = st->buffered_reply_index;
      status = st->jobs[position].state == kJobNotLoaded ? kReportNotLoaded : kReportLoaded;
    } else {
      st->done_reports--;
      load = false;
      position = completion_scan(st->jobs, st->done_reply_index, st->process_index);
      if (position >= 0) {
        status = st->jobs[position].state == kJobDone ? kReportExtracted : kReportFailed;
        st->jobs[position].state = kJobReported;
      }
    }
    pthread_mutex_unlock(&job_buffered_finished_lock);

    if (position >= 0) {
      // The entry stays held until it is released below, so intake cannot
      // reuse it while its fields are copied here without the lock.
      const job_t& job = st->jobs[position];
      worker_dgram_t report = make_report(st->header, job, position,
                                          load ? kMsgLoadReport : kMsgCompletionReport, status);
      if (st->masters_count > 0) {
        to.sin_addr.s_addr = st->masters[job.master_index % st->masters_count];
        for (int attempt = 1; attempt <= kReportAttempts; attempt++) {
          pthread_mutex_lock(&job_received_finished_lock);
          int32_t load_index = st->load_index;
          pthread_mutex_unlock(&job_received_finished_lock);
          console("%d  lifr = %u  name = %s task = %d", load_index, job.lifr,
                  name_of(job.image).c_str(), load ? 1 : 2);
          ssize_t n = ::sendto(fd, &report, sizeof report, 0, reinterpret_cast<sockaddr*>(&to),
                               sizeof to);
          if (n == static_cast<ssize_t>(sizeof report)) break;
          log(std::string("Error sending job reply: ") + std::strerror(errno), olog);
        }
      }
    }

    pthread_mutex_lock(&job_buffered_finished_lock);
    if (load) {
      st->load_reported[st->buffered_reply_index] = true;
      st->buffered_reply_index = ring_next(st->buffered_reply_index);
    }
    release_reported(st);
    pthread_mutex_unlock(&job_buffered_finished_lock);
  }
}

void* load_ahead(void* arg) {
  argument_t* st = static_cast<argument_t*>(arg);
  for (;;) {
    pthread_mutex_lock(&job_received_finished_lock);
    while (!may_prefetch(st->recv_index, st->load_index, st->finished_index))
      pthread_cond_wait(&job_received_finished, &job_received_finished_lock);
    int32_t p = st->load_index;
    st->load_index = ring_next(p);
    pthread_mutex_unlock(&job_received_finished_lock);

    // No lock held over the transfer: the entry at p is the prefetcher's
    // until loaded_count counts it below.
    bool ok = read_file(st, p);
    console("%s%d", ok ? "Job Loaded : " : "Job Not Loaded : ", p);

    pthread_mutex_lock(&job_buffered_finished_lock);
    st->jobs[p].state = ok ? kJobLoaded : kJobNotLoaded;
    st->loaded_count++;
    st->buffered_reports++;
    pthread_mutex_unlock(&job_buffered_finished_lock);
    pthread_cond_broadcast(&job_buffered_finished);
  }
}

void* write_keys(void* arg) {
  const int k = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    pthread_mutex_lock(&keys_to_write_lock);
    while (!wks[k].ready) pthread_cond_wait(&keys_to_write, &keys_to_write_lock);
    work_slot_t slot = wks[k];
    wks[k].ready = 0;
    wks[k].key_records = nullptr;
    wks[k].key_text = nullptr;
    pthread_mutex_unlock(&keys_to_write_lock);
    pthread_cond_broadcast(&keys_to_write);  // the manager may wait for its slot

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
  pthread_mutex_lock(&keys_to_write_lock);
  const int k = algo_index++;
  pthread_mutex_unlock(&keys_to_write_lock);

  pthread_t writer;
  int r = pthread_create(&writer, nullptr, write_keys, reinterpret_cast<void*>(intptr_t{k}));
  const bool has_writer = r == 0;
  if (has_writer)
    pthread_detach(writer);
  else
    log(std::string("Could not creat Write Key thread: ") + std::strerror(r), olog);

  pthread_mutex_lock(&keys_to_write_lock);
  wks[k].header = st->header;
  wks[k].write_port = st->fs_wport;
  wks[k].key_dir = st->key_dir;
  pthread_mutex_unlock(&keys_to_write_lock);

#if WORKER_GPU
  Tarn::sift* engine = nullptr;
  if (k == 0) {
    engine = gpu_slot_setup();
    if (engine == nullptr) log("GPU slot set-up failed: slot 0 fails its jobs", olog);
  }
#endif

  for (;;) {
    pthread_mutex_lock(&job_buffered_finished_lock);
    while (st->loaded_count < 1)
      pthread_cond_wait(&job_buffered_finished, &job_buffered_finished_lock);
    const int32_t j = st->process_index;
    st->process_index = ring_next(j);
    st->loaded_count--;
    const uint16_t state = st->jobs[j].state;
    // A job that was not loaded gets no state change from here on, so once
    // its load report is done the reply thread may release its entry to
    // intake at any moment: its name is copied while the entry is certainly
    // still this job's.
    const file_ref_t image = st->jobs[j].image;
    pthread_mutex_unlock(&job_buffered_finished_lock);

    // A loaded job j is this manager's until its state changes below.
    job_t& job = st->jobs[j];
    if (state == kJobLoaded) {
      char* buffer = job.buffer;
      const uint32_t size = job.buffer_size;
      job.buffer = nullptr;  // the driver takes the buffer over
      bool ok;
#if WORKER_GPU
      if (k == 0) {
        std::string text;
        ok = engine != nullptr && siftCU(buffer, size, *engine, name_of(image), text);
        if (engine == nullptr) std::free(buffer);
        if (ok) {
          char* copy = static_cast<char*>(std::malloc(text.size() > 0 ? text.size() : 1));
          ok = copy != nullptr;
          if (ok) {
            std::memcpy(copy, text.data(), text.size());
            hand_to_writer(k, has_writer, job.keys, nullptr, 0, copy,
                           static_cast<uint32_t>(text.size()));
          }
        }
      } else
#endif
      {
        int count = 0;
        Tarn::Keypoint* records = siftCPU(buffer, size, count, j);
        ok = records != nullptr;
        if (ok) hand_to_writer(k, has_writer, job.keys, records, count, nullptr, 0);
      }
      pthread_mutex_lock(&job_buffered_finished_lock);
      job.state = ok ? kJobDone : kJobFailed;
      st->done_reports++;
      pthread_mutex_unlock(&job_buffered_finished_lock);
      pthread_cond_broadcast(&job_buffered_finished);
    } else if (state == kJobNotLoaded) {
      log("Job was not buffered! " + name_of(image), olog);
    }

    pthread_mutex_lock(&job_received_finished_lock);
    st->finished_index = ring_next(st->finished_index);
    pthread_mutex_unlock(&job_received_finished_lock);
    pthread_cond_signal(&job_received_finished);
  }
}

void* job_service(void* arg) {
  pthread_t intake =
      start_or_exit(job_request_responder, arg, "Could not creat Job Request Responder thread: ");
  start_or_exit(job_reply, arg, "Could not creat Job Reply thread: ");
  start_or_exit(load_ahead, arg, "Could not creat Job scheduler thread: ");
  for (int i = managers_to_start(); i > 0; i--)
    start_or_exit(algorithm_manager, arg, "Could not creat Algorithm Manager thread: ");
  pthread_join(intake, nullptr);
  return nullptr;
}

int main(int argc, char** argv) {
  if (int status = worker_args(argc, argv); status != kDaemonStart) return status;
  // The one state record, all bytes zero; it lives as long as the process.
  static argument_t state;
  olog.open("worker.log", std::ios::app | std::ios::binary);
  log("Worker Started.", olog);
  init(&state);
  conf_reader("worker.conf", &state);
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
