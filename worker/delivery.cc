/*
 * Sends each image load and key delivery down one of two paths by the owner in its file reference:
 * a local directory when is_local accepts it, otherwise a depot at the owner's address.
 */
#include "worker/delivery.h"

#include "worker/files.h"

bool read_file(argument_t* st, int position) {
  job_t& job = st->jobs[position];
  char* buffer = nullptr;
  uint32_t length = 0;
  bool ok;
  if (is_local(job.image.owner, st->header.id))
    ok = read_local_file(st->img_dir, job.image.name, job.image.size, &buffer, &length);
  else
    ok =
        fetch_from_depot(st->header.id, job.image.owner, st->fs_rport, job.image, &buffer, &length);
  // Both fields are overwritten on either outcome, so a failed load cannot leave an earlier
  // pointer here.
  job.buffer = ok ? buffer : nullptr;
  job.buffer_size = ok ? length : 0;
  return ok;
}

bool deliver_key_text(const work_slot_t& slot, const char* text, size_t length) {
  if (is_local(slot.keys_dest.owner, slot.header.id))
    return write_local_file(slot.key_dir, slot.keys_dest.name, text, length);
  return send_to_depot(slot.header.id, slot.keys_dest.owner, slot.write_port, slot.keys_dest, text,
                       length);
}
