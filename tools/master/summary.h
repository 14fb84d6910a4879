// What the master tells its user: the progress display while the batch runs
// and the summary (text and JSON) at its end. Writes only to the streams it
// is given; not thread-safe.
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/master/scheduler.h"

namespace master {

// Why a file of a folder batch was not sent. Each skipped file has one
// kind, so that it is counted once.
enum class skip_kind { up_to_date, not_image, undecodable, unreadable, key_clash };

struct skipped_file_t {
  std::string path;  // below the folder
  std::string reason;
  skip_kind kind;
};

// The files a folder batch passed over, with their reasons.
class skip_list {
 public:
  void add(const std::string& path, const std::string& reason, skip_kind kind);
  size_t count(skip_kind kind) const;
  const std::vector<skipped_file_t>& files() const { return files_; }
  // "skipped: 1 up to date, 2 not images, 0 could not be decoded", with
  // ", N could not be read" and ", N sharing a key file name" when there
  // are any.
  std::string line() const;

 private:
  std::vector<skipped_file_t> files_;
};

// `text` as one line of a summary: backslashes, line ends and other
// control characters written as C escapes ("\\", "\n", "\x01").
std::string line_text(const std::string& text);

// How long a job spent in a worker's slot, as well as the master can tell:
// from its load report (else its send) or the moment one of the worker's
// slots came free, whichever is later, to its completion report. A worker
// of compute_power P is taken to run P jobs at once, so a slot comes free
// at the P-th completion before this one on that worker.
class slot_clock {
 public:
  void completed(node_id_t worker, double at) { done_[worker].insert(at); }
  // -1 when the job's completion is not known.
  double seconds(const job_state_t& job, int slots) const;

 private:
  std::map<node_id_t, std::multiset<double>> done_;
};

// The end-of-batch summary: counts, time, rate; one line per image (done:
// its key file's size, key points, attempts, worker and the seconds of its
// extraction; failed or
// interrupted: the reason its reports gave); one line per worker. A folder
// batch's images go by their paths below the folder and their key files'
// paths below the output folder, not by the names they had at the depot.
std::string summary_text(const scheduler& s, double seconds);

// The same as a JSON document with the program's version and one entry per
// job. Sizes and key-point counts that are not known are null. A folder
// batch's outcomes also give the names at the depot ("depot_image",
// "depot_key"); `skipped`, when given, lists the files it did not send.
std::string summary_json(const scheduler& s, double seconds, const skip_list* skipped = nullptr);

// Text with JSON string escaping (quotes included). Bytes that are not
// part of well-formed UTF-8 become U+FFFD, so the document stays valid.
std::string json_string(const std::string& text);
bool valid_utf8(const std::string& text);

// "worker 127.0.0.2 joined (compute_power 4) at 0.512 s"
std::string joined_text(node_id_t worker, int compute_power, double seconds);

// Progress on a terminal: one bar redrawn in place. Otherwise one plain line
// each time another `step_percent` of the jobs has finished. Both show the
// rate of finished jobs so far and the time the rest will take at it.
// Messages go through note(), on lines of their own above the bar; with
// `per_image`, each finished job gets one such line.
class progress {
 public:
  enum class mode { none, bar, lines };
  progress(std::FILE* out, mode m, int step_percent = 5, bool per_image = false)
      : out_(out), mode_(m), step_(step_percent), per_image_(per_image) {}
  void update(size_t finished, size_t failed, size_t total, size_t live_workers, double seconds);
  // One message line (without its line end); the bar is redrawn below it
  // at the next update.
  void note(const std::string& line);
  // The same with printf formatting.
  void notef(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The jobs of `s` that finished since the last call, one line each when
  // per_image.
  void finished_jobs(const scheduler& s);
  // Ends the bar's line.
  void end();
  // "12.5 images/s, ETA 3.2 s" at the rate so far ("ETA unknown" before the
  // first job has finished).
  static std::string rate_text(size_t finished, size_t total, double seconds);

 private:
  std::FILE* out_;
  mode mode_;
  int step_;
  bool per_image_;
  size_t noted_ = 0;  // jobs of finish_order() seen by finished_jobs
  slot_clock clock_;
  long last_step_ = -1;
  bool drawn_ = false;
  size_t drawn_finished_ = 0;
  double drawn_at_ = 0;
};

}  // namespace master
