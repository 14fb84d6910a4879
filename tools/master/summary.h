// What the master tells its user: the progress display while the batch runs
// and the summary (text and JSON) at its end. Writes only to the streams it
// is given; not thread-safe.
#pragma once

#include <cstdio>
#include <string>

#include "tools/master/scheduler.h"

namespace master {

// The end-of-batch summary: counts, time, rate; one line per image (done:
// its size, key points, attempts, worker and seconds; failed or
// interrupted: the reason its reports gave); one line per worker. A folder
// batch's images go by their paths below the folder and their key files'
// paths below the output folder, not by the names they had at the depot.
std::string summary_text(const scheduler& s, double seconds);

// The same as a JSON document with the program's version and one entry per
// job. Sizes and key-point counts that are not known are null. A folder
// batch's outcomes also give the names at the depot ("depot_image",
// "depot_key").
std::string summary_json(const scheduler& s, double seconds);

// Text with JSON string escaping (quotes included). Bytes that are not
// part of well-formed UTF-8 become U+FFFD, so the document stays valid.
std::string json_string(const std::string& text);
bool valid_utf8(const std::string& text);

// Progress on a terminal: one bar redrawn in place. Otherwise one plain line
// each time another `step_percent` of the jobs has finished. Both show the
// rate of finished jobs so far and the time the rest will take at it.
class progress {
 public:
  enum class mode { none, bar, lines };
  progress(std::FILE* out, mode m, int step_percent = 5)
      : out_(out), mode_(m), step_(step_percent) {}
  void update(size_t finished, size_t failed, size_t total, size_t live_workers, double seconds);
  // Ends the bar's line.
  void end();
  // "12.5 images/s, ETA 3.2 s" at the rate so far ("ETA unknown" before the
  // first job has finished).
  static std::string rate_text(size_t finished, size_t total, double seconds);

 private:
  std::FILE* out_;
  mode mode_;
  int step_;
  long last_step_ = -1;
  bool drawn_ = false;
  size_t drawn_finished_ = 0;
  double drawn_at_ = 0;
};

}  // namespace master
