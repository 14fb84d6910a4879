#include "tools/master/summary.h"

#include <cinttypes>
#include <sstream>

namespace master {

namespace {

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

const char* status_name(job_status s) {
  switch (s) {
    case job_status::waiting: return "waiting";
    case job_status::in_flight: return "in flight";
    case job_status::awaiting_key: return "awaiting key";
    case job_status::done: return "done";
    case job_status::failed: return "failed";
  }
  return "?";
}

double rate(size_t done, double seconds) { return seconds > 0 ? done / seconds : 0.0; }

}  // namespace

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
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

std::string summary_text(const scheduler& s, double seconds) {
  std::ostringstream o;
  const size_t total = s.jobs().size();
  o << "sift-master: " << total << (total == 1 ? " job: " : " jobs: ") << s.done_count()
    << " done, " << s.failed_count() << " failed, " << s.resent_count() << " re-sent; "
    << fixed(seconds, 2) << " s, " << fixed(rate(s.done_count(), seconds), 2)
    << " images/s\n";
  for (const job_state_t& j : s.jobs()) {
    if (j.status == job_status::done) continue;
    o << "failed: " << j.entry.image << " -> " << j.entry.key << ": "
      << (j.reason.empty() ? status_name(j.status) : j.reason) << "\n";
  }
  for (const auto& [id, w] : s.workers()) {
    o << "worker " << address_text(id) << " (compute_power " << int{w.compute_power}
      << "): " << w.sent << " sent, " << w.done << " done, " << w.lost << " lost"
      << (w.live ? "" : ", gone") << "\n";
  }
  return o.str();
}

std::string summary_json(const scheduler& s, double seconds) {
  std::ostringstream o;
  o << "{\n  \"jobs\": " << s.jobs().size() << ",\n  \"done\": " << s.done_count()
    << ",\n  \"failed\": " << s.failed_count() << ",\n  \"resent\": " << s.resent_count()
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
  o << (first ? "],\n" : "\n  ],\n") << "  \"outcomes\": [";
  first = true;
  for (const job_state_t& j : s.jobs()) {
    o << (first ? "\n" : ",\n") << "    {\"image\": " << json_string(j.entry.image)
      << ", \"key\": " << json_string(j.entry.key)
      << ", \"depot\": " << json_string(address_text(j.entry.depot))
      << ", \"status\": " << json_string(status_name(j.status))
      << ", \"attempts\": " << j.attempts
      << ", \"worker\": " << json_string(j.worker ? address_text(j.worker) : "")
      << ", \"seconds\": "
      << (j.first_sent >= 0 && j.finished >= 0 ? fixed(j.finished - j.first_sent, 3) : "null")
      << ", \"reason\": " << json_string(j.reason) << "}";
    first = false;
  }
  o << (first ? "]\n" : "\n  ]\n") << "}\n";
  return o.str();
}

void progress::update(size_t finished, size_t failed, size_t total, size_t live_workers,
                      double seconds) {
  if (mode_ == mode::none || total == 0) return;
  const long percent = static_cast<long>(finished * 100 / total);
  if (mode_ == mode::bar) {
    // Redrawn when a job has finished, else four times a second for the clock.
    if (drawn_ && finished == drawn_finished_ && seconds - drawn_at_ < 0.25) return;
    drawn_finished_ = finished;
    drawn_at_ = seconds;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(finished * kWidth / total);
    std::fprintf(out_, "\r[%s%s] %3ld%% %zu/%zu done, %zu failed, %zu workers, %.1f s ",
                 std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(),
                 percent, finished - failed, total, failed, live_workers, seconds);
    std::fflush(out_);
    drawn_ = true;
    return;
  }
  const long step = step_ > 0 ? percent / step_ : percent;
  if (step == last_step_) return;
  last_step_ = step;
  std::fprintf(out_, "progress: %ld%% (%zu of %zu jobs finished, %zu failed, %zu workers, %.1f s)\n",
               percent, finished, total, failed, live_workers, seconds);
  std::fflush(out_);
}

void progress::end() {
  if (mode_ == mode::bar && drawn_) {
    std::fputc('\n', out_);
    std::fflush(out_);
  }
}

}  // namespace master
