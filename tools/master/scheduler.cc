/*
 * Shares out jobs among workers and follows each until it is done, failed or interrupted. It sends
 * nothing and reads no clock: the caller passes `now`, sends the records dispatch returns, and
 * feeds back advertisements, reports and send failures. dispatch moves a job from waiting_ to
 * active_; report, unreachable and tick finish it or put it back in waiting_, and with await_keys
 * it first waits in active_ for its key file. close_attempt undoes an attempt's load counts, so it
 * has to run while the job is still in_flight. Nothing here takes a lock, so calls must not
 * overlap.
 */
#include "tools/master/scheduler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tools/master/cli.h"

namespace master {

namespace {
// First hold of a worker whose job port is not bound yet.
constexpr double kJoinHold = 0.02;
}  // namespace

// The index gets 28 bits, the low 16 in job_ref and the next 12 in the top of lifr, whose low 4
// bits carry the attempt. Index 70000 at attempt 2 gives job_ref 4464 and lifr 18; decode_ref
// reverses it as 4464 + (1 << 16).
void encode_ref(size_t index, int attempt, uint16_t nonce, job_t& record) {
  record.job_ref = static_cast<uint16_t>(index & 0xFFFF);
  record.lifr = static_cast<uint16_t>((((index >> 16) & 0xFFF) << 4) | (attempt & 0xF));
  record.job_aux = nonce;
}

bool decode_ref(uint16_t job_ref, uint16_t lifr, uint16_t job_aux, uint16_t nonce, size_t& index,
                int& attempt) {
  // On a mismatch `index` and `attempt` are left alone. On success the index is still unchecked,
  // and callers compare it with jobs_.size().
  if (job_aux != nonce) return false;
  index = size_t{job_ref} | (size_t{static_cast<uint16_t>(lifr >> 4)} << 16);
  attempt = lifr & 0xF;
  return true;
}

bool decode_ref(const worker_dgram_t& d, uint16_t nonce, size_t& index, int& attempt) {
  return decode_ref(d.job_ref, d.lifr, d.job_aux, nonce, index, attempt);
}

scheduler::scheduler(std::vector<job_entry_t> jobs, settings_t settings, uint16_t nonce)
    : settings_(settings), nonce_(nonce) {
  // Keeps the total, 1 + retries, within kMaxAttempts; encode_ref has only four bits for the
  // attempt number.
  settings_.retries = std::clamp(settings_.retries, 0, kMaxAttempts - 1);
  settings_.min_outstanding = std::max(1, settings_.min_outstanding);
  // Follows the line above because it needs the corrected minimum: std::clamp in capacity requires
  // that the lower bound not exceed the upper.
  settings_.max_outstanding = std::max(settings_.min_outstanding, settings_.max_outstanding);
  jobs_.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    job_state_t s;
    s.entry = std::move(jobs[i]);
    jobs_.push_back(std::move(s));
    waiting_.insert(i);
  }
}

int scheduler::capacity(const worker_state_t& w) const {
  // With per_power 2, a worker of power 8 may hold 16 jobs before the clamp. Power 0 counts as 1.
  long c = long{settings_.per_power} * std::max<long>(1, w.compute_power);
  return static_cast<int>(
      std::clamp<long>(c, settings_.min_outstanding, settings_.max_outstanding));
}

int scheduler::live_slots() const {
  int n = 0;
  for (const auto& [id, w] : workers_) n += w.live ? std::max(1, int{w.compute_power}) : 0;
  return n;
}

size_t scheduler::live_workers() const {
  size_t n = 0;
  for (const auto& [id, w] : workers_) n += w.live ? 1 : 0;
  return n;
}

void scheduler::advertisement(node_id_t id, uint8_t compute_power, double now) {
  auto [it, fresh] = workers_.try_emplace(id);
  worker_state_t& w = it->second;
  // Set only at the first advertisement. A worker that returns after a silence keeps its old
  // first_seen, so join_grace does not start again for it.
  if (fresh) w.first_seen = now;
  w.id = id;
  w.compute_power = compute_power;
  w.last_seen = now;
  w.live = true;
}

namespace {
double load_after_one_more(const worker_state_t& w) {
  return (w.outstanding + 1) / static_cast<double>(std::max(1, int{w.compute_power}));
}
}  // namespace

