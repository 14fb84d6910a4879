/*
 * Puts a tool's options and arguments into CLI11 and keeps a table of entries beside it, from
 * which the help text and the messages are made. The tool registers first and parses afterwards;
 * every registration adds a table entry, and describe adds nothing else. parse scans argv for
 * forms that CLI11 would read differently, then runs CLI11, whose callbacks store option values
 * straight into the caller's variables or throw one of the small structs below, which parse turns
 * into an exit status. Options act while CLI11 is still reading, so variables may already have
 * changed when parse reports an error.
 */
#include "tools/cmdline/cmdline.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/version.h"

namespace cmdline {

namespace {

// Thrown by a reader's callback on a value it refuses, through CLI11's
// parse, to `command::parse`.
struct refusal {
  std::string message;
};
// Thrown by --help and --version, which act where they stand as every
// other option does.
struct help_asked {};
struct version_asked {};

// `x` as the user would write it: "0", "0.5".
std::string number_text(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", x);
  return buf;
}

constexpr std::size_t kWidth = 79;

// "  LABEL" and `help` filled from `column` on, to kWidth columns; a label
// that reaches the column is followed by two blanks.
std::string entry_text(const std::string& label, const std::string& help, std::size_t column) {
  std::string out = "  " + label;
  // With column 18, "  --out FILE" is 12 long and gets 6 blanks. A label of 14 characters just
  // fits with two blanks; one of 15 makes 17 + 2 > 18, so its text starts at column 19.
  out += out.size() + 2 <= column ? std::string(column - out.size(), ' ') : "  ";
  std::size_t line = out.size();
  bool first = true;
  std::istringstream words(help);
  std::string word;
  while (words >> word) {
    // The 1 is the joining blank, so a line may fill exactly kWidth columns. The first word of a
    // line is never wrapped: a word too long for any line is put down as it is instead of leaving
    // a blank line.
    if (!first && line + 1 + word.size() > kWidth) {
      out += "\n" + std::string(column, ' ');
      line = column;
      first = true;
    }
    if (!first) {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
    first = false;
  }
  return out + "\n";
}

}  // namespace

// take never refuses, so there is no complaint to give; command::value fills the null one with a
// default.
reader text(std::string& into) {
  return {[&into](const std::string& v) {
            into = v;
            return true;
          },
          nullptr};
}

reader texts(std::vector<std::string>& into) {
  return {[&into](const std::string& v) {
            into.push_back(v);
            return true;
          },
          nullptr};
}

bool parse_whole(const std::string& v, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v.c_str(), &end, 10);
  // An empty string also leaves end on the terminator, hence the separate test. errno catches
  // overflow, where strtol returns the nearest long, which could still lie within [lo, hi]. `out`
  // is untouched on failure.
  if (v.empty() || *end != '\0' || errno != 0 || n < lo || n > hi) return false;
  out = n;
  return true;
}

bool parse_float(const std::string& v, float& out) {
  char* end = nullptr;
  errno = 0;
  const float x = std::strtof(v.c_str(), &end);
  // strtof reads "inf" and "nan" without setting errno, so only isfinite keeps them out.
  if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(x)) return false;
  out = x;
  return true;
}

std::string alternatives(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Of three words, the second follows ", " and the third " or ", giving "A, B or C"; a single
    // word stands alone and an empty list gives "".
    if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
    out += words[i];
  }
  return out;
}

std::function<std::string(const std::string& name, const std::string& value)> range_complaint(
    long lo, long hi) {
  return [lo, hi](const std::string& name, const std::string& v) {
    return name + " wants a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
           ", not \"" + v + "\"";
  };
}

reader number(float& into, float low, bool above) {
  return {[&into, low, above](const std::string& v) {
            float x = 0;
            // With low 0, "0" is refused when `above` is set and taken otherwise; "0.5" passes
            // both ways.
            if (!parse_float(v, x) || (above ? !(x > low) : !(x >= low))) return false;
            into = x;
            return true;
          },
          [low, above](const std::string& name, const std::string&) {
            return name + " needs a number " + (above ? "above " : "of at least ") +
                   number_text(low);
          }};
}

