// Confirming key files: a job counts as done only once its key file is
// stored, complete, where the batch wants it (the worker reports success
// before its key writer has sent anything, and a write to a depot that is
// down is lost without a word).
//
// A key file is complete when it reads as one: a header line "N 128", then
// exactly 2N lines, the last one ended; its length is then also within the
// bounds that N records can take. The text is checked as it streams by, so
// a check holds one block in memory whatever the file's length.
//
// key_checker runs the depot exchanges on threads of its own so that the
// master's loop never waits on a depot; submit() and take() are safe from
// any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/records.h"
#include "tools/master/joblist.h"

namespace master {

enum class key_verdict { complete, missing, incomplete, unreachable };

struct key_check_t {
  key_verdict verdict = key_verdict::missing;
  long keypoints = -1;  // N of the header when it could be read
  uint64_t bytes = 0;   // the file's length
  std::string detail;   // what was wrong, for the user
};

// Follows a key file's text block by block.
class key_text_check {
 public:
  void feed(const char* data, size_t n);
  // The verdict once all `total` bytes have been fed (fewer: the transfer
  // broke off).
  key_check_t finish(uint64_t total) const;

 private:
  std::string header_;  // the header line so far
  bool header_done_ = false;
  bool header_bad_ = false;
  long keypoints_ = -1;
  uint64_t lines_ = 0;  // newlines seen
  uint64_t fed_ = 0;
  char last_ = 0;
};

// Checks the key file at `path` on this machine.
key_check_t check_local_key(const std::string& path);

// Reads key file `name` through the read service of the depot at
// `depot`:`port` (directory 2) and checks it. `sender` goes into the
// request. Gives up after `timeout_s` without progress.
key_check_t check_depot_key(node_id_t depot, int port, node_id_t sender, const std::string& name,
                            double timeout_s);

// The length of job `entry`'s key file where the batch put it (below
// `key_dir`, or at its folder-batch path), or `arrived`'s length when it
// stays at a depot or cannot be looked at.
long long placed_key_bytes(const job_entry_t& entry, const std::string& key_dir,
                           const key_check_t& arrived);

class key_checker {
 public:
  // `threads` exchanges at most at once.
  key_checker(int threads, node_id_t sender, double timeout_s);
  ~key_checker();
  key_checker(const key_checker&) = delete;
  key_checker& operator=(const key_checker&) = delete;

  void submit(size_t job, node_id_t depot, int port, const std::string& name);
  // The checks finished since the last call.
  std::vector<std::pair<size_t, key_check_t>> take();

 private:
  struct request_t {
    size_t job;
    node_id_t depot;
    int port;
    std::string name;
  };
  void run();

  const node_id_t sender_;
  const double timeout_s_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;                                    // guarded by mu_
  std::deque<request_t> queue_;                          // guarded by mu_
  std::vector<std::pair<size_t, key_check_t>> results_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace master
