// Datagrams and depot messages the worker builds, and the ring arithmetic
// the threads share. Pure functions on the records they are given: they take
// no locks; callers hold the lock the fields they pass in need.
#pragma once

#include <string>

#include "common/names.h"
#include "worker/state.h"

// The 64-byte advertisement: node header, message type 1, all else 0.
worker_dgram_t make_advertisement(const node_header_t& header);

// A load (type 2) or completion (type 3) report on the job at `position`.
worker_dgram_t make_report(const node_header_t& header, const job_t& job, int position,
                           uint8_t message_type, uint8_t status);

// Depot requests: sender, the file reference, the type; every other byte 0.
// A write request forces directory 2 and carries the text length as size.
file_msg_t make_read_request(node_id_t sender, const file_ref_t& image);
file_msg_t make_write_request(node_id_t sender, const file_ref_t& keys, uint32_t size);

// Jobs loaded or in process: (load_index - finished_index) mod the ring.
int jobs_in_window(int32_t load_index, int32_t finished_index);

// The prefetcher may take the job at load_index: `unloaded` jobs are waiting
// (at least one) and fewer than kPrefetchWindow are loaded or in process.
// Decided from the count, never from recv_index == load_index, which holds
// for an empty ring and a full one alike.
bool may_prefetch(int32_t unloaded, int32_t load_index, int32_t finished_index);

// The completion report's job: the last of the `count` positions from `from`
// on (mod the ring) whose state is 20 or 21; -1 when none. Reads states, so
// it needs job_buffered_finished_lock.
int completion_scan(const job_t* jobs, int32_t from, int32_t count)
    REQUIRES(job_buffered_finished_lock);

// Moves done_reply_index over the entries at its head that are finished and
// reported (state 22, or state 14 whose load report is done), releasing them
// for intake; stops after unreleased_count entries (at process_index).
void release_reported(argument_t* state) REQUIRES(job_buffered_finished_lock);
