// Helpers for the depot's tests: a real depot process in a temporary
// directory with its own depot.conf on free loopback ports, and clients of
// its three exchanges.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/records.h"
#include "tests/support/harness.h"

namespace depot_test {

using namespace std::chrono_literals;

// A request message as a worker builds it.
inline file_msg_t request(uint8_t type, uint8_t directory, const std::string& name,
                          uint32_t size = 0, const std::string& sender = "127.0.0.1") {
  file_msg_t m{};
  m.sender = harness::addr_of(sender);
  m.file.owner = harness::addr_of("127.0.0.1");
  m.file.size = size;
  m.file.directory = directory;
  std::strncpy(m.file.name, name.c_str(), sizeof m.file.name - 1);
  m.type = type;
  return m;
}

// Deterministic, position-dependent bytes, so a shifted or repeated block is
// seen as wrong.
std::string pattern(size_t size, unsigned seed = 1);

// What a read exchange gave back.
struct read_result {
  size_t reply_bytes = 0;  // bytes of the reply message received
  file_msg_t reply{};
  std::string data;  // everything after the reply up to end of stream
};

// A depot started in a fresh temporary directory with the image prefix
// "<dir>/img/" and the key prefix "<dir>/key/".
class depot_process {
 public:
  // Starts the depot; retries on fresh ports when a port was taken.
  // `conf_extra` lines are appended to depot.conf.
  bool start(const std::string& conf_extra = "");
  ~depot_process();

  std::string img(const std::string& name = "") const { return dir_ / ("img/" + name); }
  std::string key(const std::string& name = "") const { return dir_ / ("key/" + name); }
  const harness::TempDir& dir() const { return dir_; }
  harness::Process& process() { return proc_; }
  int read_port() const { return rport_; }
  int write_port() const { return wport_; }
  int partition_port() const { return pport_; }
  // UDP socket on 127.0.0.1 at the depot's PH_PORT, where replies arrive.
  int reply_socket() const { return reply_fd_; }

  std::string log_text() const;
  // Waits until the log holds `text` `times` times.
  bool wait_log(const std::string& text, int times = 1,
                std::chrono::milliseconds timeout = 10s) const;
  int log_count(const std::string& text) const;

  // One read exchange: sends `length` bytes of `msg`, then reads the reply and
  // the data to end of stream.
  read_result read(const file_msg_t& msg, size_t length = sizeof(file_msg_t)) const;
  // One write exchange: sends the header and `data`, then closes. When
  // `reply` is given, waits for the reply and stores it (0 bytes: none).
  void write(const file_msg_t& msg, const std::string& data, size_t* reply_bytes = nullptr,
             file_msg_t* reply = nullptr) const;

  // One write exchange as the worker makes it: the header and `data`, an
  // end of its sending, then a wait for the depot to close. Returns 0 for a
  // clean close, else the receive's error (ECONNRESET: the depot reset the
  // connection), or ETIMEDOUT when the depot did not close within 20 s.
  int write_as_worker(const file_msg_t& msg, const std::string& data) const;

  // Stops the depot by its PID and checks that it stayed up and clean.
  void expect_healthy_and_stop();

  // Resident and peak memory of the depot in kB (VmRSS, VmHWM).
  long memory_kb(const char* field) const;

 private:
  harness::TempDir dir_;
  harness::Process proc_;
  int rport_ = 0, wport_ = 0, pport_ = 0, phport_ = 0;
  int reply_fd_ = -1;
};

// Files in `dir` whose name marks them as being received.
int temp_files_in(const std::string& dir);

}  // namespace depot_test
