// The master's job scheduler: which job goes to which worker, and what each
// report means. No sockets and no clock of its own: the caller feeds it
// advertisements, reports and the current time (seconds on a monotonic
// clock) and sends the job records that dispatch() returns. Not thread-safe;
// one scheduler is driven by one thread.
//
// Reports are matched to attempts through the fields that the worker echoes:
// job_ref holds the low 16 bits of the job's index, lifr the next 12 bits
// and the attempt number (4 bits), job_aux the batch's nonce. A report for
// an earlier attempt of a job that has since been re-sent still counts when
// it brings success, and a job is counted done once however many reports
// arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/records.h"
#include "tools/master/joblist.h"

namespace master {

// A job index fits 28 bits and an attempt number 4 bits of the echoed fields.
constexpr size_t kMaxJobs = size_t{1} << 28;
constexpr int kMaxAttempts = 16;

struct settings_t {
  double job_timeout = 60;      // no report for this long: the attempt is lost
  double worker_timeout = 6;    // no advertisement for this long: the worker is gone
  double retry_delay = 1;       // wait before re-sending after a failed load, doubled
  double max_retry_delay = 10;  //   per attempt up to this
  int retries = 5;              // re-sends after the first attempt
  int per_power = 3;            // outstanding jobs per unit of compute_power
  int min_outstanding = 2;      // ... but at least this many per worker
  int max_outstanding = 900;    // ... and never more (the worker's ring holds 1000)
  bool await_keys = false;      // a job is done only once its key file is seen
  double key_wait = 5;          // ... within this long of its completion report
                                //   (and of job_timeout)
  // A worker advertises a moment before its job port is bound. For this
  // long after its first advertisement an unreachable job port puts the job
  // back as never sent (no attempt used, no re-send counted) and holds the
  // worker only briefly. 0: no such grace.
  double join_grace = 0;
  // Depots of the jobs whose entry names none (depot 0): each attempt takes
  // the depot its worker reaches, or the one with the fewest jobs in flight.
  // Every depot of the pool serves the same images and key directory.
  std::vector<node_id_t> depot_pool;
  // A depot serves a few fetches at a time and queues a few more; beyond
  // that its connections fail and the jobs come back only after a wait.
  // A worker fetches a job's image when a slot of its is free for it (a
  // slot per unit of compute_power; a loaded job holds its slot until it
  // ends): a job sent to a worker with a free slot is fetched at once, one
  // sent behind busy slots later, when a slot frees. At most this many jobs
  // per depot are sent to a free slot and not yet load-reported; a job
  // that would be one more waits until one of those loads, ends or is
  // given up (a lost load report holds its place only until then). A job
  // queued behind busy slots takes its place when a slot frees, whatever
  // the count: the worker fetches it then. Jobs that name the workers' own
  // storage (owner kBroadcastId) are not paced. 0: no limit.
  int depot_unloaded = 12;
};

enum class job_status { waiting, in_flight, awaiting_key, done, failed, interrupted };

struct job_state_t {
  job_entry_t entry;
  job_status status = job_status::waiting;
  int attempts = 0;       // attempts sent so far; the current one is attempts - 1
  node_id_t worker = 0;   // worker of the current attempt (or of the success)
  node_id_t avoid = 0;    // worker to avoid on the next attempt
  bool loaded = false;    // current attempt's image is loaded
  double deadline = 0;    // in_flight / awaiting_key: give the attempt up then
  double not_before = 0;  // waiting: earliest time of the next send
  double first_sent = -1;
  double finished = -1;
  std::string reason;        // why the last attempt failed (or the final reason)
  node_id_t depot = 0;       // depot of the current (or last) attempt
  long keypoints = -1;       // from the key file's header once confirmed; -1 unknown
  long long key_bytes = -1;  // the confirmed key file's length; -1 unknown
  double loaded_at = -1;     // load report of the current attempt
  double completed_at = -1;  // completion report that brought success
  std::string key_problem;   // what the last look at the awaited key file found
  bool withdrawn = false;    // its image turned out to be no job (see withdraw)
  bool fetching = false;     // current attempt: unloaded, at a free slot of its
                             //   worker (see depot_unloaded)
  uint64_t sent_seq = 0;     // order of the current attempt among all sends
};

struct worker_state_t {
  node_id_t id = 0;
  uint8_t compute_power = 0;
  double last_seen = 0;
  bool live = false;
  int outstanding = 0;                // open attempts on this worker
  int sent = 0;                       // job datagrams sent to it
  int done = 0;                       // jobs it completed
  int lost = 0;                       // attempts it did not finish (time-out, gone)
  double hold_until = 0;              // its job port was unreachable: no jobs before then
  double first_seen = 0;              // time of its first advertisement
  int undelivered = 0;                // job datagrams that met an unbound job port in its grace
  int loaded = 0;                     // open attempts whose image is loaded (slots busy)
  int fetching = 0;                   // open attempts unloaded at a free slot
  std::map<uint64_t, size_t> queued;  // other unloaded attempts: send order -> job
};

struct send_t {
  size_t job;
  node_id_t worker;
  job_t record;  // the first 120 bytes of the job datagram
};

class scheduler {
 public:
  scheduler(std::vector<job_entry_t> jobs, settings_t settings, uint16_t nonce);

