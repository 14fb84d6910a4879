// A fake worker for tests and benchmarks of the master: advertises every
// 200 ms from its own loopback address and answers each job datagram as
// told, at once. Records every job datagram with its source. Runs on a
// thread of its own; seen() may be called from any thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/records.h"

namespace tools_test {

// The report a worker sends on `job` (its echoed fields copied).
worker_dgram_t report_for(node_id_t worker, const job_t& job, uint8_t type, uint8_t status);

enum class behaviour { complete, swallow, fail_load };

class fake_worker {
 public:
  fake_worker(std::string id, int master_port, behaviour b, uint8_t power = 4);
  ~fake_worker();
  fake_worker(const fake_worker&) = delete;
  fake_worker& operator=(const fake_worker&) = delete;
  int port() const { return port_; }
  struct seen_t {
    std::string from;
    int from_port;
    ssize_t length;
    job_t job;
  };
  std::vector<seen_t> seen();
  size_t seen_count();

 private:
  worker_dgram_t header(uint8_t type) const;
  void send(const worker_dgram_t& d);
  void run();

  std::string id_;
  int master_port_;
  behaviour behaviour_;
  uint8_t power_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<seen_t> seen_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tools_test
