// The tools' command-line table: values in both spellings and in the order
// given, the messages and status of bad command lines, and the help text
// made from the table, on a small table of every kind of entry; then each
// tool's help against what its parser takes.
#include "tools/cmdline/cmdline.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/version.h"
#include "tests/support/cluster_util.h"
#include "tests/support/harness.h"

namespace {

using namespace std::chrono_literals;

// What a parse of the test table gave.
struct parsed {
  // What the parser returned: -1 when the program may go on, 0 after --help or --version, 2 after
  // a bad command line.
  int status = 0;
  std::string out, err;
  // The starting values here stand in for a tool's defaults: an option that is not given must
  // leave its field as it is, which the empty command line checks for count.
  std::string name, mode = "fast";
  int count = 1;
  double wait = 5;
  float gain = 1;
  bool quiet = false, loud = false;
  std::vector<std::string> tags, rest;
  std::string first;
};

const char kIntro[] = "usage: probe [options] FIRST REST...\nTries the table.\n";
// This has to stay an array: the help test takes sizeof kNotes to work out where the notes begin
// at the end of the output, and a pointer would give the wrong length.
const char kNotes[] = "Exit status: 0 fine, 2 bad arguments.\n";

// Builds a new table for each call and binds its entries to the fields of p, so that no case sees
// values left by an earlier one. Both output streams are caught around the parse, so the caller
// can check the text as well as the status.
parsed parse(std::vector<std::string> args) {
  parsed p;
  // 20 is the column where the help texts start. The status for bad arguments is left to its
  // default, 2; the "pair" table further down sets its own.
  cmdline::command cmd("probe", kIntro, kNotes, 20);
  cmd.positional("FIRST", "the first argument", p.first);
  cmd.positionals("REST", "the others", p.rest);
  cmd.value("-n,--name", "TEXT", "a name", cmdline::text(p.name));
  // Both ends belong to the range, so the bad cases try 0 and 10, the nearest values outside it.
  cmd.value("--count", "N", "how many, from 1 to 9 (1)", cmdline::whole_number(p.count, 1, 9));
  // 60 is the longest wait taken; the bad cases try 61.
  cmd.value("--wait", "SEC", "how long (5)", cmdline::seconds(p.wait, true, 60));
  // The last argument replaces the usual "needs a value" message when --gain ends the command
  // line. The bound 0 itself is refused, as is infinity.
  cmd.value("--gain", "G", "a factor above 0 (1)", cmdline::number(p.gain, 0, true),
            "--gain wants its factor");
  // Each pair is the word on the command line and the value stored for it; here both are the same
  // text. The words also make up the message "--mode wants fast or slow".
  cmd.value(
      "--mode", "M", "fast or slow (fast)",
      cmdline::choice(p.mode, {{"fast", std::string("fast")}, {"slow", std::string("slow")}}));
  cmd.value("--tag", "WORD",
            "a tag; given any number of times, each one is kept in the order given, and this "
            "text is long enough to be filled over several lines of the help text",
            cmdline::texts(p.tags));
  cmd.flag("-q,--quiet", "say less", p.quiet);
  cmd.flag("--loud", "say more", p.loud);
  // Bound to the same variable as --loud but storing false, so whichever of the two comes last
  // decides.
  cmd.flag("--no-loud", "say less again", p.loud, false);
  args.insert(args.begin(), "probe");
  // The pointers lead into the strings of args, so they are collected only after the program name
  // is inserted: the insertion moves the strings and would leave earlier pointers dangling.
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  // GoogleTest allows one capture of each stream at a time, so both are fetched again before
  // returning; otherwise the next call would abort the test program.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.status = cmd.parse(static_cast<int>(argv.size()), argv.data());
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

TEST(CommandLine, ValuesInBothSpellingsInTheOrderGiven) {
  // Positionals may stand between options: "one" fills FIRST, and "two", the next one, goes on to
  // REST.
  const parsed a = parse({"--name", "x", "--count=3", "one", "--wait", "0.5", "--gain=2.5", "two",
                          "--mode", "slow", "-q", "--tag", "a", "--tag=b", "--loud", "--no-loud"});
  EXPECT_EQ(a.status, -1) << a.err;
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.out, "");
  EXPECT_EQ(a.name, "x");
  EXPECT_EQ(a.count, 3);
  // 0.5 and the 2.5 below have exact binary forms, so plain equality is enough.
  EXPECT_EQ(a.wait, 0.5);
  EXPECT_EQ(a.gain, 2.5f);
  EXPECT_EQ(a.mode, "slow");
  EXPECT_TRUE(a.quiet);
  EXPECT_FALSE(a.loud) << "--no-loud came last";
  EXPECT_EQ(a.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.first, "one");
  EXPECT_EQ(a.rest, (std::vector<std::string>{"two"}));

  // The last of a value given twice counts; a value may start with '-' or
  // hold a '='; "--" ends the options; the short name works.
  const parsed b = parse({"--count", "2", "--count", "4", "-n", "-x=y", "--no-loud", "--loud", "a",
                          "--", "--count", "-q"});
  EXPECT_EQ(b.status, -1) << b.err;
  EXPECT_EQ(b.count, 4);
  EXPECT_EQ(b.name, "-x=y");
  EXPECT_TRUE(b.loud);
  // The -q after "--" is a plain word, so quiet keeps its default, and the --count there does not
  // disturb the 4 read before.
  EXPECT_FALSE(b.quiet);
  EXPECT_EQ(b.first, "a");
  EXPECT_EQ(b.rest, (std::vector<std::string>{"--count", "-q"}));

  // The parser does not insist on positionals: with none given it still returns -1 and leaves
  // FIRST empty, so a tool that needs one has to check for it.
  const parsed none = parse({});
  EXPECT_EQ(none.status, -1);
  EXPECT_EQ(none.count, 1);
  EXPECT_EQ(none.first, "");
  EXPECT_TRUE(none.rest.empty());
}

TEST(CommandLine, BadArgumentsSayWhatAndExit2) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"a", "--count"}, "--count needs a value"},
      {{"--count=", "a"}, "--count needs a value"},
      {{"a", "--gain"}, "--gain wants its factor"},
      {{"--fast", "a"}, "unknown option --fast"},
      {{"a", "--fast=1"}, "unknown option --fast"},
      {{"-z"}, "unknown option -z"},
      {{"--count", "0"}, "--count wants a whole number from 1 to 9, not \"0\""},
      {{"--count=10"}, "--count wants a whole number from 1 to 9, not \"10\""},
      {{"--count", "-1"}, "--count wants a whole number from 1 to 9, not \"-1\""},
      {{"--count", "3x"}, "--count wants a whole number from 1 to 9, not \"3x\""},
      {{"--count", "99999999999999999999"},
       "--count wants a whole number from 1 to 9, not \"99999999999999999999\""},
      // A refused value is not made good by a later one.
      {{"--count", "0", "--count", "3"}, "--count wants a whole number from 1 to 9, not \"0\""},
      {{"--wait", "-1"}, "--wait wants a number of seconds, not \"-1\""},
      {{"--wait", "61"}, "--wait wants a number of seconds, not \"61\""},
      {{"--wait", "nan"}, "--wait wants a number of seconds, not \"nan\""},
      {{"--gain", "0"}, "--gain needs a number above 0"},
      {{"--gain", "inf"}, "--gain needs a number above 0"},
      {{"--mode", "medium"}, "--mode wants fast or slow"},
      {{"--quiet=yes"}, "--quiet takes no value"},
  };
  for (const auto& c : cases) {
    const parsed p = parse(c.args);
    SCOPED_TRACE(c.says);
    EXPECT_EQ(p.status, 2);
    // Help shown because of an error goes to stderr with the message, leaving stdout empty for
    // whatever reads the tool's output.
    EXPECT_EQ(p.out, "");
    // The message, then the help text.
    EXPECT_EQ(p.err.substr(0, p.err.find('\n') + 1), std::string("probe: ") + c.says + "\n");
    EXPECT_EQ(p.err.substr(p.err.find('\n') + 1).rfind(kIntro, 0), 0u) << p.err;
  }
  // Past the positionals (a table without a list of the rest).
  std::string first, second;
  // 18 is the text column and 7 the status for bad arguments, chosen unlike the default so that
  // both parse and fail are seen to use it.
  cmdline::command cmd("pair", "usage: pair A B\n", "", 18, 7);
  cmd.positional("A", "", first);
  cmd.positional("B", "", second);
  const char* argv[] = {"pair", "x", "y", "z"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(cmd.parse(4, argv), 7);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.substr(0, err.find('\n')), "pair: unexpected argument z");
  // fail ends the process, so it runs in a child as a death test; the pattern is matched against
  // the child's stderr.
  EXPECT_EXIT(cmd.fail("no good"), testing::ExitedWithCode(7), "pair: no good\nusage: pair A B");
}

