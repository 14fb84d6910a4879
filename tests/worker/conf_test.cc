// The worker's configuration file and master list readers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>

#include "common/log.h"
#include "tests/support/harness.h"
#include "worker/conf.h"

namespace {

struct Read {
  std::unique_ptr<argument_t> state{new argument_t()};
  std::string out, log;
};

// Runs both readers in a fresh directory on the given file contents (a null
// content leaves the file out).
Read read_config(const char* conf, const char* masters) {
  harness::TempDir dir;
  Read r;
  init(r.state.get());
  olog.open(dir / "worker.log", std::ios::app | std::ios::binary);
  if (conf != nullptr) harness::write_file(dir / "worker.conf", conf);
  if (masters != nullptr) harness::write_file(dir / "masters.txt", masters);
  testing::internal::CaptureStdout();
  conf_reader(dir / "worker.conf", r.state.get());
  // The list path is relative to the worker's directory; make it absolute here.
  if (std::string(r.state->m_list) == "masters.txt")
    std::snprintf(r.state->m_list, kTextBytes, "%s", (dir / "masters.txt").c_str());
  list_reader(r.state.get());
  r.out = testing::internal::GetCapturedStdout();
  olog.close();
  olog.clear();
  r.log = harness::read_file(dir / "worker.log");
  return r;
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
  EXPECT_EQ(s.header.max_size, 4000000000u);
  EXPECT_STREQ(s.job_list, "jobs.txt");
  EXPECT_EQ(s.header.id, ip("192.0.2.7"));
  EXPECT_EQ(s.header.type, 1);
  EXPECT_EQ(s.header.compute_power, 8);
  EXPECT_STREQ(s.img_dir, "/data/img/");
  EXPECT_STREQ(s.key_dir, "/data/key/");
  ASSERT_EQ(s.masters_count, 3);
  EXPECT_EQ(s.masters[0], ip("192.0.2.20"));
  EXPECT_EQ(s.masters[1], ip("192.0.2.21"));
  EXPECT_EQ(s.masters[2], ip("192.0.2.22"));
  EXPECT_NE(r.out.find("\nmws port = 5000  wms port = 5001  js port = 5002  fs rport = 5003"
                       "  fs wport = 5004  max size = 4000000000  m list = masters.txt\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nmasters count = 3\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.log, "");
}

// One line in a file of its own; what it leaves in the record and the log.
struct LineCase {
  const char* name;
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

TEST_P(WorkerConfLine, StoresOrSkips) {
  const LineCase& c = GetParam();
  Read r = read_config(c.conf, "");
  EXPECT_EQ(r.state->mws_port, c.mws_port);
  EXPECT_EQ(r.state->header.type, c.type);
  EXPECT_EQ(r.state->header.id, c.id);
  if (*c.logged == '\0')
    EXPECT_EQ(r.log.find("Conf file"), std::string::npos) << r.log;
  else
    EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
}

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

TEST(WorkerConf, MissingFilesAreLoggedAndLeaveZeros) {
  Read r = read_config(nullptr, nullptr);
  EXPECT_EQ(r.state->mws_port, 0);
  EXPECT_EQ(r.state->masters_count, 0);
  EXPECT_STREQ(r.state->img_dir, "/home/opal/img/");
  EXPECT_STREQ(r.state->key_dir, "/home/opal/key/");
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
  list += "nameonly =\n";
  Read r = read_config("M_LIST = masters.txt\n", list.c_str());
  ASSERT_EQ(r.state->masters_count, 8);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(r.state->masters[i], ip(("192.0.2." + std::to_string(i + 1)).c_str()));
  EXPECT_NE(r.log.find("line ignored: m9 192.0.2.9"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("line ignored: m10 192.0.2.10"), std::string::npos) << r.log;
  EXPECT_NE(r.out.find("\nmasters count = 8\n"), std::string::npos);
}

TEST(WorkerConf, OverlongFieldsAreCutNotOverrun) {
  std::string longval(300, 'v');
  std::string longline = "JOB_LIST = " + longval + "\n" + std::string(2000, 'x') + "\n";
  Read r = read_config(longline.c_str(), "");
  EXPECT_EQ(std::string(r.state->job_list), std::string(99, 'v'));
  // The 2000-character line is cut to 1023 and its key to 111 characters.
  EXPECT_NE(r.log.find("unknown parameters: " + std::string(111, 'x') + "\n"), std::string::npos);
}

TEST(WorkerConf, EveryPortKeyRefusesAValueBeyondSixteenBits) {
  Read r = read_config(
      "JS_PORT = 70000\nWMS_PORT = 65536\nFS_RPORT = 99999999999\n"
      "FS_WPORT = 70000\nMWS_PORT = 4464\n",
      "");
  EXPECT_EQ(r.state->js_port, 0);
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
    std::string line = "# " + std::string(1000, 'c') + "\n";
    std::string text;
    while (text.size() <= (1u << 20)) text += line;
    harness::write_file(big, text);
  }
  struct Case {
    std::string path, why;
  } cases[] = {
      {"/dev/zero", "not a regular file"},
      {dir.path(), "not a regular file"},
      {big, "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    harness::TempDir run;
    std::unique_ptr<argument_t> st(new argument_t());
    init(st.get());
    olog.open(run / "worker.log", std::ios::app | std::ios::binary);
    std::snprintf(st->m_list, kTextBytes, "%s", c.path.c_str());
    testing::internal::CaptureStdout();
    conf_reader(c.path, st.get());
    list_reader(st.get());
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
