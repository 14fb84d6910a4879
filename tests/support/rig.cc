/*
 * Surrounds a worker or a depot with what it needs on loopback: configuration files, master
 * sockets and a fake depot that serves files from memory. Both rigs write their settings into a
 * temporary directory, start the program there and probe its ports until they are taken, trying
 * again on other ports when it does not come up. The fake depot has one thread for reads and one
 * for writes, which share its files and request list under one lock; its mode makes it stall, slow
 * down or break off. Tests send job datagrams to the worker and collect its reports from the first
 * master's socket.
 */
#include "tests/support/rig.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>

namespace rig {

std::string synthetic_pgm(int w, int h, int seed) {
  std::mt19937 gen(static_cast<unsigned>(seed));
  std::uniform_real_distribution<double> u(0.0, 1.0);
  struct Blob {
    double x, y, r, a;
  };
  std::vector<Blob> blobs;
  // Each blob draws x, y, radius and sign. A braced list is evaluated left to right, so the seed
  // fixes which draw goes where. Radii run from 1.5 to 5.5.
  for (int i = 0; i < 10; i++)
    blobs.push_back({u(gen) * w, u(gen) * h, 1.5 + u(gen) * 4.0, u(gen) < 0.5 ? -90.0 : 90.0});
  std::string px(static_cast<size_t>(w) * h, '\0');
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // A ramp from left to right plus a checkerboard of 8-pixel squares. With w = 80, the pixel x
      // = 8, y = 0 gets 100 + 4 + 20 = 124.
      double v = 100.0 + 40.0 * x / w + ((x / 8 + y / 8) % 2 ? 20.0 : 0.0);
      for (const Blob& b : blobs) {
        double d2 = (x - b.x) * (x - b.x) + (y - b.y) * (y - b.y);
        v += b.a * std::exp(-d2 / (2.0 * b.r * b.r));
      }
      // Blobs may overlap and push the sum out of range: two bright ones on 150 reach up to 330,
      // stored as 255.
      px[static_cast<size_t>(y) * w + x] = static_cast<char>(std::max(0.0, std::min(255.0, v)));
    }
  return "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + px;
}

file_ref_t ref(const std::string& owner_dotted, const std::string& name, uint32_t size,
               uint8_t directory) {
  file_ref_t r;
  // Clears padding and the tail of the name too, so equal arguments give equal bytes on the wire.
  std::memset(&r, 0, sizeof r);
  r.owner = harness::addr_of(owner_dotted);
  r.size = size;
  r.directory = directory;
  // A name too long for the field is cut, and the field still ends in a null byte.
  std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
  return r;
}

std::string job_datagram(const file_ref_t& image, const file_ref_t& keys, uint16_t job_ref,
                         uint16_t lifr, uint16_t job_aux) {
  job_t j;
  std::memset(&j, 0, sizeof j);
  j.image = image;
  j.keys = keys;
  j.job_ref = job_ref;
  j.lifr = lifr;
  j.job_aux = job_aux;
  j.master_index = 7;  // the worker overwrites these three
  j.state = 99;
  // The datagram has its full wire length; bytes beyond the job_t stay zero.
  std::string d(kJobDatagramBytes, '\0');
  std::memcpy(&d[0], &j, sizeof j);
  return d;
}

namespace {

int listen_on(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = harness::loopback("127.0.0.1", 0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 64);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Wakes every 50 ms to look at the flag. A plain accept would block for as long as no client came,
// and the join in the destructor with it.
int accept_or_stop(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) == 1) return accept(fd, nullptr, nullptr);
  }
  return -1;
}

// Reads the 64-byte request of a connection; closes it when short.
bool read_request(int c, file_msg_t* m) {
  std::string req = harness::tcp_read_n(c, sizeof *m, 5s);
  if (req.size() != sizeof *m) {
    close(c);
    return false;
  }
  std::memcpy(m, req.data(), sizeof *m);
  return true;
}

