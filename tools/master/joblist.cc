/*
 * Turns the text of a job list into job_entry_t records, and reads list text from a file or
 * standard input under fixed bounds. read_job_list chains the two: the whole text is gathered in
 * memory first and only then parsed line by line, so a failed read yields no jobs. Failures come
 * back as false with a message in `error`. Entries are appended to the caller's vector, and those
 * of the lines before a bad one stay there.
 */
#include "tools/master/joblist.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <map>
#include <sstream>

#include "common/error_text.h"
#include "common/names.h"

namespace master {

bool plain_file_name(const std::string& name) {
  // A NUL inside the text would cut the name the worker sees short.
  return name.find('\0') == std::string::npos && ::plain_file_name(name.c_str(), kFileNameBytes);
}

std::string default_key_name(const std::string& image, bool full) {
  if (full) return image + ".key";
  // Only the last dot counts: "a.b.jpg" gives "a.b.key". A dot in first place starts no extension,
  // so ".jpg" gives ".jpg.key" rather than a bare ".key".
  std::string::size_type dot = image.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? image : image.substr(0, dot);
  return stem + ".key";
}

bool parse_address(const std::string& text, node_id_t& out) {
  in_addr a{};
  // inet_pton returns 0 for malformed text, and `out` then keeps its old value. s_addr is already
  // in network order, so it is stored unconverted.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = a.s_addr;
  return true;
}

std::string address_text(node_id_t id) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = id;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool parse_job_list(const std::string& text, node_id_t default_depot,
                    std::vector<job_entry_t>& jobs, std::string& error, bool pool) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  // `number` is captured by reference, so the message names the line being parsed at the time of
  // the call. The result is always false, which lets callers write `return bad(...)`.
  auto bad = [&](const std::string& why) {
    error = "job list line " + std::to_string(number) + ": " + why;
    return false;
  };
  // Key name -> the line that named it first, and its image.
  std::map<std::string, std::pair<int, std::string>> key_lines;
  while (std::getline(in, line)) {
    ++number;
    // Checked here as well as in read_bounded, because this function also accepts text that did
    // not come through there.
    if (line.size() > kMaxJobLineBytes)
      return bad("longer than " + std::to_string(kMaxJobLineBytes) + " bytes");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words),
                               std::istream_iterator<std::string>()};
    // '#' starts a comment only as the first character of the first word. In "a.jpg # note" the
    // '#' is taken as the depot, and the line is refused.
    if (w.empty() || w[0][0] == '#') continue;
    if (w.size() > 3)
      return bad("expected NAME [DEPOT [KEY]], found " + std::to_string(w.size()) + " fields");
    job_entry_t job;
    job.image = w[0];
    if (!plain_file_name(job.image))
      return bad("image name \"" + job.image + "\" is not a file name of 1 to 38 characters");
    if (w.size() >= 2) {
      if (w[1] == "local") {
        job.depot = kBroadcastId;
      } else if (!parse_address(w[1], job.depot)) {
        return bad("\"" + w[1] + "\" is not a dotted IPv4 address or \"local\"");
      }
    } else if (pool) {
      // Pool mode wins over default_depot. The 0 stays in the entry, and the scheduler chooses a
      // depot each time it sends the job.
      job.depot = 0;
    } else if (default_depot != 0) {
      job.depot = default_depot;
    } else {
      return bad("no depot address on the line and no --depot given");
    }
    job.key = w.size() == 3 ? w[2] : default_key_name(job.image);
    if (!plain_file_name(job.key))
      return bad("key name \"" + job.key + "\" is not a file name of 1 to 38 characters");
    // emplace leaves an existing entry alone, so on a clash it still holds the earlier line.
    // "p.jpg" and "p.png" without a KEY both give "p.key" and clash here. The depot plays no part:
    // one key name at two depots is refused too.
    auto first = key_lines.emplace(job.key, std::make_pair(number, job.image));
    if (!first.second)
      return bad("key file " + job.key + " of " + job.image + " is also that of line " +
                 std::to_string(first.first->second.first) + " (" + first.first->second.second +
                 "); give one of them a key name of its own");
    jobs.push_back(job);
  }
  return true;
}

namespace {

// Reads the list on `fd` into `text`, bounded as read_job_list says.
bool read_bounded(int fd, const std::string& what, const std::string& path, std::string& text,
                  std::string& error) {
  char buf[65536];
  // Kept across reads, so a line split between two buffers is still measured as a whole.
  size_t line_bytes = 0;  // of the line not yet ended
  int line = 1;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + what + " " + path + ": " + error_text(errno);
      return false;
    }
    if (n == 0) return true;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        line_bytes = 0;
        ++line;
      } else if (++line_bytes > kMaxJobLineBytes) {
        error = what + " line " + std::to_string(line) + ": longer than " +
                std::to_string(kMaxJobLineBytes) + " bytes";
        return false;
      }
    }
    // Tested before the append, so `text` never grows past the limit; a list of exactly that size
    // is accepted.
    if (text.size() + static_cast<size_t>(n) > kMaxJobListBytes) {
      error =
          what + " " + path + " is larger than " + std::to_string(kMaxJobListBytes >> 20) + " MiB";
      return false;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

bool read_list_file(const std::string& path, const std::string& what, std::string& text,
                    std::string& error) {
  text.clear();
  // Standard input is not opened here, so this path returns without closing it.
  if (path == "-") return read_bounded(STDIN_FILENO, what, "(standard input)", text, error);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + what + " " + path + ": " + error_text(errno);
    return false;
  }
  bool ok = read_bounded(fd, what, path, text, error);
  ::close(fd);
  return ok;
}

bool read_job_list(const std::string& path, node_id_t default_depot, std::vector<job_entry_t>& jobs,
                   std::string& error, bool pool) {
  std::string text;
  return read_list_file(path, "job list", text, error) &&
         parse_job_list(text, default_depot, jobs, error, pool);
}

}  // namespace master
