#include "depot/conf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/log.h"

int fs_rport = 0;
int fs_wport = 0;
int p_port = 0;
int ph_port = 0;
char img_dir[kConfWordChars + 1] = "";
char key_dir[kConfWordChars + 1] = "";
mutex read_lock;

namespace {
// A line longer than this ends the reading of the file.
constexpr size_t kConfLineChars = 1023;
// A line shorter than this holds no setting.
constexpr size_t kConfMinLineChars = 3;
}  // namespace

void conf_reset() {
  fs_rport = fs_wport = p_port = ph_port = 0;
  img_dir[0] = '\0';
  key_dir[0] = '\0';
}

void conf_reader(std::string path) {
  std::ifstream in(path);
  if (!in.is_open()) {
    log("Problem opening log file.", olog);
    return;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kConfLineChars) break;
    if (line.size() < kConfMinLineChars || line[0] == '#') continue;

    // Buffers as wide as the line, so that an over-long word is seen whole
    // and refused instead of being cut into a different setting.
    std::vector<char> key(line.size() + 1, '\0'), value(line.size() + 1, '\0');
    char separator = '\0';
    int fields = std::sscanf(line.c_str(), "%s %c %s", key.data(), &separator, value.data());
    if (fields < 1) continue;
    if (std::strlen(key.data()) > kConfWordChars || std::strlen(value.data()) > kConfWordChars) {
      log(std::string("Conf file word too long, line ignored: ") +
              std::string(key.data()).substr(0, kConfWordChars),
          olog);
      continue;
    }
    std::string k = key.data();
    bool has_value = fields == 3;
    if (k == "read_service_port") {
      if (has_value) fs_rport = std::atoi(value.data());
    } else if (k == "write_service_port") {
      if (has_value) fs_wport = std::atoi(value.data());
    } else if (k == "P_PORT") {
      if (has_value) p_port = std::atoi(value.data());
    } else if (k == "PH_PORT") {
      if (has_value) ph_port = std::atoi(value.data());
    } else if (k == "img_directory") {
      if (has_value) std::strcpy(img_dir, value.data());
    } else if (k == "key_directory") {
      if (has_value) std::strcpy(key_dir, value.data());
    } else {
      log("Conf file containes unknown parameters: " + k, olog);
    }
  }
}