  // A worker's advertisement.
  void advertisement(node_id_t id, uint8_t compute_power, double now);
  // A load or completion report (message types 2 and 3); anything that
  // matches no attempt of this batch is ignored. Returns true when it matched.
  bool report(const worker_dgram_t& d, double now);
  // The system reported that the job datagram `record`, sent to `worker`,
  // found no socket there (the worker is not up yet, or its job port is
  // wrong). Its attempt is re-sent after the retry delay, and the worker
  // gets no new job before then. Returns true when that cost the job an
  // attempt (false: the error matched no open attempt, or the worker's
  // job port is not bound yet, see join_grace).
  bool unreachable(const job_t& record, node_id_t worker, double now);
  // The key file of job `job` has been seen (await_keys only), complete,
  // with `keypoints` key points and `key_bytes` bytes (-1: not known).
  void key_arrived(size_t job, double now, long keypoints = -1, long long key_bytes = -1);
  // The key file of job `job` arrived but could not be put where the batch
  // wants it: the job fails with `reason`.
  void key_unplaced(size_t job, const std::string& reason, double now);
  // The awaited key file of job `job` was not found complete; `what` says
  // why. The job is re-sent if that still holds at the deadline.
  void key_not_there(size_t job, const std::string& what);
  // Worker `worker` reaches only depot `depot` (its read and write ports
  // are that depot's): it gets only that depot's jobs and pool jobs.
  void set_worker_depot(node_id_t worker, node_id_t depot);
  // Gives up attempts past their deadline and workers that went quiet.
  void tick(double now);
  // The jobs to send now, each to a live worker with room for it; at most
  // `most` of them.
  std::vector<send_t> dispatch(double now, size_t most = SIZE_MAX);
  // Images prepared while the batch runs: a job marked with await_image
  // is not sent before image_ready gives its image's size. withdraw takes
  // a job that was never sent out of the batch (its image could not be
  // prepared, or needs no job): it ends, but counts as neither done nor
  // failed, and drop_withdrawn removes it from jobs() once the batch is
  // over. image_failed fails a job that was never sent, with `reason`.
  void await_image(size_t job);
  void image_ready(size_t job, uint32_t size);
  void withdraw(size_t job, double now);
  void image_failed(size_t job, const std::string& reason, double now);
  void drop_withdrawn();
  // Jobs that have ended (done, failed, interrupted, withdrawn) since the
  // last call, in the order they ended.
  std::vector<size_t> take_finished();
  // Fails every unfinished job with `reason`.
  void abandon(const std::string& reason, double now);
  // Ends every unfinished job as interrupted (the user stopped the batch).
  void interrupt(double now);

  bool finished() const { return finished_count_ == jobs_.size(); }
  // Whether a job is waiting to be sent (its image, if awaited, is ready).
  bool sendable() const { return !waiting_.empty(); }
  size_t done_count() const { return done_count_; }
  size_t failed_count() const {
    return finished_count_ - done_count_ - interrupted_count_ - withdrawn_count_;
  }
  // The jobs of the batch, without those withdrawn.
  size_t batch_size() const { return jobs_.size() - withdrawn_count_; }
  // The compute slots of the live workers, as they announce them.
  int live_slots() const;
  size_t interrupted_count() const { return interrupted_count_; }
  size_t resent_count() const { return resent_; }
  size_t live_workers() const;
  // Jobs whose completion was reported and whose key file is awaited.
  std::vector<size_t> awaiting_keys() const;
  const std::vector<job_state_t>& jobs() const { return jobs_; }
  // Indices of the finished jobs, in the order they finished.
  const std::vector<size_t>& finish_order() const { return finish_order_; }
  const std::map<node_id_t, worker_state_t>& workers() const { return workers_; }
  // Most jobs a worker of this power may hold unfinished.
  int capacity(const worker_state_t& w) const;
  // Attempts with depot `depot` that are at a free slot and not loaded yet:
  // the fetches that depot is serving or about to.
  int unloaded_at(node_id_t depot) const;

 private:
  void close_attempt(job_state_t& job);
  void start_fetch(job_state_t& job, worker_state_t& w);
  void stop_fetch(job_state_t& job, worker_state_t* w);
  void fill_slots(worker_state_t& w);
  bool paced_depot(node_id_t depot) const;
  bool depot_has_room(node_id_t depot) const;
  bool may_go_now(const job_state_t& job, bool queue_room) const;
  void retry(size_t index, const std::string& reason, double delay, double now);
  void finish(size_t index, job_status status, const std::string& reason, double now);
  double backoff(int attempts) const;
  bool serves(const worker_state_t& w, const job_state_t& job) const;
  node_id_t depot_for(const worker_state_t& w, const job_state_t& job) const;
  void end_unfinished(job_status status, const std::string& reason, double now);

  std::vector<job_state_t> jobs_;
  std::vector<size_t> finish_order_;
  settings_t settings_;
  uint16_t nonce_;
  std::map<node_id_t, worker_state_t> workers_;
  std::set<size_t> waiting_;  // jobs in status waiting
  std::set<size_t> active_;   // jobs in flight or awaiting their key file
  size_t finished_count_ = 0;
  size_t done_count_ = 0;
  size_t resent_ = 0;
  size_t interrupted_count_ = 0;
  size_t withdrawn_count_ = 0;
  std::set<size_t> unprepared_;               // jobs whose image is not ready yet
  std::vector<size_t> just_finished_;         // for take_finished
  std::map<node_id_t, node_id_t> reach_;      // worker -> the one depot it reaches
  std::map<node_id_t, int> depot_in_flight_;  // pool depot -> attempts in flight
  std::map<node_id_t, int> depot_unloaded_;   // depot -> attempts fetching from it
  uint64_t sends_ = 0;
};

// The echoed fields of attempt `attempt` of job `index`.
void encode_ref(size_t index, int attempt, uint16_t nonce, job_t& record);
// Inverse of encode_ref; false when job_aux is not `nonce`.
bool decode_ref(uint16_t job_ref, uint16_t lifr, uint16_t job_aux, uint16_t nonce, size_t& index,
                int& attempt);
bool decode_ref(const worker_dgram_t& d, uint16_t nonce, size_t& index, int& attempt);

}  // namespace master