reader seconds(double& into, bool zero_ok, double max) {
  return {[&into, zero_ok, max](const std::string& v) {
            char* end = nullptr;
            const double d = std::strtod(v.c_str(), &end);
            const bool in_range = zero_ok ? d >= 0 : d > 0;
            // errno is not needed for overflow: strtod then returns infinity, which a finite max
            // refuses. A nan fails the comparisons with 0, so it is refused as well.
            if (v.empty() || *end != '\0' || !in_range || !(d <= max)) return false;
            into = d;
            return true;
          },
          [](const std::string& name, const std::string& v) {
            return name + " wants a number of seconds, not \"" + v + "\"";
          }};
}

reader address(std::string& text, node_id_t& id) {
  return {[&text, &id](const std::string& v) {
            in_addr a{};
            if (inet_pton(AF_INET, v.c_str(), &a) != 1) return false;
            text = v;
            // s_addr holds the address in network byte order and is stored without conversion.
            // Both outputs are set only after inet_pton has accepted the value.
            id = a.s_addr;
            return true;
          },
          [](const std::string& name, const std::string& v) {
            return name + " wants a dotted IPv4 address, not \"" + v + "\"";
          }};
}

// Only the complaint is replaced; what `r` accepts and where it stores stay the same. The option's
// name is dropped, so the new message must carry it if it is wanted.
reader says(reader r, std::function<std::string(const std::string& value)> complaint) {
  r.complaint = [complaint](const std::string&, const std::string& v) { return complaint(v); };
  return r;
}

reader says(reader r, const std::string& complaint) {
  r.complaint = [complaint](const std::string&, const std::string&) { return complaint; };
  return r;
}

reader checked(std::function<bool(const std::string& value)> take, const std::string& complaint) {
  return says({std::move(take), nullptr}, complaint);
}

// app_ is made from the member program_, since the parameter has been moved from by then. This
// relies on program_ being declared before app_ in the class.
command::command(std::string program, std::string intro, std::string notes, int column,
                 int usage_status)
    : program_(std::move(program)),
      intro_(std::move(intro)),
      notes_(std::move(notes)),
      column_(column),
      status_(usage_status),
      app_(std::make_unique<CLI::App>("", program_)) {
  // Unknown options and arguments past the positionals are collected and
  // refused with the tools' own words after the parse.
  app_->allow_extras(true);
  // Removes the help flag CLI11 adds by itself; its names would otherwise clash with the -h,--help
  // registered next.
  app_->set_help_flag();
  app_->add_flag_callback("-h,--help", [] { throw help_asked{}; })->trigger_on_parse();
  app_->add_flag_callback("--version", [] { throw version_asked{}; })->trigger_on_parse();
}

// Defined here, where CLI::App is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
command::~command() = default;

namespace {

// "-o,--out" as {"-o", "--out"}.
std::vector<std::string> split_names(const std::string& names) {
  std::vector<std::string> out;
  std::istringstream parts(names);
  // Blanks are not trimmed: names must be written "-o,--out", or find would not match the second
  // one.
  for (std::string n; std::getline(parts, n, ',');) out.push_back(n);
  return out;
}

// The name the help shows and the messages use: the first long one.
std::string shown_name(const std::vector<std::string>& names) {
  // rfind from position 0 tests the prefix only. "-o,--out" is shown as "--out", a lone "-o" as
  // itself.
  for (const std::string& n : names)
    if (n.rfind("--", 0) == 0) return n;
  return names.empty() ? "" : names.front();
}

}  // namespace

void command::value(const std::string& names, const std::string& value_name,
                    const std::string& help, reader read, const std::string& missing) {
  const std::vector<std::string> all = split_names(names);
  const std::string name = shown_name(all);
  entries_.push_back({name + " " + value_name, help, all,
                      missing.empty() ? name + " needs a value" : missing, true});
  // Must come before the lambda below copies `read`, so that the copy has a complaint to call.
  if (!read.complaint)
    read.complaint = [](const std::string& n, const std::string& v) {
      return n + " does not take \"" + v + "\"";
    };
  // Each value is read as it is met, so they take effect in the order given.
  app_->add_option(
          names,
          [read, name](const CLI::results_t& values) {
            // A refused value is thrown, not returned as false, because CLI11 would answer false
            // with an error in its own words.
            for (const std::string& v : values)
              if (!read.take(v)) throw refusal{read.complaint(name, v)};
            return true;
          },
          help)
      ->type_name(value_name)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->trigger_on_parse();
}

