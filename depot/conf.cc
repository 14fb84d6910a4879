#include "depot/conf.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/error_text.h"
#include "common/log.h"
#include "common/text_file.h"

int fs_rport = 0;
int fs_wport = 0;
int p_port = 0;
int ph_port = 0;
char img_dir[kConfWordChars + 1] = "";
char key_dir[kConfWordChars + 1] = "";
mutex read_lock;

namespace {
// A line longer than this is skipped.
constexpr size_t kConfLineChars = 1023;
// A line shorter than this holds no setting.
constexpr size_t kConfMinLineChars = 3;
// A configuration file larger than this is refused unread.
constexpr size_t kConfFileBytes = 1 << 20;
constexpr long kMaxPort = 65535;

// Sets `port` from a port value read as atoi reads it (leading blanks, a
// sign, digits; no digits gives 0), unless the number is no port.
void set_port(int& port, const std::string& key, const char* value) {
  errno = 0;
  long v = std::strtol(value, nullptr, 10);
  if (errno == ERANGE || v < 0 || v > kMaxPort) {
    log("Conf file port out of range, line ignored: " + key + " " + value, olog);
    return;
  }
  port = static_cast<int>(v);
}

// The line's first word (up to a blank or a NUL byte, at most
// kConfWordChars characters): what names a refused line in the log.
std::string first_word(const std::string& line) {
  const size_t word = std::min(line.find_first_not_of(" \t"), line.size());
  const size_t end = std::min(line.find_first_of(std::string(" \t\0", 3), word), line.size());
  return line.substr(word, std::min(end - word, kConfWordChars));
}

void take_line(const std::string& line) {
  // Buffers as wide as the line, so that an over-long word is seen whole
  // and refused instead of being cut into a different setting.
  std::vector<char> key(line.size() + 1, '\0'), value(line.size() + 1, '\0');
  char separator = '\0';
  int fields = std::sscanf(line.c_str(), "%s %c %s", key.data(), &separator, value.data());
  if (fields < 1) return;
  if (std::strlen(key.data()) > kConfWordChars || std::strlen(value.data()) > kConfWordChars) {
    log(std::string("Conf file word too long, line ignored: ") +
            std::string(key.data()).substr(0, kConfWordChars),
        olog);
    return;
  }
  std::string k = key.data();
  bool has_value = fields == 3;
  if (k == "read_service_port") {
    if (has_value) set_port(fs_rport, k, value.data());
  } else if (k == "write_service_port") {
    if (has_value) set_port(fs_wport, k, value.data());
  } else if (k == "P_PORT") {
    if (has_value) set_port(p_port, k, value.data());
  } else if (k == "PH_PORT") {
    if (has_value) set_port(ph_port, k, value.data());
  } else if (k == "img_directory") {
    if (has_value) std::strcpy(img_dir, value.data());
  } else if (k == "key_directory") {
    if (has_value) std::strcpy(key_dir, value.data());
  } else {
    log("Conf file containes unknown parameters: " + k, olog);
  }
}
}  // namespace

void conf_reset() {
  fs_rport = fs_wport = p_port = ph_port = 0;
  img_dir[0] = '\0';
  key_dir[0] = '\0';
}

void conf_reader(std::string path) {
  std::string text;
  switch (read_text_file(path, kConfFileBytes, text)) {
    case text_file_result::ok:
      break;
    case text_file_result::cannot_open: {
      // A missing file gets the short text; any other reason (a symlink
      // loop, no permission) names the file and the reason.
      const int error = errno;
      if (error == ENOENT)
        log("Problem opening log file.", olog);
      else
        log("Problem opening conf file " + path + ": " + error_text(error), olog);
      return;
    }
    case text_file_result::not_regular:
      log("Conf file is not a regular file: " + path, olog);
      return;
    case text_file_result::too_large:
      log("Conf file larger than " + std::to_string(kConfFileBytes) + " bytes: " + path, olog);
      return;
    case text_file_result::read_error:
      log("Problem reading conf file " + path + ": " + error_text(errno), olog);
      return;
  }
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() > kConfLineChars) {
      log("Conf file line too long, line ignored: " + first_word(line), olog);
      continue;
    }
    if (line.size() < kConfMinLineChars || line[0] == '#') continue;
    // The C library would end the value at the NUL: "46\0 07" would be 46.
    if (line.find('\0') != std::string::npos) {
      log("Conf file line holds a NUL byte, line ignored: " + first_word(line), olog);
      continue;
    }
    take_line(line);
  }
}
