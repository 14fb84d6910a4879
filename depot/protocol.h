// Request checks, paths and connection helpers shared by the depot's three
// services.
//
// Every function here is stateless and safe from any thread. Nothing here takes a lock.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "common/error_text.h"
#include "common/names.h"
#include "common/records.h"

#include "common/transfer.h"

// Time limits of one TCP exchange, so that a silent, stalled or trickling
// peer cannot hold a service thread for ever: the 64-byte request must
// arrive within `request` of the accept, and the whole exchange must keep up
// `progress` (the connection is dropped when it falls below).
struct exchange_limits {
  std::chrono::milliseconds request;
  progress_rule progress;
};
constexpr exchange_limits kExchangeLimits{std::chrono::seconds(10), kPeerProgress};

// An accept that fails for want of descriptors or memory is retried after
// this pause, instead of at once in a loop that would spin and fill the log.
constexpr std::chrono::milliseconds kAcceptBackoff{250};

// Files of this many bytes or more cannot be described by a depot message.
constexpr long long kMaxFileBytes = 1LL << 31;

// Files being received are stored under a name holding this marker until
// they are complete; names holding it are refused by every service.
constexpr char kTempMarker[] = ".depot-tmp-";

// True when `name` (the 39-byte field of a file reference) can name a stored
// file: a plain file name (NUL within its 39 bytes, not empty, no "/", not
// "." or "..") that is not the name of a file still being received.
bool stored_file_name(const char (&name)[kFileNameBytes]);

enum class path_result { ok, refused, too_long };

// Forms prefix + name into `path` for `directory` 1 (images) or 2 (keys).
// refused: another directory or a name that is not plain. too_long: the path
// would exceed the 99 characters a path may have (`path` then holds it for
// the log line).
path_result depot_path(const file_ref_t& file, std::string& path);

// Removes the temporary files that an earlier depot left under `prefix`
// (prefix + marker + process id + ...) when it was killed while receiving,
// except those of a process that is still alive. Returns how many it
// removed. Call it before the services start.
int remove_temp_files(const char* prefix);

// The requester as log lines name it: the connection's real address, and
// the address the message claims when that differs.
std::string requester_text(node_id_t peer, node_id_t sender);

// Makes a connection non-blocking: every wait on it is then one of the
// transfer functions' waits, bounded by the exchange's limits.
void set_nonblocking(int fd);

// Makes the coming close of a connection reset it (SO_LINGER 0), so that
// the peer sees its exchange fail instead of ending cleanly.
void reset_on_close(int fd);

// Takes a request from a single receive of up to 64 bytes into `msg`
// (zeroed first, so bytes not received count as zero), made once data is
// there or at `deadline`. True when all 64 arrived; a request in pieces, or
// none by the deadline, is a bad one. The bytes count towards `progress`.
bool receive_request(int fd, file_msg_t& msg, progress_deadline::clock::time_point deadline,
                     progress_deadline& progress);

// Sends one whole 64-byte message; false when the peer is gone or too slow.
bool send_msg(int fd, const file_msg_t& msg, progress_deadline& progress);

// Closes a connection a peer may already have dropped: a failure is logged,
// never fatal.
void close_connection(int fd);

// Ends the depot with `status` while other service threads may still run
// and log: static destructors are skipped so that the event log is not
// closed under them (every entry is flushed when written).
[[noreturn]] void end_depot(int status);

// Opens the listening TCP socket of a service ("read" or "write") on `port`
// on all local addresses, queue of 10, non-blocking (wait for a connection
// with poll). Logs "Can not creat <what> socket: ",
// "Can not bind <what> socket: " or "Listen error on <what> socket: " and
// returns -1 on failure.
int open_listener(int port, const std::string& what);

// The port a socket is bound to (host order), 0 when it cannot be told.
int bound_port(int fd);

// Accepts one connection. Returns -1 on failure: silently when a signal
// interrupted accept or no connection was waiting, otherwise after logging "Accept error on <what>
// socket: "; when descriptors or memory ran out, only after a pause of
// kAcceptBackoff. `peer` receives the remote address.
int accept_connection(int listen_fd, const std::string& what, sockaddr_in& peer);
