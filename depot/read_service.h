// The depot's read module: a pool of five server threads that take turns in
// waiting for connections on one listening socket and serve one stored file
// per connection.
//
// s_read owns the listening socket. The thread that holds read_lock (conf.h)
// accepts connections into a waiting room (guarded by read_lock) and takes
// out the first whose request has arrived or whose request deadline has
// passed; it then releases the lock and serves that connection, owning it,
// its request buffer and its stream buffer until it closes it. So a client
// that connects and sends nothing holds no server thread, and the lock is
// never held while serving.
#pragma once

#include <netinet/in.h>

#include <cstddef>

#include "depot/protocol.h"

// Number of server threads, and so of files served at once.
constexpr int kReadPoolThreads = 5;

// Connections accepted and waiting for their request, at most; further
// connections wait in the listen queue.
constexpr size_t kReadWaiting = 128;

// Body of the read module thread: sets up the listening socket on fs_rport,
// starts the pool and then sleeps for ever. Returns only when set-up fails.
void* s_read(void*);

// Body of one server thread; the argument points at the listening socket
// (an int that outlives the thread). Never returns. While accept fails for
// want of descriptors, the thread pauses with read_lock held, so the pool
// as a whole retries (and logs) once per pause.
void* s_read_service(void* arg);

// Serves one read exchange on the connected socket `fd`, accepted at
// `accepted`, within `limits` (it makes fd non-blocking, and does not close
// it); `peer` is the connection's remote address in network order. Runs without the
// listening loop, e.g. on one end of a socketpair. An exchange that failed
// after its request was taken leaves fd set to be reset on close.
void serve_read(int fd, in_addr_t peer, const exchange_limits& limits = kExchangeLimits,
                progress_deadline::clock::time_point accepted = progress_deadline::clock::now());
