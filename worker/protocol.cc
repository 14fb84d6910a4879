/*
 * Builds the records the worker sends and does the index arithmetic on the job ring. Each builder
 * zeroes the whole record before filling it, so fields it does not set go out as 0. The ring
 * functions count the loaded jobs, pick the job to report and release reported entries in order.
 */
#include "worker/protocol.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/wrap.h"

worker_dgram_t make_advertisement(const node_header_t& header) {
  worker_dgram_t d;
  std::memset(&d, 0, sizeof d);
  d.header = header;
  d.message_type = kMsgAdvertisement;
  return d;
}

worker_dgram_t make_report(const node_header_t& header, const job_t& job, int position,
                           uint8_t message_type, uint8_t status) {
  worker_dgram_t d;
  std::memset(&d, 0, sizeof d);
  d.header = header;
  d.job_ref = job.job_ref;
  d.master_index = job.master_index;
  d.ring_position = static_cast<uint16_t>(position);
  d.lifr = job.lifr;
  d.job_aux = job.job_aux;
  d.report_status = status;
  d.message_type = message_type;
  return d;
}

file_msg_t make_read_request(node_id_t sender, const file_ref_t& image) {
  file_msg_t m;
  std::memset(&m, 0, sizeof m);
  m.sender = sender;
  m.file = image;
  m.type = kFileRead;
  return m;
}

file_msg_t make_write_request(node_id_t sender, const file_ref_t& keys, uint32_t size) {
  file_msg_t m;
  std::memset(&m, 0, sizeof m);
  m.sender = sender;
  m.file = keys;
  // These overrides must follow the copy above, which brings in the reference's own directory and
  // size.
  m.file.directory = kDirKeys;
  m.file.size = size;
  m.type = kFileWrite;
  return m;
}

int jobs_in_window(int32_t load_index, int32_t finished_index) {
  // % keeps the sign of a negative difference, hence the second step: load 2 and finished
  // kRingSize - 3 give 5 - kRingSize, then 5.
  return ((load_index - finished_index) % kRingSize + kRingSize) % kRingSize;
}

bool may_prefetch(int32_t unloaded, int32_t load_index, int32_t finished_index) {
  return unloaded > 0 && jobs_in_window(load_index, finished_index) <= kPrefetchWindow - 1;
}

int completion_scan(const job_t* jobs, int32_t from, int32_t count) {
  int found = -1;
  // There is no early exit: a later match replaces an earlier one, and unfinished entries between
  // them are skipped.
  for (int32_t p = from, i = 0; i < count; p = ring_next(p), i++)
    if (jobs[p].state == kJobDone || jobs[p].state == kJobFailed) found = p;
  return found;
}

void release_reported(argument_t* st) {
  int32_t p = st->done_reply_index;
  while (st->unreleased_count > 0) {
    uint16_t s = st->jobs[p].state;
    bool finished = s == kJobReported || (s == kJobNotLoaded && st->load_reported[p]);
    // Release is strictly in ring order, so a finished entry behind an unfinished one stays held.
    if (!finished) break;
    st->held[p] = false;
    // Left set, this would make the entry's next job count as reported as soon as its load failed.
    st->load_reported[p] = false;
    st->unreleased_count--;
    p = ring_next(p);
  }
  st->done_reply_index = p;
}
