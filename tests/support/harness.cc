/*
 * Runs the programs under test as child processes and talks to them through files, UDP and TCP. A
 * test makes a temporary directory, starts a program in it and polls against steady-clock
 * deadlines until the state it wants shows. The child's output goes to files in that directory, so
 * it can be read while the child runs and after it has ended. udp_bind and tcp_connect hand raw
 * descriptors to the caller, who has to close them.
 */
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace harness {

namespace {
// Works depth first, because rmdir removes only an empty directory. Errors are ignored.
void remove_tree(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d != nullptr) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string p = path + "/" + n;
      struct stat st {};
      // lstat does not follow links: a link to a directory is unlinked itself, and nothing outside
      // the tree is deleted.
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        remove_tree(p);
      else
        unlink(p.c_str());
    }
    closedir(d);
  }
  rmdir(path.c_str());
}
}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sift-test-XXXXXX";
  // mkdtemp writes the chosen name over the six X's in place, so it needs a writable buffer that
  // ends in a null byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  const char* keep = std::getenv("SIFT_TEST_KEEP");
  if (keep && *keep == '1') return;
  remove_tree(path_);
}

std::string program_path(const std::string& name) {
#ifdef SIFT_BIN_DIR
  std::string dir = SIFT_BIN_DIR;
#else
  std::string dir = ".";
#endif
  // Examples: worker gives dir/worker/worker, worker-cuda gives dir/worker/siftCU/worker-cuda, and
  // an unlisted name x gives dir/tools/x.
  if (name == "worker" || name == "worker-gpu" || name == "worker-cuda")
    return dir + "/worker/" + (name == "worker" ? "" : "siftCU/") + name;
  if (name == "depot") return dir + "/depot/depot";
  return dir + "/tools/" + name;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after the start of a match, so overlapping matches count:
  // "aa" stands twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

int times_logged(const std::string& log, const std::string& entry) {
  int n = 0;
  const std::string summary = "  --  last message repeated ";
  for (size_t at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1)) {
    n++;
    // Finds the separator of the following entry, skipping whatever stands before it on that line.
    // An entry followed by "last message repeated 3 times" counts 1 + 3 = 4.
    size_t next = log.find("  --  ", at + entry.size());
    int repeats = 0;
    if (next != std::string::npos && log.compare(next, summary.size(), summary) == 0 &&
        std::sscanf(log.c_str() + next + summary.size(), "%d", &repeats) == 1)
      n += repeats;
  }
  return n;
}

// No terminating null is added, so the caller must carry the length. Returns null when malloc
// fails.
char* malloc_copy(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(std::max<size_t>(s.size(), 1)));
  if (p != nullptr) std::memcpy(p, s.data(), s.size());
  return p;
}

std::string photo(const std::string& name) {
  std::ifstream in(SIFT_SOURCE_DIR "/tests/data/" + name, std::ios::binary);
  // ADD_FAILURE marks the test as failed but does not leave it, so the caller goes on with an
  // empty string.
  if (!in) {
    ADD_FAILURE() << "test photo missing: " << name;
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Names come in readdir order, unsorted. A directory that cannot be opened gives the same empty
// list as an empty one.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_), status_(o.status_), out_path_(o.out_path_), err_path_(o.err_path_) {
  // The child now has one owner; otherwise the destructor of the moved-from object would kill it.
  o.pid_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Ends the child held so far; once its PID is overwritten nothing could stop or reap it.
    stop();
    pid_ = o.pid_;
    status_ = o.status_;
    out_path_ = o.out_path_;
    err_path_ = o.err_path_;
    o.pid_ = -1;
  }
  return *this;
}

Process::~Process() { stop(); }

