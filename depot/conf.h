// Depot configuration and the process-wide state its three services share.
//
// conf_reader fills the settings below from the configuration file; main
// calls it once before any service thread starts and nothing changes the
// settings afterwards, so the services read them without locking. The only
// mutable shared objects are read_lock and the waiting room it guards (see
// read_service.h).
#pragma once

#include <cstddef>
#include <string>

#include "common/mutex.h"

// Words of a configuration line, and so the path prefixes, hold at most this
// many characters; longer words are refused rather than cut.
constexpr size_t kConfWordChars = 99;

extern int fs_rport;                      // read_service_port: TCP port of the read module
extern int fs_wport;                      // write_service_port: TCP port of the write module
extern int p_port;                        // P_PORT: UDP port of partition requests
extern int ph_port;                       // PH_PORT: UDP port partition replies go to
extern char img_dir[kConfWordChars + 1];  // img_directory: prefix of every image path
extern char key_dir[kConfWordChars + 1];  // key_directory: prefix of every key-file path

// Held by a read server thread while it waits for a connection to serve
// (accepting, and watching the accepted ones for their request), and only
// then; it guards the read module's waiting room.
extern mutex read_lock;

// Reads the configuration file at `path` into the settings above. Lines are
// "key <separator> value" split as by "%s %c %s"; unknown keys, over-long
// words and lines, lines holding a NUL byte, ports outside 0-65535 and a
// file that cannot be opened are logged to olog and change nothing. Only a regular file of at most
// 1 MiB is read (a path naming a directory or a device is refused). Not thread-safe: call it before
// the services start.
void conf_reader(std::string path);

// Puts every setting back to its default (ports 0, empty prefixes).
void conf_reset();
