/*
 * Turns the state of a scheduler into what the user reads: a text summary, a JSON summary, lines
 * for single jobs and a running progress display. Both summaries walk jobs() and workers() and
 * change nothing in the scheduler; progress remembers between calls what it has drawn and how far
 * it has read finish_order(). Names pass through line_text for text and json_string for JSON, so
 * odd bytes in a path cannot break either format. Extraction times come from a slot_clock, which
 * must be given a worker's completions before it can tell when a slot of that worker came free.
 */
#include "tools/master/summary.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <iterator>
#include <sstream>

#include "common/version.h"

namespace master {

namespace {

std::string fixed(double v, int decimals) {
  // Longer results are cut to the 63 characters that fit before the terminator.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

const char* status_name(job_status s) {
  // There is no default case, so a compiler that checks enum switches can point out a status added
  // later without a name. The names also go into the JSON as the "status" value, so rewording one
  // changes that output too.
  switch (s) {
    case job_status::waiting:
      return "waiting";
    case job_status::in_flight:
      return "in flight";
    case job_status::awaiting_key:
      return "awaiting key";
    case job_status::done:
      return "done";
    case job_status::failed:
      return "failed";
    case job_status::interrupted:
      return "interrupted";
  }
  return "?";
}

// A run of zero or negative length gives 0 rather than a division by zero, which would print as
// inf or nan, and JSON has neither.
double rate(size_t done, double seconds) { return seconds > 0 ? done / seconds : 0.0; }

// Length of the well-formed UTF-8 sequence at text[i], or 0 when there is
// none (a stray continuation byte, a cut sequence, an overlong form, a
// surrogate, or a code point above U+10FFFF).
size_t utf8_length(const std::string& text, size_t i) {
  // Plain char may be signed; without the cast a byte such as 0xE2 would be negative and the
  // shifts and comparisons below would misjudge it.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4.
  // Anything else, including a continuation byte 10xxxxxx, cannot start a sequence.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // This must come before the loop, which reads up to text[i + n - 1].
  if (n == 0 || i + n > text.size()) return 0;
  // Keeps the payload bits of the lead byte; each continuation byte then adds six. E2 82 AC gives
  // 0x2, then 0x82, then 0x20AC.
  uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Smallest code point that needs n bytes, indexed by n. C0 80 decodes to 0, below 0x80, and so
  // is refused as overlong.
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// ", \"<field>_hex\": ..." with the name's bytes when the name is not
// UTF-8: the text field then holds U+FFFD for each stray byte.
std::string hex_if_not_utf8(const char* field, const std::string& name) {
  // The result starts with a comma, so it must follow a field already written. `field` goes in
  // unescaped and has to be a plain name.
  return valid_utf8(name) ? "" : std::string(", \"") + field + "_hex\": \"" + hex(name) + "\"";
}

// Negative means unknown, as the -1 defaults in job_state_t do; a real count of 0 stays 0.
std::string count_or_null(long long n) { return n < 0 ? "null" : std::to_string(n); }

}  // namespace

bool valid_utf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = utf8_length(text, i);
      if (n == 0) {
        out += "\\ufffd";
      } else {
        out.append(text, i, n);
        // The loop's own ++i takes the last step; a bad byte skips this and advances by one only.
        i += n - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Keeps a name on one line of output. The backslash is doubled so that a real newline, shown as
// \n, differs from a name holding a backslash and an n. Bytes from 0x80 up pass unchanged, whether
// or not they form UTF-8.
std::string line_text(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// `one` and `many` bring their own leading space. Only exactly 1 takes `one`, so 0 gives "0
// bytes".
std::string plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + (n == 1 ? one : many);
}

}  // namespace

void skip_list::add(const std::string& path, const std::string& reason, skip_kind kind) {
  files_.push_back({path, reason, kind});
}

size_t skip_list::count(skip_kind kind) const {
  size_t n = 0;
  // The comparison adds 1 or 0.
  for (const skipped_file_t& f : files_) n += f.kind == kind;
  return n;
}

std::string skip_list::line() const {
  std::string s = "skipped: " + std::to_string(count(skip_kind::up_to_date)) + " up to date, " +
                  std::to_string(count(skip_kind::not_image)) + " not images, " +
                  std::to_string(count(skip_kind::undecodable)) + " could not be decoded";
  // The first three counts are shown even when zero; these two appear only when there is something
  // to tell.
  if (size_t n = count(skip_kind::unreadable)) s += ", " + std::to_string(n) + " could not be read";
  if (size_t n = count(skip_kind::key_clash))
    s += ", " + std::to_string(n) + " sharing a key file name";
  return s;
}

// Estimates how long the job occupied a slot, or -1 when that is unknown. A loaded image may still
// have waited behind other jobs, so the start is the later of its load report (or first send,
// without one) and the moment a slot came free. With 2 slots, completions at 10, 11, 12 and 13 and
// a load at 5, the job completed at 13 started at 11 and took 2 s.
double slot_clock::seconds(const job_state_t& job, int slots) const {
  if (job.completed_at < 0) return -1;
  double start = job.loaded_at >= 0 ? job.loaded_at : job.first_sent;
  auto w = done_.find(job.worker);
  if (w != done_.end()) {
    // The slot this job ran in came free at the slots-th completion before
    // its own on that worker.
    auto it = w->second.lower_bound(job.completed_at);
    // lower_bound excludes the job's own completion, so each step back is to an earlier one. With
    // fewer than `slots` of them the job found a slot that had not been used up, and the start
    // stays as it was.
    int k = 0;
    for (; k < slots && it != w->second.begin(); ++k) --it;
    if (k == slots && slots > 0) start = std::max(start, *it);
  }
  return start >= 0 && job.completed_at >= start ? job.completed_at - start : -1;
}

namespace {

int slots_of(const scheduler& s, node_id_t worker) {
  auto w = s.workers().find(worker);
  // An unknown worker, or one announcing a power of 0, counts as having one slot.
  return w == s.workers().end() ? 1 : std::max(1, int{w->second.compute_power});
}

// The extraction seconds of every job of `s`.
std::vector<double> extraction_seconds(const scheduler& s) {
  slot_clock clock;
  // Two passes are needed: jobs() is in job order, not completion order, so all completions must
  // be recorded before the first time is worked out. The result has one entry per job, at the same
  // index.
  for (const job_state_t& j : s.jobs())
    if (j.completed_at >= 0) clock.completed(j.worker, j.completed_at);
  std::vector<double> out;
  out.reserve(s.jobs().size());
  for (const job_state_t& j : s.jobs()) out.push_back(clock.seconds(j, slots_of(s, j.worker)));
  return out;
}

std::string done_text(const job_state_t& j, double seconds) {
  return (j.key_bytes >= 0 ? plural(j.key_bytes, " byte", " bytes") : "size unknown") + ", " +
         (j.keypoints >= 0 ? plural(j.keypoints, " key point", " key points")
                           : "key points unknown") +
         ", " + plural(j.attempts, " attempt", " attempts") + ", " + address_text(j.worker) + ", " +
         (seconds >= 0 ? fixed(seconds, 3) + " s" : "time unknown");
}

// The names the user knows a job by: a folder batch's own paths, else the
// job list's names.
const std::string& image_name(const job_entry_t& e) {
  // Returns a reference into the entry, so it is valid only as long as the entry is.
  return e.source.empty() ? e.image : e.source;
}
const std::string& key_name(const job_entry_t& e) {
  return e.key_path.empty() ? e.key : e.key_path;
}

// From first send to finish, so it includes time lost to re-sends and to waiting for the key file,
// unlike the extraction seconds. -1 if the job was never sent or has not ended.
double turnaround_seconds(const job_state_t& j) {
  return j.first_sent >= 0 && j.finished >= 0 ? j.finished - j.first_sent : -1;
}

// One line of the summary for job `j`.
std::string job_line(const job_state_t& j, double seconds) {
  const std::string names =
      line_text(image_name(j.entry)) + " -> " + line_text(key_name(j.entry)) + ": ";
  // The parentheses make ": " + names a std::string first; two C strings cannot be added. Without
  // a reason the status name stands in for it.
  if (j.status != job_status::done)
    return status_name(j.status) + (": " + names) +
           line_text(j.reason.empty() ? status_name(j.status) : j.reason);
  return "done: " + names + done_text(j, seconds);
}

}  // namespace

std::string summary_text(const scheduler& s, double seconds) {
  std::ostringstream o;
  // Withdrawn jobs still count here and get a line below until drop_withdrawn has removed them.
  const size_t total = s.jobs().size();
  if (total == 0) return "sift-master: 0 jobs: 0 done, 0 failed; nothing to do\n";
  o << "sift-master: " << total << (total == 1 ? " job: " : " jobs: ") << s.done_count()
    << " done, " << s.failed_count() << " failed, ";
  if (s.interrupted_count() > 0) o << s.interrupted_count() << " interrupted, ";
  o << s.resent_count() << " re-sent; " << fixed(seconds, 2) << " s, "
    << fixed(rate(s.done_count(), seconds), 2) << " images/s\n";
  const std::vector<double> secs = extraction_seconds(s);
  for (size_t k = 0; k < total; ++k) o << job_line(s.jobs()[k], secs[k]) << "\n";
  for (const auto& [id, w] : s.workers()) {
    // compute_power is a uint8_t, which a stream would print as a character; int{} makes it a
    // number.
    o << "worker " << address_text(id) << " (compute_power " << int{w.compute_power}
      << "): " << w.sent << " sent, " << w.done << " done, " << w.lost << " lost"
      << (w.live ? "" : ", gone") << "\n";
  }
  return o.str();
}

std::string summary_json(const scheduler& s, double seconds, const skip_list* skipped) {
  std::ostringstream o;
  o << "{\n  \"version\": " << json_string(SIFT_VERSION) << ",\n  \"jobs\": " << s.jobs().size()
    << ",\n  \"done\": " << s.done_count() << ",\n  \"failed\": " << s.failed_count()
    << ",\n  \"interrupted\": " << s.interrupted_count()
    << ",\n  \"skipped\": " << (skipped ? skipped->files().size() : 0)
    << ",\n  \"resent\": " << s.resent_count() << ",\n  \"seconds\": " << fixed(seconds, 3)
    << ",\n  \"images_per_second\": " << fixed(rate(s.done_count(), seconds), 3)
    << ",\n  \"workers\": [";
  // `first` puts the comma before each element except the first, and is reset for each list. If it
  // is still true at the end the list was empty and closes on the same line as [].
  bool first = true;
  for (const auto& [id, w] : s.workers()) {
    o << (first ? "\n" : ",\n") << "    {\"id\": " << json_string(address_text(id))
      << ", \"compute_power\": " << int{w.compute_power} << ", \"sent\": " << w.sent
      << ", \"done\": " << w.done << ", \"lost\": " << w.lost << "}";
    first = false;
  }
  o << (first ? "],\n" : "\n  ],\n") << "  \"outcomes\": [";
  first = true;
  const std::vector<double> extraction = extraction_seconds(s);
  for (size_t k = 0; k < s.jobs().size(); ++k) {
    const job_state_t& j = s.jobs()[k];
    const double secs = extraction[k], turnaround = turnaround_seconds(j);
    // The depot the last attempt used, else the one the job's entry names; a job with neither gets
    // an empty string.
    const node_id_t depot = j.depot != 0 ? j.depot : j.entry.depot;
    const std::string& image = image_name(j.entry);
    const std::string& key = key_name(j.entry);
    o << (first ? "\n" : ",\n") << "    {\"image\": " << json_string(image)
      << hex_if_not_utf8("image", image) << ", \"key\": " << json_string(key)
      << hex_if_not_utf8("key", key);
    // A folder batch's names at the depot (what the workers' logs show).
    if (!j.entry.source.empty())
      o << ", \"depot_image\": " << json_string(j.entry.image)
        << ", \"depot_key\": " << json_string(j.entry.key);
    o << ", \"depot\": " << json_string(depot != 0 ? address_text(depot) : "")
      << ", \"status\": " << json_string(status_name(j.status)) << ", \"attempts\": " << j.attempts
      << ", \"size\": " << (j.entry.size > 0 ? std::to_string(j.entry.size) : "null")
      << ", \"keypoints\": " << count_or_null(j.keypoints)
      << ", \"key_bytes\": " << count_or_null(j.key_bytes)
      << ", \"worker\": " << json_string(j.worker ? address_text(j.worker) : "")
      << ", \"seconds\": " << (secs >= 0 ? fixed(secs, 3) : "null")
      << ", \"turnaround_seconds\": " << (turnaround >= 0 ? fixed(turnaround, 3) : "null")
      << ", \"reason\": " << json_string(j.reason) << "}";
    first = false;
  }
  o << (first ? "],\n" : "\n  ],\n") << "  \"skipped_files\": [";
  first = true;
  if (skipped)
    for (const skipped_file_t& f : skipped->files()) {
      o << (first ? "\n" : ",\n") << "    {\"path\": " << json_string(f.path)
        << hex_if_not_utf8("path", f.path) << ", \"reason\": " << json_string(f.reason) << "}";
      first = false;
    }
  o << (first ? "]\n" : "\n  ]\n") << "}\n";
  return o.str();
}

std::string joined_text(node_id_t worker, int compute_power, double seconds) {
  return "sift-master: worker " + address_text(worker) + " joined (compute_power " +
         std::to_string(compute_power) + ") at " + fixed(seconds, 3) + " s";
}

std::string progress::rate_text(size_t finished, size_t total, double seconds) {
  // Both cases would divide by zero below.
  if (finished == 0 || seconds <= 0) return "ETA unknown";
  const double r = finished / seconds;
  char buf[96];
  // Assumes the rest goes at the average rate so far: 20 of 100 in 10 s is 2.0 images/s, ETA 40.0
  // s. `finished` must not exceed `total`, since the unsigned difference would wrap.
  std::snprintf(buf, sizeof buf, "%.1f images/s, ETA %.1f s", r, (total - finished) / r);
  return buf;
}

void progress::update(size_t finished, size_t failed, size_t total, size_t live_workers,
                      double seconds) {
  if (mode_ == mode::none || total == 0) return;
  // Rounds down, so 100 appears only when every job has finished: 199 of 200 is 99.
  const long percent = static_cast<long>(finished * 100 / total);
  const std::string eta = rate_text(finished, total, seconds);
  if (mode_ == mode::bar) {
    // Redrawn when a job has finished, else four times a second for the clock.
    if (drawn_ && finished == drawn_finished_ && seconds - drawn_at_ < 0.25) return;
    drawn_finished_ = finished;
    drawn_at_ = seconds;
    constexpr int kWidth = 30;
    // 7 of 20 jobs fill 7 * 30 / 20 = 10 of the 30 places.
    const int filled = static_cast<int>(finished * kWidth / total);
    // The leading \r and the missing newline make each drawing overwrite the last. The bar counts
    // failed jobs apart from done ones, while the line format below counts them within the
    // finished.
    std::fprintf(out_, "\r[%s%s] %3ld%% %zu/%zu done, %zu failed, %s, %.1f s, %s ",
                 std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(),
                 percent, finished - failed, total, failed,
                 plural(static_cast<long long>(live_workers), " worker", " workers").c_str(),
                 seconds, eta.c_str());
    std::fflush(out_);
    drawn_ = true;
    return;
  }
  // One line per step reached: with a step of 10, 34% and 37% both give 3 and only the first
  // prints. A jump over several steps prints one line. Without a step, each change of percent
  // prints.
  const long step = step_ > 0 ? percent / step_ : percent;
  if (step == last_step_) return;
  last_step_ = step;
  std::fprintf(out_, "progress: %ld%% (%zu of %zu jobs finished, %zu failed, %s, %.1f s, %s)\n",
               percent, finished, total, failed,
               plural(static_cast<long long>(live_workers), " worker", " workers").c_str(), seconds,
               eta.c_str());
  std::fflush(out_);
}

void progress::note(const std::string& line) {
  // On the bar's line: wipe it, so that the message stands alone and the
  // next update draws the bar afresh below it.
  if (mode_ == mode::bar && drawn_) std::fputs("\r\033[K", out_);
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
  // Lets the next update past its throttle and tells end() that no bar is left open.
  drawn_ = false;
}

void progress::notef(const char* format, ...) {
  char buf[1024];
  // Text beyond 1023 bytes is cut. note() prints the result through "%s", so percent signs in it
  // are not read as a format again.
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  note(buf);
}

void progress::finished_jobs(const scheduler& s) {
  const std::vector<size_t>& order = s.finish_order();
  // noted_ keeps its place between calls, so each finished job is handled once however often this
  // is called.
  for (; noted_ < order.size(); ++noted_) {
    const job_state_t& j = s.jobs()[order[noted_]];
    if (j.withdrawn) continue;  // its image turned out to be no job
    // Recorded even when no line is printed per image, and before the job's own time is asked for.
    if (j.completed_at >= 0) clock_.completed(j.worker, j.completed_at);
    if (per_image_) note(job_line(j, clock_.seconds(j, slots_of(s, j.worker))));
  }
}

void progress::end() {
  // Moves off the bar's line so that later output starts on a new one; after a note() the cursor
  // is already there.
  if (mode_ == mode::bar && drawn_) {
    std::fputc('\n', out_);
    std::fflush(out_);
  }
}

}  // namespace master
