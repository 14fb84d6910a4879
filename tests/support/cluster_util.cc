/*
 * Prepares and runs the real programs that the tests exercise, each as a separate process with its
 * own files. A local_cluster picks its ports once in the constructor; start_depot and
 * start_workers write them into configuration files, and master_args hands the same values to the
 * master as options. Call start_workers before master_args, because the worker count and the job
 * port table come from it. The free functions stand alone: they run one program to its end, or
 * read back a port, a number or a key file.
 */
#include "tests/support/cluster_util.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace tools_test {

using namespace std::chrono_literals;

bool sanitized_build() { return SIFT_TOOLS_SANITIZED != 0; }

std::string missing_program(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (access(harness::program_path(n).c_str(), X_OK) != 0)
      return "program " + n + " is not built (" + harness::program_path(n) + ")";
  return "";
}

std::string samples_dir() { return std::string(SIFT_SOURCE_DIR) + "/samples"; }

std::vector<std::string> sample_names() {
  std::vector<std::string> out;
  // The size test keeps n.size() - 4 from wrapping round on short names, and leaves out a file
  // called just ".pgm".
  for (const auto& n : harness::list_dir(samples_dir()))
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pgm") == 0) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

run_result run_program(const std::string& name, const std::vector<std::string>& args,
                       const std::string& cwd, std::chrono::milliseconds limit) {
  run_result r;
  harness::Process p;
  // A program that can't be started gives the default result, with status -1 and empty texts.
  if (!p.start(harness::program_path(name), args, cwd, name + ".out", name + ".err")) return r;
  int raw = -1;
  // The wait status must be decoded: exit code 3 arrives as 0x300 and becomes 3. Death by a signal
  // or a timeout leaves -1, but the output so far is still collected below.
  if (p.wait_exit(limit, &raw) && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  r.out = p.stdout_text();
  r.err = p.stderr_text();
  r.sanitizer = p.sanitizer_report();
  return r;
}

// Looks in the kernel's IPv4 socket table instead of connecting, so the server under test never
// sees a probe connection. Sockets bound to IPv6 are listed elsewhere and don't count.
bool tcp_listening(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream w(line);
    std::string sl, local, remote, state;
    w >> sl >> local >> remote >> state;
    auto colon = local.find(':');
    // State 0A is LISTEN, and the port is the hexadecimal part after the colon: 0100007F:1F90
    // means port 8080.
    if (state == "0A" && colon != std::string::npos &&
        std::stoi(local.substr(colon + 1), nullptr, 16) == port)
      return true;
  }
  return false;
}

std::string depot_conf(const depot_ports_t& p, const std::string& img_dir,
                       const std::string& key_dir) {
  return "read_service_port = " + std::to_string(p.read) +
         "\nwrite_service_port = " + std::to_string(p.write) +
         "\nP_PORT = " + std::to_string(p.part) + "\nPH_PORT = " + std::to_string(p.part_reply) +
         "\nimg_directory = " + img_dir + "/\nkey_directory = " + key_dir + "/\n";
}

// M_LIST is a relative name, so masters.txt has to lie in the worker's working directory, where
// start_workers puts it. The img and key directories must exist under `dir`.
std::string worker_conf(int master_port, int job_port, int read_port, int write_port,
                        const std::string& id, const std::string& dir) {
  return "MWS_PORT = " + std::to_string(master_port) +
         "\nWMS_PORT = 0\nJS_PORT = " + std::to_string(job_port) +
         "\nFS_RPORT = " + std::to_string(read_port) +
         "\nFS_WPORT = " + std::to_string(write_port) +
         "\nMAX_SIZE = 0\nM_LIST = masters.txt\nID = " + id +
         "\nTYPE = 0\nCOMPUTE_POWER = 4\nIMG_DIR = " + dir + "/img/\nKEY_DIR = " + dir + "/key/\n";
}

std::vector<std::string> make_scenes(const std::string& dir, int count, int width, int height) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string name = "gen" + std::to_string(i) + ".pgm";
    harness::Process p;
    if (!p.start(harness::program_path("sift-scene"),
                 {"--seed", std::to_string(100 + i), "--width", std::to_string(width), "--height",
                  std::to_string(height), dir + "/" + name},
                 dir, "scene.out", "scene.err"))
      return {};
    int status = -1;
    // One failed scene makes the whole result empty, so a caller never gets a partial list. Scenes
    // already written stay in `dir`.
    if (!p.wait_exit(30s, &status) || status != 0) return {};
    names.push_back(name);
  }
  return names;
}

