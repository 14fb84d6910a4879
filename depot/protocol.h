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

// A peer that stops sending or receiving for this long fails its exchange,
// so that a stalled connection cannot hold a service thread for ever.
constexpr std::chrono::seconds kPeerTimeout{30};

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

// The requester as log lines name it: the connection's real address, and
// the address the message claims when that differs.
std::string requester_text(node_id_t peer, node_id_t sender);

// Sets receive and send time-outs of `timeout` on a connection.
void set_peer_timeouts(int fd, std::chrono::milliseconds timeout);

// Takes a request from a single receive of up to 64 bytes into `msg`
// (zeroed first, so bytes not received count as zero). True when all 64
// arrived; a request in pieces is a bad one.
bool receive_request(int fd, file_msg_t& msg);

// Sends one whole 64-byte message; false when the peer is gone.
bool send_msg(int fd, const file_msg_t& msg);

// Closes a connection a peer may already have dropped: a failure is logged,
// never fatal.
void close_connection(int fd);

// Ends the depot with `status` while other service threads may still run
// and log: static destructors are skipped so that the event log is not
// closed under them (every entry is flushed when written).
[[noreturn]] void end_depot(int status);

// Opens the listening TCP socket of a service ("read" or "write") on `port`
// on all local addresses, queue of 10. Logs "Can not creat <what> socket: ",
// "Can not bind <what> socket: " or "Listen error on <what> socket: " and
// returns -1 on failure.
int open_listener(int port, const std::string& what);

// Accepts one connection (an interrupted accept is retried). Returns -1 on
// failure, after logging "Accept error on <what> socket: ". `peer` receives
// the remote address.
int accept_connection(int listen_fd, const std::string& what, sockaddr_in& peer);
