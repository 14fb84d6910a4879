// Loading images and delivering key files: the local directories and the
// depot client, against a fake depot in this process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "tests/support/rig.h"
#include "worker/files.h"

namespace {

using namespace std::chrono_literals;

// Fixture for the depot client and the local file functions; rig::LoggedTest gives each test
// logged() and the directory dir_.
class WorkerFiles : public rig::LoggedTest {
 protected:
  // Byte i is (7i + 3) mod 256, so the text runs 3, 10, 17 and so on and takes all 256 values
  // before it repeats. A shorter text is a prefix of a longer one, which the tests use when they
  // compare against substr.
  std::string bytes(size_t n) const {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + 3);
    return s;
  }
  struct Loaded {
    bool ok;
    std::string data;
  };
  // Fetches through the real client and turns the result into a value the tests can compare. On
  // success the caller owns the buffer, so its bytes are copied out before it is freed; on failure
  // the pointer must still be null.
  Loaded fetch(rig::FakeDepot& depot, const std::string& name) {
    char* buf = nullptr;
    uint32_t len = 0;
    // The reference gives size 1 whatever the depot holds, so a client that trusted this size
    // instead of the reply would return the wrong length.
    file_ref_t r = rig::ref("127.0.0.1", name, 1, kDirImages);
    bool ok =
        fetch_from_depot(harness::addr_of("127.0.0.5"), r.owner, depot.read_port(), r, &buf, &len);
    Loaded out{ok, ok ? std::string(buf, len) : std::string()};
    if (!ok) {
      EXPECT_EQ(buf, nullptr);
    }
    // Both outcomes pass here, since free accepts the null pointer that a failed fetch leaves.
    std::free(buf);
    return out;
  }
};

TEST_F(WorkerFiles, FetchTakesTheLengthFromTheDepotsReply) {
  rig::FakeDepot depot;
  // An empty file is a success with no data, not an error. The other sizes lie just below, at and
  // between multiples of 4096; 10000 is two such blocks and 1808 bytes.
  for (size_t n : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{8192}, size_t{10000}}) {
    depot.put("f" + std::to_string(n), bytes(n));
    Loaded l = fetch(depot, "f" + std::to_string(n));
    EXPECT_TRUE(l.ok) << n;
    EXPECT_EQ(l.data, bytes(n)) << n;
  }
  EXPECT_EQ(logged(), "");
}

// Each block asks for a different file name, so a log line from an earlier block cannot satisfy
// the check of a later one.
TEST_F(WorkerFiles, FetchFailuresAreLoggedAndLeaveNoBuffer) {
  {
    rig::FakeDepot depot;
    EXPECT_FALSE(fetch(depot, "missing.pgm").ok);
    EXPECT_NE(logged().find("  --  Receiving missing.pgm from 127.0.0.1 : Error \n"),
              std::string::npos)
        << logged();
  }
  {
    rig::FakeDepot depot(rig::FakeDepot::Mode::close_mid_read);
    depot.put("half.pgm", bytes(10000));
    EXPECT_FALSE(fetch(depot, "half.pgm").ok);
    EXPECT_NE(logged().find("  --  Reading half.pgm from 127.0.0.1 : Error \n"), std::string::npos)
        << logged();
  }
  {
    // A reply announcing more than the worker accepts allocates nothing.
    rig::FakeDepot depot;
    depot.put("huge.pgm", bytes(10));
    // 0xFFFFFFF0 is 4294967280, the number the log line must show, while the depot really holds 10
    // bytes.
    depot.announce_size(0xFFFFFFF0u);
    EXPECT_FALSE(fetch(depot, "huge.pgm").ok);
    EXPECT_NE(logged().find("Reading huge.pgm from 127.0.0.1 : Error image of 4294967280 bytes"),
              std::string::npos)
        << logged();
  }
  {
    // No depot runs in this block, so the connection itself fails and the client is called
    // directly instead of through fetch().
    int closed_port = harness::pick_free_port();
    char* buf = nullptr;
    uint32_t len = 0;
    file_ref_t r = rig::ref("127.0.0.1", "x.pgm", 1, kDirImages);
    EXPECT_FALSE(fetch_from_depot(0, r.owner, closed_port, r, &buf, &len));
    EXPECT_NE(logged().find("  --  Connection Err for Reading x.pgm\n"), std::string::npos);
  }
}

