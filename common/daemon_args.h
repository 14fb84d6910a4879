// The command line both daemons share: `-C DIR` (read the configuration
// file and write the event log in DIR instead of the working directory),
// `--help` (what the program does and every configuration key; nothing is
// started) and `--version`.
//
// Called first thing in main, before the log is opened: -C is carried out by
// changing the working directory, so every relative path of the
// configuration (a master list, a directory prefix) is taken from DIR too.
// Single-threaded; writes only to the streams it is given.
#pragma once

#include <cstddef>
#include <ostream>

struct conf_key_help_t {
  const char* key;
  const char* meaning;
};

struct daemon_help_t {
  const char* program;    // name shown when argv[0] is empty
  const char* summary;    // one sentence: what the program does
  const char* conf_file;  // "worker.conf"
  const char* log_file;   // "worker.log"
  const conf_key_help_t* keys;
  size_t key_count;
};

// Result of daemon_args when the program should go on and start.
constexpr int kDaemonStart = -1;

// Parses argv. Returns kDaemonStart when the daemon is to start (in the -C
// directory if one was given), else the exit status: 0 after --help or
// --version (printed on `out`), 2 after a bad argument or a directory that
// cannot be entered (a message and the usage on `err`).
int daemon_args(int argc, char** argv, const daemon_help_t& help, std::ostream& out,
                std::ostream& err);