void reset_close(int fd) {
  // Lingering with a time of zero makes close send a reset instead of a normal end of stream, so
  // the peer's next read or write fails.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Probes by binding the port itself. Only EADDRINUSE counts as taken; other errors read as not
// taken.
bool port_taken(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a = harness::loopback("127.0.0.1", port);
  bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

}  // namespace

FakeDepot::FakeDepot(Mode mode) : mode_(mode) {
  // Both sockets listen before the threads start, so the ports are known and connections queue up
  // as soon as the constructor returns.
  read_fd_ = listen_on(&read_port_);
  write_fd_ = listen_on(&write_port_);
  reader_ = std::thread([this] { serve_reads(); });
  writer_ = std::thread([this] { serve_writes(); });
}

FakeDepot::~FakeDepot() {
  // The order matters: the threads still poll the descriptors until they are joined, so closing
  // comes last.
  stop_ = true;
  reader_.join();
  writer_.join();
  close(read_fd_);
  close(write_fd_);
}

void FakeDepot::put(const std::string& name, const std::string& data) {
  std::lock_guard<std::mutex> hold(lock_);
  files_[name] = data;
}

// Returns a copy made under the lock, so a test can examine it while the writer thread goes on.
std::map<std::string, std::string> FakeDepot::stored() {
  std::lock_guard<std::mutex> hold(lock_);
  return stored_;
}

// On false the connection is already closed and nothing is recorded, so callers just take the next
// one. The lock is taken after the network read, so a slow client does not hold up the other
// thread.
bool FakeDepot::take_request(int c, file_msg_t* m) {
  if (!read_request(c, m)) return false;
  std::lock_guard<std::mutex> hold(lock_);
  requests_.push_back(*m);
  return true;
}

std::vector<file_msg_t> FakeDepot::requests() {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

void FakeDepot::serve_reads() {
  for (;;) {
    int c = accept_or_stop(read_fd_, stop_);
    if (c < 0) return;
    file_msg_t m;
    if (!take_request(c, &m)) continue;
    if (mode_ == Mode::stall_read) {
      // Holds the connection open and silent until the depot is destroyed.
      while (!stop_.load()) std::this_thread::sleep_for(20ms);
      close(c);
      return;
    }
    std::string data;
    bool found;
    {
      // Copies the data under the lock and sends it after release, so a slow reader cannot block
      // put().
      std::lock_guard<std::mutex> hold(lock_);
      auto it = files_.find(m.file.name);
      found = it != files_.end();
      if (found) data = it->second;
    }
    m.status = found ? kReadFound : kReadNotFound;
    // A nonzero announced_ replaces the size in the reply, while the bytes sent stay those of the
    // file.
    if (found) m.file.size = announced_ ? announced_.load() : static_cast<uint32_t>(data.size());
    harness::tcp_write_all(c, &m, sizeof m);
    if (found) {
      // The header has already promised the full size. For 1001 bytes only 500 follow, and the
      // peer meets an early end of stream.
      size_t n = mode_ == Mode::close_mid_read ? data.size() / 2 : data.size();
      harness::tcp_write_all(c, data.data(), n);
    }
    close(c);
  }
}

void FakeDepot::serve_writes() {
  for (;;) {
    int c = accept_or_stop(write_fd_, stop_);
    if (c < 0) return;
    // Counts connections, including those whose request turns out short.
    writes_++;
    file_msg_t m;
    if (!take_request(c, &m)) continue;
    if (mode_ == Mode::close_mid_write) {
      // Waits for the first data byte, so that the reset strikes after the peer has begun to send.
      harness::tcp_read_n(c, 1, 5s);
      reset_close(c);
      continue;
    }
    std::string data;
    while (data.size() < m.file.size) {
      // Never asks for more than is still due, or the last read would wait for bytes that do not
      // come. The 5 s limit holds for each piece, not for the whole file.
      size_t piece = std::min<size_t>(kBlockBytes, m.file.size - data.size());
      std::string got = harness::tcp_read_n(c, piece, 5s);
      if (got.empty()) break;
      data += got;
      if (mode_ == Mode::slow_write) std::this_thread::sleep_for(20ms);
    }
    // Only complete key files are kept; an upload that breaks off leaves an earlier entry of that
    // name as it was.
    if (data.size() == m.file.size && m.file.directory == kDirKeys) {
      std::lock_guard<std::mutex> hold(lock_);
      stored_[m.file.name] = data;
    }
    close(c);
  }
}

WorkerRig::WorkerRig(const Options& opt) {
  mkdir((dir_.path() + "/img").c_str(), 0755);
  mkdir((dir_.path() + "/key").c_str(), 0755);
  // A port can be taken by others between picking and binding it, so the whole setup is tried up
  // to five times.
  for (int attempt = 0; attempt < 5 && !started_; attempt++) {
    // Closes the sockets of a failed attempt and marks them -1, so that they are not closed twice.
    for (int& fd : master_fd_)
      if (fd >= 0) close(fd), fd = -1;
    mws_port_ = harness::pick_free_port();
    js_port_ = harness::pick_free_port();
    master_fd_[0] = harness::udp_bind("127.0.0.1", mws_port_);
    // The configuration has one MWS_PORT for all masters, so the second one differs by address,
    // not by port.
    if (opt.second_master) master_fd_[1] = harness::udp_bind("127.0.0.2", mws_port_);
    if (master_fd_[0] < 0 || (opt.second_master && master_fd_[1] < 0) || js_port_ == mws_port_)
      continue;
    std::string conf = "# test worker\nMWS_PORT = " + std::to_string(mws_port_) +
                       "\nWMS_PORT = 1\nJS_PORT = " + std::to_string(js_port_) +
                       "\nFS_RPORT = " + std::to_string(opt.fs_rport) +
                       "\nFS_WPORT = " + std::to_string(opt.fs_wport) +
                       "\nMAX_SIZE = 1000000\nM_LIST = masters.txt\nID = 127.0.0.5\n"
                       "TYPE = 1\nCOMPUTE_POWER = 8\nIMG_DIR = " +
                       img_dir() + "\nKEY_DIR = " + key_dir() + "\n" + opt.extra_conf;
    harness::write_file(dir_ / "worker.conf", conf);
    std::string masters = opt.masters;
    if (masters.empty())
      masters =
          std::string("master0 = 127.0.0.1\n") + (opt.second_master ? "master1 = 127.0.0.2\n" : "");
    harness::write_file(dir_ / "masters.txt", masters);
    std::vector<std::string> args;
    std::string program = harness::program_path(opt.program);
    // The environment goes innermost, the wrapper outermost. With wrapper {"w", "-q"} and env
    // {"A=1"} the command is: w -q /usr/bin/env A=1 program.
    if (!opt.env.empty()) {
      args = opt.env;
      args.push_back(program);
      program = "/usr/bin/env";
    }
    if (!opt.wrapper.empty()) {
      std::vector<std::string> wrapped(opt.wrapper.begin() + 1, opt.wrapper.end());
      wrapped.push_back(program);
      wrapped.insert(wrapped.end(), args.begin(), args.end());
      args = wrapped;
      program = opt.wrapper[0];
    }
    if (!worker_.start(program, args, dir_.path())) continue;
    // Also ends when the worker exits, so a failed start does not cost the full 10 s.
    bool up = harness::wait_until(
        [&] { return port_taken(SOCK_DGRAM, js_port_) || !worker_.running(); }, 10s);
    // A taken port alone proves little, as another process may hold it; the worker must also be
    // alive and have logged no bind error.
    if (up && worker_.running() && worker_.stderr_text().find("bind error") == std::string::npos)
      started_ = true;
    else
      worker_.stop();
  }
}

WorkerRig::~WorkerRig() {
  worker_.stop();
  for (int fd : master_fd_)
    if (fd >= 0) close(fd);
}

bool WorkerRig::send(const std::string& datagram, const std::string& from) {
  return harness::udp_send("127.0.0.1", js_port_, datagram.data(), datagram.size(), from);
}

// pred is asked first with an empty list, then after each receive. On time-out the reports so far
// are returned, so the caller has to check them. Advertisements and datagrams of another size are
// dropped.
std::vector<worker_dgram_t> WorkerRig::reports_until(
    const std::function<bool(const std::vector<worker_dgram_t>&)>& pred,
    std::chrono::milliseconds timeout) {
  std::vector<worker_dgram_t> got;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    worker_dgram_t d;
    if (harness::udp_recv(master_fd_[0], &d, sizeof d, left) == sizeof d &&
        d.message_type != kMsgAdvertisement)
      got.push_back(d);
  }
  return got;
}

std::vector<worker_dgram_t> WorkerRig::drain_reports(std::chrono::milliseconds quiet) {
  std::vector<worker_dgram_t> got;
  worker_dgram_t d;
  for (;;) {
    // A report starts a new quiet period, an advertisement does not; otherwise regular
    // advertisements could keep this going without end. With quiet = 500 ms and a last report at
    // 400 ms, it returns at about 900 ms.
    auto until = std::chrono::steady_clock::now() + quiet;
    bool any = false;
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (harness::udp_recv(master_fd_[0], &d, sizeof d, left) != sizeof d) break;
      if (d.message_type != kMsgAdvertisement) {
        got.push_back(d);
        any = true;
        break;
      }
    }
    if (!any) return got;
  }
}

