#include "worker/conf.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <climits>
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
constexpr size_t kMaxValue = kTextBytes - 1;

// Largest configuration file or master list that is read; a longer one is
// refused whole.
constexpr size_t kMaxFileBytes = 1 << 20;

enum class read_result { read, cannot_open, refused };

// Reads the file line by line, handing each line that is not skipped to
// `take`. Only a regular file of at most kMaxFileBytes is read; `why` says
// why another was not.
template <typename Take>
read_result read_lines(const std::string& path, size_t key_max, std::string& why, Take take) {
  std::string text;
  switch (read_text_file(path, kMaxFileBytes, text)) {
    case text_file_result::ok:
      break;
    case text_file_result::cannot_open:
      return read_result::cannot_open;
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
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    conf_line_t fields;
    if (split_conf_line(line, with_end, key_max, fields)) take(fields);
  }
  return read_result::read;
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

void copy_text(char* dest, const std::string& value) {
  std::snprintf(dest, kTextBytes, "%s", value.c_str());
}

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
  while (i < n && blank(line[i])) i++;
  if (i >= n) return true;  // key alone
  i++;                      // the separator: exactly one character, not checked
  while (i < n && blank(line[i])) i++;
  size_t value_start = i;
  while (i < n && !blank(line[i])) i++;
  out.value = line.substr(value_start, std::min(i - value_start, kMaxValue));
  return true;
}

void id_ston(node_id_t* id, char* text) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) == 1) *id = a.s_addr;
}

void conf_reader(std::string path, argument_t* st) {
  std::string why;
  read_result got = read_lines(path, kMaxConfKey, why, [st](const conf_line_t& f) {
    const std::string& k = f.key;
    const std::string& v = f.value;
    bool known = k == "MWS_PORT" || k == "WMS_PORT" || k == "JS_PORT" || k == "FS_RPORT" ||
                 k == "FS_WPORT" || k == "MAX_SIZE" || k == "M_LIST" || k == "JOB_LIST" ||
                 k == "ID" || k == "TYPE" || k == "COMPUTE_POWER" || k == "IMG_DIR" ||
                 k == "KEY_DIR";
    if (!known) {
      log("Conf file containes unknown parameters: " + k, olog);
      return;
    }
    if (v.empty()) return;  // a key and separator without a value change nothing
    const bool port =
        k == "MWS_PORT" || k == "WMS_PORT" || k == "JS_PORT" || k == "FS_RPORT" || k == "FS_WPORT";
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
      copy_text(st->m_list, v);
    else if (k == "JOB_LIST")
      copy_text(st->job_list, v);
    else if (k == "IMG_DIR")
      copy_text(st->img_dir, v);
    else if (k == "KEY_DIR")
      copy_text(st->key_dir, v);
    else if (k == "ID") {
      if (!parse_id(v, &st->header.id))
        log("Conf file value refused, not an IPv4 address: " + k + " = " + v, olog);
    } else if (k == "TYPE")
      st->header.type = static_cast<uint8_t>(to_number(v));
    else if (k == "COMPUTE_POWER")
      st->header.compute_power = static_cast<uint8_t>(to_number(v));
  });
  if (got == read_result::cannot_open) log("Problem opening log file.", olog);
  if (got == read_result::refused)
    log("Conf file refused, read as empty: " + path + ": " + why, olog);
  console(
      "mws port = %d  wms port = %d  js port = %d  fs rport = %d  fs wport = %d  "
      "max size = %u  m list = %s",
      st->mws_port, st->wms_port, st->js_port, st->fs_rport, st->fs_wport, st->header.max_size,
      st->m_list);
}

void list_reader(void* state) {
  argument_t* st = static_cast<argument_t*>(state);
  std::string why;
  read_result got = read_lines(st->m_list, kMaxMasterName, why, [st](const conf_line_t& f) {
    if (f.value.empty()) return;  // a name and separator without an address
    if (st->masters_count >= kMaxMasters) {
      log("Master list holds more than 8 masters, line ignored: " + f.key + " " + f.value, olog);
      return;
    }
    // A text that is no address would leave a master 0.0.0.0 in the table.
    if (!parse_id(f.value, &st->masters[st->masters_count])) {
      log("Master list address refused, line ignored: " + f.key + " " + f.value, olog);
      return;
    }
    st->masters_count++;
  });
  if (got == read_result::cannot_open) log("Problem opening master list file.", olog);
  if (got == read_result::refused)
    log("Master list file refused, read as empty: " + std::string(st->m_list) + ": " + why, olog);
  console("masters count = %d", st->masters_count);
}
