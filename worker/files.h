// Moving image files in and key files out: the worker's local directories
// and the depot's read and write services.
//
// Each call handles one file on the calling thread, takes no locks, and logs
// its own failures (one line each) to olog. Buffers handed out are malloc'd
// and belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/records.h"
#include "common/transfer.h"

// Connects to a depot over TCP; the connect may take kDepotTimeoutSeconds.
// Returns the descriptor, or -1.
int depot_connect(node_id_t address, int port);

// Fetches `image` from the depot's read service at `address`:`port`. On
// success *buffer holds the file's *length bytes (the length the depot's
// reply gives, at most kMaxImageBytes). A depot that falls below `rule`
// fails the load like one that breaks the transfer off.
bool fetch_from_depot(node_id_t self, node_id_t address, int port, const file_ref_t& image,
                      char** buffer, uint32_t* length, const progress_rule& rule = kPeerProgress);

// Sends `length` bytes of key text to the depot's write service as `keys`
// and waits for the depot to close the connection. False (and a log line)
// when any part of the transfer failed, the depot reset the connection (it
// could not store the file), or the exchange fell below `rule`.
bool send_to_depot(node_id_t self, node_id_t address, int port, const file_ref_t& keys,
                   const char* text, size_t length, const progress_rule& rule = kPeerProgress);

// Reads the first `size` bytes of the local file dir + name. Fails when the
// name is not a plain file name, the file is shorter than `size`, or `size`
// is over kMaxImageBytes.
bool read_local_file(const std::string& dir, const char* name, uint32_t size, char** buffer,
                     uint32_t* length);

// Writes the key text to dir + name through a temporary file renamed over
// the final name, so a failed write never leaves a partial key file.
bool write_local_file(const std::string& dir, const char* name, const char* text, size_t length);
