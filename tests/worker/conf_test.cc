// The worker's configuration file and master list readers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "common/log.h"
#include "tests/support/harness.h"
#include "worker/conf.h"

namespace {

// Everything one run of the two readers leaves behind. The texts are copied out of the run's
// directory and stream, so a test can check them after both are done with.
struct Read {
  std::unique_ptr<argument_t> state{new argument_t()};
  std::string out, log;
  // What conf_reader returned. It is about the configuration only; the list reader has no say in
  // it.
  bool may_start = false;
};

// Runs both readers in a fresh directory on the given file contents (a null
// content leaves the file out). `prepare` may change the directory first.
Read read_files(const std::string* conf, const std::string* masters,
                const std::function<void(harness::TempDir&)>& prepare = nullptr) {
  // Each run gets a directory of its own, so the log, which is opened for appending, starts out
  // empty and holds this run's entries only.
  harness::TempDir dir;
  Read r;
  init(r.state.get());
  // The readers log to the shared stream olog, so it has to be open before either of them runs.
  olog.open(dir / "worker.log", std::ios::app | std::ios::binary);
  // A null content and an empty one are different cases: null leaves no file to open, while ""
  // creates a file with nothing in it.
  if (conf != nullptr) harness::write_file(dir / "worker.conf", *conf);
  if (masters != nullptr) harness::write_file(dir / "masters.txt", *masters);
  // Runs after the files are written and before anything is read, so it can also put something
  // else in a file's place, such as a symbolic link.
  if (prepare) prepare(dir);
  // The capture has to be ended by GetCapturedStdout before the next one starts, so nothing
  // between the two may leave the function early.
  testing::internal::CaptureStdout();
  // The configuration goes first because it supplies m_list, the path that list_reader opens.
  r.may_start = conf_reader(dir / "worker.conf", r.state.get());
  // The list path is relative to the worker's directory; make it absolute here.
  if (r.state->m_list == "masters.txt") r.state->m_list = dir / "masters.txt";
  // Runs whatever conf_reader returned, so a test can check the list's outcome even when the
  // worker may not start.
  list_reader(r.state.get());
  r.out = testing::internal::GetCapturedStdout();
  // Closing flushes the buffered entries to the file; read earlier, the log could lack the last
  // ones.
  olog.close();
  // The stream outlives this run, so error flags are dropped here rather than carried into the
  // next test.
  olog.clear();
  r.log = harness::read_file(dir / "worker.log");
  return r;
}

// Shorthand for contents without NUL bytes: the conversion from const char* ends at the first one.
// Tests that need such a byte build a std::string and call read_files themselves.
Read read_config(const char* conf, const char* masters) {
  // A std::string must not be built from a null pointer, so null becomes "" here. The next line
  // looks at the original arguments again to tell a missing file from an empty one.
  const std::string c = conf ? conf : "", m = masters ? masters : "";
  return read_files(conf ? &c : nullptr, masters ? &m : nullptr);
}

uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

TEST(WorkerConf, FullFileSetsEveryField) {
  Read r = read_config(
      "# worker\n"
      "MWS_PORT = 5000\nWMS_PORT = 5001\nJS_PORT = 5002\nFS_RPORT = 5003\nFS_WPORT = 5004\n"
      "MAX_SIZE = 4000000000\nM_LIST = masters.txt\nJOB_LIST = jobs.txt\nID = 192.0.2.7\n"
      "TYPE = 1\nCOMPUTE_POWER = 8\nIMG_DIR = /data/img/\nKEY_DIR = /data/key/\n",
      "master1 = 192.0.2.20\n# spare\nmaster2 : 192.0.2.21\nmaster3 = 192.0.2.22\n");
  const argument_t& s = *r.state;
  EXPECT_EQ(s.mws_port, 5000);
  EXPECT_EQ(s.wms_port, 5001);
  EXPECT_EQ(s.js_port, 5002);
  EXPECT_EQ(s.fs_rport, 5003);
  EXPECT_EQ(s.fs_wport, 5004);
  // Above 2147483647 but below 4294967296, so the value survives only if it is read as an unsigned
  // 32-bit number or something wider.
  EXPECT_EQ(s.header.max_size, 4000000000u);
  EXPECT_EQ(s.job_list, "jobs.txt");
  EXPECT_EQ(s.header.id, ip("192.0.2.7"));
  EXPECT_EQ(s.header.type, 1);
  EXPECT_EQ(s.header.compute_power, 8);
  EXPECT_EQ(s.img_dir, "/data/img/");
  EXPECT_EQ(s.key_dir, "/data/key/");
  // Fatal, because the entries below are only meaningful if three were stored. The list also shows
  // that a comment between entries takes no slot and that ":" separates as well as "=".
  ASSERT_EQ(s.masters_count, 3);
  EXPECT_EQ(s.masters[0], ip("192.0.2.20"));
  EXPECT_EQ(s.masters[1], ip("192.0.2.21"));
  EXPECT_EQ(s.masters[2], ip("192.0.2.22"));
  // The list's name appears here as written in the file: conf_reader prints it before read_files
  // turns it into an absolute path.
  EXPECT_NE(r.out.find("\nmws port = 5000  wms port = 5001  js port = 5002  fs rport = 5003"
                       "  fs wport = 5004  max size = 4000000000  m list = masters.txt\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nmasters count = 3\n"), std::string::npos) << r.out;
  // The strictest check of the log in these tests: neither reader may have written anything at
  // all.
  EXPECT_EQ(r.log, "");
}

// One line in a file of its own; what it leaves in the record and the log.
struct LineCase {
  const char* name;
  // A plain C string, so no case here can hold a NUL byte; those are in RefusedCase.
  const char* conf;
  int mws_port;
  int type;
  uint32_t id;
  const char* logged;  // expected in the log, or "" for an empty log
};

// The case's name, so that test listings name the case, the same in every
// build, instead of printing the record's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class WorkerConfLine : public testing::TestWithParam<LineCase> {};

// Checks all three fields in every case, so a line that is meant for one of them and changes
// another is caught too.
TEST_P(WorkerConfLine, StoresOrSkips) {
  const LineCase& c = GetParam();
  Read r = read_config(c.conf, "");
  EXPECT_EQ(r.state->mws_port, c.mws_port);
  EXPECT_EQ(r.state->header.type, c.type);
  EXPECT_EQ(r.state->header.id, c.id);
  // With nothing expected, only entries naming the "Conf file" are ruled out. The list reader
  // writes to the same log, and what it has to say does not matter here.
  if (*c.logged == '\0')
    EXPECT_EQ(r.log.find("Conf file"), std::string::npos) << r.log;
  else
    EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
}

// Cases with two lines set a good value first, to tell "kept" from "never set". TYPE = 300 leaves
// 300 - 256 = 44. In "MWS_PORT 5000" the 5 is taken as the separator and the remaining "000" reads
// as 0, which replaces the 1 stored before. "ab" is skipped as short when the file ends right
// after it, but with a line end it counts three characters and is looked up as a key. The names
// become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, WorkerConfLine,
    testing::Values(
        LineCase{"comments_and_blanks", "# MWS_PORT = 5000\n\n   \n#\n", 0, 0, 0, ""},
        LineCase{"short_lines", "a\nx\nab", 0, 0, 0, ""},
        LineCase{"without_blanks_is_unknown", "MWS_PORT=5000\n", 0, 0, 0,
                 "  --  Conf file containes unknown parameters: MWS_PORT=5000\n"},
        LineCase{"unknown_key", "FOO = 1\n", 0, 0, 0,
                 "Conf file containes unknown parameters: FOO\n"},
        LineCase{"keys_are_case_sensitive", "mws_port = 5000\n", 0, 0, 0,
                 "Conf file containes unknown parameters: mws_port\n"},
        LineCase{"type_keeps_low_8_bits", "TYPE = 300\n", 0, 44, 0, ""},
        LineCase{"number_without_digits_is_0", "MWS_PORT = 5000\nMWS_PORT = abc\n", 0, 0, 0, ""},
        LineCase{"last_value_wins", "MWS_PORT = 5000\nMWS_PORT = 6000\n", 6000, 0, 0, ""},
        LineCase{"no_value_is_skipped", "MWS_PORT = 5000\nMWS_PORT =\n", 5000, 0, 0, ""},
        LineCase{"any_separator", "MWS_PORT : 5000\n", 5000, 0, 0, ""},
        LineCase{"separator_glued_to_value", "MWS_PORT =5000\n", 5000, 0, 0, ""},
        // Without a separator the value's first character is taken for one.
        LineCase{"first_value_character_is_the_separator", "MWS_PORT = 1\nMWS_PORT 5000\n", 0, 0, 0,
                 ""},
        // Three characters counting the line end: not a short line.
        LineCase{"short_line_counts_its_line_end", "ab\n", 0, 0, 0,
                 "Conf file containes unknown parameters: ab\n"},
        LineCase{"leading_digits", "MWS_PORT = 5000x\n", 5000, 0, 0, ""},
        LineCase{"bad_address_leaves_id", "ID = 192.0.2.7\nID = 300.1.1.1\n", 0, 0, ip("192.0.2.7"),
                 "  --  Conf file value refused, not an IPv4 address: ID = 300.1.1.1\n"},
        LineCase{"bad_address_first_leaves_0", "ID = not-an-address\n", 0, 0, 0,
                 "Conf file value refused, not an IPv4 address: ID = not-an-address\n"},
        LineCase{"address_beyond_255_leaves_0", "ID = 999.1.1.1\n", 0, 0, 0,
                 "Conf file value refused, not an IPv4 address: ID = 999.1.1.1\n"},
        // A port beyond 16 bits would wrap to another port (70000 to 4464).
        LineCase{"port_beyond_16_bits_is_refused", "MWS_PORT = 5000\nMWS_PORT = 70000\n", 5000, 0,
                 0, "  --  Conf file value refused, not a port number: MWS_PORT = 70000\n"},
        LineCase{"negative_port_is_refused", "MWS_PORT = -1\n", 0, 0, 0,
                 "Conf file value refused, not a port number: MWS_PORT = -1\n"},
        LineCase{"highest_port", "MWS_PORT = 65535\n", 65535, 0, 0, ""},
        LineCase{"crlf_line_ends", "MWS_PORT = 5000\r\nTYPE = 2\r\n", 5000, 2, 0, ""}),
    [](const testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

// The numbers stay 0 without a configuration, but the two directories have defaults of their own,
// which the worker would then use.
TEST(WorkerConf, MissingFilesAreLoggedAndLeaveZeros) {
  Read r = read_config(nullptr, nullptr);
  EXPECT_EQ(r.state->mws_port, 0);
  EXPECT_EQ(r.state->masters_count, 0);
  EXPECT_EQ(r.state->img_dir, "/home/opal/img/");
  EXPECT_EQ(r.state->key_dir, "/home/opal/key/");
  // This is the text for a missing configuration file, although it speaks of a log file; the test
  // pins the wording as it is.
  EXPECT_NE(r.log.find("  --  Problem opening log file.\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("  --  Problem opening master list file.\n"), std::string::npos) << r.log;
  EXPECT_NE(r.out.find("\nmws port = 0  wms port = 0  js port = 0  fs rport = 0  fs wport = 0"
                       "  max size = 0  m list = \n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nmasters count = 0\n"), std::string::npos) << r.out;
}

TEST(WorkerConf, MasterListKeepsTheFirstEightAndLogsTheRest) {
  std::string list;
  for (int i = 1; i <= 10; i++)
    list += "m" + std::to_string(i) + " = 192.0.2." + std::to_string(i) + "\n";
  // A name without an address, placed after the list is full: it must not raise the count either.
  list += "nameonly =\n";
  Read r = read_config("M_LIST = masters.txt\n", list.c_str());
  ASSERT_EQ(r.state->masters_count, 8);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(r.state->masters[i], ip(("192.0.2." + std::to_string(i + 1)).c_str()));
  // The entry repeats the name and the address with one blank between them, without the separator
  // from the file.
  EXPECT_NE(r.log.find("line ignored: m9 192.0.2.9"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("line ignored: m10 192.0.2.10"), std::string::npos) << r.log;
  EXPECT_NE(r.out.find("\nmasters count = 8\n"), std::string::npos);
}

// Texts are held whole up to the line limit: a directory cut short would be
// another folder.
TEST(WorkerConf, LongTextsAreHeldWhole) {
  const std::string img = "/" + std::string(600, 'i') + "/";
  // This line sits exactly on the limit: 10 characters of "KEY_DIR = ", one slash and 1012
  // letters. The line end is not counted here, or the line would have 1024 and be refused.
  const std::string key = "/" + std::string(1023 - 11, 'k');  // "KEY_DIR = " + 1013: 1023
  const std::string list = std::string(300, 'm'), jobs = std::string(300, 'j');
  const std::string conf = "IMG_DIR = " + img + "\nKEY_DIR = " + key + "\nM_LIST = " + list +
                           "\nJOB_LIST = " + jobs + "\n" + std::string(2000, 'x') + "\n";
  Read r = read_files(&conf, nullptr);
  // True although the last line is refused: that line names no directory, so nothing the worker
  // needs to find its files was lost.
  EXPECT_TRUE(r.may_start);
  EXPECT_EQ(r.state->img_dir, img);
  EXPECT_EQ(r.state->key_dir, key);
  EXPECT_EQ(r.state->m_list, list);
  EXPECT_EQ(r.state->job_list, jobs);
  // A longer line is refused, named by its first 111 characters.
  EXPECT_NE(r.log.find("  --  Conf file line refused: " + std::string(111, 'x') +
                       ": longer than 1023 characters\n"),
            std::string::npos)
      << r.log;
}

// Lines refused whole: what stays in the record, what is logged, and whether
// the worker may start (not when a local directory was refused: the default
// would be another folder).
struct RefusedCase {
  const char* name;
  // A std::string rather than a C string, so that the content can go on after a NUL byte.
  std::string conf;
  const char* logged;  // expected in the log, or "" for no "Conf file" entry
  bool may_start;
  int mws_port;
  // Only the image directory is compared. A refused KEY_DIR shows in the log entry and in
  // may_start.
  const char* img_dir;
  int slot_threads;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class WorkerConfRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(WorkerConfRefused, LogsAndKeepsTheValueBefore) {
  const RefusedCase& c = GetParam();
  // No master list is written, so the list reader may add entries of its own; the checks below
  // look for "Conf file" texts only.
  Read r = read_files(&c.conf, nullptr);
  EXPECT_EQ(r.may_start, c.may_start);
  EXPECT_EQ(r.state->mws_port, c.mws_port);
  EXPECT_EQ(r.state->img_dir, c.img_dir);
  EXPECT_EQ(r.state->slot_threads, c.slot_threads);
  if (*c.logged == '\0')
    EXPECT_EQ(r.log.find("Conf file"), std::string::npos) << r.log;
  else
    EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
}

using namespace std::string_literals;

// The s suffix keeps the whole literal, including what follows a NUL byte; without it the content
// would end there. A line with such a byte is named by the text before it, hence "MWS" for the
// split key. A refused directory forbids the start even when an earlier line gave a good one: with
// /a/ stored and the longer path refused, img_dir stays /a/ and may_start is false. A refused
// M_LIST or number does not. Text after a blank is accepted behind a port but refused behind a
// path, where it could belong to the name.
INSTANTIATE_TEST_SUITE_P(
    Lines, WorkerConfRefused,
    testing::Values(
        // The C library would read "46" and bind port 46.
        RefusedCase{"nul_in_a_number", "MWS_PORT = 5000\nMWS_PORT = 46\0 07\n"s,
                    "  --  Conf file line refused: MWS_PORT: holds a NUL byte\n", true, 5000,
                    "/home/opal/img/", 0},
        RefusedCase{"nul_in_the_key", "MWS\0_PORT = 46\n"s,
                    "  --  Conf file line refused: MWS: holds a NUL byte\n", true, 0,
                    "/home/opal/img/", 0},
        RefusedCase{"nul_in_a_comment_is_a_comment", "# a\0b\nMWS_PORT = 7\n"s, "", true, 7,
                    "/home/opal/img/", 0},
        RefusedCase{"nul_in_a_directory", "IMG_DIR = /data/img/\0/other/\n"s,
                    "  --  Conf file line refused: IMG_DIR: holds a NUL byte\n", false, 0,
                    "/home/opal/img/", 0},
        RefusedCase{"directory_beyond_the_line_limit",
                    "IMG_DIR = /a/\nIMG_DIR = /" + std::string(1100, 'd') + "/\n",
                    "  --  Conf file line refused: IMG_DIR: longer than 1023 characters\n", false,
                    0, "/a/", 0},
        RefusedCase{"key_dir_beyond_the_line_limit", "KEY_DIR = /" + std::string(1100, 'd') + "\n",
                    "  --  Conf file line refused: KEY_DIR: longer than 1023 characters\n", false,
                    0, "/home/opal/img/", 0},
        RefusedCase{"directory_with_a_blank", "IMG_DIR = /data/my photos/\n"s,
                    "  --  Conf file line refused: IMG_DIR: a path with white space, or more than "
                    "one value\n",
                    false, 0, "/home/opal/img/", 0},
        RefusedCase{"master_list_with_a_blank_is_no_reason_to_stop", "M_LIST = my list.txt\n"s,
                    "  --  Conf file line refused: M_LIST: a path with white space", true, 0,
                    "/home/opal/img/", 0},
        RefusedCase{"a_number_may_be_followed_by_text", "MWS_PORT = 5000 # the master\n"s, "", true,
                    5000, "/home/opal/img/", 0},
        RefusedCase{"slot_threads", "SLOT_THREADS = 3\n"s, "", true, 0, "/home/opal/img/", 3},
        RefusedCase{"slot_threads_0_is_automatic", "SLOT_THREADS = 3\nSLOT_THREADS = 0\n"s, "",
                    true, 0, "/home/opal/img/", 0},
        RefusedCase{"slot_threads_negative", "SLOT_THREADS = 2\nSLOT_THREADS = -1\n"s,
                    "  --  Conf file value refused, not a thread count from 0 to 256: "
                    "SLOT_THREADS = -1\n",
                    true, 0, "/home/opal/img/", 2},
        RefusedCase{"slot_threads_too_many", "SLOT_THREADS = 257\n"s,
                    "  --  Conf file value refused, not a thread count from 0 to 256: "
                    "SLOT_THREADS = 257\n",
                    true, 0, "/home/opal/img/", 0}),
    [](const testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// The detection controls: each value taken whole as the tools take it, a
// bad one refused with a log line and the value before kept.
struct ControlCase {
  const char* name;
  std::string conf;
  const char* logged;  // "" for no "Conf file" entry
  // Compared for exact equality, so the expected value must be the very float the reader produces,
  // not merely one close to it.
  float peak, edge;
  int max_features;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class WorkerConfControls : public testing::TestWithParam<ControlCase> {};

TEST_P(WorkerConfControls, TakesGoodValuesAndRefusesBadOnes) {
  const ControlCase& c = GetParam();
  Read r = read_files(&c.conf, nullptr);
  // A refused control never keeps the worker from starting in these cases; it runs on with the
  // value before.
  EXPECT_TRUE(r.may_start);
  EXPECT_EQ(r.state->controls.thresholds.peak, c.peak);
  EXPECT_EQ(r.state->controls.thresholds.edge, c.edge);
  EXPECT_EQ(r.state->controls.max_features, c.max_features);
  if (*c.logged == '\0')
    EXPECT_EQ(r.log.find("Conf file"), std::string::npos) << r.log;
  else
    EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
}

// The default peak threshold, about 0.0066667. It is worked out in float steps because the test
// compares exactly: a rounded decimal could differ in the last bit.
const float kPeak = 0.04f / 3.0f / 2.0f;

// Zero is accepted as a peak threshold and as a feature count but not as an edge threshold. Unlike
// ports, where 5000x reads as 5000, a control with trailing text is refused whole. "inf" and "nan"
// need their own cases because strtof accepts both words as numbers. 2147483648 is one more than a
// 32-bit int holds. The float case expects what strtof gives directly, since reading a double and
// then narrowing it rounds twice and can end on a neighbouring float.
INSTANTIATE_TEST_SUITE_P(
    Keys, WorkerConfControls,
    testing::Values(
        ControlCase{"absent_keys_keep_the_defaults", "MWS_PORT = 1\n", "", kPeak, 10.0f, 0},
        ControlCase{"all_three", "PEAK_THRESHOLD = 0.02\nEDGE_THRESHOLD = 5.5\nMAX_FEATURES = 40\n",
                    "", 0.02f, 5.5f, 40},
        ControlCase{"read_as_a_float_not_a_double", "PEAK_THRESHOLD = 0.0066666664\n", "",
                    std::strtof("0.0066666664", nullptr), 10.0f, 0},
        ControlCase{"peak_zero_takes_every_extremum", "PEAK_THRESHOLD = 0\n", "", 0.0f, 10.0f, 0},
        ControlCase{"max_features_zero_keeps_all", "MAX_FEATURES = 7\nMAX_FEATURES = 0\n", "",
                    kPeak, 10.0f, 0},
        ControlCase{"negative_peak", "PEAK_THRESHOLD = 0.01\nPEAK_THRESHOLD = -0.5\n",
                    "  --  Conf file value refused, not a number of at least 0: PEAK_THRESHOLD = "
                    "-0.5\n",
                    0.01f, 10.0f, 0},
        ControlCase{"peak_with_trailing_text", "PEAK_THRESHOLD = 0.01x\n",
                    "Conf file value refused, not a number of at least 0: PEAK_THRESHOLD = 0.01x",
                    kPeak, 10.0f, 0},
        ControlCase{"peak_not_finite", "PEAK_THRESHOLD = inf\n",
                    "Conf file value refused, not a number of at least 0: PEAK_THRESHOLD = inf",
                    kPeak, 10.0f, 0},
        ControlCase{"edge_zero", "EDGE_THRESHOLD = 0\n",
                    "  --  Conf file value refused, not a number above 0: EDGE_THRESHOLD = 0\n",
                    kPeak, 10.0f, 0},
        ControlCase{"edge_nan", "EDGE_THRESHOLD = nan\n",
                    "Conf file value refused, not a number above 0: EDGE_THRESHOLD = nan", kPeak,
                    10.0f, 0},
        ControlCase{"max_features_negative", "MAX_FEATURES = 5\nMAX_FEATURES = -1\n",
                    "  --  Conf file value refused, not a whole number from 0 to 2147483647: "
                    "MAX_FEATURES = -1\n",
                    kPeak, 10.0f, 5},
        ControlCase{"max_features_beyond_int", "MAX_FEATURES = 2147483648\n",
                    "not a whole number from 0 to 2147483647: MAX_FEATURES = 2147483648", kPeak,
                    10.0f, 0},
        ControlCase{"max_features_fraction", "MAX_FEATURES = 2.5\n",
                    "not a whole number from 0 to 2147483647: MAX_FEATURES = 2.5", kPeak, 10.0f,
                    0}),
    [](const testing::TestParamInfo<ControlCase>& i) { return std::string(i.param.name); });

// The master list refuses a line with a NUL byte the same way.
TEST(WorkerConf, MasterListRefusesALineWithANulByte) {
  const std::string conf = "M_LIST = masters.txt\n";
  // Only the middle line holds the NUL byte, so the test shows both that it is dropped and that
  // reading goes on after it.
  const std::string list = "a = 192.0.2.1\nb = 192.0.2.2\0 junk\nc = 192.0.2.3\n"s;
  Read r = read_files(&conf, &list);
  ASSERT_EQ(r.state->masters_count, 2);
  // The third line's address takes the second slot: a refused line leaves no gap in the array.
  EXPECT_EQ(r.state->masters[1], ip("192.0.2.3"));
  EXPECT_NE(r.log.find("  --  Master list line refused: b: holds a NUL byte\n"), std::string::npos)
      << r.log;
}

// A file that exists but cannot be opened is named with the reason; only a
// missing one gets the short texts (MissingFilesAreLoggedAndLeaveZeros).
TEST(WorkerConf, UnopenableFilesAreNamedWithTheReason) {
  // Filled in by the callback, because the directory is made inside read_files and its path is
  // needed afterwards for the expected log text.
  std::string dir_path;
  Read r = read_files(nullptr, nullptr, [&](harness::TempDir& dir) {
    dir_path = dir.path();
    // The two links point at each other, so opening either one fails however often it is followed.
    // Unlike taking away read permission, this also works when the tests run as root. The targets
    // are relative and are resolved from the directory that holds the links.
    ASSERT_EQ(::symlink("loop", (dir / "worker.conf").c_str()), 0);
    ASSERT_EQ(::symlink("worker.conf", (dir / "loop").c_str()), 0);
  });
  EXPECT_NE(r.log.find("  --  Conf file could not be opened, read as empty: " + dir_path +
                       "/worker.conf: Too many levels of symbolic links\n"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("Problem opening log file."), std::string::npos) << r.log;

  // The master list named by a configuration that could be read.
  harness::TempDir dir;
  const std::string list = dir / "masters.txt";
  // A link to itself, the shortest such loop.
  ASSERT_EQ(::symlink("masters.txt", list.c_str()), 0);
  // The full path is used, so read_files does not replace it: it only does that for the bare name
  // "masters.txt".
  const std::string conf = "M_LIST = " + list + "\n";
  Read m = read_files(&conf, nullptr);
  EXPECT_NE(m.log.find("  --  Master list file could not be opened, read as empty: " + list +
                       ": Too many levels of symbolic links\n"),
            std::string::npos)
      << m.log;
  EXPECT_EQ(m.log.find("Problem opening master list file."), std::string::npos) << m.log;
}

// 65536 is the first value beyond the range, and 99999999999 does not fit in 32 bits either. 4464
// is what 70000 would wrap to, and written out as such it is a valid port.
TEST(WorkerConf, EveryPortKeyRefusesAValueBeyondSixteenBits) {
  Read r = read_config(
      "JS_PORT = 70000\nWMS_PORT = 65536\nFS_RPORT = 99999999999\n"
      "FS_WPORT = 70000\nMWS_PORT = 4464\n",
      "");
  EXPECT_EQ(r.state->js_port, 0);
  // A wrapped 65536 would be 0 too, the same as an unset port, so for this key it is the log check
  // below that proves the refusal.
  EXPECT_EQ(r.state->wms_port, 0);
  EXPECT_EQ(r.state->fs_rport, 0);
  EXPECT_EQ(r.state->fs_wport, 0);
  EXPECT_EQ(r.state->mws_port, 4464);
  for (const char* line :
       {"JS_PORT = 70000", "WMS_PORT = 65536", "FS_RPORT = 99999999999", "FS_WPORT = 70000"})
    EXPECT_NE(r.log.find(std::string("not a port number: ") + line + "\n"), std::string::npos)
        << line << "\n"
        << r.log;
}

// The numbers out of range and the host name are treated alike: a name is not looked up, only
// dotted addresses count. Good lines between and after the refused ones fill the slots in file
// order.
TEST(WorkerConf, MasterListRefusesTextsThatAreNoAddress) {
  Read r = read_config("M_LIST = masters.txt\n",
                       "a = 999.1.1.1\nb = 192.0.2.1\nc = 300.1.2.3\nd = master.example\n"
                       "e = 192.0.2.2\n");
  ASSERT_EQ(r.state->masters_count, 2);
  EXPECT_EQ(r.state->masters[0], ip("192.0.2.1"));
  EXPECT_EQ(r.state->masters[1], ip("192.0.2.2"));
  for (const char* line : {"a 999.1.1.1", "c 300.1.2.3", "d master.example"})
    EXPECT_NE(
        r.log.find(std::string("  --  Master list address refused, line ignored: ") + line + "\n"),
        std::string::npos)
        << r.log;
  EXPECT_NE(r.out.find("\nmasters count = 2\n"), std::string::npos);
}

// Paths that name something other than a regular file, or a huge file, are
// refused at once and read as empty: reading /dev/zero line by line would
// never end and would fill the memory.
TEST(WorkerConf, OnlyBoundedRegularFilesAreRead) {
  harness::TempDir dir;
  std::string big = dir / "big.txt";
  {
    // 1003 characters with the line end: a comment, and within the line limit, so the file's size
    // is the only reason left to refuse it.
    std::string line = "# " + std::string(1000, 'c') + "\n";
    std::string text;
    while (text.size() <= (1u << 20)) text += line;
    // The loop stops at the first size above 1048576: 1045 lines make 1048135, still within it,
    // and the 1046th brings the text to 1049138.
    harness::write_file(big, text);
  }
  struct Case {
    std::string path, why;
  } cases[] = {
      {"/dev/zero", "not a regular file"},
      {dir.path(), "not a regular file"},
      {big, "larger than 1048576 bytes"},
  };
  // Does by hand what read_files does, because here both readers must be given a path outside the
  // run's own directory.
  for (const Case& c : cases) {
    // A new directory per case keeps one case's log entries from satisfying the checks of the
    // next.
    harness::TempDir run;
    std::unique_ptr<argument_t> st(new argument_t());
    init(st.get());
    olog.open(run / "worker.log", std::ios::app | std::ios::binary);
    // Set directly, since the configuration is itself refused and cannot name the list. The check
    // on the list's log entry also relies on conf_reader leaving this path alone.
    st->m_list = c.path;
    testing::internal::CaptureStdout();
    conf_reader(c.path, st.get());
    list_reader(st.get());
    // The output is of no interest here, but the capture has to be ended before the next round
    // starts another.
    testing::internal::GetCapturedStdout();
    olog.close();
    olog.clear();
    std::string log = harness::read_file(run / "worker.log");
    EXPECT_NE(log.find("  --  Conf file refused, read as empty: " + c.path + ": " + c.why + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("  --  Master list file refused, read as empty: " + c.path + ": " + c.why + "\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(st->masters_count, 0);
  }
}

}  // namespace