// Two flags may share `into` with opposite `to` values; the one given last wins, as each acts
// where it stands.
void command::flag(const std::string& names, const std::string& help, bool& into, bool to) {
  const std::vector<std::string> all = split_names(names);
  entries_.push_back({shown_name(all), help, all, "", false});
  app_->add_flag_callback(
          names, [&into, to] { into = to; }, help)
      ->trigger_on_parse();
}

void command::positional(const std::string& name, const std::string& help, std::string& into) {
  entries_.push_back({name, help, {}, "", false});
  // A name without dashes is a positional to CLI11. Without trigger_on_parse it is not stored as
  // it is met, unlike the options.
  app_->add_option(name, into, help);
}

void command::positionals(const std::string& name, const std::string& help,
                          std::vector<std::string>& into) {
  entries_.push_back({name, help, {}, "", false});
  app_->add_option(name, into, help);
}

void command::describe(const std::string& name, const std::string& help) {
  // Nothing is registered with CLI11 and the entry has no names, so parse treats such an argument
  // as if it had not been described.
  entries_.push_back({name, help, {}, "", false});
}

const command::entry* command::find(const std::string& arg) const {
  // "--out=a" is looked up as "--out"; without a '=' the whole argument is the name. The result
  // points into entries_ and is valid only until another entry is added.
  const std::string name = arg.substr(0, arg.find('='));
  for (const entry& e : entries_)
    for (const std::string& n : e.names)
      if (n == name) return &e;
  return nullptr;
}

std::string command::help() const {
  std::string out = intro_;
  for (const entry& e : entries_)
    if (!e.help.empty()) out += entry_text(e.label, e.help, column_);
  out += entry_text("--version", "print the version", column_);
  out += entry_text("--help", "print this text", column_);
  return out + notes_;
}

int command::usage_error(const std::string& message) const {
  std::fprintf(stderr, "%s: %s\n%s", program_.c_str(), message.c_str(), help().c_str());
  return status_;
}

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
void command::fail(const std::string& message) const { std::exit(usage_error(message)); }

int command::parse(int argc, const char* const* argv) {
  int options_end = argc;  // arguments from here on are no options
  for (int i = 1; i < argc && options_end == argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") options_end = i;
    // "--name=" gives no value (CLI11 would take the next argument), and
    // a flag takes none (CLI11 would read "--quiet=no" as not quiet).
    const entry* e = options_end == argc && a.rfind("--", 0) == 0 ? find(a) : nullptr;
    // Positionals, short options, names outside the table and options without '=' are left to
    // CLI11.
    if (!e || a.find('=') == std::string::npos) continue;
    if (e->takes_value && a.back() == '=') return usage_error(e->missing);
    if (!e->takes_value) return usage_error(a.substr(0, a.find('=')) + " takes no value");
  }
  try {
    app_->parse(argc, argv);
  } catch (const help_asked&) {
    std::fputs(this->help().c_str(), stdout);
    return 0;
  } catch (const version_asked&) {
    std::printf("%s %s\n", program_.c_str(), SIFT_VERSION);
    return 0;
  } catch (const refusal& r) {
    return usage_error(r.message);
  } catch (const CLI::ArgumentMismatch& m) {
    // Values run out only at the end: the last argument wants one.
    const entry* e = argc > 1 ? find(argv[argc - 1]) : nullptr;
    // For "tool --out" the last argument is found in the table and its own missing-value message
    // is used; any other mismatch keeps CLI11's text.
    return usage_error(e && e->takes_value ? e->missing : m.what());
  } catch (const CLI::ParseError& p) {
    // ArgumentMismatch derives from ParseError, so this handler has to come after the one above.
    return usage_error(p.what());
  }
  bool mark = options_end < argc;  // CLI11 counts a "--" among the extras
  for (const std::string& r : app_->remaining()) {
    // Only the first "--" is the separator; a second one among the extras is refused like any
    // other argument.
    if (mark && r == "--") {
      mark = false;
      continue;
    }
    // "tool -x" gives "unknown option -x", but "tool -- -x" gives "unexpected argument -x",
    // because the text is searched for only before the "--". A lone "-" counts as an argument.
    const bool option = r.size() > 1 && r[0] == '-' &&
                        std::find(argv + 1, argv + options_end, r) != argv + options_end;
    // The first extra ends the parse, so one message names one argument. An unknown "--colour=red"
    // is reported as "--colour".
    return usage_error(option ? "unknown option " + r.substr(0, r.find('='))
                              : "unexpected argument " + r);
  }
  return -1;
}

}  // namespace cmdline