double scheduler::backoff(int attempts) const {
  // Doubles with each attempt: a retry_delay of 0.5 gives 0.5, 1 and 2 s after attempts 1, 2 and
  // 3, up to max_retry_delay.
  double d = settings_.retry_delay * std::ldexp(1.0, std::max(0, attempts - 1));
  return std::min(d, settings_.max_retry_delay);
}

int scheduler::unloaded_at(node_id_t depot) const {
  auto it = depot_unloaded_.find(depot);
  return it == depot_unloaded_.end() ? 0 : it->second;
}

// A depot_unloaded of 0 or less switches the limit off. Depot 0 (not chosen yet) and "local" are
// never limited.
bool scheduler::paced_depot(node_id_t depot) const {
  return settings_.depot_unloaded > 0 && depot != 0 && depot != kBroadcastId;
}

bool scheduler::depot_has_room(node_id_t depot) const {
  return !paced_depot(depot) || unloaded_at(depot) < settings_.depot_unloaded;
}

// Whether the job could go now: some depot it may use has room for one
// more fetch, or some worker would queue it behind busy slots.
bool scheduler::may_go_now(const job_state_t& job, bool queue_room) const {
  // A job queued behind busy slots starts no fetch yet, so the depots' limits do not hold it back.
  if (queue_room) return true;
  if (job.entry.depot != 0 || settings_.depot_pool.empty()) return depot_has_room(job.entry.depot);
  for (node_id_t d : settings_.depot_pool)
    if (depot_has_room(d)) return true;
  return false;
}

namespace {
int slots(const worker_state_t& w) { return std::max(1, int{w.compute_power}); }
// Jobs in `queued` are with the worker but take no slot.
bool free_slot(const worker_state_t& w) { return w.loaded + w.fetching < slots(w); }
}  // namespace

// job.depot must be set before this call, since stop_fetch later takes the count off that same
// depot.
void scheduler::start_fetch(job_state_t& job, worker_state_t& w) {
  job.fetching = true;
  ++w.fetching;
  if (paced_depot(job.depot)) ++depot_unloaded_[job.depot];
}

// `w` may be null when the worker is unknown; the depot's count is still released. A second call
// does nothing, because the flag is already cleared.
void scheduler::stop_fetch(job_state_t& job, worker_state_t* w) {
  if (!job.fetching) return;
  job.fetching = false;
  if (w != nullptr && w->fetching > 0) --w->fetching;
  auto d = depot_unloaded_.find(job.depot);
  if (paced_depot(job.depot) && d != depot_unloaded_.end() && d->second > 0) --d->second;
}

// A slot freed: the worker now fetches the jobs queued longest.
void scheduler::fill_slots(worker_state_t& w) {
  // The depot limit is not asked here: the worker already has these jobs, so a depot's count may
  // rise above depot_unloaded.
  while (free_slot(w) && !w.queued.empty()) {
    const size_t index = w.queued.begin()->second;
    w.queued.erase(w.queued.begin());
    start_fetch(jobs_[index], w);
  }
}

void scheduler::close_attempt(job_state_t& job) {
  // Makes a repeated call harmless: when retry goes on to finish, the attempt is still counted off
  // only once.
  if (job.status != job_status::in_flight) return;
  auto it = workers_.find(job.worker);
  worker_state_t* w = it == workers_.end() ? nullptr : &it->second;
  if (w != nullptr && w->outstanding > 0) --w->outstanding;
  // An open attempt is in exactly one of three states, fetching, loaded or queued, and each is
  // undone in its own place.
  if (job.fetching) {
    stop_fetch(job, w);
  } else if (w != nullptr && job.loaded) {
    if (w->loaded > 0) --w->loaded;
  } else if (w != nullptr) {
    w->queued.erase(job.sent_seq);
  }
  auto d = depot_in_flight_.find(job.depot);
  if (d != depot_in_flight_.end() && d->second > 0) --d->second;
  job.status = job_status::waiting;  // the caller decides what comes next
  // Comes last, as the counts lowered above decide whether a slot is free for the next queued job.
  if (w != nullptr) fill_slots(*w);
}

void scheduler::finish(size_t index, job_status status, const std::string& reason, double now) {
  job_state_t& job = jobs_[index];
  // Has to precede the change of status below; close_attempt skips a job that is not in_flight,
  // and its worker would then stay charged for it. The erasures cover each set the job may be in.
  // Callers make sure the job has not finished before, or it would be counted twice.
  close_attempt(job);
  waiting_.erase(index);
  active_.erase(index);
  job.status = status;
  job.reason = reason;
  job.finished = now;
  finish_order_.push_back(index);
  ++finished_count_;
  if (status == job_status::done) ++done_count_;
  if (status == job_status::interrupted) ++interrupted_count_;
  unprepared_.erase(index);
  just_finished_.push_back(index);
}

