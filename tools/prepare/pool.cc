// Helper processes for preparation: the stream between them and the pool,
// and their starting and ending.
//
// Every message on the stream is a 32-bit length followed by that many
// bytes; numbers are in the host's order (both ends are one program on one
// machine). A task: its 64-bit id, the number of fields, each field as a
// 32-bit length and its bytes. An outcome: the id, the 32-bit status, the
// 64-bit value and the text as a length and its bytes.
#include "tools/prepare/pool.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error_text.h"
#include "common/transfer.h"

namespace prepare {

namespace {

// Tasks and outcomes are a few paths and a reason: far below this.
constexpr uint32_t kMaxMessageBytes = 1 << 20;

void put_u32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_u64(std::string& s, uint64_t v) { s.append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_text(std::string& s, const std::string& t) {
  put_u32(s, static_cast<uint32_t>(t.size()));
  s += t;
}

// Reads the fields of a message in order; ok() turns false past its end.
class reader {
 public:
  explicit reader(const std::string& s) : s_(s) {}
  template <typename T>
  T number() {
    T v{};
    if (s_.size() - at_ < sizeof v) {
      bad_ = true;
      return v;
    }
    std::memcpy(&v, s_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  std::string text() {
    const uint32_t n = number<uint32_t>();
    if (bad_ || s_.size() - at_ < n) {
      bad_ = true;
      return {};
    }
    std::string t = s_.substr(at_, n);
    at_ += n;
    return t;
  }
  bool failed() const { return bad_; }
  bool ok() const { return !bad_ && at_ == s_.size(); }

 private:
  const std::string& s_;
  size_t at_ = 0;
  bool bad_ = false;
};

std::string framed(const std::string& body) {
  std::string m;
  put_u32(m, static_cast<uint32_t>(body.size()));
  return m + body;
}

// Takes one whole message off the front of `buffer` into `body`; false
// when none is complete yet. `bad` is set for a length over the limit.
bool next_message(std::string& buffer, std::string& body, bool& bad) {
  uint32_t n = 0;
  if (buffer.size() < sizeof n) return false;
  std::memcpy(&n, buffer.data(), sizeof n);
  if (n > kMaxMessageBytes) {
    bad = true;
    return false;
  }
  if (buffer.size() - sizeof n < n) return false;
  body = buffer.substr(sizeof n, n);
  buffer.erase(0, sizeof n + n);
  return true;
}

std::string how_it_ended(int raw) {
  if (WIFSIGNALED(raw))
    return "killed by signal " + std::to_string(WTERMSIG(raw)) + " (" + strsignal(WTERMSIG(raw)) +
           ")";
  if (WIFEXITED(raw)) return "ended with status " + std::to_string(WEXITSTATUS(raw));
  return "ended";
}

}  // namespace

int serve(int in, int out, const std::function<outcome_t(const task_t&)>& work) {
  for (;;) {
    uint32_t n = 0;
    const ssize_t got = readn(in, &n, sizeof n);
    if (got == 0) return 0;
    if (got != static_cast<ssize_t>(sizeof n) || n > kMaxMessageBytes) return 1;
    std::string body(n, '\0');
    if (readn(in, &body[0], n) != static_cast<ssize_t>(n)) return 1;
    reader r(body);
    task_t t;
    t.id = r.number<uint64_t>();
    const uint32_t count = r.number<uint32_t>();
    for (uint32_t i = 0; i < count && !r.failed(); ++i) t.fields.push_back(r.text());
    if (!r.ok()) return 1;
    const outcome_t o = work(t);
    std::string reply;
    put_u64(reply, t.id);
    put_u32(reply, static_cast<uint32_t>(o.status));
    put_u64(reply, o.value);
    put_text(reply, o.text.substr(0, kMaxMessageBytes / 2));
    const std::string m = framed(reply);
    if (writen(out, m.data(), m.size()) != static_cast<ssize_t>(m.size())) return 1;
  }
}

size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

pool::pool(std::vector<std::string> argv, size_t helpers)
    : argv_(std::move(argv)), helpers_(helpers > 0 ? helpers : 1) {}

pool::~pool() { stop(); }

bool pool::start(helper_t& h, std::string& error) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    error = error_text(errno);
    return false;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = error_text(errno);
    close(in[0]);
    close(in[1]);
    return false;
  }
  std::vector<char*> args;
  for (std::string& a : argv_) args.push_back(&a[0]);
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec from here on.
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
      for (int fd = 3; fd < 4096; ++fd) close(fd);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    execv(args[0], args.data());
    _exit(127);
  }
  const int fork_error = errno;
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    error = error_text(fork_error);
    close(in[1]);
    close(out[0]);
    return false;
  }
  fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
  h.pid = pid;
  h.to = in[1];
  h.from = out[0];
  h.busy = false;
  h.received.clear();
  return true;
}

