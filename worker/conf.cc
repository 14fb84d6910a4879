#include "worker/conf.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/error_text.h"
#include "common/log.h"
#include "common/text_file.h"

namespace {

constexpr size_t kMaxLine = 1023;
constexpr size_t kMaxConfKey = 111;
constexpr size_t kMaxMasterName = 103;

// Largest configuration file or master list that is read; a longer one is
// refused whole.
constexpr size_t kMaxFileBytes = 1 << 20;

enum class read_result { read, missing, cannot_open, refused };

// The first word of a line (up to a blank or a NUL byte, at most `key_max`
// characters): what names a refused line in the log.
std::string first_word(const std::string& line, size_t key_max) {
  size_t at = 0;
  while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) at++;
  size_t end = at;
  while (end < line.size() && line[end] != '\0' &&
         !std::isspace(static_cast<unsigned char>(line[end])))
    end++;
  return line.substr(at, std::min(end - at, key_max));
}

// Reads the file line by line, handing each line that is not skipped to
// `take` and each line that is refused whole to `refuse` with its first word
// and the reason: a line longer than kMaxLine (cut, it would be another
// setting) and a line with a NUL byte (the C library would end its value
// there). Only a regular file of at most kMaxFileBytes is read; `why` says
// why another was not, or why it could not be opened.
template <typename Take, typename Refuse>
read_result read_lines(const std::string& path, size_t key_max, std::string& why, Take take,
                       Refuse refuse) {
  std::string text;
  switch (read_text_file(path, kMaxFileBytes, text)) {
    case text_file_result::ok:
      break;
    case text_file_result::cannot_open: {
      const int error = errno;
      why = error_text(error);
      return error == ENOENT ? read_result::missing : read_result::cannot_open;
    }
    case text_file_result::not_regular:
      why = "not a regular file";
      return read_result::refused;
    case text_file_result::too_large:
      why = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
      return read_result::refused;
    case text_file_result::read_error:
      why = error_text(errno);
      return read_result::refused;
  }
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    const bool has_end = end != std::string::npos;
    if (!has_end) end = text.size();
    std::string line = text.substr(at, end - at);
    at = has_end ? end + 1 : end;
    size_t with_end = line.size() + (has_end ? 1 : 0);
    if (!line.empty() && line[0] == '#') continue;
    if (line.size() > kMaxLine) {
      refuse(first_word(line, key_max), "longer than " + std::to_string(kMaxLine) + " characters");
      continue;
    }
    if (line.find('\0') != std::string::npos) {
      refuse(first_word(line, key_max), std::string("holds a NUL byte"));
      continue;
    }
    conf_line_t fields;
    if (split_conf_line(line, with_end, key_max, fields)) take(fields);
  }
  return read_result::read;
}

// Logs why the file `what` at `path` was not read: a file that does not
// exist with the text `missing`; any other reason (a symlink loop, no
// permission, a device) with the file's path and the reason.
void log_unread(read_result got, const std::string& what, const std::string& path,
                const std::string& why, const char* missing) {
  if (got == read_result::missing)
    log(missing, olog);
  else if (got == read_result::cannot_open)
    log(what + " could not be opened, read as empty: " + path + ": " + why, olog);
  else if (got == read_result::refused)
    log(what + " refused, read as empty: " + path + ": " + why, olog);
}

// A port number: 0 to 65535.
bool is_port(long long v) { return v >= 0 && v <= 65535; }

// A dotted IPv4 address; false, and `id` unchanged, for any other text.
bool parse_id(const std::string& text, node_id_t* id) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *id = a.s_addr;
  return true;
}

// Like atoi: optional blanks and sign, then leading decimal digits; 0 when
// there are none. Saturates instead of overflowing.
long long to_number(const std::string& text) {
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  return v;
}

int32_t to_int(const std::string& text) {
  long long v = to_number(text);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int32_t>(v);
}

// A whole value that is a finite number, read as a float the way the
// tools read the same control on their command lines (strtof).
bool to_real(const std::string& text, float& out) {
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// A whole value that is a decimal count from 0 to INT_MAX.
bool to_count(const std::string& text, int32_t& out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < 0 || v > INT_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// Keys whose value is a path; it must be one word, held whole.
bool path_key(const std::string& k) {
  return k == "M_LIST" || k == "JOB_LIST" || k == "IMG_DIR" || k == "KEY_DIR";
}

// Keys whose value says where this machine's files are read and written: a
// refused line would leave the default and so another folder, so the worker
// must not start.
bool local_directory_key(const std::string& k) { return k == "IMG_DIR" || k == "KEY_DIR"; }

}  // namespace

bool split_conf_line(const std::string& line, size_t length_with_end, size_t key_max,
                     conf_line_t& out) {
  if (line.empty() || line[0] == '#' || length_with_end < 3) return false;
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t i = 0, n = line.size();
  while (i < n && blank(line[i])) i++;
  size_t key_start = i;
  while (i < n && !blank(line[i])) i++;
  if (i == key_start) return false;  // blank line
  out.key = line.substr(key_start, std::min(i - key_start, key_max));
  out.value.clear();
  out.more = false;
  while (i < n && blank(line[i])) i++;
  if (i >= n) return true;  // key alone
  i++;                      // the separator: exactly one character, not checked
  while (i < n && blank(line[i])) i++;
  size_t value_start = i;
  while (i < n && !blank(line[i])) i++;
  out.value = line.substr(value_start, i - value_start);
  while (i < n && blank(line[i])) i++;
  out.more = i < n;
  return true;
}

void id_ston(node_id_t* id, char* text) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) == 1) *id = a.s_addr;
}

