// The depot's write module: one listening thread that starts a detached
// connection thread per accepted connection; each stores one file.
//
// s_write owns the listening socket. An s_write_service thread owns its
// connection (handed over at its start), its request buffer, its stream
// buffer and the temporary file it writes, and releases all of them before
// it ends. No locks: connections are independent, and a stored file appears
// under its final name in one rename, only once it is complete.
#pragma once

#include <netinet/in.h>

#include "depot/protocol.h"

// Body of the write module thread: listens on fs_wport and starts one
// s_write_service thread per connection. Returns only when set-up fails.
void* s_write(void*);

// Body of a connection thread; the argument is a heap-allocated
// write_connection_t that the thread takes over and deletes.
void* s_write_service(void* arg);

struct write_connection_t {
  int fd;          // the connected socket
  in_addr_t peer;  // its remote address, network order
  progress_deadline::clock::time_point accepted;
};

// Serves one write exchange on the connected socket `fd`, accepted at
// `accepted`, within `limits` (it makes fd non-blocking, and does not close
// it). Runs
// without the listening loop, e.g. on a socketpair. When the data did not
// arrive or could not be stored, fd is left set to be reset on close, so
// that the sender sees its transfer fail.
void serve_write(int fd, in_addr_t peer, const exchange_limits& limits = kExchangeLimits,
                 progress_deadline::clock::time_point accepted = progress_deadline::clock::now());
