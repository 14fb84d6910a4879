/*
 * Turns job list text into job_entry_t records and converts IPv4 addresses to and from their
 * network-order form. read_job_list takes in the whole file or standard input and hands the text
 * to parse_job_list, which splits each line into words and settles image, depot and key in that
 * order. Parsing stops at the first bad line, and the entries appended before it stay in jobs.
 */
#include "tools/master/joblist.h"

#include <arpa/inet.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "common/names.h"

namespace master {

// The leading :: reaches the function of common/names.h, which the one declared in this namespace
// would otherwise hide.
bool plain_file_name(const std::string& name) {
  // A NUL inside the text would cut the name the worker sees short.
  return name.find('\0') == std::string::npos && ::plain_file_name(name.c_str(), kFileNameBytes);
}

// "a.b.jpg" gives "a.b.key"; a dot in first place starts no extension, so ".raw" gives ".raw.key".
std::string default_key_name(const std::string& image) {
  std::string::size_type dot = image.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? image : image.substr(0, dot);
  return stem + ".key";
}

bool parse_address(const std::string& text, node_id_t& out) {
  in_addr a{};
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
  auto bad = [&](const std::string& why) {
    error = "job list line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words),
                               std::istream_iterator<std::string>()};
    // The words are split first, so an indented '#' also marks a comment, while one after NAME is
    // an ordinary field.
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
      // Takes precedence over default_depot; scheduler::depot_for reads 0 as a free choice.
      job.depot = 0;
    } else if (default_depot != 0) {
      job.depot = default_depot;
    } else {
      return bad("no depot address on the line and no --depot given");
    }
    job.key = w.size() == 3 ? w[2] : default_key_name(job.image);
    // A default name needs the check too: an image of 36 characters plus ".a" fits in 38, but its
    // key takes 40.
    if (!plain_file_name(job.key))
      return bad("key name \"" + job.key + "\" is not a file name of 1 to 38 characters");
    jobs.push_back(job);
  }
  return true;
}

bool read_job_list(const std::string& path, node_id_t default_depot, std::vector<job_entry_t>& jobs,
                   std::string& error, bool pool) {
  std::ostringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      error = "cannot open job list " + path;
      return false;
    }
    text << f.rdbuf();
  }
  return parse_job_list(text.str(), default_depot, jobs, error, pool);
}

}  // namespace master