TEST(CommandLine, HelpListsEveryEntryOnceFilledToTheColumn) {
  // --help ends the parse where it stands: the bad --count after it is not reached, so the status
  // is 0 and stderr stays empty.
  const parsed h = parse({"a", "--help", "--count", "0"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.err, "");
  ASSERT_EQ(h.out.rfind(kIntro, 0), 0u) << h.out;
  // sizeof counts the closing zero byte, hence the + 1: the substring starts exactly the length of
  // the notes before the end.
  EXPECT_EQ(h.out.substr(h.out.size() - sizeof kNotes + 1), kNotes);
  const struct {
    // The label as the help prints it, without the short name: "-n,--name" is listed as "--name
    // TEXT".
    const char* label;
    const char* text;
  } entries[] = {
      {"FIRST", "the first argument"}, {"REST", "the others"},
      {"--name TEXT", "a name"},       {"--count N", "how many, from 1 to 9 (1)"},
      {"--wait SEC", "how long (5)"},  {"--gain G", "a factor above 0 (1)"},
      {"--mode M", "fast or slow"},    {"--tag WORD", "a tag; given any number of times,"},
      {"--quiet", "say less"},         {"--loud", "say more"},
      {"--no-loud", "say less again"}, {"--version", "print the version"},
      {"--help", "print this text"},
  };
  std::size_t at = 0;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.label);
    // Once, in the table's order, its text from column 20 on.
    std::string line = std::string("\n  ") + e.label;
    // The line end at the front is in size() but takes no column, hence the + 1. For "--count N"
    // the size is 12, so 9 blanks follow and the text starts at 2 + 9 + 9 = 20. A label over 18
    // characters would make the unsigned count wrap.
    line += std::string(20 - line.size() + 1, ' ') + e.text;
    const std::size_t found = h.out.find(line);
    ASSERT_NE(found, std::string::npos) << h.out;
    EXPECT_GT(found, at);
    EXPECT_EQ(h.out.find(line, found + 1), std::string::npos);
    at = found;
  }
  // Long texts go on over lines of at most 79 columns, from the column on.
  std::size_t start = 0;
  for (std::size_t end; (end = h.out.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 79u) << h.out.substr(start, end - start);
  // With texts from column 20 and lines of 79, 59 characters fit. The second line, from "order
  // given," to "over", is exactly 59 long, so this also checks that a full line is not broken one
  // word early.
  EXPECT_NE(h.out.find("over\n" + std::string(20, ' ') + "several lines of the help text\n"),
            std::string::npos)
      << h.out;

  // Like --help, --version stops the parse before the unknown option after it.
  const parsed v = parse({"--version", "--fast"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("probe ") + SIFT_VERSION + "\n");
  EXPECT_EQ(parse({"-h"}).out, h.out);
}

// A label that reaches the column is followed by two blanks, as help2man
// reads an option's text.
TEST(CommandLine, LongLabelsKeepTwoBlanks) {
  int n = 0;
  cmdline::command cmd("wide", "usage: wide\n", "", 12);
  cmd.value("--a-long-name", "NUMBER", "a number", cmdline::whole_number(n, 0, 5));
  // The label with its two leading blanks is 22 wide, well past column 12, so the text follows on
  // the same line instead of starting at the column.
  EXPECT_NE(cmd.help().find("\n  --a-long-name NUMBER  a number\n"), std::string::npos)
      << cmd.help();
}

TEST(CommandLine, NumberChecks) {
  long n = 0;
  EXPECT_TRUE(cmdline::parse_whole("-5", -5, 5, n));
  EXPECT_EQ(n, -5);
  EXPECT_TRUE(cmdline::parse_whole("5", -5, 5, n));
  // Some of these lie in the range and fail only by their form, such as "0x3" and "1 "; the last
  // is one more than a 64-bit long holds.
  for (const char* bad : {"", " ", "6", "-6", "5.0", "0x3", "1 ", "9223372036854775808"})
    EXPECT_FALSE(cmdline::parse_whole(bad, -5, 5, n)) << bad;
  EXPECT_EQ(n, 5) << "a refused value leaves the old one";
  float f = 0;
  EXPECT_TRUE(cmdline::parse_float("0.0066666664", f));
  EXPECT_EQ(f, 0.0066666664f);
  // "1e50" is too large for a float and "1e-50" too small to be told from 0, so both are refused
  // rather than rounded.
  for (const char* bad : {"", "nan", "inf", "-inf", "1e50", "1e-50", "2,5", "1.5f"})
    EXPECT_FALSE(cmdline::parse_float(bad, f)) << bad;
  EXPECT_EQ(f, 0.0066666664f);
  EXPECT_EQ(cmdline::alternatives({"a"}), "a");
  EXPECT_EQ(cmdline::alternatives({"a", "b"}), "a or b");
  EXPECT_EQ(cmdline::alternatives({"a", "b", "c"}), "a, b or c");
}

// An address is taken whole in dotted form, else refused with the old
// value kept.
TEST(CommandLine, AddressReader) {
  std::string text = "127.0.0.1";
  node_id_t id = 0;
  const cmdline::reader r = cmdline::address(text, id);
  ASSERT_TRUE(r.take("10.1.2.3"));
  EXPECT_EQ(text, "10.1.2.3");
  EXPECT_EQ(id, htonl(0x0A010203u));
  for (const char* bad :
       {"", "10.1.2", "10.1.2.3.4", "10.1.2.256", " 10.1.2.3", "10.1.2.3:7", "localhost", "::1"})
    EXPECT_FALSE(r.take(bad)) << bad;
  EXPECT_EQ(text, "10.1.2.3");
  EXPECT_EQ(id, htonl(0x0A010203u));
  EXPECT_EQ(r.complaint("--from", "10.1.2"), "--from wants a dotted IPv4 address, not \"10.1.2\"");
}

// Every option a tool's help lists is one its parser takes: given last,
// without a value, it is never an unknown option.
TEST(CommandLine, ToolsTakeEveryOptionTheirHelpLists) {
  std::string missing = tools_test::missing_program({"sift-keys", "sift-partition", "sift-master"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  harness::TempDir dir;
  for (const char* tool : {"sift-keys", "sift-partition", "sift-master"}) {
    SCOPED_TRACE(tool);
    const auto h = tools_test::run_program(tool, {"--help"}, dir.path(), 10s);
    ASSERT_EQ(h.status, 0);
    std::vector<std::string> options;
    // A match starts at the line end, so at + 3 is the first dash, and the name runs to the next
    // blank or line end: "\n  --port N" gives "--port".
    for (std::size_t at = h.out.find("\n  --"); at != std::string::npos;
         at = h.out.find("\n  --", at + 1))
      options.push_back(h.out.substr(at + 3, h.out.find_first_of(" \n", at + 3) - at - 3));
    // If the help's layout changed and no option were found, the loop below would pass without
    // testing anything.
    EXPECT_GE(options.size(), 8u) << h.out;
    for (const std::string& o : options) {
      // These two succeed with status 0, so the check for status 2 does not fit them.
      if (o == "--help" || o == "--version") continue;
      const auto r = tools_test::run_program(tool, {o}, dir.path(), 10s);
      EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << o << ": " << r.err;
      EXPECT_EQ(r.status, 2) << o;
    }
  }
}

// sift-master reads both spellings, the flag pairs and a job list after
// "--"; a bad value is refused in either spelling, before any socket.
TEST(CommandLine, SiftMasterTakesBothSpellings) {
  std::string missing = tools_test::missing_program({"sift-master"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  harness::TempDir dir;
  // An empty list lets a good command line run to its end with status 0 and no workers.
  harness::write_file(dir / "empty.txt", "");
  const std::string list = dir / "empty.txt";
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--port=9", "--job-port=9", "--depot=127.0.0.1", "--depot", "127.0.0.2:7", "--retries=15",
        "--progress=none", "--listen=127.0.0.1", "--skip-existing", "--no-skip-existing", list},
       0,
       "nothing to do"},
      {{"--port", "9", "--job-port", "9", "--", list}, 0, "nothing to do"},
      {{"--port=9", "--job-port=9", "--retries=16", list},
       2,
       "sift-master: --retries wants a whole number from 0 to 15, not \"16\"\n"},
      {{"--port=9", "--job-port=9", "--listen=127.1.1", list},
       2,
       "sift-master: --listen wants a dotted IPv4 address, not \"127.1.1\"\n"},
      {{"--port=9", "--job-port=9", "--wait-workers=-1", list},
       2,
       "sift-master: --wait-workers wants a number of seconds, not \"-1\"\n"},
      {{"--port=9", "--job-port=9", list, list}, 2, "sift-master: more than one job list given\n"},
      {{"--port=9", "--job-port=9", "--key-wait=", list},
       2,
       "sift-master: --key-wait needs a value\n"},
      // The job port table is read after the command line: its errors
      // come with the help text too.
      {{"--port=9", "--job-ports=" + list + "x", list}, 2, "cannot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const auto r = tools_test::run_program("sift-master", c.args, dir.path(), 10s);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The expected words may be on either stream, so both are searched together.
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("\nusage: sift-master [options] JOB_LIST\n"), std::string::npos)
          << r.err;
    }
  }
}

// sift-keys gives the same key file for both spellings of its options,
// and the options take effect: the cap and the layout.
TEST(CommandLine, SiftKeysTakesBothSpellings) {
  std::string missing = tools_test::missing_program({"sift-keys"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  harness::TempDir dir;
  const std::string photo = SIFT_SOURCE_DIR "/tests/data/camera.pgm";
  ASSERT_TRUE(harness::file_exists(photo)) << "test photo missing";
  const auto spaced = tools_test::run_program(
      "sift-keys", {"--layout", "classic", "--max-features", "20", "--threads", "2", photo},
      dir.path(), 60s);
  const auto joined = tools_test::run_program(
      "sift-keys", {"--layout=classic", "--max-features=20", "--threads=2", photo}, dir.path(),
      60s);
  // Run without --layout, to have the default layout to compare with.
  const auto worker =
      tools_test::run_program("sift-keys", {"--max-features=20", photo}, dir.path(), 60s);
  ASSERT_EQ(spaced.status, 0) << spaced.err;
  ASSERT_EQ(joined.status, 0) << joined.err;
  ASSERT_EQ(worker.status, 0) << worker.err;
  // The first line holds the number of key points, here the cap of 20, and the descriptor length.
  EXPECT_EQ(spaced.out.rfind("20 128\n", 0), 0u) << spaced.out.substr(0, 40);
  // Compared inside EXPECT_TRUE so that a failure does not print two whole key files.
  EXPECT_TRUE(spaced.out == joined.out);
  EXPECT_FALSE(spaced.out == worker.out) << "--layout=classic was not taken";
}

}  // namespace
