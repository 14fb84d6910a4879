/*
 * Runs a real depot on loopback ports and plays the clients that talk to it. start() writes the
 * configuration, launches the program and learns from its log whether it is listening; the ports
 * it stores are what the exchanges connect to, so they are of use only after it has returned true.
 * Each exchange opens and closes a connection of its own, and the log is read afresh from disk at
 * every question. A test normally ends with expect_healthy_and_stop(), while the destructor stops
 * the depot if the test left early.
 */
#include "tests/depot/depot_fixture.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace depot_test {

std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  // The odd multiplier gives different seeds different starting states. The state must not be
  // zero, because the shifts and xors below would then yield zeros for ever.
  uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (size_t i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xFF);
  }
  return s;
}

bool depot_process::start(const std::string& conf_extra) {
  ::mkdir(img().c_str(), 0755);
  ::mkdir(key().c_str(), 0755);
  // A port found free can be taken by another process before the depot binds it, so a failed bind
  // leads to a new attempt with new ports, five in all.
  for (int attempt = 0; attempt < 5; attempt++) {
    if (reply_fd_ >= 0) ::close(reply_fd_);
    // This socket stays open in the test, so its port, unlike the three picked below, cannot be
    // lost in the meantime.
    reply_fd_ = harness::udp_bind("127.0.0.1", 0, &phport_);
    rport_ = harness::pick_free_port();
    wport_ = harness::pick_free_port();
    pport_ = harness::pick_free_port();
    if (reply_fd_ < 0 || rport_ < 0 || wport_ < 0 || pport_ < 0) continue;
    // conf_extra goes last, and since the later of two lines for a key wins, a test can use it to
    // override the settings written here.
    std::ostringstream conf;
    conf << "read_service_port = " << rport_ << "\nwrite_service_port = " << wport_
         << "\nP_PORT = " << pport_ << "\nPH_PORT = " << phport_ << "\nimg_directory = " << img()
         << "\nkey_directory = " << key() << "\n"
         << conf_extra;
    harness::write_file(dir_ / "depot.conf", conf.str());
    ::unlink((dir_ / "depot.log").c_str());
    if (!proc_.start(harness::program_path("depot"), {}, dir_.path())) return false;
    // The wait ends on either outcome, a bind error or all three services listening, so a taken
    // port does not cost the full 20 seconds.
    bool up = harness::wait_until(
        [&] {
          std::string log = log_text();
          return log.find("Can not bind") != std::string::npos ||
                 (log.find("Depot read module listening on") != std::string::npos &&
                  log.find("Depot write module listening on") != std::string::npos &&
                  log.find("Depot partition service listening on") != std::string::npos);
        },
        20s);
    if (up && log_text().find("Can not bind") == std::string::npos) return true;
    proc_.stop();
  }
  return false;
}

depot_process::~depot_process() {
  proc_.stop();
  if (reply_fd_ >= 0) ::close(reply_fd_);
}

std::string depot_process::log_text() const { return harness::read_file(dir_ / "depot.log"); }

int depot_process::log_count(const std::string& text) const {
  return harness::times_logged(log_text(), text);
}

bool depot_process::wait_log(const std::string& text, int times,
                             std::chrono::milliseconds timeout) const {
  return harness::wait_until([&] { return log_count(text) >= times; }, timeout);
}

read_result depot_process::read(const file_msg_t& msg, size_t length) const {
  read_result r;
  int fd = harness::tcp_connect("127.0.0.1", rport_);
  if (fd < 0) return r;
  harness::tcp_write_all(fd, &msg, length);
  std::string reply = harness::tcp_read_n(fd, sizeof(file_msg_t), 20s);
  r.reply_bytes = reply.size();
  // The reply starts out zeroed, so after a short or missing answer the remaining fields are 0,
  // and reply_bytes tells how much of it is real.
  std::memcpy(&r.reply, reply.data(), reply.size());
  r.data = harness::tcp_read_all(fd, 30s);
  ::close(fd);
  return r;
}

void depot_process::write(const file_msg_t& msg, const std::string& data, size_t* reply_bytes,
                          file_msg_t* reply) const {
  int fd = harness::tcp_connect("127.0.0.1", wport_);
  if (fd < 0) return;
  harness::tcp_write_all(fd, &msg, sizeof msg);
  harness::tcp_write_all(fd, data.data(), data.size());
  // It is reply_bytes that decides whether to wait: when it is null the connection is closed at
  // once and reply is left untouched.
  if (reply_bytes != nullptr) {
    ::shutdown(fd, SHUT_WR);
    std::string got = harness::tcp_read_all(fd, 20s);
    *reply_bytes = got.size();
    if (reply != nullptr) std::memcpy(reply, got.data(), std::min(got.size(), sizeof *reply));
  }
  ::close(fd);
}

int depot_process::write_as_worker(const file_msg_t& msg, const std::string& data) const {
  int fd = harness::tcp_connect("127.0.0.1", wport_);
  if (fd < 0) return ECONNREFUSED;
  int result = 0;
  // A failed send already yields a result, as when the depot resets the connection before it has
  // taken all the data; the receive loop is then skipped.
  if (!harness::tcp_write_all(fd, &msg, sizeof msg) ||
      !harness::tcp_write_all(fd, data.data(), data.size()))
    result = errno;
  ::shutdown(fd, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + 20s;
  char sink[256];
  while (result == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      result = ETIMEDOUT;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // Polling in steps of 100 ms lets the deadline be checked even if the depot neither sends nor
    // closes.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, sink, sizeof sink);
    if (n == 0) break;
    if (n < 0) result = errno;
  }
  ::close(fd);
  return result;
}

void depot_process::expect_healthy_and_stop() {
  // Asked before the stop, which would hide an early end. The sanitizer report is read after it,
  // so that findings written while the process exits are included.
  EXPECT_TRUE(proc_.running()) << "depot ended early; stderr:\n" << proc_.stderr_text();
  proc_.stop();
  EXPECT_EQ(proc_.sanitizer_report(), "");
}

long depot_process::memory_kb(const char* field) const {
  std::ifstream status("/proc/" + std::to_string(proc_.pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:    1234 kB" the text behind the colon is parsed; stol skips the blanks and stops
    // at the unit, giving 1234. If the field or the process is gone, the result is -1.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

int temp_files_in(const std::string& dir) {
  int n = 0;
  for (const std::string& name : harness::list_dir(dir))
    if (name.find(".depot-tmp-") != std::string::npos) n++;
  return n;
}

}  // namespace depot_test
