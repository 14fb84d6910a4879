// The tools' command lines: a table of options and arguments, parsed by
// CLI11, with the tools' own messages and a help text made from the table.
//
// Every value option takes `--name value` and `--name=value`; values are
// read in the order given, so a later one overrides an earlier one and a
// repeatable option (a reader that appends) sees them all in order. A bad
// command line prints "PROGRAM: MESSAGE" and the help text to standard
// error and gives the usage status (2); --help prints the help text to
// standard output and --version "PROGRAM VERSION", both with status 0.
//
// The help text is the introduction, one entry per table line (the name,
// then its text filled to 79 columns from the tool's column on) and the
// closing notes: the layout help2man reads the manual pages from.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/records.h"

namespace CLI {
class App;
}

namespace cmdline {

// How an option's values are read. `take` checks one value and stores it,
// false when the value is no good; `complaint` is the message then, given
// the option's name and the value. The readers below keep a reference to
// what they store into, which must outlive the command they are given to.
struct reader {
  std::function<bool(const std::string& value)> take;
  std::function<std::string(const std::string& name, const std::string& value)> complaint;
};

// Any text.
reader text(std::string& into);
// Any text, each one appended (a repeatable option).
reader texts(std::vector<std::string>& into);
// A whole number in [lo, hi]: "NAME wants a whole number from LO to HI,
// not "V"".
template <class Whole>
reader whole_number(Whole& into, long lo, long hi);
// A finite number of at least `low`, or above it with `above`: "NAME needs
// a number of at least LOW" or "NAME needs a number above LOW".
reader number(float& into, float low, bool above);
// A number of seconds in [0, max], or (0, max] unless `zero_ok`: "NAME
// wants a number of seconds, not "V"".
reader seconds(double& into, bool zero_ok, double max);
// A dotted IPv4 address, kept as written and as the address: "NAME wants
// a dotted IPv4 address, not "V"".
reader address(std::string& text, node_id_t& id);
// One of the given words: "NAME wants A, B or C".
template <class T>
reader choice(T& into, std::vector<std::pair<std::string, T>> words);
// `r` with another complaint, made of the value alone or fixed.
reader says(reader r, std::function<std::string(const std::string& value)> complaint);
reader says(reader r, const std::string& complaint);
// A value `take` checks and stores itself, with a fixed complaint.
reader checked(std::function<bool(const std::string& value)> take, const std::string& complaint);

// The checks behind the readers, for values that come from elsewhere.
bool parse_whole(const std::string& v, long lo, long hi, long& out);
bool parse_float(const std::string& v, float& out);  // finite
// "A, B or C".
std::string alternatives(const std::vector<std::string>& words);
// The complaint of whole_number.
std::function<std::string(const std::string& name, const std::string& value)> range_complaint(
    long lo, long hi);

// One tool's command line.
class command {
 public:
  // `intro` is the usage lines and the description that open the help
  // text, `notes` what closes it (each "" or ending with a newline);
  // `column` is where the entries' texts start.
  command(std::string program, std::string intro, std::string notes = "", int column = 18,
          int usage_status = 2);
  ~command();
  command(const command&) = delete;
  command& operator=(const command&) = delete;

  // An option with a value, named `names` ("--out" or "-o,--out"; the
  // help shows the long name) and VALUE in the help text. `missing` is the
  // message when no value follows ("" for "NAME needs a value").
  void value(const std::string& names, const std::string& value_name, const std::string& help,
             reader read, const std::string& missing = "");
  // An option without a value: sets `into` to `to` each time it is given.
  void flag(const std::string& names, const std::string& help, bool& into, bool to = true);
  // The next positional argument, or every one left (all those after
  // "--" too). Arguments past the last positional are refused with
  // "unexpected argument A".
  void positional(const std::string& name, const std::string& help, std::string& into);
  void positionals(const std::string& name, const std::string& help,
                   std::vector<std::string>& into);
  // A help entry for an argument the tool sorts out itself. An entry
  // with no text is left out of the help (a tool whose introduction says
  // what its positional arguments are).
  void describe(const std::string& name, const std::string& help);

  // Reads the command line: -1 to go on, else the exit status (after the
  // message, the help text or the version).
  int parse(int argc, const char* const* argv);
  // Prints "PROGRAM: MESSAGE" and the help text to standard error; the
  // usage status.
  int usage_error(const std::string& message) const;
  [[noreturn]] void fail(const std::string& message) const;
  std::string help() const;

 private:
  struct entry {
    std::string label, help;
    std::vector<std::string> names;  // "--out", "-o"; none for a positional
    std::string missing;             // the message when a value is missing
    bool takes_value;
  };
  const entry* find(const std::string& arg) const;

  std::string program_, intro_, notes_;
  int column_, status_;
  std::vector<entry> entries_;
  std::unique_ptr<CLI::App> app_;
};

template <class Whole>
reader whole_number(Whole& into, long lo, long hi) {
  return {[&into, lo, hi](const std::string& v) {
            long n = 0;
            if (!parse_whole(v, lo, hi, n)) return false;
            into = static_cast<Whole>(n);
            return true;
          },
          range_complaint(lo, hi)};
}

template <class T>
reader choice(T& into, std::vector<std::pair<std::string, T>> words) {
  std::vector<std::string> names;
  for (const auto& w : words) names.push_back(w.first);
  const std::string list = alternatives(names);
  return {[&into, words](const std::string& v) {
            for (const auto& w : words)
              if (v == w.first) {
                into = w.second;
                return true;
              }
            return false;
          },
          [list](const std::string& name, const std::string&) { return name + " wants " + list; }};
}

}  // namespace cmdline