WorkerRig::Options depot_ports(int read_port, int write_port) {
  WorkerRig::Options o;
  o.fs_rport = read_port;
  o.fs_wport = write_port;
  return o;
}

// A negative ring_position matches every position.
int count(const std::vector<worker_dgram_t>& r, uint8_t type, int ring_position) {
  int n = 0;
  for (const auto& d : r)
    if (d.message_type == type && (ring_position < 0 || d.ring_position == ring_position)) n++;
  return n;
}

RealDepot::RealDepot(bool start_now) {
  if (start_now) start();
}

bool RealDepot::start() {
  started_ = false;
  if (!harness::file_exists(harness::program_path("depot"))) return false;
  mkdir((dir_.path() + "/img").c_str(), 0755);
  mkdir((dir_.path() + "/key").c_str(), 0755);
  for (int attempt = 0; attempt < 5 && !started_; attempt++) {
    // Ports already chosen are kept, so a second start() comes up where the first one listened; 0
    // means none are chosen yet.
    if (read_port_ == 0) pick_ports();
    int p = harness::pick_free_port(), ph = harness::pick_free_port();
    harness::write_file(dir_ / "depot.conf",
                        "read_service_port = " + std::to_string(read_port_) +
                            "\nwrite_service_port = " + std::to_string(write_port_) +
                            "\nP_PORT = " + std::to_string(p) +
                            "\nPH_PORT = " + std::to_string(ph) + "\nimg_directory = " + img_dir() +
                            "\nkey_directory = " + key_dir() + "\n");
    if (!depot_.start(harness::program_path("depot"), {}, dir_.path())) return false;
    // Both services must hold their ports before the depot counts as up; an early exit ends the
    // wait too.
    bool up = harness::wait_until(
        [&] {
          return (port_taken(SOCK_STREAM, read_port_) && port_taken(SOCK_STREAM, write_port_)) ||
                 !depot_.running();
        },
        10s);
    if (up && depot_.running()) {
      started_ = true;
    } else {
      depot_.stop();
      read_port_ = 0;  // fresh ports next time
    }
  }
  return started_;
}

void RealDepot::pick_ports() {
  read_port_ = harness::pick_free_port();
  write_port_ = harness::pick_free_port();
}

// The body runs before the members are destroyed, so the depot ends while its directory still
// exists.
RealDepot::~RealDepot() { depot_.stop(); }

// Settled when this test code is compiled, by macros GCC sets for the address and thread
// sanitizers; the programs under test are not examined.
bool sanitizer_builds() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

}  // namespace rig