std::string reference_keys(const std::string& image, const std::string& scratch_dir) {
  std::string out = scratch_dir + "/reference.key";
  // Removes the keys of an earlier call with the same scratch_dir, which could otherwise be
  // returned as those of this image.
  std::remove(out.c_str());
  harness::Process p;
  if (!p.start(harness::program_path("sift-keys"), {image, out}, scratch_dir, "keys.out",
               "keys.err"))
    return "";
  int status = -1;
  if (!p.wait_exit(120s, &status) || status != 0) return "";
  return harness::read_file(out);
}

// Creates directories and picks ports but starts no process. The ports stay fixed for the object's
// life, which is what lets a restarted depot be found again.
local_cluster::local_cluster() {
  mkdir(images().c_str(), 0755);
  mkdir(keys().c_str(), 0755);
  mkdir((dir_ / "depot").c_str(), 0755);
  ports_.read = harness::pick_free_port();
  ports_.write = harness::pick_free_port();
  ports_.part = harness::pick_free_port();
  ports_.part_reply = harness::pick_free_port();
  master_port_ = harness::pick_free_port();
}

bool local_cluster::start_depot() {
  harness::write_file(dir_ / "depot/depot.conf", depot_conf(ports_, images(), keys()));
  // Numbers the output files by start, stdout0.txt then stdout1.txt, so a restart keeps the
  // earlier logs.
  std::string n = std::to_string(depot_starts_++);
  if (!depot_.start(harness::program_path("depot"), {}, dir_ / "depot", "stdout" + n + ".txt",
                    "stderr" + n + ".txt"))
    return false;
  // A started process isn't yet ready, so this waits up to 10 s until both the read and write
  // ports listen. The two part ports are not checked.
  return harness::wait_until(
      [&] { return tcp_listening(ports_.read) && tcp_listening(ports_.write); }, 10s);
}

bool local_cluster::restart_depot() {
  depot_.stop();
  return start_depot();
}

// Numbering begins at 0 in every call, so call this once per cluster. It returns without waiting
// for the workers to be ready, and on a failed start the job port table isn't written.
bool local_cluster::start_workers(int count) {
  std::string table;
  for (int i = 0; i < count; ++i) {
    std::string dir = worker_dir(i);
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/img").c_str(), 0755);
    mkdir((dir + "/key").c_str(), 0755);
    std::string id = "127.0.0." + std::to_string(i + 2);
    int job_port = harness::pick_free_port();
    harness::write_file(dir + "/worker.conf",
                        worker_conf(master_port_, job_port, ports_.read, ports_.write, id, dir));
    harness::write_file(dir + "/masters.txt", "master = 127.0.0.1\n");
    table += id + " " + std::to_string(job_port) + "\n";
    auto p = std::make_unique<harness::Process>();
    if (!p->start(harness::program_path("worker"), {}, dir)) return false;
    workers_.push_back(std::move(p));
  }
  harness::write_file(job_ports_file(), table);
  return true;
}

std::vector<std::string> local_cluster::master_args(const std::vector<std::string>& job_lines,
                                                    const std::vector<std::string>& extra,
                                                    confirm how) {
  std::string list;
  for (const auto& l : job_lines) list += l + "\n";
  harness::write_file(dir_ / "jobs.txt", list);
  std::vector<std::string> args{
      "--listen",    "127.0.0.1",      "--port",    std::to_string(master_port_),
      "--job-ports", job_ports_file(), "--depot",   "127.0.0.1",
      "--images",    images(),         "--workers", std::to_string(worker_count()),
      "--progress",  "lines"};
  // Only one of the two options is passed, so a test decides which way of confirming is exercised.
  if (how == confirm::key_dir) {
    args.insert(args.end(), {"--key-dir", keys()});
  } else {
    args.insert(args.end(), {"--read-port", std::to_string(ports_.read)});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  // The job list is the one positional argument and comes last, after the caller's extra options.
  args.push_back(dir_ / "jobs.txt");
  return args;
}

std::string local_cluster::sanitizer_reports() {
  std::string out = depot_.sanitizer_report();
  for (auto& w : workers_) out += w->sanitizer_report();
  return out;
}

// Finds the first match of the quoted key, a colon and exactly one space, at any depth. From
// `"done": 12,` it returns 12, as strtol stops at the comma; a value that isn't a number gives 0.
long json_number(const std::string& json, const std::string& key) {
  std::string pat = "\"" + key + "\": ";
  auto at = json.find(pat);
  if (at == std::string::npos) return -1;
  return std::strtol(json.c_str() + at + pat.size(), nullptr, 10);
}

}  // namespace tools_test
