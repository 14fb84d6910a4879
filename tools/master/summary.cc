/*
 * Turns a scheduler's state into the closing report, as text or JSON, and shows progress while
 * jobs finish. Both reports read the scheduler through its const accessors and share the helpers
 * for names, rates and durations, so their figures agree; neither changes it. Names in the JSON
 * pass through an escaper that uses the same UTF-8 decoder as the validity check. The progress
 * display keeps its own memory of what it last drew and takes its counts from the caller, which
 * calls end() after the last update.
 */
#include "tools/master/summary.h"

#include <cinttypes>
#include <sstream>

#include "common/version.h"

namespace master {

namespace {

// Output is cut at 63 characters by the buffer; 1.5 with two decimals gives "1.50".
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Both summaries print these words, so rewording one also changes the JSON "status" values.
const char* status_name(job_status s) {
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

// Zero elapsed time gives 0 instead of a division by zero, whose infinity JSON could not
// represent.
double rate(size_t done, double seconds) { return seconds > 0 ? done / seconds : 0.0; }

// Length of the well-formed UTF-8 sequence at text[i], or 0 when there is
// none (a stray continuation byte, a cut sequence, an overlong form, a
// surrogate, or a code point above U+10FFFF).
size_t utf8_length(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  // The high bits of the lead byte give the length: 0xE2 >> 4 is 0xE, so three bytes. A
  // continuation byte (0x80 to 0xBF) fits no pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // This bound must come before the loop below, which reads up to n - 1 bytes past i.
  if (n == 0 || i + n > text.size()) return 0;
  uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Smallest code point that needs n bytes, indexed by n. The bytes C0 AF decode to 0x2F, below
  // the 0x80 needed for two bytes, so they are refused as overlong.
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index outside the digits.
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// ", \"<field>_hex\": ..." with the name's bytes when the name is not
// UTF-8: the text field then holds U+FFFD for each stray byte.
std::string hex_if_not_utf8(const char* field, const std::string& name) {
  // The result begins with a comma, so it must follow another member of the object. The field name
  // goes in unescaped and has to be a plain literal.
  return valid_utf8(name) ? "" : std::string(", \"") + field + "_hex\": \"" + hex(name) + "\"";
}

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
    // A bad byte yields one U+FFFD and the scan resumes at the very next byte. For E2 82 41, both
    // E2 and 82 are replaced and the "A" survives.
    if (c >= 0x80) {
      size_t n = utf8_length(text, i);
      if (n == 0) {
        out += "\\ufffd";
      } else {
        out.append(text, i, n);
        // One less than n, because the loop's own increment takes the last step.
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

namespace {

std::string plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + (n == 1 ? one : many);
}

// The names the user knows a job by: a folder batch's own paths, else the
// job list's names.
const std::string& image_name(const job_entry_t& e) {
  return e.source.empty() ? e.image : e.source;
}
const std::string& key_name(const job_entry_t& e) {
  return e.key_path.empty() ? e.key : e.key_path;
}

// Spans first_sent to finished, so earlier attempts of a re-sent job count too. Returns -1 while
// either time is unset.
double job_seconds(const job_state_t& j) {
  return j.first_sent >= 0 && j.finished >= 0 ? j.finished - j.first_sent : -1;
}

}  // namespace

std::string summary_text(const scheduler& s, double seconds) {
  std::ostringstream o;
  const size_t total = s.jobs().size();
  o << "sift-master: " << total << (total == 1 ? " job: " : " jobs: ") << s.done_count()
    << " done, " << s.failed_count() << " failed, ";
  if (s.interrupted_count() > 0) o << s.interrupted_count() << " interrupted, ";
  o << s.resent_count() << " re-sent; " << fixed(seconds, 2) << " s, "
    << fixed(rate(s.done_count(), seconds), 2) << " images/s\n";
  for (const job_state_t& j : s.jobs()) {
    if (j.status != job_status::done) {
      // With no reason recorded, the status word stands in for it.
      o << status_name(j.status) << ": " << image_name(j.entry) << " -> " << key_name(j.entry)
        << ": " << (j.reason.empty() ? status_name(j.status) : j.reason) << "\n";
      continue;
    }
    o << "done: " << image_name(j.entry) << " -> " << key_name(j.entry) << ": "
      << (j.entry.size > 0 ? plural(j.entry.size, " byte", " bytes") : "size unknown") << ", "
      << (j.keypoints >= 0 ? plural(j.keypoints, " key point", " key points")
                           : "key points unknown")
      << ", " << plural(j.attempts, " attempt", " attempts") << ", " << address_text(j.worker)
      << ", " << fixed(job_seconds(j), 3) << " s\n";
  }
  for (const auto& [id, w] : s.workers()) {
    // Without the conversion to int, the uint8_t would be streamed as a character.
    o << "worker " << address_text(id) << " (compute_power " << int{w.compute_power}
      << "): " << w.sent << " sent, " << w.done << " done, " << w.lost << " lost"
      << (w.live ? "" : ", gone") << "\n";
  }
  return o.str();
}

std::string summary_json(const scheduler& s, double seconds) {
  std::ostringstream o;
  o << "{\n  \"version\": " << json_string(SIFT_VERSION) << ",\n  \"jobs\": " << s.jobs().size()
    << ",\n  \"done\": " << s.done_count() << ",\n  \"failed\": " << s.failed_count()
    << ",\n  \"interrupted\": " << s.interrupted_count() << ",\n  \"resent\": " << s.resent_count()
    << ",\n  \"seconds\": " << fixed(seconds, 3)
    << ",\n  \"images_per_second\": " << fixed(rate(s.done_count(), seconds), 3)
    << ",\n  \"workers\": [";
  bool first = true;
  for (const auto& [id, w] : s.workers()) {
    o << (first ? "\n" : ",\n") << "    {\"id\": " << json_string(address_text(id))
      << ", \"compute_power\": " << int{w.compute_power} << ", \"sent\": " << w.sent
      << ", \"done\": " << w.done << ", \"lost\": " << w.lost << "}";
    first = false;
  }
  // If first is still true the array is empty and closes on the same line as "[]". It is then
  // reset for the outcomes array.
  o << (first ? "],\n" : "\n  ],\n") << "  \"outcomes\": [";
  first = true;
  for (const job_state_t& j : s.jobs()) {
    const double secs = job_seconds(j);
    // The depot of the last attempt wins over the one named in the job's entry; if both are 0 the
    // JSON shows an empty string.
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
      << ", \"worker\": " << json_string(j.worker ? address_text(j.worker) : "")
      << ", \"seconds\": " << (secs >= 0 ? fixed(secs, 3) : "null")
      << ", \"reason\": " << json_string(j.reason) << "}";
    first = false;
  }
  o << (first ? "]\n" : "\n  ]\n") << "}\n";
  return o.str();
}

std::string progress::rate_text(size_t finished, size_t total, double seconds) {
  // Also keeps r above zero for the division below. With 25 of 100 finished in 2 s, r is 12.5 and
  // the remaining 75 take 6.0 s. The subtraction is unsigned, so finished must not exceed total.
  if (finished == 0 || seconds <= 0) return "ETA unknown";
  const double r = finished / seconds;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1f images/s, ETA %.1f s", r, (total - finished) / r);
  return buf;
}

void progress::update(size_t finished, size_t failed, size_t total, size_t live_workers,
                      double seconds) {
  if (mode_ == mode::none || total == 0) return;
  // Rounds down, so 199 of 200 shows 99% and 100% appears only once every job has finished.
  const long percent = static_cast<long>(finished * 100 / total);
  const std::string eta = rate_text(finished, total, seconds);
  if (mode_ == mode::bar) {
    // Redrawn when a job has finished, else four times a second for the clock.
    if (drawn_ && finished == drawn_finished_ && seconds - drawn_at_ < 0.25) return;
    drawn_finished_ = finished;
    drawn_at_ = seconds;
    constexpr int kWidth = 30;
    // 7 of 20 fills 210 / 20 = 10 of the 30 cells. Failed jobs fill the bar too, while the "done"
    // figure leaves them out.
    const int filled = static_cast<int>(finished * kWidth / total);
    std::fprintf(out_, "\r[%s%s] %3ld%% %zu/%zu done, %zu failed, %zu workers, %.1f s, %s ",
                 std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(),
                 percent, finished - failed, total, failed, live_workers, seconds, eta.c_str());
    // The bar's line has no newline, so a buffered stream might hold it back without this.
    std::fflush(out_);
    drawn_ = true;
    return;
  }
  // With a step of 5, 12% and 14% both give 2 and print one line between them; 15% gives 3 and
  // prints again. As last_step_ starts at -1, the first call prints even at 0%. A step of 0 or
  // less prints at each new percent.
  const long step = step_ > 0 ? percent / step_ : percent;
  if (step == last_step_) return;
  last_step_ = step;
  std::fprintf(out_,
               "progress: %ld%% (%zu of %zu jobs finished, %zu failed, %zu workers, %.1f s, %s)\n",
               percent, finished, total, failed, live_workers, seconds, eta.c_str());
  std::fflush(out_);
}

void progress::end() {
  // Nothing is written if no bar was drawn, so a batch without one gets no stray blank line.
  // drawn_ stays set, so call this once.
  if (mode_ == mode::bar && drawn_) {
    std::fputc('\n', out_);
    std::fflush(out_);
  }
}

}  // namespace master
