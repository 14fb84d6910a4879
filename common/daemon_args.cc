/*
 * Turns the command line into an exit status or the go-ahead to start. Arguments are taken left to
 * right, and the first help, version or bad one ends the parse. A directory is only remembered in
 * the loop and entered after it, so a command line that ends early leaves the working directory
 * unchanged.
 */
#include "common/daemon_args.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/error_text.h"
#include "common/version.h"

namespace {

std::string program_name(int argc, char** argv, const daemon_help_t& help) {
  // A program can be executed with no arguments at all, so argc is tested before argv[0] is read.
  if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return help.program;
  const char* slash = std::strrchr(argv[0], '/');
  return slash != nullptr ? slash + 1 : argv[0];
}

void usage(std::ostream& s, const std::string& name) {
  s << "usage: " << name << " [-C DIR]\n"
    << "       " << name << " --help | --version\n";
}

void long_help(std::ostream& s, const std::string& name, const daemon_help_t& help) {
  usage(s, name);
  s << "\n"
    << help.summary << "\n"
    << "It reads " << help.conf_file << " and appends its event log to " << help.log_file
    << " in DIR\n"
    << "(default: the working directory), prints progress on standard output and runs\n"
    << "until it is killed. Relative paths in the configuration are taken from DIR.\n"
    << "\n"
    << "  -C DIR     work in DIR instead of the working directory\n"
    << "  --help     print this text and exit\n"
    << "  --version  print the version and exit\n"
    << "\n"
    << "Keys of " << help.conf_file
    << ", one a line as KEY = value (key, one separator character and\n"
    << "the value, separated by blanks); lines starting with # are skipped; a key that\n"
    << "is absent leaves 0 or an empty text:\n";
  size_t width = 0;
  for (size_t i = 0; i < help.key_count; i++)
    width = std::max(width, std::strlen(help.keys[i].key));
  for (size_t i = 0; i < help.key_count; i++) {
    const conf_key_help_t& k = help.keys[i];
    // Pads to the longest key plus two blanks: with width 9, a 4-character key gets 7. As width is
    // the maximum, the unsigned subtraction cannot wrap.
    s << "  " << k.key << std::string(width + 2 - std::strlen(k.key), ' ') << k.meaning << "\n";
  }
}

}  // namespace

int daemon_args(int argc, char** argv, const daemon_help_t& help, std::ostream& out,
                std::ostream& err) {
  const std::string name = program_name(argc, argv, help);
  const char* dir = nullptr;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      long_help(out, name, help);
      return 0;
    }
    if (a == "--version" || a == "-V") {
      out << name << " " << SIFT_VERSION << "\n";
      return 0;
    }
    if (a == "-C") {
      // An empty DIR is refused like a missing one.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        err << name << ": -C wants a directory\n";
        usage(err, name);
        return 2;
      }
      // The increment steps over the value, which would otherwise be parsed as an argument. A
      // repeated -C replaces the earlier one: -C a -C b enters b, not a/b.
      dir = argv[++i];
      continue;
    }
    err << name << ": unknown argument " << a << "\n";
    usage(err, name);
    return 2;
  }
  if (dir != nullptr && chdir(dir) != 0) {
    err << name << ": cannot work in " << dir << ": " << error_text(errno) << "\n";
    return 2;
  }
  return kDaemonStart;
}