bool conf_reader(std::string path, argument_t* st) {
  std::string why;
  bool may_start = true;
  // A refused line changes nothing; one that would have set a local
  // directory also stops the worker from starting.
  auto refuse = [&may_start](const std::string& k, const std::string& reason) {
    log("Conf file line refused: " + k + ": " + reason, olog);
    if (local_directory_key(k)) may_start = false;
  };
  read_result got = read_lines(
      path, kMaxConfKey, why,
      [st, &refuse](const conf_line_t& f) {
        const std::string& k = f.key;
        const std::string& v = f.value;
        bool known = k == "MWS_PORT" || k == "WMS_PORT" || k == "JS_PORT" || k == "FS_RPORT" ||
                     k == "FS_WPORT" || k == "MAX_SIZE" || k == "M_LIST" || k == "JOB_LIST" ||
                     k == "ID" || k == "TYPE" || k == "COMPUTE_POWER" || k == "IMG_DIR" ||
                     k == "KEY_DIR" || k == "SLOT_THREADS" || k == "PEAK_THRESHOLD" ||
                     k == "EDGE_THRESHOLD" || k == "MAX_FEATURES";
        if (!known) {
          log("Conf file containes unknown parameters: " + k, olog);
          return;
        }
        if (v.empty()) return;  // a key and separator without a value change nothing
        // A path with a blank would be taken up to the blank: another path.
        if (path_key(k) && f.more) {
          refuse(k, "a path with white space, or more than one value");
          return;
        }
        const bool port = k == "MWS_PORT" || k == "WMS_PORT" || k == "JS_PORT" || k == "FS_RPORT" ||
                          k == "FS_WPORT";
        // A port beyond 16 bits would be cut to another port; it is refused
        // and the field keeps its value.
        if (port && !is_port(to_number(v))) {
          log("Conf file value refused, not a port number: " + k + " = " + v, olog);
          return;
        }
        if (k == "MWS_PORT")
          st->mws_port = to_int(v);
        else if (k == "WMS_PORT")
          st->wms_port = to_int(v);
        else if (k == "JS_PORT")
          st->js_port = to_int(v);
        else if (k == "FS_RPORT")
          st->fs_rport = to_int(v);
        else if (k == "FS_WPORT")
          st->fs_wport = to_int(v);
        else if (k == "MAX_SIZE")
          st->header.max_size = static_cast<uint32_t>(to_number(v));
        else if (k == "M_LIST")
          st->m_list = v;
        else if (k == "JOB_LIST")
          st->job_list = v;
        else if (k == "IMG_DIR")
          st->img_dir = v;
        else if (k == "KEY_DIR")
          st->key_dir = v;
        else if (k == "ID") {
          if (!parse_id(v, &st->header.id))
            log("Conf file value refused, not an IPv4 address: " + k + " = " + v, olog);
        } else if (k == "TYPE")
          st->header.type = static_cast<uint8_t>(to_number(v));
        else if (k == "COMPUTE_POWER")
          st->header.compute_power = static_cast<uint8_t>(to_number(v));
        else if (k == "PEAK_THRESHOLD") {
          float t = 0;
          if (!to_real(v, t) || t < 0)
            log("Conf file value refused, not a number of at least 0: " + k + " = " + v, olog);
          else
            st->controls.thresholds.peak = t;
        } else if (k == "EDGE_THRESHOLD") {
          float r = 0;
          if (!to_real(v, r) || !(r > 0))
            log("Conf file value refused, not a number above 0: " + k + " = " + v, olog);
          else
            st->controls.thresholds.edge = r;
        } else if (k == "MAX_FEATURES") {
          if (!to_count(v, st->controls.max_features))
            log("Conf file value refused, not a whole number from 0 to " + std::to_string(INT_MAX) +
                    ": " + k + " = " + v,
                olog);
        } else if (k == "SLOT_THREADS") {
          const long long n = to_number(v);
          if (n < 0 || n > kMaxSlotThreads)
            log("Conf file value refused, not a thread count from 0 to " +
                    std::to_string(kMaxSlotThreads) + ": " + k + " = " + v,
                olog);
          else
            st->slot_threads = static_cast<int32_t>(n);
        }
      },
      refuse);
  log_unread(got, "Conf file", path, why, "Problem opening log file.");
  console(
      "mws port = %d  wms port = %d  js port = %d  fs rport = %d  fs wport = %d  "
      "max size = %u  m list = %s",
      st->mws_port, st->wms_port, st->js_port, st->fs_rport, st->fs_wport, st->header.max_size,
      st->m_list.c_str());
  return may_start;
}

void list_reader(void* state) {
  argument_t* st = static_cast<argument_t*>(state);
  std::string why;
  read_result got = read_lines(
      st->m_list, kMaxMasterName, why,
      [st](const conf_line_t& f) {
        if (f.value.empty()) return;  // a name and separator without an address
        if (st->masters_count >= kMaxMasters) {
          log("Master list holds more than 8 masters, line ignored: " + f.key + " " + f.value,
              olog);
          return;
        }
        // A text that is no address would leave a master 0.0.0.0 in the table.
        if (!parse_id(f.value, &st->masters[st->masters_count])) {
          log("Master list address refused, line ignored: " + f.key + " " + f.value, olog);
          return;
        }
        st->masters_count++;
      },
      [](const std::string& name, const std::string& reason) {
        log("Master list line refused: " + name + ": " + reason, olog);
      });
  log_unread(got, "Master list file", st->m_list, why, "Problem opening master list file.");
  console("masters count = %d", st->masters_count);
}
