// Finding processes by what they carry, for tests that must show that
// nothing a batch started outlives it: a test passes a mark (NAME=value) in
// the environment of what it starts, every descendant inherits it, and
// marked_processes lists the live ones. Reads /proc only; thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace procs {

struct stat_line {
  char state = '?';  // 'Z': a zombie, ended but not reaped
  long ppid = 0, pgrp = 0;
};
// Fields of /proc/PID/stat; false when the process does not exist.
bool read_stat(pid_t pid, stat_line* out);

// The process exists and has not ended (a zombie has ended).
bool alive(pid_t pid);

struct live_process {
  pid_t pid;
  std::string comm;
};
// Live processes other than this one whose environment holds `mark`
// (NAME=value) as one whole entry.
std::vector<live_process> marked_processes(const std::string& mark);

// " comm(pid)" for each, for failure messages.
std::string describe(const std::vector<live_process>& ps);

}  // namespace procs
