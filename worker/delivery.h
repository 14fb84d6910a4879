// The two ends of a job's data path that depend on its file references: the
// prefetcher's image load and the key writer's delivery.
//
// Each runs on the calling thread with no lock held and logs its failures.
#pragma once

#include <cstddef>

#include "worker/state.h"

// Loads the image of the job at `position` into memory: from the local image
// directory when its owner names this machine, else from the depot at the
// owner's address. On success the job's buffer and buffer_size hold it; on
// failure no buffer remains. The caller (the prefetcher) owns the entry's
// buffer fields while it runs.
bool read_file(argument_t* state, int position);

// Delivers one key text where `slot.keys_dest` says: the local key directory
// slot.key_dir when its owner is this machine (slot.header.id or
// broad_cast), else the depot's write service at the owner's address.
bool deliver_key_text(const work_slot_t& slot, const char* text, size_t length);
