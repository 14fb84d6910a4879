// Test harness for black-box tests of the real programs.
//
// TempDir: a fresh directory under $TMPDIR, removed with its contents.
// Process: a program started in a working directory with stdout and stderr
//   captured to files there; stop() ends it by its PID (SIGTERM, then SIGKILL
//   after a bounded wait) and is also called by the destructor.
// Net helpers: loopback sockets with time-outs. Tests never address anything
// outside 127.0.0.0/8 (or namespaces they make themselves).
// Environment switch: SIFT_TEST_KEEP=1 keeps temporary directories for
// inspection.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace harness {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Paths of the programs under test, set by the build.
std::string program_path(const std::string& name);

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);
// Occurrences of `what` in `text`.
int occurrences(const std::string& text, const std::string& what);
// Times the entry `entry` ("  --  message\n") stands in the log text `log`:
// its own entries, plus the repeats counted by a "last message repeated N
// times" entry right after one of them.
int times_logged(const std::string& log, const std::string& entry);
// A copy of `s` in memory from malloc (one byte at least), for the functions
// that take a file's bytes and release them with free().
char* malloc_copy(const std::string& s);
// The bytes of the test photo tests/data/<name>; empty, with a test failure,
// when it is missing.
std::string photo(const std::string& name);

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  // Starts `program` with `args` in `cwd`; stdout goes to cwd/<stdout_name>,
  // stderr to cwd/<stderr_name>. Returns false when the fork/exec fails.
  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::string& cwd, const std::string& stdout_name = "stdout.txt",
             const std::string& stderr_name = "stderr.txt");
  pid_t pid() const { return pid_; }
  bool running();
  // Sends SIGTERM, waits up to `grace`, then SIGKILL. Returns the wait status.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // Waits for the process to end by itself; false on time-out.
  bool wait_exit(std::chrono::milliseconds timeout, int* status = nullptr);
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Empty when stderr holds no sanitizer report; else the report.
  std::string sanitizer_report() const;

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  std::string out_path_, err_path_;
};

// Polls `pred` every `step` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// A port that was free a moment ago on 127.0.0.1 (TCP and UDP both). Callers
// retry on a fresh port when a program fails to bind it.
int pick_free_port();

sockaddr_in loopback(const std::string& dotted, int port);
uint32_t addr_of(const std::string& dotted);  // network order

// A UDP socket bound to dotted:port (port 0: any); returns fd, sets *bound.
int udp_bind(const std::string& dotted, int port, int* bound = nullptr);
// Receives one datagram within `timeout`; returns its length or -1.
ssize_t udp_recv(int fd, void* buf, size_t cap, std::chrono::milliseconds timeout,
                 sockaddr_in* from = nullptr);
bool udp_send(const std::string& dotted, int port, const void* buf, size_t len,
              const std::string& from_dotted = "127.0.0.1");
// Connects with retries until `timeout`; returns fd or -1.
int tcp_connect(const std::string& dotted, int port,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
// Reads until end of stream or `timeout`; returns the bytes read.
std::string tcp_read_all(int fd, std::chrono::milliseconds timeout);
// Reads exactly n bytes or fewer on end/time-out.
std::string tcp_read_n(int fd, size_t n, std::chrono::milliseconds timeout);
bool tcp_write_all(int fd, const void* buf, size_t len);

}  // namespace harness
