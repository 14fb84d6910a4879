// The depot's partition service: one thread that receives partition
// requests over UDP, cuts the named image into tiles stored beside it, and
// answers each request with one datagram.
//
// The thread owns both of its sockets and, per request, the loaded image
// and the tile array, all released before the next request. No locks: tile
// files are written without coordination with the read and write services;
// the reply is sent only after every tile file is closed.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

// Body of the partition thread: set-up, then requests one at a time. Ends
// the depot when a socket cannot be created; when the request port cannot
// be bound it logs that and returns, and the depot goes on without it.
void* partitionare_service(void*);

// Handles one received datagram of `length` bytes (negative: the receive
// failed with `receive_errno`) from `from`. The reply, if any, goes from
// `send_fd` to the source address of the datagram at port ph_port. Runs
// without the receive loop.
void handle_partition(const void* datagram, ssize_t length, int receive_errno,
                      const sockaddr_in& from, int send_fd);
