#include "tests/support/procs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace procs {

namespace {
// The whole of a /proc file, or what could be read of it: a process that
// ends while it is read makes the read fail (ESRCH), which a stream buffer
// would raise as an exception.
std::string slurp(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return text;
}
}  // namespace

bool read_stat(pid_t pid, stat_line* out) {
  std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  std::istringstream rest(text.substr(close + 2));
  rest >> out->state >> out->ppid >> out->pgrp;
  return !rest.fail();
}

bool alive(pid_t pid) {
  stat_line s;
  return read_stat(pid, &s) && s.state != 'Z';
}

std::vector<live_process> marked_processes(const std::string& mark) {
  std::vector<live_process> found;
  DIR* d = opendir("/proc");
  if (d == nullptr) return found;
  const std::string entry = mark + '\0';
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::string env = slurp(dir + "/environ");
    if (env.rfind(entry, 0) != 0 && env.find('\0' + entry) == std::string::npos) continue;
    if (!alive(static_cast<pid_t>(pid))) continue;
    std::string comm = slurp(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    found.push_back({static_cast<pid_t>(pid), comm});
  }
  closedir(d);
  return found;
}

std::string describe(const std::vector<live_process>& ps) {
  std::string s;
  for (const auto& p : ps) s += " " + p.comm + "(" + std::to_string(p.pid) + ")";
  return s;
}

}  // namespace procs