TEST_F(WorkerFiles, SendToDepotDeliversAndNoticesABrokenTransfer) {
  // 12293 bytes: three blocks of 4096 and a tail of 5. The second file below is exactly one block,
  // with no tail.
  std::string text = bytes(4096 * 3 + 5);
  {
    rig::FakeDepot depot;
    file_ref_t keys = rig::ref("127.0.0.1", "a.key", 0, kDirImages);
    EXPECT_TRUE(send_to_depot(1, keys.owner, depot.write_port(), keys, text.data(), text.size()));
    EXPECT_TRUE(send_to_depot(1, keys.owner, depot.write_port(),
                              rig::ref("127.0.0.1", "b.key", 0, 2), text.data(), 4096));
    EXPECT_EQ(depot.stored()["a.key"], text);  // directory forced to 2
    EXPECT_EQ(depot.stored()["b.key"], text.substr(0, 4096));
    EXPECT_EQ(logged(), "");
  }
  {
    rig::FakeDepot depot(rig::FakeDepot::Mode::close_mid_write);
    file_ref_t keys = rig::ref("127.0.0.1", "c.key", 0, kDirKeys);
    EXPECT_FALSE(send_to_depot(1, keys.owner, depot.write_port(), keys, text.data(), text.size()));
    EXPECT_NE(logged().find("  --  Sending c.key to 127.0.0.1 : Error \n"), std::string::npos)
        << logged();
  }
  {
    // Nothing listens on the picked port, so the send must fail at connecting, with a different
    // log line from that of a transfer cut midway.
    file_ref_t keys = rig::ref("127.0.0.1", "d.key", 0, kDirKeys);
    EXPECT_FALSE(send_to_depot(1, keys.owner, harness::pick_free_port(), keys, "x", 1));
    EXPECT_NE(logged().find("  --  Connection Err for Writing d.key\n"), std::string::npos);
  }
}

TEST_F(WorkerFiles, RequestsCarryTheReferenceByteForByte) {
  // References with odd sizes and directories and bytes after the name's NUL:
  // a read request carries its reference unchanged, a write request only
  // with directory 2 and the text's length; every byte else is 0.
  rig::FakeDepot depot;
  depot.put("r.pgm", bytes(10));
  file_ref_t image = rig::ref("127.0.0.1", "r.pgm", 12345, 7);
  file_ref_t keys = rig::ref("127.0.0.1", "w.key", 999, kDirImages);
  // "r.pgm" and its NUL fill the first 6 bytes, so the filler starts behind the terminator and the
  // name still reads as "r.pgm". The same holds for "w.key".
  std::memset(image.name + 6, 'z', sizeof image.name - 6);
  std::memset(keys.name + 6, 'y', sizeof keys.name - 6);
  const node_id_t self = harness::addr_of("127.0.0.5");
  char* buf = nullptr;
  uint32_t len = 0;
  ASSERT_TRUE(fetch_from_depot(self, image.owner, depot.read_port(), image, &buf, &len));
  std::free(buf);
  std::string text = bytes(5000);
  ASSERT_TRUE(send_to_depot(self, keys.owner, depot.write_port(), keys, text.data(), text.size()));

  file_msg_t want_read, want_write;
  // The comparison below covers the whole struct, padding included, so it must be zeroed before
  // its fields are set.
  std::memset(&want_read, 0, sizeof want_read);
  want_read.sender = self;
  want_read.file = image;
  want_read.type = kFileRead;
  std::memset(&want_write, 0, sizeof want_write);
  want_write.sender = self;
  want_write.file = keys;
  // These two lines must follow the copy of keys, which brings directory kDirImages and size 999
  // with it.
  want_write.file.directory = kDirKeys;
  want_write.file.size = 5000;
  want_write.type = kFileWrite;
  std::vector<file_msg_t> got = depot.requests();
  // Stops the test before got[0] and got[1] are read if a request is absent. The read was sent
  // first, so it comes first.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::memcmp(&got[0], &want_read, sizeof want_read), 0);
  EXPECT_EQ(std::memcmp(&got[1], &want_write, sizeof want_write), 0);
  EXPECT_EQ(depot.stored()["w.key"], text);
}

