/*
 * Plays a worker towards the master over UDP, without doing any real work. A background thread
 * advertises the worker, records each datagram it receives and answers according to the chosen
 * behaviour. Tests read the record through seen() and seen_count(), which share a mutex with that
 * thread.
 */
#include "tests/support/fake_worker.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tests/support/harness.h"

namespace tools_test {

using namespace std::chrono_literals;

// Clears the whole struct first, so fields not set here go out as zero. The job's own references
// are copied back so that the report can be matched to it.
worker_dgram_t report_for(node_id_t worker, const job_t& job, uint8_t type, uint8_t status) {
  worker_dgram_t d;
  std::memset(&d, 0, sizeof d);
  d.header.id = worker;
  d.job_ref = job.job_ref;
  d.lifr = job.lifr;
  d.job_aux = job.job_aux;
  d.message_type = type;
  d.report_status = status;
  return d;
}

fake_worker::fake_worker(std::string id, int master_port, behaviour b, uint8_t power)
    : id_(std::move(id)), master_port_(master_port), behaviour_(b), power_(power) {
  // The socket must exist before the thread starts, since run() uses it at once.
  fd_ = harness::udp_bind(id_, 0, &port_);
  thread_ = std::thread([this] { run(); });
}

fake_worker::~fake_worker() {
  // The order matters: the thread has to end before its socket is closed.
  stop_ = true;
  thread_.join();
  close(fd_);
}

std::vector<fake_worker::seen_t> fake_worker::seen() {
  // Returns a copy made under the lock, so the caller can walk through it while run() appends.
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}

size_t fake_worker::seen_count() {
  std::lock_guard<std::mutex> g(mu_);
  return seen_.size();
}

worker_dgram_t fake_worker::header(uint8_t type) const {
  worker_dgram_t d;
  std::memset(&d, 0, sizeof d);
  d.header.id = harness::addr_of(id_);
  d.header.compute_power = power_;
  d.message_type = type;
  return d;
}

void fake_worker::send(const worker_dgram_t& d) {
  sockaddr_in to = harness::loopback("127.0.0.1", master_port_);
  sendto(fd_, &d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void fake_worker::run() {
  auto next_ad = std::chrono::steady_clock::now();
  while (!stop_) {
    if (std::chrono::steady_clock::now() >= next_ad) {
      send(header(kMsgAdvertisement));
      // Advances from the planned time, not from now, so delays don't shift the 200 ms rhythm.
      next_ad += 200ms;
    }
    unsigned char buf[512];
    sockaddr_in from{};
    // The short timeout lets the loop notice stop_ and send advertisements when no job arrives.
    ssize_t n = harness::udp_recv(fd_, buf, sizeof buf, 20ms, &from);
    if (n < 0) continue;
    seen_t s{};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    s.from = text;
    s.from_port = ntohs(from.sin_port);
    s.length = n;
    std::memcpy(&s.job, buf, sizeof s.job);
    {
      std::lock_guard<std::mutex> g(mu_);
      seen_.push_back(s);
    }
    // The job is already recorded, so a test can see that it arrived although no reply follows.
    if (behaviour_ == behaviour::swallow) continue;
    worker_dgram_t r =
        report_for(harness::addr_of(id_), s.job, kMsgLoadReport,
                   behaviour_ == behaviour::fail_load ? kReportNotLoaded : kReportLoaded);
    r.header.compute_power = power_;
    send(r);
    if (behaviour_ == behaviour::fail_load) continue;
    // Reuses the load report, so both reports carry the same job references.
    r.message_type = kMsgCompletionReport;
    r.report_status = kReportExtracted;
    send(r);
  }
}

}  // namespace tools_test
