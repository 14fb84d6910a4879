// Helpers of the tools' end-to-end tests: a depot, workers and the master
// started as real processes in a temporary directory, their configuration
// files, sample and generated images, and the key files that sift-keys
// makes for comparison. Every process is a harness::Process, ended by PID.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace tools_test {

// True when the build was made with sanitizers (the programs run slower).
bool sanitized_build();

// Empty when every named program has been built, else a message naming the
// first one missing.
std::string missing_program(const std::vector<std::string>& names);

// The committed sample images.
std::string samples_dir();
std::vector<std::string> sample_names();

struct run_result {
  int status = -1;  // exit status; -1 when killed or not ended in time
  std::string out, err;
  std::string sanitizer;  // the program's sanitizer report, if any
};
// Runs program_path(name) with `args` in `cwd` and waits at most `limit`.
run_result run_program(const std::string& name, const std::vector<std::string>& args,
                       const std::string& cwd, std::chrono::milliseconds limit);

// A TCP socket of this network namespace listens on `port`.
bool tcp_listening(int port);

struct depot_ports_t {
  int read = 0, write = 0, part = 0, part_reply = 0;
};

std::string depot_conf(const depot_ports_t& p, const std::string& img_dir,
                       const std::string& key_dir);
std::string worker_conf(int master_port, int job_port, int read_port, int write_port,
                        const std::string& id, const std::string& dir);

// Writes `count` textured scenes of width x height into `dir` (scene seeds
// 100, 101, ...); returns their names.
std::vector<std::string> make_scenes(const std::string& dir, int count, int width, int height);

// Key text of sift-keys for `image`; empty when it fails.
std::string reference_keys(const std::string& image, const std::string& scratch_dir);

// One depot and a few workers on 127.0.0.x with free ports, each process in
// its own subdirectory of a temporary directory.
class local_cluster {
 public:
  local_cluster();
  const std::string& root() const { return dir_.path(); }
  std::string images() const { return dir_ / "images"; }
  std::string keys() const { return dir_ / "keys"; }
  const depot_ports_t& ports() const { return ports_; }
  int master_port() const { return master_port_; }

  bool start_depot();
  bool restart_depot();  // same ports, same directories
  harness::Process& depot() { return depot_; }
  // Worker i (from 0) gets the address 127.0.0.(i + 2) and a job port of its own.
  bool start_workers(int count);
  harness::Process& worker(int i) { return *workers_[i]; }
  std::string worker_dir(int i) const { return dir_ / ("worker" + std::to_string(i)); }
  int worker_count() const { return static_cast<int>(workers_.size()); }
  // The job port table for sift-master's --job-ports.
  std::string job_ports_file() const { return dir_ / "job-ports"; }

  // How the master confirms key files: in the depot's key directory, which
  // it sees, or through the depot's read service only.
  enum class confirm { key_dir, read_service };
  // Writes the job list and returns sift-master's arguments for it.
  std::vector<std::string> master_args(const std::vector<std::string>& job_lines,
                                       const std::vector<std::string>& extra,
                                       confirm how = confirm::key_dir);
  // Empty when no process wrote a sanitizer report, else the reports.
  std::string sanitizer_reports();

 private:
  harness::TempDir dir_;
  depot_ports_t ports_;
  int master_port_ = 0;
  int depot_starts_ = 0;
  harness::Process depot_;
  std::vector<std::unique_ptr<harness::Process>> workers_;
};

// Extracts `"key": <number>` from the master's JSON summary (-1 when absent).
long json_number(const std::string& json, const std::string& key);

}  // namespace tools_test