// Parks a waiting job out of dispatch's sight, which looks only at waiting_. Its status stays
// `waiting`; image_ready puts it back, while image_failed or withdraw ends it.
void scheduler::await_image(size_t index) {
  if (index < jobs_.size() && jobs_[index].status == job_status::waiting &&
      waiting_.erase(index) > 0)
    unprepared_.insert(index);
}

void scheduler::image_ready(size_t index, uint32_t size) {
  if (unprepared_.erase(index) == 0) return;
  jobs_[index].entry.size = size;
  waiting_.insert(index);
}

void scheduler::withdraw(size_t index, double now) {
  if (unprepared_.count(index) == 0) return;
  jobs_[index].withdrawn = true;
  // The job counts as finished and failed until drop_withdrawn removes it, which is why that
  // function has to correct finished_count_ only.
  ++withdrawn_count_;
  finish(index, job_status::failed, "withdrawn", now);
}

void scheduler::image_failed(size_t index, const std::string& reason, double now) {
  if (unprepared_.count(index) > 0) finish(index, job_status::failed, reason, now);
}

// Renumbers the jobs, so it waits until all have finished: before that, indexes are still out in
// job records. With job 1 of four withdrawn, 0, 2 and 3 become 0, 1 and 2, and a finishing order
// of 2, 1, 0, 3 becomes 1, 0, 2.
void scheduler::drop_withdrawn() {
  if (!finished() || withdrawn_count_ == 0) return;
  std::vector<job_state_t> kept;
  kept.reserve(jobs_.size() - withdrawn_count_);
  // Where each kept job now stands, so that the finishing order still
  // names the same jobs.
  std::vector<size_t> moved_to(jobs_.size(), SIZE_MAX);
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (jobs_[i].withdrawn) continue;
    moved_to[i] = kept.size();
    kept.push_back(std::move(jobs_[i]));
  }
  jobs_.swap(kept);
  std::vector<size_t> order;
  order.reserve(finish_order_.size());
  for (size_t i : finish_order_)
    if (moved_to[i] != SIZE_MAX) order.push_back(moved_to[i]);
  finish_order_.swap(order);
  finished_count_ -= withdrawn_count_;
  withdrawn_count_ = 0;
  // These are old indexes. Call take_finished first if they are still wanted.
  just_finished_.clear();
}

std::vector<size_t> scheduler::take_finished() {
  std::vector<size_t> out;
  out.swap(just_finished_);
  return out;
}

void scheduler::retry(size_t index, const std::string& reason, double delay, double now) {
  job_state_t& job = jobs_[index];
  close_attempt(job);
  // `attempts` already includes the one that just ended, so with 2 retries the job fails after its
  // third.
  if (job.attempts >= 1 + settings_.retries) {
    finish(index, job_status::failed,
           reason + " (" + std::to_string(job.attempts) +
               (job.attempts == 1 ? " attempt)" : " attempts)"),
           now);
    return;
  }
  job.reason = reason;
  job.status = job_status::waiting;
  job.not_before = now + delay;
  // Makes dispatch prefer another worker next time, if one that can serve the job is live.
  job.avoid = job.worker;
  active_.erase(index);
  waiting_.insert(index);
}

