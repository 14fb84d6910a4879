// Moving file data between a connection and a stored file, for the read and
// write services.
//
// The bytes are moved inside the kernel where it can (sendfile towards the
// peer; splice through a pipe from the peer), else through a buffer of
// kStreamBytes in user space; either way exactly the same byte stream
// crosses the connection. The connection must be non-blocking: the calls
// wait for it only as long as the exchange keeps up its progress rule.
// Stateless; each call owns its pipe or buffer and releases it before
// returning. Sending needs SIGPIPE ignored in the process (main does this),
// since sendfile cannot be told not to raise it.
#pragma once

#include <cstddef>

#include "common/records.h"
#include "common/transfer.h"

// The user-space route moves this many bytes per call: a whole number of
// blocks, and a buffer per connection that stays small whatever `size` a
// peer announces.
constexpr size_t kStreamBytes = 16 * kBlockBytes;

// Sends the first `size` bytes of `file` to the connection `sock`. False when
// the file holds fewer bytes or cannot be read, or the peer does not take
// them (gone, or too slow for `progress`).
bool send_file(int file, int sock, size_t size, progress_deadline& progress);

// Receives exactly `size` bytes from `sock` and writes them to `file`. False
// when the peer sends fewer (it closed, failed or was too slow for
// `progress`) or the file does not take them.
bool receive_file(int sock, int file, size_t size, progress_deadline& progress);

// The user-space route of both: copies exactly `size` bytes from `from` to
// `to`; the socket is `to` when `to_socket` is set, else `from`.
bool copy_through_buffer(int from, int to, size_t size, bool to_socket,
                         progress_deadline& progress);