TEST_F(WorkerFiles, LocalImageReadsExactlyTheJobsSize) {
  // The directory keeps its trailing slash because file names are appended to it directly.
  std::string img = dir_.path() + "/img/";
  mkdir(img.c_str(), 0755);
  harness::write_file(img + "a.pgm", bytes(100));
  // For a failing case, logged is a format whose %s becomes directory plus name. The text for the
  // oversized image stops before the limit, so it does not fix that value. Cases that succeed do
  // not check the log.
  struct Case {
    const char* name;
    uint32_t size;
    bool ok;
    const char* logged;
  } cases[] = {
      {"a.pgm", 100, true, ""},
      {"a.pgm", 60, true, ""},  // the job's size, not the file's
      {"a.pgm", 101, false,
       "  --  Error reading File  %s  :  file is shorter than the job's size\n"},
      {"a.pgm", 0x80000000u, false,
       "  --  Error reading File  %s  :  image size 2147483648 is over"},
      {"none.pgm", 10, false, "  --  Error opening File  %s  :  No such file or directory\n"},
      {"../img/a.pgm", 10, false, "  --  Error opening File  %s  :  Invalid argument\n"},
  };
  // The last case names a file that exists, so only a check of the name itself can refuse it. Size
  // 101 is one byte past the end of the 100-byte file.
  for (const Case& c : cases) {
    char* buf = nullptr;
    uint32_t len = 0;
    bool ok = read_local_file(img, c.name, c.size, &buf, &len);
    EXPECT_EQ(ok, c.ok) << c.name << " " << c.size;
    if (ok) {
      EXPECT_EQ(std::string(buf, len), bytes(100).substr(0, c.size));
    } else {
      EXPECT_EQ(buf, nullptr);
      char want[512];
      std::snprintf(want, sizeof want, c.logged, (img + c.name).c_str());
      EXPECT_NE(logged().find(want), std::string::npos) << want << "\n" << logged();
    }
    std::free(buf);
  }
}

TEST_F(WorkerFiles, LocalKeyFileIsReplacedWholeAndNeverLeftPartial) {
  std::string key = dir_.path() + "/key/";
  mkdir(key.c_str(), 0755);
  // The old file is much longer than the 6 new bytes, so writing over it without truncation would
  // leave a tail of 'o' behind.
  harness::write_file(key + "a.key", std::string(5000, 'o'));
  // A key file gets mode 0660 as the umask allows, like any file it creates.
  mode_t old_mask = umask(027);
  bool written = write_local_file(key, "a.key", "0 128\n", 6);
  // The umask belongs to the whole process, so it is restored before any expectation can fail.
  umask(old_mask);
  EXPECT_TRUE(written);
  EXPECT_EQ(harness::read_file(key + "a.key"), "0 128\n");
  struct stat st {};
  ASSERT_EQ(stat((key + "a.key").c_str(), &st), 0);
  // 0660 with mask 027 loses the group's write bit: 0660 & ~027 = 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(harness::list_dir(key).size(), 1u);  // no temporary file left

  // The directory is not created on demand, and the log line names the final path of the key file.
  EXPECT_FALSE(write_local_file(key + "missing/", "b.key", "x", 1));
  EXPECT_NE(logged().find("Error opening File  " + key + "missing/b.key  :  No such file"),
            std::string::npos)
      << logged();
  // This name would land beside the key directory, so it must be refused. The directory still
  // holds just a.key after both failures.
  EXPECT_FALSE(write_local_file(key, "../a.key", "x", 1));
  EXPECT_EQ(harness::list_dir(key).size(), 1u);
}

}  // namespace