// True means that the fork worked. A chdir that fails in the child shows later as exit code 126, a
// failed execv as 127.
bool Process::start(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd, const std::string& stdout_name,
                    const std::string& stderr_name) {
  out_path_ = cwd + "/" + stdout_name;
  err_path_ = cwd + "/" + stderr_name;
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not change from here on. Building them before the
  // fork spares the child from allocating memory.
  for (auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // _exit skips the exit handlers and stdio buffers inherited from the test program, which would
    // otherwise run or be flushed twice.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  pid_ = pid;
  return true;
}

bool Process::running() {
  if (pid_ <= 0) return false;
  int st;
  // WNOHANG gives 0 while the child lives. Once the child is reaped the kernel may reuse its PID,
  // so pid_ is cleared and no later signal can hit a stranger.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    pid_ = -1;
    return false;
  }
  return true;
}

// A process that was never started counts as ended, with status 0. The status is the raw wait
// status: exit code 1 reads as 256, so use WEXITSTATUS.
bool Process::wait_exit(std::chrono::milliseconds timeout, int* status) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (!running()) {
      if (status) *status = status_;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// May be called again: without a child it only returns the last status.
int Process::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  if (!wait_exit(grace)) {
    if (pid_ > 0) kill(pid_, SIGKILL);
    int st = 0;
    // This wait has no time limit, as SIGKILL cannot be caught or ignored.
    if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) status_ = st;
    pid_ = -1;
  }
  return status_;
}

std::string Process::stdout_text() const { return read_file(out_path_); }
std::string Process::stderr_text() const { return read_file(err_path_); }

// Returns the whole of stderr as soon as one marker is found in it.
std::string Process::sanitizer_report() const {
  std::string err = stderr_text();
  for (const char* marker : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                             "ERROR: LeakSanitizer", "runtime error:", "ERROR: ThreadSanitizer"}) {
    if (err.find(marker) != std::string::npos) return err;
  }
  return "";
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Testing before looking at the clock means that pred runs at least once, even with a zero
    // timeout, and once more after the last sleep.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

sockaddr_in loopback(const std::string& dotted, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, dotted.c_str(), &a.sin_addr);
  return a;
}

uint32_t addr_of(const std::string& dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  return a.s_addr;
}

int pick_free_port() {
  for (int attempt = 0; attempt < 50; attempt++) {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback("127.0.0.1", 0);
    socklen_t len = sizeof a;
    if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(t);
      continue;
    }
    int port = ntohs(a.sin_port);
    close(t);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in b = loopback("0.0.0.0", port);
    bool ok = bind(u, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    close(u);
    if (ok) return port;
  }
  return -1;
}

int udp_bind(const std::string& dotted, int port, int* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(dotted, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

// A datagram longer than cap is cut and its rest lost. A result of 0 is an empty datagram, not an
// end of stream.
ssize_t udp_recv(int fd, void* buf, size_t cap, std::chrono::milliseconds timeout,
                 sockaddr_in* from) {
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return -1;
  sockaddr_in src{};
  socklen_t len = sizeof src;
  ssize_t n = recvfrom(fd, buf, cap, 0, reinterpret_cast<sockaddr*>(&src), &len);
  if (from) *from = src;
  return n;
}

// from_dotted sets the source address the receiver sees; the source port is any free one. True
// means handed to the kernel, not delivered.
bool udp_send(const std::string& dotted, int port, const void* buf, size_t len,
              const std::string& from_dotted) {
  int fd = udp_bind(from_dotted, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(dotted, port);
  ssize_t n = sendto(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
  return n == static_cast<ssize_t>(len);
}

int tcp_connect(const std::string& dotted, int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each attempt takes a new socket, since the state of a socket after a failed connect is
    // unspecified.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(dotted, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string tcp_read_n(int fd, size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out.size() < n) {
    // One deadline covers the whole read, so a peer that trickles bytes cannot extend it. Less
    // than a millisecond left rounds down to 0 and ends the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string tcp_read_all(int fd, std::chrono::milliseconds timeout) {
  // This count is never reached, so only end of stream, an error or the deadline ends the read.
  return tcp_read_n(fd, static_cast<size_t>(-1), timeout);
}

bool tcp_write_all(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    // send may take only a part, hence the loop. With MSG_NOSIGNAL a closed peer gives an error
    // here instead of a SIGPIPE that would end the test program.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace harness
