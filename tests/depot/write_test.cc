// The write exchange against a real depot on loopback.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/depot/depot_fixture.h"

namespace depot_test {
namespace {

// Sends write requests to a depot started afresh for each test and judges the outcome by the
// reply, the log and the stored files. A successful write of a new file sends nothing back, so
// tests wait for the log line before they look at the disk. TearDown then requires that no
// temporary file is left in either directory, whether the transfers succeeded or failed, and that
// the depot is still healthy.
class DepotWrite : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(depot.start()) << depot.log_text(); }
  void TearDown() override {
    EXPECT_EQ(temp_files_in(depot.key()), 0);
    EXPECT_EQ(temp_files_in(depot.img()), 0);
    depot.expect_healthy_and_stop();
  }
  // The texts here and in failure are searched for in the log, so they must match the depot's
  // wording letter for letter, including "form" here and "from" there.
  std::string success(const std::string& path) {
    return "Recieving " + path + " form 127.0.0.1 : Success ";
  }
  std::string failure(const std::string& path) {
    return "Recieving " + path + " from 127.0.0.1 : Error ";
  }
  depot_process depot;
};

TEST_F(DepotWrite, NewFileIsStoredWithoutAnyReply) {
  for (size_t size : {size_t{5000}, size_t{0}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string name = "new" + std::to_string(size) + ".key";
    std::string content = pattern(size, static_cast<unsigned>(size));
    // Starts at a value that is not expected, so the check for 0 passes only if write has really
    // set it.
    size_t reply_bytes = 99;
    depot.write(request(kFileWrite, kDirKeys, name, static_cast<uint32_t>(size)), content,
                &reply_bytes);
    EXPECT_EQ(reply_bytes, 0u);
    ASSERT_TRUE(depot.wait_log(success(depot.key(name))));
    EXPECT_TRUE(harness::read_file(depot.key(name)) == content);
    struct stat st {};
    ASSERT_EQ(::stat(depot.key(name).c_str(), &st), 0);
    // The mask 0007 picks the read, write and execute bits for others. Owner and group bits are
    // not checked.
    EXPECT_EQ(st.st_mode & 0007, 0u) << "others get no access";
  }
}

TEST_F(DepotWrite, ExistingFileGetsStatusTwoFirstAndHoldsOnlyTheNewBytes) {
  harness::write_file(depot.key("k.key"), pattern(20000, 7));
  // The new content is far shorter than the old: writing over the 20000 bytes without cutting the
  // file would leave 19900 old ones behind.
  std::string fresh = pattern(100, 8);
  file_msg_t req = request(kFileWrite, kDirKeys, "k.key", 100);
  // An arbitrary value that must come back unchanged, as must the size, which shows that the reply
  // is built from the request's header.
  req.spare = 0x1234;
  size_t reply_bytes = 0;
  file_msg_t reply{};
  depot.write(req, fresh, &reply_bytes, &reply);
  ASSERT_EQ(reply_bytes, sizeof(file_msg_t));
  EXPECT_EQ(reply.status, kWriteExists);
  EXPECT_EQ(reply.spare, 0x1234);
  EXPECT_EQ(reply.file.size, 100u);
  ASSERT_TRUE(depot.wait_log(success(depot.key("k.key"))));
  EXPECT_TRUE(depot.wait_log("File " + depot.key("k.key") + " Exist! "));
  EXPECT_TRUE(harness::read_file(depot.key("k.key")) == fresh);

  // A writer that never reads the reply, as the worker does, still stores.
  depot.write(req, pattern(100, 9));
  // The first write has already logged this line, so the wait is for a second occurrence. Waiting
  // for one would return at once, perhaps before the new bytes are stored.
  ASSERT_TRUE(depot.wait_log(success(depot.key("k.key")), 2));
  EXPECT_TRUE(harness::read_file(depot.key("k.key")) == pattern(100, 9));
}

TEST_F(DepotWrite, TypeAndDirectoryOneStillWriteIntoTheImageDirectory) {
  // The header carries the read type, yet the request is stored, so on the write port the type
  // does not decide what happens.
  depot.write(request(kFileRead, kDirImages, "i.pgm", 3), "abc");
  ASSERT_TRUE(depot.wait_log(success(depot.img("i.pgm"))));
  EXPECT_EQ(harness::read_file(depot.img("i.pgm")), "abc");
}

TEST_F(DepotWrite, BrokenTransferLeavesTheOldFileAndNoNewOne) {
  std::string old = pattern(3000, 3);
  harness::write_file(depot.key("old.key"), old);
  // One name exists and the other does not. After the cut the first must still hold its old 3000
  // bytes, so incoming data cannot have gone straight into it, and the second must not appear at
  // all.
  for (const char* name : {"old.key", "fresh.key"}) {
    SCOPED_TRACE(name);
    // Announces 10,000 bytes and closes after 6,000.
    depot.write(request(kFileWrite, kDirKeys, name, 10000), pattern(6000, 4));
    ASSERT_TRUE(depot.wait_log(failure(depot.key(name))));
  }
  EXPECT_TRUE(harness::read_file(depot.key("old.key")) == old);
  EXPECT_FALSE(harness::file_exists(depot.key("fresh.key")));
  EXPECT_EQ(depot.log_count("Success"), 0);
}

TEST_F(DepotWrite, RefusedHeadersGetStatusOneAndStoreNothing) {
  file_msg_t unterminated = request(kFileWrite, kDirKeys, "");
  // Fills the whole name field, leaving no room for a terminating NUL.
  std::memset(unterminated.file.name, 'x', sizeof unterminated.file.name);
  struct {
    const char* what;
    file_msg_t msg;
    size_t length;
  } cases[] = {
      {"30 bytes", request(kFileWrite, kDirKeys, "short.key", 4), 30},
      {"directory 0", request(kFileWrite, 0, "d0.key", 4), 64},
      {"directory 7", request(kFileWrite, 7, "d7.key", 4), 64},
      {"slash", request(kFileWrite, kDirKeys, "../escape.key", 4), 64},
      {"dot", request(kFileWrite, kDirKeys, ".", 4), 64},
      {"empty", request(kFileWrite, kDirKeys, "", 4), 64},
      {"no NUL", unterminated, 64},
      {"temporary name", request(kFileWrite, kDirKeys, ".depot-tmp-9-9-x.key", 4), 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = harness::tcp_connect("127.0.0.1", depot.write_port());
    ASSERT_GE(fd, 0);
    // Only the given length is sent, so the first case delivers 30 bytes of a 64-byte header. Its
    // name and directory are valid, which leaves the length as the reason for the refusal.
    harness::tcp_write_all(fd, &c.msg, c.length);
    std::string got = harness::tcp_read_all(fd, 5s);
    ::close(fd);
    ASSERT_EQ(got.size(), sizeof(file_msg_t));
    file_msg_t reply;
    std::memcpy(&reply, got.data(), sizeof reply);
    EXPECT_EQ(reply.status, kWriteBadRequest);
  }
  // One line is expected for each of the eight cases, so a refusal that was answered but not
  // logged would be noticed.
  EXPECT_TRUE(depot.wait_log("Wrong MSG From 127.0.0.1 for writing data", 8));
  EXPECT_TRUE(harness::list_dir(depot.key()).empty());
  // This is where "../escape.key" would end up if the name were simply appended to the key
  // directory.
  EXPECT_FALSE(harness::file_exists(depot.dir() / "escape.key"));
}

TEST_F(DepotWrite, DirectoryOfTheSameNameIsNeverReplaced) {
  ASSERT_EQ(::mkdir(depot.key("taken").c_str(), 0755), 0);
  // The file inside shows later that the directory was neither replaced nor emptied.
  harness::write_file(depot.key("taken/inside"), "kept");
  size_t reply_bytes = 0;
  file_msg_t reply{};
  depot.write(request(kFileWrite, kDirKeys, "taken", 4), "data", &reply_bytes, &reply);
  // The name counts as existing even though it is a directory, so the sender first gets the same
  // status as for a file. The failure shows up afterwards, in the log.
  EXPECT_EQ(reply.status, kWriteExists);
  EXPECT_TRUE(depot.wait_log(failure(depot.key("taken"))));
  EXPECT_EQ(harness::read_file(depot.key("taken/inside")), "kept");
}

TEST_F(DepotWrite, UncreatableFileIsLoggedAsAnError) {
  // The key prefix names a directory that does not exist.
  ::rmdir(depot.key().c_str());
  // The directory is still empty here, which rmdir requires. It is created again at the end
  // because TearDown looks into it.
  depot.write(request(kFileWrite, kDirKeys, "lost.key", 5), "hello");
  EXPECT_TRUE(depot.wait_log(failure(depot.key("lost.key"))));
  ::mkdir(depot.key().c_str(), 0755);
}

TEST_F(DepotWrite, FailedStoreResetsTheConnectionSoTheSenderSeesIt) {
  harness::write_file(depot.key("old.key"), "old");
  ASSERT_EQ(::mkdir(depot.key("a-directory.key").c_str(), 0755), 0);
  struct {
    const char* what;
    const char* name;
    bool remove_key_directory;
    int error;  // what the sender sees after its data: 0 a clean close
  } cases[] = {
      {"new file stored", "new.key", false, 0},
      {"old file replaced", "old.key", false, 0},
      {"the name is taken by a directory", "a-directory.key", false, ECONNRESET},
      {"the key directory is gone", "lost.key", true, ECONNRESET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // By this case the directory holds files from the earlier ones, so it is moved aside instead
    // of removed.
    if (c.remove_key_directory) ::rename(depot.key().c_str(), (depot.dir() / "moved").c_str());
    std::string data = pattern(20000);
    // A stored file must end in a clean close, and a failed one in ECONNRESET. No later status
    // reports the result, so this is how the sender can tell the two apart.
    EXPECT_EQ(depot.write_as_worker(request(kFileWrite, kDirKeys, c.name, 20000), data), c.error);
    // The directory returns only after the sender has seen the outcome. Moving it back sooner
    // could let the store succeed.
    if (c.remove_key_directory) ::rename((depot.dir() / "moved").c_str(), depot.key().c_str());
    std::string path = depot.key(c.name);
    EXPECT_TRUE(depot.wait_log(c.error == 0 ? success(path) : failure(path)));
  }
  EXPECT_TRUE(harness::read_file(depot.key("old.key")) == pattern(20000));
}

}  // namespace
}  // namespace depot_test
