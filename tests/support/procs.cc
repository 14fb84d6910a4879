#include "tests/support/procs.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace procs {

namespace {
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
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
