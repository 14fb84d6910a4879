// Read and write throughput of the depot's services over loopback, each
// measured beside a plain TCP copy of the same bytes between two sockets.
// Counters: MB/s of the depot exchange, MB/s of the plain copy, and their
// ratio (the depot's target is at least 0.8).
//
// The services run in-process on free loopback ports; their files live in a
// temporary directory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/records.h"
#include "common/transfer.h"
#include "depot/conf.h"
#include "depot/read_service.h"
#include "depot/write_service.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A TCP socket bound to 127.0.0.1 at a port the system picks; `a` receives
// its address.
int bind_loopback(sockaddr_in& a) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return fd;
}

int free_port() {
  sockaddr_in a;
  ::close(bind_loopback(a));
  return ntohs(a.sin_port);
}

int connect_to(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  for (int attempt = 0; attempt < 500; attempt++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::abort();
}

// The depot's read and write modules, started once for the process.
struct depot_services {
  std::string dir;
  depot_services() {
    char tmpl[] = "/tmp/bench-depot-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    std::strcpy(img_dir, (dir + "/").c_str());
    std::strcpy(key_dir, (dir + "/").c_str());
    fs_rport = free_port();
    fs_wport = free_port();
    olog.open("/dev/null", std::ios::out | std::ios::app);
    ::signal(SIGPIPE, SIG_IGN);
    pthread_t tid;
    pthread_create(&tid, nullptr, s_read, nullptr);
    pthread_create(&tid, nullptr, s_write, nullptr);
    ::close(connect_to(fs_rport));
    ::close(connect_to(fs_wport));
  }
};

depot_services& services() {
  static depot_services s;
  return s;
}

file_msg_t request(uint8_t type, const std::string& name, uint32_t size) {
  file_msg_t m{};
  m.sender = htonl(INADDR_LOOPBACK);
  m.file.size = size;
  m.file.directory = kDirKeys;
  std::strncpy(m.file.name, name.c_str(), sizeof m.file.name - 1);
  m.type = type;
  return m;
}

// The plain copy: one thread sends `bytes` from memory on a fresh loopback
// connection while the caller's side receives them, in chunks as large as
// the depot's. `to_server` picks the direction.
double plain_copy_seconds(const std::string& bytes, std::vector<char>& sink, bool to_server) {
  sockaddr_in a;
  int listener = bind_loopback(a);
  ::listen(listener, 1);
  auto start = clock_type::now();
  std::thread server([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (to_server) {
      size_t got = 0;
      while (got < bytes.size()) {
        ssize_t n = ::read(fd, sink.data(), std::min(sink.size(), bytes.size() - got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    } else {
      sendn(fd, bytes.data(), bytes.size());
    }
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (to_server) {
    sendn(fd, bytes.data(), bytes.size());
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
  } else {
    readn(fd, sink.data(), bytes.size());
  }
  server.join();
  double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  ::close(fd);
  ::close(listener);
  return seconds;
}

void report(benchmark::State& state, size_t size, double depot_s, double plain_s) {
  double mb = double(size) * double(state.iterations()) / 1e6;
  state.counters["depot_MBps"] = mb / depot_s;
  state.counters["tcp_MBps"] = mb / plain_s;
  state.counters["ratio"] = plain_s / depot_s;
  state.SetBytesProcessed(int64_t(size) * state.iterations());
}

void BM_DepotRead(benchmark::State& state) {
  depot_services& depot = services();
  const size_t size = static_cast<size_t>(state.range(0));
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>(i * 131 + (i >> 12));
  std::ofstream(depot.dir + "/r.bin", std::ios::binary).write(bytes.data(), std::streamsize(size));
  std::vector<char> sink(size);
  double depot_s = 0, plain_s = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    int fd = connect_to(fs_rport);
    file_msg_t req = request(kFileRead, "r.bin", 0), reply{};
    sendn(fd, &req, sizeof req);
    readn(fd, &reply, sizeof reply);
    if (reply.status != kReadFound || readn(fd, sink.data(), size) != ssize_t(size))
      state.SkipWithError("read exchange failed");
    ::close(fd);
    double t = std::chrono::duration<double>(clock_type::now() - start).count();
    depot_s += t;
    state.SetIterationTime(t);
    plain_s += plain_copy_seconds(bytes, sink, false);
  }
  report(state, size, depot_s, plain_s);
}

void BM_DepotWrite(benchmark::State& state) {
  depot_services& depot = services();
  (void)depot;
  const size_t size = static_cast<size_t>(state.range(0));
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>(i * 151 + (i >> 11));
  std::vector<char> sink(1 << 16);
  double depot_s = 0, plain_s = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    int fd = connect_to(fs_wport);
    file_msg_t req = request(kFileWrite, "w.bin", static_cast<uint32_t>(size));
    sendn(fd, &req, sizeof req);
    sendn(fd, bytes.data(), size);
    // The depot closes the connection once the file is stored.
    ::shutdown(fd, SHUT_WR);
    char reply[64];
    while (::read(fd, reply, sizeof reply) > 0) {
    }
    ::close(fd);
    double t = std::chrono::duration<double>(clock_type::now() - start).count();
    depot_s += t;
    state.SetIterationTime(t);
    plain_s += plain_copy_seconds(bytes, sink, true);
  }
  report(state, size, depot_s, plain_s);
}

}  // namespace

BENCHMARK(BM_DepotRead)
    ->Arg(1 << 20)
    ->Arg(100 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DepotWrite)
    ->Arg(1 << 20)
    ->Arg(100 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