// False means the datagram is not about a job sent from here; true means it was ours, even if it
// was ignored as late or repeated.
bool scheduler::report(const worker_dgram_t& d, double now) {
  size_t index = 0;
  int attempt = 0;
  if (!decode_ref(d, nonce_, index, attempt)) return false;
  if (index >= jobs_.size()) return false;
  job_state_t& job = jobs_[index];
  if (attempt >= job.attempts) return false;  // never sent: not ours
  if (job.status == job_status::done || job.status == job_status::failed ||
      job.status == job_status::interrupted)
    return true;

  // dispatch encodes the attempt number before raising `attempts`, so the newest attempt is
  // attempts - 1.
  const bool current = attempt == job.attempts - 1 && job.status == job_status::in_flight;
  const uint8_t type = d.message_type;
  const uint8_t status = d.report_status;

  if (type == kMsgCompletionReport && status == kReportExtracted) {
    // Success of any attempt counts, once; a late one also ends the attempt
    // still open elsewhere, whose report will then be ignored.
    if (job.status == job_status::awaiting_key) return true;
    close_attempt(job);
    // A late success can find the job back in waiting_ for a retry; it must not be sent again.
    waiting_.erase(index);
    // The sender may not be the worker of the latest attempt. Set only after close_attempt, which
    // looks up the worker to discharge through this field.
    job.worker = d.header.id;
    job.completed_at = now;
    auto it = workers_.find(d.header.id);
    if (it != workers_.end()) ++it->second.done;
    if (settings_.await_keys) {
      job.status = job_status::awaiting_key;
      job.deadline = now + std::min(settings_.job_timeout, settings_.key_wait);
      active_.insert(index);
    } else {
      finish(index, job_status::done, "", now);
    }
    return true;
  }
  if (!current) return true;  // a stale load report or failure: the newer attempt decides

  if (type == kMsgLoadReport && status == kReportLoaded) {
    auto it = workers_.find(job.worker);
    worker_state_t* w = it == workers_.end() ? nullptr : &it->second;
    // The job moves from fetching to loaded and keeps its slot. A repeated report changes no
    // count, since `loaded` is set by then.
    if (job.fetching)
      stop_fetch(job, w);
    else if (w != nullptr)
      w->queued.erase(job.sent_seq);  // fetched ahead of its slot
    if (w != nullptr && !job.loaded) ++w->loaded;
    job.loaded = true;
    job.loaded_at = now;
    // The time allowed starts afresh, so loading does not eat into the extraction's share.
    job.deadline = now + settings_.job_timeout;
  } else if (type == kMsgLoadReport && status == kReportNotLoaded) {
    retry(index, "image not loaded (load report status 2 from " + address_text(job.worker) + ")",
          backoff(job.attempts), now);
  } else if (type == kMsgCompletionReport && status == kReportFailed) {
    // Ends the job at once whatever attempts remain, unlike a failed load, which goes through
    // retry.
    finish(index, job_status::failed,
           "extraction failed (completion report status 12 from " + address_text(job.worker) + ")",
           now);
  }
  return true;
}

// Returns true only when the failure was charged to the job as an attempt; stale records and
// workers still in their join grace give false.
bool scheduler::unreachable(const job_t& record, node_id_t worker, double now) {
  size_t index = 0;
  int attempt = 0;
  if (!decode_ref(record.job_ref, record.lifr, record.job_aux, nonce_, index, attempt))
    return false;
  if (index >= jobs_.size()) return false;
  job_state_t& job = jobs_[index];
  if (job.status != job_status::in_flight || attempt != job.attempts - 1 || job.worker != worker)
    return false;
  auto it = workers_.find(worker);
  if (it != workers_.end() && now - it->second.first_seen < settings_.join_grace) {
    // Not bound yet: the datagram reached no worker, so the attempt never
    // happened. The worker is tried again shortly, at growing intervals.
    // (One burst of jobs sent before the port was bound counts as one try.)
    worker_state_t& w = it->second;
    // The hold is 0.02 s, then 0.04 s, then 0.08 s, but no more than retry_delay. Further failures
    // during a hold leave it unchanged.
    if (w.hold_until <= now) {
      w.hold_until =
          now + std::min(settings_.retry_delay, kJoinHold * std::ldexp(1.0, w.undelivered));
      ++w.undelivered;
    }
    if (w.sent > 0) --w.sent;
    close_attempt(job);
    // Takes back what dispatch counted, so the next send uses the same attempt number. After this
    // line `attempts` is its value before the send; above 0, that send was also counted in
    // resent_.
    --job.attempts;
    if (job.attempts > 0) --resent_;
    if (job.attempts == 0) job.first_sent = -1;
    job.status = job_status::waiting;
    active_.erase(index);
    waiting_.insert(index);
    return false;
  }
  // Holds all jobs back from this worker for a while, whereas retry delays only this one.
  if (it != workers_.end()) it->second.hold_until = now + settings_.retry_delay;
  retry(index, "job port of " + address_text(worker) + " unreachable", backoff(job.attempts), now);
  return true;
}

// Ignored unless the job is awaiting its key. If tick has already put it back to waiting, the
// image is extracted again.
void scheduler::key_arrived(size_t index, double now, long keypoints, long long key_bytes) {
  if (index < jobs_.size() && jobs_[index].status == job_status::awaiting_key) {
    jobs_[index].keypoints = keypoints;
    jobs_[index].key_bytes = key_bytes;
    jobs_[index].key_problem.clear();
    finish(index, job_status::done, "", now);
  }
}

