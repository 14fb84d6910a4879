// conf_reader and the request checks, in-process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/log.h"
#include "depot/conf.h"
#include "depot/protocol.h"
#include "tests/support/harness.h"

namespace {

// Reads `text` as depot.conf with the event log going to a file of its own.
class ConfReader : public ::testing::Test {
 protected:
  // The settings are globals shared by the whole test program. They are reset before and after
  // each test, so that no test starts with values read by another.
  void SetUp() override { conf_reset(); }
  void TearDown() override {
    if (olog.is_open()) olog.close();
    // Closing a stream leaves its error flags set, so they are cleared for the next user of this
    // global log.
    olog.clear();
    conf_reset();
  }
  void read(const std::string& text) {
    harness::write_file(dir / "depot.conf", text);
    read_path(dir / "depot.conf");
  }
  void read_path(const std::string& path) {
    // The log is opened for appending, so several reads in one test add up in one file. It is
    // closed right after the read because log_text() reads the file, and buffered text would not
    // be there yet.
    olog.open(dir / "depot.log", std::ios::out | std::ios::app | std::ios::binary);
    conf_reader(path);
    olog.close();
  }
  std::string log_text() { return harness::read_file(dir / "depot.log"); }
  harness::TempDir dir;
};

// The separators here are "=", ":" and "x", with tabs as well as blanks around them. The empty log
// at the end shows that none of the six lines drew a complaint.
TEST_F(ConfReader, SixKeysWithAnyOneCharacterSeparator) {
  read(
      "read_service_port = 5001\n"
      "write_service_port : 5002\n"
      "P_PORT = 5003\n"
      "PH_PORT x 5004\n"
      "img_directory = /data/img/\n"
      "key_directory\t=\t/data/key\n");
  EXPECT_EQ(fs_rport, 5001);
  EXPECT_EQ(fs_wport, 5002);
  EXPECT_EQ(p_port, 5003);
  EXPECT_EQ(ph_port, 5004);
  EXPECT_STREQ(img_dir, "/data/img/");
  EXPECT_STREQ(key_dir, "/data/key");  // a prefix: no "/" is added
  EXPECT_EQ(log_text(), "");
}

// Each row is read as a whole depot.conf and judged by one port, one directory and the log.
// Without a separator, the first character after the blanks is taken for it: "5678" becomes 678
// and "/data/" becomes "data/".
TEST_F(ConfReader, LineTable) {
  using namespace std::string_literals;
  struct {
    const char* what;
    // A std::string, since some rows hold NUL bytes: the "s" suffix on those literals keeps what
    // follows the NUL. The length rows are counted to the byte: "read_service_port = 5" has 21
    // characters, and 1002 blanks bring it to 1023.
    std::string text;
    int rport;
    // Expected image prefix; nullptr stands for the row whose value is checked by its length
    // instead.
    const char* img;
    const char* logged;  // expected in the log, or nullptr for nothing
  } cases[] = {
      {"no separator: the value loses its first character",
       "read_service_port 5678\n"
       "img_directory /data/\n",
       678, "data/", nullptr},
      {"a '#' line changes nothing", "#read_service_port = 5\n", 0, "", nullptr},
      {"blank then '#' is the key '#'", " # read_service_port = 5\n", 0, "",
       "Conf file containes unknown parameters: #"},
      {"unknown key", "Read_Service_Port = 5\n", 0, "",
       "Conf file containes unknown parameters: Read_Service_Port"},
      {"the later of two lines wins", "read_service_port = 1\nread_service_port = 2\n", 2, "",
       nullptr},
      {"non-numeric port is 0", "read_service_port = abc\n", 0, "", nullptr},
      {"a key without a value sets nothing", "read_service_port = 9\nread_service_port =\n", 9, "",
       nullptr},
      {"a line shorter than three characters is skipped", "ab\nP_PORT = 3\n", 0, "", nullptr},
      {"a word of 100 characters is refused, not cut",
       "img_directory = /short/\nimg_directory = /" + std::string(99, 'x') + "\n", 0, "/short/",
       "Conf file word too long, line ignored: img_directory"},
      {"a word of 99 characters fits", "img_directory = /" + std::string(98, 'y') + "\n", 0,
       nullptr, nullptr},
      {"a line over 1023 characters is skipped, and the reading goes on",
       "read_service_port = 4\nimg_directory = " + std::string(1100, 'z') +
           "\nread_service_port = 5\n",
       5, "", "Conf file line too long, line ignored: img_directory\n"},
      {"a line of exactly 1023 characters is read",
       "read_service_port = 5" + std::string(1023 - 21, ' ') + "\n", 5, "", nullptr},
      {"the highest port", "read_service_port = 65535\n", 65535, "", nullptr},
      {"a port over 65535 is refused, not wrapped",
       "read_service_port = 7\nread_service_port = 70000\n", 7, "",
       "Conf file port out of range, line ignored: read_service_port 70000\n"},
      {"a negative port is refused", "read_service_port = -1\n", 0, "",
       "Conf file port out of range, line ignored: read_service_port -1\n"},
      {"a port beyond any integer is refused", "PH_PORT = 99999999999999999999\n", 0, "",
       "Conf file port out of range, line ignored: PH_PORT 99999999999999999999\n"},
      // Read as a C string the value would end at the NUL and bind port 46.
      {"a NUL byte in a value refuses the line",
       "read_service_port = 4607\nread_service_port = 46\0 07\n"s, 4607, "",
       "  --  Conf file line holds a NUL byte, line ignored: read_service_port\n"},
      {"a NUL byte in a key refuses the line", "read\0_service_port = 46\n"s, 0, "",
       "  --  Conf file line holds a NUL byte, line ignored: read\n"},
      {"a NUL byte in a directory refuses the line", "img_directory = /data/\0/x/\n"s, 0, "",
       "  --  Conf file line holds a NUL byte, line ignored: img_directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for the whole table, so each row resets the settings itself. The log file is
    // removed too, or a message from an earlier row would still be found in it.
    conf_reset();
    ::unlink((dir / "depot.log").c_str());
    read(c.text);
    EXPECT_EQ(fs_rport, c.rport);
    if (c.img != nullptr) {
      EXPECT_STREQ(img_dir, c.img);
    } else {
      // "/" and 98 times "y" make 99 characters, the longest word that is kept; the row with 100
      // keeps the earlier value.
      EXPECT_EQ(std::strlen(img_dir), 99u);
    }
    if (c.logged != nullptr) {
      EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    } else {
      // Rows without an expected message must leave the log empty, so an unexpected complaint
      // fails them.
      EXPECT_EQ(log_text(), "");
    }
  }
}

TEST_F(ConfReader, MissingFileKeepsDefaultsAndSaysSo) {
  read_path(dir / "no-such.conf");
  EXPECT_EQ(fs_rport, 0);
  EXPECT_EQ(key_dir[0], '\0');
  EXPECT_NE(log_text().find("  --  Problem opening log file.\n"), std::string::npos);
}

// A file that exists but cannot be opened is named with the reason; the
// short text stays for a missing one.
TEST_F(ConfReader, AnUnopenableFileIsNamedWithTheReason) {
  // The two links point at each other, so opening either fails with ELOOP. Unlike a file without
  // read permission, this also fails for root.
  ASSERT_EQ(::symlink("loop", (dir / "depot.conf").c_str()), 0);
  ASSERT_EQ(::symlink("depot.conf", (dir / "loop").c_str()), 0);
  read_path(dir / "depot.conf");
  EXPECT_EQ(fs_rport, 0);
  EXPECT_NE(log_text().find("  --  Problem opening conf file " + (dir / "depot.conf") +
                            ": Too many levels of symbolic links\n"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(log_text().find("Problem opening log file."), std::string::npos) << log_text();
}

TEST_F(ConfReader, PathsThatAreNoSmallRegularFileAreRefusedUnread) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ::mkdir((dir / "a-directory").c_str(), 0755);
  // Over the 1 MiB bound, though every line is a comment.
  std::string big;
  while (big.size() <= (1u << 20)) big += "# " + std::string(60, 'c') + "\n";
  // The comment lines have 63 bytes each, and 16645 of them make 1048635, just past 1048576. The
  // valid port line comes first, so a port still at 0 shows that nothing before the bound was
  // applied either.
  harness::write_file(dir / "big.conf", "read_service_port = 5\n" + big);
  struct {
    std::string path;
    const char* logged;
  } cases[] = {
      {"/dev/zero", "  --  Conf file is not a regular file: /dev/zero\n"},
      {dir / "a-directory", "  --  Conf file is not a regular file: "},
      {dir / "fifo", "  --  Conf file is not a regular file: "},
      {dir / "big.conf", "  --  Conf file larger than 1048576 bytes: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ::unlink((dir / "depot.log").c_str());
    auto start = std::chrono::steady_clock::now();
    read_path(c.path);
    // Reading /dev/zero never reaches an end, and a plain open of a FIFO for reading waits for a
    // writer. A refusal has to come before either, and so comes quickly.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The settings are not reset between these rows: each must leave the 0 from SetUp untouched.
    EXPECT_EQ(fs_rport, 0);
    EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
  }
}

// Dots are fine within a longer name, but ".", "..", the empty name and anything with a "/" are
// refused. So is ".depot-tmp-" anywhere in the name, not just at its start.
TEST(StoredFileName, Table) {
  struct {
    const char* name;
    bool plain;
  } cases[] = {
      {"a.pgm", true},
      {"..a", true},
      {"...", true},
      {"a..b", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../a", false},
      {"a/b", false},
      {"/etc", false},
      {"dir/", false},
      {".depot-tmp-1-2-a", false},
      {"x.depot-tmp-", false},
      {"38-chars-aaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char field[kFileNameBytes] = {};
    // The field starts zeroed and its last byte is never written, so each name in the table ends
    // with a NUL.
    std::strncpy(field, c.name, sizeof field - 1);
    EXPECT_EQ(stored_file_name(field), c.plain);
  }
  char full[kFileNameBytes];
  // A field filled to the last byte has no end of string, and the check must refuse it without
  // looking past the field.
  std::memset(full, 'a', sizeof full);
  EXPECT_FALSE(stored_file_name(full)) << "no NUL within 39 bytes";
  // A NUL in the last of the 39 bytes leaves a name of 38 characters, the longest one accepted.
  full[38] = '\0';
  EXPECT_TRUE(stored_file_name(full));
}

// The path is the prefix and the name joined as they stand: "k_" and "n.key" give "k_n.key". The
// request's directory value selects the prefix, and a value of 0 selects none and is refused.
TEST(DepotPath, PrefixPlusNameAndItsLimit) {
  // This test has no fixture, so it resets the global settings itself, here and at its end.
  conf_reset();
  std::strcpy(img_dir, "/i/");
  std::strcpy(key_dir, "k_");
  file_ref_t f{};
  std::strcpy(f.name, "n.key");
  std::string path;
  f.directory = kDirImages;
  EXPECT_EQ(depot_path(f, path), path_result::ok);
  EXPECT_EQ(path, "/i/n.key");
  f.directory = kDirKeys;
  EXPECT_EQ(depot_path(f, path), path_result::ok);
  EXPECT_EQ(path, "k_n.key");
  f.directory = 0;
  EXPECT_EQ(depot_path(f, path), path_result::refused);

  // 99 characters fit, 100 do not.
  f.directory = kDirImages;
  // "n.key" has 5 characters, so a prefix of 94 makes a path of exactly 99.
  std::string prefix(99 - 5, 'p');
  std::strcpy(img_dir, prefix.c_str());
  EXPECT_EQ(depot_path(f, path), path_result::ok);
  // One more "p" over the old terminator makes the prefix 95 and the path 100 characters; the NUL
  // after it ends the string again.
  img_dir[prefix.size()] = 'p';
  img_dir[prefix.size() + 1] = '\0';
  EXPECT_EQ(depot_path(f, path), path_result::too_long);
  conf_reset();
}

}  // namespace
