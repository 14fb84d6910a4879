/*
 * Decides whether a key file is whole by streaming its text through key_text_check, from a local
 * path or from a depot's read service over TCP. Both readers feed the blocks in file order and
 * then call finish once, which turns the counts into a verdict. key_checker runs the depot check
 * on several threads: submit queues a request, run carries it out, and take hands back what has
 * finished. The queue, the results and the stop flag share one mutex, which is not held during an
 * exchange.
 */
#include "tools/master/keycheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/error_text.h"
#include "common/transfer.h"

namespace master {

namespace {

// Shortest and longest text of one key point in either layout a worker
// writes: a line of four numbers ("%5.3f", or the GPU slot's shortest form,
// "0" at least; at most 16 characters, which holds any coordinate of a
// 2^31-pixel image), then 128 values of 0 to 512, each with one blank, and
// the line end.
constexpr uint64_t kMinRecordBytes = 4 * 1 + 3 + 1 + 128 * 2 + 1;
// The sums are 265 bytes for the shortest record and 581 for the longest.
constexpr uint64_t kMaxRecordBytes = 4 * 16 + 3 + 1 + 128 * 4 + 1;
// Caps what header_ can hold when the data has no early line end and so is no key file.
constexpr size_t kMaxHeaderBytes = 32;
constexpr size_t kLocalReadBytes = size_t{1} << 20;

}  // namespace

// Blocks may be split anywhere, even inside the header, since all progress is kept in members.
void key_text_check::feed(const char* data, size_t n) {
  // The header byte by byte; past it only the line ends count, which a
  // whole block's count finds far faster than a loop with a branch a byte.
  size_t i = 0;
  // Stops with `i` just past the header's newline, which is counted in here; the block count below
  // starts at `i` and so does not count it twice.
  for (; i < n && !header_done_; ++i) {
    const char c = data[i];
    if (c == '\n') {
      header_done_ = true;
      ++lines_;
      // "N 128" with N a decimal number.
      size_t blank = header_.find(' ');
      // At most 12 digits, which keeps std::stol in range where long has 64 bits. For "1000 128"
      // the blank is at 4, the digits are 0 to 3, and the rest must be exactly " 128"; a trailing
      // '\r' makes the header bad.
      bool digits = blank != std::string::npos && blank > 0 && blank <= 12;
      for (size_t k = 0; digits && k < blank; ++k) digits = header_[k] >= '0' && header_[k] <= '9';
      if (digits && header_.compare(blank, std::string::npos, " 128") == 0)
        keypoints_ = std::stol(header_.substr(0, blank));
      else
        header_bad_ = true;
    } else if (header_.size() < kMaxHeaderBytes) {
      header_ += c;
    } else {
      header_bad_ = true;
    }
  }
  lines_ += static_cast<uint64_t>(std::count(data + i, data + n, '\n'));
  fed_ += n;
  // An empty block must not disturb this: finish uses it to tell whether the last line was ended.
  if (n > 0) last_ = data[n - 1];
}

key_check_t key_text_check::finish(uint64_t total) const {
  key_check_t r;
  r.bytes = total;
  r.verdict = key_verdict::incomplete;
  // Comes first, so that a transfer cut inside the header is reported as broken off and not as a
  // bad header.
  if (fed_ < total) {
    r.detail = "transfer broke off after " + std::to_string(fed_) + " of " + std::to_string(total) +
               " bytes";
    return r;
  }
  if (header_bad_ || !header_done_) {
    r.detail = "no \"N 128\" header line";
    return r;
  }
  r.keypoints = keypoints_;
  const uint64_t n = static_cast<uint64_t>(keypoints_);
  const uint64_t head = header_.size() + 1;
  // Each key point takes two lines. A header "1000 128" is 9 bytes with its newline, so the file
  // needs 2001 lines and between 265,009 and 581,009 bytes.
  if (lines_ != 1 + 2 * n || last_ != '\n' || total < head + n * kMinRecordBytes ||
      total > head + n * kMaxRecordBytes) {
    r.detail = std::to_string(total) + " bytes, " + std::to_string(lines_) +
               " lines for a header of " + std::to_string(keypoints_) + " key points";
    return r;
  }
  r.verdict = key_verdict::complete;
  return r;
}

long long placed_key_bytes(const job_entry_t& entry, const std::string& key_dir,
                           const key_check_t& arrived) {
  // The folder-batch path takes precedence over key_dir. With neither set, `path` stays empty and
  // the arrived length is returned.
  std::string path = entry.key_path;
  if (path.empty() && !key_dir.empty())
    path = key_dir.back() == '/' ? key_dir + entry.key : key_dir + "/" + entry.key;
  struct stat st {};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return static_cast<long long>(st.st_size);
  return static_cast<long long>(arrived.bytes);
}

key_check_t check_local_key(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    key_check_t r;
    r.verdict = key_verdict::missing;
    r.detail = error_text(errno);
    return r;
  }
  key_text_check check;
  // A few large reads rather than thousands of block-sized ones: a key
  // file of a 12-MP photo is some 16 MB.
  std::vector<char> buf(kLocalReadBytes);
  ssize_t n;
  // Counts what was really read, so finish never sees a shortfall here; a read error has to be
  // caught separately below.
  uint64_t total = 0;
  while ((n = readn(fd, buf.data(), buf.size())) > 0) {
    check.feed(buf.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  ::close(fd);
  key_check_t r = check.finish(total);
  // Overrides finish, because the bytes read before the error could by themselves look like a
  // complete file.
  if (n < 0) {
    r.verdict = key_verdict::incomplete;
    r.detail = "read error";
  }
  return r;
}

key_check_t check_depot_key(node_id_t depot, int port, node_id_t sender, const std::string& name,
                            double timeout_s) {
  key_check_t r;
  // Stands for each failure up to the depot's reply; after that the verdict is `missing` or
  // whatever finish decides.
  r.verdict = key_verdict::unreachable;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.detail = std::string("socket: ") + error_text(errno);
    return r;
  }
  // Connect, sends and receives give up after the time-out.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_s);
  // 2.5 s becomes 2 s and 500000 µs. A time-out of 0 would mean waiting without limit. The options
  // must be set before connect to cover it as well.
  tv.tv_usec = static_cast<suseconds_t>((timeout_s - std::floor(timeout_s)) * 1e6);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = depot;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    r.detail = std::string("depot read service: ") + error_text(errno);
    ::close(fd);
    return r;
  }
  file_msg_t m;
  std::memset(&m, 0, sizeof m);
  m.sender = sender;
  m.file.owner = depot;
  m.file.directory = kDirKeys;
  // A longer name is cut; the memset above leaves the terminating NUL in place.
  std::memcpy(m.file.name, name.c_str(), std::min(name.size(), kFileNameBytes - 1));
  m.type = kFileRead;
  file_msg_t reply;
  if (sendn(fd, &m, sizeof m) != static_cast<ssize_t>(sizeof m) ||
      readn(fd, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) {
    r.detail = "no reply from the depot's read service";
    ::close(fd);
    return r;
  }
  if (reply.status != kReadFound) {
    r.verdict = key_verdict::missing;
    r.detail = reply.status == kReadNotFound ? "not at the depot" : "the depot refused the request";
    ::close(fd);
    return r;
  }
  // The blocks as the depot sends them; readn waits for each whole block.
  key_text_check check;
  char buf[kBlockBytes];
  uint64_t got = 0;
  const uint64_t size = reply.file.size;
  while (got < size) {
    // Never asks for more than the rest of the file, so the last read does not wait for bytes that
    // will not come.
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, size - got));
    ssize_t n = readn(fd, buf, want);
    if (n <= 0) break;
    check.feed(buf, static_cast<size_t>(n));
    got += static_cast<uint64_t>(n);
    if (static_cast<size_t>(n) < want) break;
  }
  ::close(fd);
  // Given the announced size, not `got`, so a loop that ended early is reported as a broken-off
  // transfer.
  return check.finish(size);
}

key_checker::key_checker(int threads, node_id_t sender, double timeout_s)
    : sender_(sender), timeout_s_(timeout_s) {
  // At least one thread runs, even for a count of zero or less; with none, submitted checks would
  // never finish.
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { run(); });
}

// Requests still queued are dropped, but a check already under way runs to its end, so the join
// can last as long as that exchange. The flag is set under the lock so that no thread misses it
// between testing and sleeping.
key_checker::~key_checker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void key_checker::submit(size_t job, node_id_t depot, int port, const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back({job, depot, port, name});
  }
  wake_.notify_one();
}

// Does not wait: the result is empty when nothing has finished. `job` comes back as it was
// submitted, to match a result to its request.
std::vector<std::pair<size_t, key_check_t>> key_checker::take() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<size_t, key_check_t>> out;
  out.swap(results_);
  return out;
}

void key_checker::run() {
  for (;;) {
    request_t req;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      req = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the lock released, so submit, take and the other threads are not held up by a slow
    // depot.
    key_check_t r = check_depot_key(req.depot, req.port, sender_, req.name, timeout_s_);
    std::lock_guard<std::mutex> lock(mu_);
    results_.emplace_back(req.job, std::move(r));
  }
}

}  // namespace master
