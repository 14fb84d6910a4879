// Fixtures for the worker's tests: a synthetic PGM, a fake depot that can
// misbehave on cue, and a rig that runs the real worker as a black box with
// test masters on loopback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/records.h"
#include "tests/support/harness.h"

namespace rig {

using namespace std::chrono_literals;

// An 8-bit binary PGM of w x h with blobs and edges for key points to find.
std::string synthetic_pgm(int w, int h, int seed = 1);

// A job record as a master sends it (136 bytes).
std::string job_datagram(const file_ref_t& image, const file_ref_t& keys, uint16_t job_ref,
                         uint16_t lifr, uint16_t job_aux);
file_ref_t ref(const std::string& owner_dotted, const std::string& name, uint32_t size,
               uint8_t directory);

// An in-process depot on 127.0.0.1: a read port serving `files` and a write
// port storing what arrives in `stored`. Behaviour switches per test.
class FakeDepot {
 public:
  enum class Mode { normal, close_mid_read, close_mid_write, slow_write, stall_read };
  explicit FakeDepot(Mode mode = Mode::normal);
  ~FakeDepot();
  int read_port() const { return read_port_; }
  int write_port() const { return write_port_; }
  void put(const std::string& name, const std::string& data);
  // Overrides the size announced in read replies (0: the file's length).
  void announce_size(uint32_t size) { announced_ = size; }
  std::map<std::string, std::string> stored();
  // Every request received so far on either port, as its 64 bytes arrived.
  std::vector<file_msg_t> requests();
  int write_connections() const { return writes_.load(); }

 private:
  bool take_request(int c, file_msg_t* m);  // reads and records one request
  void serve_reads();
  void serve_writes();
  Mode mode_;
  int read_fd_ = -1, write_fd_ = -1, read_port_ = 0, write_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> announced_{0};
  std::atomic<int> writes_{0};
  std::mutex lock_;
  std::map<std::string, std::string> files_, stored_;
  std::vector<file_msg_t> requests_;
  std::thread reader_, writer_;
};

// A test of the worker's code run in this process: the worker's log goes to
// worker.log in the test's own temporary directory.
class LoggedTest : public testing::Test {
 protected:
  void SetUp() override { olog.open(dir_ / "worker.log", std::ios::app | std::ios::binary); }
  void TearDown() override {
    olog.close();
    olog.clear();
  }
  std::string logged() const { return harness::read_file(dir_ / "worker.log"); }
  harness::TempDir dir_;
};

// The real worker in a temporary directory, with masters at 127.0.0.1 (and
// optionally 127.0.0.2) on the worker's MWS_PORT, ID 127.0.0.5 (so that a
// depot at 127.0.0.1 is remote), IMG_DIR/KEY_DIR inside the directory.
class WorkerRig {
 public:
  struct Options {
    int fs_rport = 0, fs_wport = 0;
    bool second_master = false;
    std::string extra_conf;
    std::vector<std::string> env;    // NAME=value set for the worker
    std::string masters;             // the master list; empty: the default one
    std::string program = "worker";  // or "worker-gpu"
    // A command the worker is started under, e.g. {"/usr/bin/prlimit",
    // "--as=4000000000", "--"}: the worker's path follows it.
    std::vector<std::string> wrapper;
  };
  explicit WorkerRig(const Options& opt);
  ~WorkerRig();
  bool started() const { return started_; }
  harness::TempDir& dir() { return dir_; }
  std::string img_dir() const { return dir_.path() + "/img/"; }
  std::string key_dir() const { return dir_.path() + "/key/"; }
  int js_port() const { return js_port_; }
  int master_fd(int i) const { return master_fd_[i]; }
  harness::Process& worker() { return worker_; }
  std::string log_text() const { return harness::read_file(dir_ / "worker.log"); }

  // Sends a job datagram from 127.0.0.1 (or `from`).
  bool send(const std::string& datagram, const std::string& from = "127.0.0.1");
  // Receives reports (types 2 and 3) at the first master until `pred` holds
  // on all of them or `timeout` passes; advertisements are skipped.
  std::vector<worker_dgram_t> reports_until(
      const std::function<bool(const std::vector<worker_dgram_t>&)>& pred,
      std::chrono::milliseconds timeout);
  // Collects reports for `quiet` after the last one arrived.
  std::vector<worker_dgram_t> drain_reports(std::chrono::milliseconds quiet);

 private:
  harness::TempDir dir_;
  harness::Process worker_;
  int js_port_ = 0, mws_port_ = 0;
  int master_fd_[2] = {-1, -1};
  bool started_ = false;
};

// Options for a worker whose depot listens on these ports.
WorkerRig::Options depot_ports(int read_port, int write_port);

int count(const std::vector<worker_dgram_t>& r, uint8_t type, int ring_position = -1);

// The real depot in a temporary directory; skipped tests when not built.
class RealDepot {
 public:
  // With start_now false, pick_ports() gives the ports a later start() uses.
  explicit RealDepot(bool start_now = true);
  void pick_ports();
  ~RealDepot();
  bool started() const { return started_; }
  int read_port() const { return read_port_; }
  int write_port() const { return write_port_; }
  std::string img_dir() const { return dir_.path() + "/img/"; }
  std::string key_dir() const { return dir_.path() + "/key/"; }
  harness::Process& process() { return depot_; }
  void stop() { depot_.stop(); }
  bool start();

 private:
  harness::TempDir dir_;
  harness::Process depot_;
  int read_port_ = 0, write_port_ = 0;
  bool started_ = false;
};

bool sanitizer_builds();

}  // namespace rig