// Ends helper `h` (already ending, or told to), reaps it, and fails the
// task it held into `lost` with the way it ended.
void pool::end(helper_t& h, std::vector<outcome_t>* lost) {
  if (h.pid < 0) return;
  if (h.to >= 0) close(h.to);
  if (h.from >= 0) close(h.from);
  int raw = 0;
  if (lost == nullptr) kill(h.pid, SIGTERM);
  while (waitpid(h.pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (h.busy && lost != nullptr) {
    outcome_t o;
    o.id = h.task;
    o.status = kHelperLost;
    o.text = "the preparing process " + how_it_ended(raw);
    lost->push_back(o);
    --pending_;
  }
  h = helper_t{};
}

void pool::submit(task_t task) {
  queue_.push_back(std::move(task));
  ++pending_;
}

void pool::poll_fds(std::vector<pollfd>& fds) const {
  for (const helper_t& h : helpers_)
    if (h.busy) fds.push_back(pollfd{h.from, POLLIN, 0});
}

void pool::hand_on(std::vector<outcome_t>& out) {
  for (helper_t& h : helpers_) {
    if (queue_.empty()) return;
    if (h.busy) continue;
    task_t t = std::move(queue_.front());
    queue_.pop_front();
    std::string error;
    if (h.pid < 0 && !start(h, error)) {
      outcome_t o;
      o.id = t.id;
      o.status = kHelperLost;
      o.text = "cannot start a preparing process: " + error;
      out.push_back(o);
      --pending_;
      continue;
    }
    std::string body;
    put_u64(body, t.id);
    put_u32(body, static_cast<uint32_t>(t.fields.size()));
    for (const std::string& f : t.fields) put_text(body, f);
    const std::string m = framed(body);
    // One task at a time per helper: the pipe is empty, so this never
    // waits on the helper. A helper that ended while idle is replaced and
    // the task goes to the next one.
    if (writen(h.to, m.data(), m.size()) != static_cast<ssize_t>(m.size())) {
      end(h, &out);
      queue_.push_front(std::move(t));
      continue;
    }
    h.busy = true;
    h.task = t.id;
  }
}

std::vector<outcome_t> pool::take() {
  std::vector<outcome_t> out;
  for (helper_t& h : helpers_) {
    if (!h.busy) continue;
    char buf[4096];
    bool ended = false;
    for (;;) {
      const ssize_t n = read(h.from, buf, sizeof buf);
      if (n > 0) {
        h.received.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended = true;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    std::string body;
    bool bad = false;
    if (next_message(h.received, body, bad)) {
      reader r(body);
      outcome_t o;
      o.id = r.number<uint64_t>();
      o.status = static_cast<int>(r.number<uint32_t>());
      o.value = r.number<uint64_t>();
      o.text = r.text();
      if (r.ok() && o.id == h.task) {
        out.push_back(o);
        --pending_;
        h.busy = false;
        continue;
      }
      bad = true;
    }
    if (bad) kill(h.pid, SIGKILL);  // a helper that talks nonsense is replaced
    if (ended || bad) end(h, &out);
  }
  hand_on(out);
  return out;
}

void pool::stop() {
  for (helper_t& h : helpers_) end(h, nullptr);
  queue_.clear();
  pending_ = 0;
}

std::vector<pid_t> pool::pids() const {
  std::vector<pid_t> p;
  for (const helper_t& h : helpers_)
    if (h.pid > 0) p.push_back(h.pid);
  return p;
}

}  // namespace prepare