void scheduler::key_unplaced(size_t index, const std::string& reason, double now) {
  if (index < jobs_.size() && jobs_[index].status == job_status::awaiting_key)
    finish(index, job_status::failed, reason, now);
}

// Only notes the latest finding; the job goes on waiting, and tick adds the note to its message if
// the deadline passes.
void scheduler::key_not_there(size_t index, const std::string& what) {
  if (index < jobs_.size() && jobs_[index].status == job_status::awaiting_key)
    jobs_[index].key_problem = what;
}

void scheduler::set_worker_depot(node_id_t worker, node_id_t depot) { reach_[worker] = depot; }

// A worker with no depot set, or with depot 0, takes any job. One tied to a depot takes jobs of
// that depot, and pool jobs if the pool contains it.
bool scheduler::serves(const worker_state_t& w, const job_state_t& job) const {
  auto r = reach_.find(w.id);
  if (r == reach_.end() || r->second == 0) return true;
  if (job.entry.depot != 0) return job.entry.depot == r->second;
  const auto& pool = settings_.depot_pool;
  return std::find(pool.begin(), pool.end(), r->second) != pool.end();
}

node_id_t scheduler::depot_for(const worker_state_t& w, const job_state_t& job) const {
  if (job.entry.depot != 0) return job.entry.depot;
  auto r = reach_.find(w.id);
  if (r != reach_.end() && r->second != 0) return r->second;
  // The one with the fewest jobs in flight among those with room for
  // another fetch.
  node_id_t best = 0;
  int least = 0;
  bool room = false;
  for (node_id_t d : settings_.depot_pool) {
    auto it = depot_in_flight_.find(d);
    int n = it == depot_in_flight_.end() ? 0 : it->second;
    bool r = depot_has_room(d);
    // Room comes before load: with A at 3 jobs and room, B at 1 without room and C at 2 with room,
    // C is chosen. If none has room, the one with the fewest jobs wins; ties go to the earlier. An
    // empty pool gives 0.
    if (best == 0 || (r && !room) || (r == room && n < least)) best = d, least = n, room = r;
  }
  return best;
}

std::vector<size_t> scheduler::awaiting_keys() const {
  std::vector<size_t> out;
  for (size_t i : active_)
    if (jobs_[i].status == job_status::awaiting_key) out.push_back(i);
  return out;
}

void scheduler::tick(double now) {
  for (auto& [id, w] : workers_) {
    // The record is kept, so its counts stay right while the worker's jobs are closed, and a new
    // advertisement revives it.
    if (w.live && now - w.last_seen > settings_.worker_timeout) w.live = false;
  }
  // Copied: retry() takes jobs out of the set.
  const std::vector<size_t> active(active_.begin(), active_.end());
  for (size_t i : active) {
    job_state_t& job = jobs_[i];
    if (job.status == job_status::in_flight) {
      auto it = workers_.find(job.worker);
      bool gone = it == workers_.end() || !it->second.live;
      if (gone || now >= job.deadline) {
        if (it != workers_.end()) ++it->second.lost;
        // No further delay, as the timeout has already been waited out; the job can go to another
        // worker in the next dispatch.
        retry(i,
              gone ? "worker " + address_text(job.worker) + " stopped advertising"
                   : "no report from " + address_text(job.worker) + " within " +
                         cli::seconds_text(settings_.job_timeout) + " s",
              0, now);
      }
    } else if (job.status == job_status::awaiting_key && now >= job.deadline) {
      job.status = job_status::waiting;  // extraction is over: no attempt is open
      // A key that never came costs an attempt like any other failure, so these repeats end too.
      retry(i,
            "key file " + job.entry.key + " did not arrive" +
                (job.key_problem.empty() ? "" : " (" + job.key_problem + ")"),
            0, now);
    }
  }
}

// On return the jobs already count as in flight, so the caller has to send the records and report
// failures through unreachable.
std::vector<send_t> scheduler::dispatch(double now, size_t most) {
  std::vector<send_t> out;
  std::vector<worker_state_t*> live;
  for (auto& [id, w] : workers_)
    if (w.live && w.hold_until <= now) live.push_back(&w);
  if (live.empty()) return out;

  // Whether some worker would queue a job behind busy slots: such a job
  // waits for no depot's place.
  auto find_queue_room = [&] {
    for (worker_state_t* w : live)
      if (!free_slot(*w) && w->outstanding < capacity(*w)) return true;
    return false;
  };
  // With the depot limit off this is simply true, and the capacity test below decides alone.
  bool queue_room = settings_.depot_unloaded <= 0 || find_queue_room();
  for (auto it = waiting_.begin(); it != waiting_.end() && out.size() < most;) {
    const size_t index = *it;
    job_state_t& job = jobs_[index];
    if (job.not_before > now || !may_go_now(job, queue_room)) {
      ++it;
      continue;
    }
    bool other_live = false;
    // A worker at capacity counts here too, so the job waits for it rather than going back to the
    // one to avoid.
    for (worker_state_t* w : live) other_live |= w->id != job.avoid && serves(*w, job);
    worker_state_t* best = nullptr;
    bool any_room = false;
    for (worker_state_t* w : live) {
      if (w->outstanding >= capacity(*w)) continue;
      // Set before the tests that depend on the job. With no room anywhere the loop can stop; if
      // this job merely suits nobody, a later one still may.
      any_room = true;
      if (!serves(*w, job) || (other_live && w->id == job.avoid)) continue;
      // At a free slot the job is fetched at once: only if its depot has
      // room for one more fetch.
      if (free_slot(*w) && !depot_has_room(depot_for(*w, job))) continue;
      // Least loaded relative to its power: jobs go out in proportion to
      // compute_power while every worker has room.
      if (best == nullptr || load_after_one_more(*w) < load_after_one_more(*best) ||
          (load_after_one_more(*w) == load_after_one_more(*best) && w->sent < best->sent))
        best = w;
    }
    if (!any_room) break;
    if (best == nullptr) {
      ++it;
      continue;
    }
    send_t s{};
    s.job = index;
    s.worker = best->id;
    // Gives the depot tested above, as no count has changed since, and must be set before
    // start_fetch.
    job.depot = depot_for(*best, job);
    if (job.entry.depot == 0) ++depot_in_flight_[job.depot];
    job.fetching = false;
    job.sent_seq = sends_++;
    if (free_slot(*best))
      start_fetch(job, *best);
    else
      best->queued[job.sent_seq] = index;
    std::memset(&s.record, 0, sizeof s.record);
    s.record.image.owner = job.depot;
    s.record.image.size = job.entry.size;
    s.record.image.directory = kDirImages;
    // Copies the NUL as well, with no length check, so names must already have passed
    // plain_file_name; the same holds for the key name below.
    std::memcpy(s.record.image.name, job.entry.image.c_str(), job.entry.image.size() + 1);
    s.record.keys.owner = job.depot;
    s.record.keys.directory = kDirKeys;
    std::memcpy(s.record.keys.name, job.entry.key.c_str(), job.entry.key.size() + 1);
    encode_ref(index, job.attempts, nonce_, s.record);
    if (job.attempts > 0) ++resent_;
    ++job.attempts;
    job.status = job_status::in_flight;
    active_.insert(index);
    job.worker = best->id;
    job.loaded = false;
    job.deadline = now + settings_.job_timeout;
    if (job.first_sent < 0) job.first_sent = now;
    ++best->outstanding;
    ++best->sent;
    out.push_back(s);
    it = waiting_.erase(it);
    // This send may have taken the last free slot or the last queue place, so the answer has to be
    // worked out again.
    if (settings_.depot_unloaded > 0) queue_room = find_queue_room();
  }
  return out;
}

// Covers waiting, parked, in-flight and key-awaiting jobs alike. The reason of an earlier failed
// attempt is kept, as in "interrupted; last: image not loaded ...".
void scheduler::end_unfinished(job_status status, const std::string& reason, double now) {
  for (size_t i = 0; i < jobs_.size(); ++i) {
    job_status s = jobs_[i].status;
    if (s == job_status::done || s == job_status::failed || s == job_status::interrupted) continue;
    std::string why = reason;
    if (!jobs_[i].reason.empty()) why += "; last: " + jobs_[i].reason;
    finish(i, status, why, now);
  }
}

void scheduler::abandon(const std::string& reason, double now) {
  end_unfinished(job_status::failed, reason, now);
}

void scheduler::interrupt(double now) {
  // Counted apart from failures, in interrupted_count_.
  end_unfinished(job_status::interrupted, "interrupted", now);
}

}  // namespace master
