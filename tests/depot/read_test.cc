// The read exchange against a real depot on loopback.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "tests/depot/depot_fixture.h"

namespace depot_test {
namespace {

// Each test talks to a depot of its own, so log counts start from nothing, and TearDown checks
// that the depot is still healthy after whatever the test did to it.
class DepotRead : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(depot.start()) << depot.log_text(); }
  void TearDown() override { depot.expect_healthy_and_stop(); }
  depot_process depot;
};

TEST_F(DepotRead, FoundFilesArriveWholeWithTheirLengthInTheReply) {
  struct {
    uint8_t directory;
    const char* name;
    size_t size;
  } cases[] = {
      {kDirImages, "a.pgm", 10000},  // two full blocks and a remainder
      {kDirImages, "b.pgm", 4096},   // exactly one block
      {kDirKeys, "c.key", 8192},     // two blocks, no remainder
      {kDirKeys, "empty.key", 0},   {kDirImages, "big.pgm", 3 * 1024 * 1024 + 17},
  };
  // The last size, 3,145,745 bytes, is 768 blocks of 4,096 and 17 bytes more. The empty file still
  // gets a full reply, followed by no data.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = pattern(c.size, static_cast<unsigned>(c.size));
    std::string stored = c.directory == kDirImages ? depot.img(c.name) : depot.key(c.name);
    harness::write_file(stored, content);

    // The size the client announces is replaced by the real one.
    file_msg_t req = request(kFileRead, c.directory, c.name, 12345);
    // Must come back unchanged, as must the whole name array including the bytes after its NUL.
    req.spare = 0xBEEF;
    read_result r = depot.read(req);
    ASSERT_EQ(r.reply_bytes, sizeof(file_msg_t));
    EXPECT_EQ(r.reply.status, kReadFound);
    EXPECT_EQ(r.reply.file.size, c.size);
    EXPECT_EQ(r.reply.spare, 0xBEEF);
    EXPECT_EQ(std::memcmp(r.reply.file.name, req.file.name, sizeof req.file.name), 0);
    EXPECT_EQ(r.data.size(), content.size());
    // Compared as a bool so that a mismatch does not print megabytes of content; the size check
    // above gives the useful hint.
    EXPECT_TRUE(r.data == content);
    EXPECT_TRUE(depot.wait_log("Sending " + stored + " to 127.0.0.1 : Success "));
  }
}

TEST_F(DepotRead, RefusedRequestsGetTheirStatusAndNoData) {
  harness::write_file(depot.img("there.pgm"), "P5\n1 1\n255\nx");
  // Gives the "dot dot slash" case a real file to aim at, so that its refusal does not rest on the
  // file being absent.
  harness::write_file(depot.dir() / "outside.pgm", "secret");
  ::mkdir(depot.img("subdir").c_str(), 0755);
  // No writer ever opens it, so a depot that did a plain blocking open would hang here instead of
  // replying.
  ASSERT_EQ(::mkfifo(depot.img("pipe.pgm").c_str(), 0600), 0);
  harness::write_file(depot.img(".depot-tmp-1-1-half.key"), "half");
  // 2 GiB, sparse: too large for the 32-bit size of a reply.
  harness::write_file(depot.img("huge.pgm"), "");
  // The shift is done in off_t because 1 << 31 does not fit a 32-bit int. 2,147,483,648 is one
  // more than the largest signed 32-bit value.
  ASSERT_EQ(::truncate(depot.img("huge.pgm").c_str(), off_t{1} << 31), 0);

  file_msg_t unterminated = request(kFileRead, kDirImages, "");
  // Fills the array to its last byte, leaving no terminator for string functions to stop at.
  std::memset(unterminated.file.name, 'a', sizeof unterminated.file.name);

  struct {
    const char* what;
    file_msg_t msg;
    // How many bytes of `msg` are sent; 40 leaves the request incomplete.
    size_t length;
    uint8_t status;
  } cases[] = {
      {"missing", request(kFileRead, kDirImages, "absent.pgm", 77), 64, kReadNotFound},
      {"type 2", request(kFileWrite, kDirImages, "there.pgm"), 64, kReadBadRequest},
      {"type 0", request(0, kDirImages, "there.pgm"), 64, kReadBadRequest},
      {"40 bytes", request(kFileRead, kDirImages, "there.pgm"), 40, kReadBadRequest},
      {"directory 0", request(kFileRead, 0, "there.pgm"), 64, kReadNotFound},
      {"directory 3", request(kFileRead, 3, "there.pgm"), 64, kReadNotFound},
      {"wrong directory", request(kFileRead, kDirKeys, "there.pgm"), 64, kReadNotFound},
      {"dot dot slash", request(kFileRead, kDirImages, "../outside.pgm"), 64, kReadNotFound},
      {"dot dot", request(kFileRead, kDirImages, ".."), 64, kReadNotFound},
      {"empty name", request(kFileRead, kDirImages, ""), 64, kReadNotFound},
      {"no NUL", unterminated, 64, kReadNotFound},
      {"a directory", request(kFileRead, kDirImages, "subdir"), 64, kReadNotFound},
      {"a FIFO", request(kFileRead, kDirImages, "pipe.pgm"), 64, kReadNotFound},
      {"2 GiB", request(kFileRead, kDirImages, "huge.pgm", 5), 64, kReadNotFound},
      {"temporary file", request(kFileRead, kDirImages, ".depot-tmp-1-1-half.key"), 64,
       kReadNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    read_result r = depot.read(c.msg, c.length);
    ASSERT_EQ(r.reply_bytes, sizeof(file_msg_t));
    EXPECT_EQ(r.reply.status, c.status);
    // A refusal returns the announced size untouched, 77 for the missing file and 5 for the huge
    // one, unlike a found file, whose real size replaces it. The cut-off request is left out of
    // this check.
    if (c.length == sizeof(file_msg_t)) {
      EXPECT_EQ(r.reply.file.size, c.msg.file.size);
    }
    EXPECT_EQ(r.data, "");
  }
  EXPECT_TRUE(depot.wait_log("File " + depot.img("absent.pgm") + " Not Found! "));
  // Three cases are refused as bad requests: type 2, type 0 and the 40-byte one. The others are
  // well formed and fail on their directory or file.
  EXPECT_TRUE(depot.wait_log("Wrong MSG From 127.0.0.1 for reading data", 3));
  EXPECT_TRUE(depot.wait_log("File " + depot.img("huge.pgm") + " Too Large! "));
  // No refused request may reach the transfer stage, which logs its outcome with this word.
  EXPECT_EQ(depot.log_count("Sending "), 0);
}

TEST_F(DepotRead, LogNamesThePeerAndTheClaimedSender) {
  harness::write_file(depot.img("a.pgm"), "abc");
  // The claimed sender comes from the message and the peer address from the connection, so the log
  // line has to show both, the peer first.
  read_result r = depot.read(request(kFileRead, kDirImages, "a.pgm", 0, "10.1.2.3"));
  EXPECT_EQ(r.data, "abc");
  EXPECT_TRUE(depot.wait_log("Sending " + depot.img("a.pgm") +
                             " to 127.0.0.1 (sender 10.1.2.3) : Success "));
}

TEST(DepotReadPaths, PrefixAndNameOverNinetyNineCharactersAreRefusedAsMissing) {
  depot_process depot;
  // The length of the padding is 89 minus this size in unsigned arithmetic; beyond 89 it would
  // wrap to a huge count. The limit of 80 keeps at least nine characters of padding.
  if (depot.img().size() > 80) GTEST_SKIP() << "temporary directory path too long for this case";
  // A prefix of 80-odd characters: a short name fits, a 38-character one
  // takes the path past 99.
  std::string deep = depot.img(std::string(99 - 10 - depot.img().size(), 'd') + "/");
  ::mkdir(depot.img().c_str(), 0755);
  // Made before the start, since the depot is then configured to use it as its image directory.
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  ASSERT_TRUE(depot.start("img_directory = " + deep + "\n")) << depot.log_text();
  std::string name(38, 'n');
  ASSERT_GT((deep + name).size(), 99u);
  // Both files exist, so the refusal of the long name can come from its path length alone, and the
  // short one shows that the prefix itself is usable.
  harness::write_file(deep + name, "data");
  harness::write_file(deep + "short", "fits");

  read_result r = depot.read(request(kFileRead, kDirImages, name));
  ASSERT_EQ(r.reply_bytes, sizeof(file_msg_t));
  EXPECT_EQ(r.reply.status, kReadNotFound);
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(depot.wait_log("Path too long: " + deep + name));

  r = depot.read(request(kFileRead, kDirImages, "short"));
  EXPECT_EQ(r.reply.status, kReadFound);
  EXPECT_EQ(r.data, "fits");
  // This test does not use the DepotRead fixture, so it has to do the closing check itself.
  depot.expect_healthy_and_stop();
}

TEST_F(DepotRead, FivePoolThreadsServeAtOnceAndTheSixthWaits) {
  harness::write_file(depot.img("f.pgm"), "contents");
  // Far more than the socket buffers on both ends take in, so a send to a client that does not
  // read has to block.
  std::string big = pattern(16 * 1024 * 1024);
  harness::write_file(depot.img("big.pgm"), big);
  file_msg_t req = request(kFileRead, kDirImages, "f.pgm");
  file_msg_t big_req = request(kFileRead, kDirImages, "big.pgm");

  // Five readers that take their reply and then none of the data hold the
  // five server threads in their sends. (Connections that have not sent
  // their request hold none: they wait apart from the threads.)
  std::vector<int> held;
  for (int i = 0; i < 5; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect so that the connection starts with a small receive window and little of
    // the file can move into the client's kernel.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = harness::loopback("127.0.0.1", depot.read_port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    harness::tcp_write_all(fd, &big_req, sizeof big_req);
    // Receiving the reply proves that a server thread has taken this connection, so after the loop
    // five threads are in use.
    ASSERT_EQ(harness::tcp_read_n(fd, 64, 5s).size(), 64u);
    held.push_back(fd);
  }
  // Time for the five sends to fill the buffers and block before the sixth client arrives.
  std::this_thread::sleep_for(300ms);
  int sixth = harness::tcp_connect("127.0.0.1", depot.read_port());
  ASSERT_GE(sixth, 0);
  harness::tcp_write_all(sixth, &req, sizeof req);
  EXPECT_EQ(harness::tcp_read_n(sixth, 64, 500ms).size(), 0u) << "served with no thread free";

  // Each of the five is being served: each gets all of its file.
  for (int fd : held) {
    // The 64-byte reply was already taken above, so what is left up to the close is exactly the
    // file. Draining it also lets the blocked thread finish.
    std::string got = harness::tcp_read_all(fd, 20s);
    EXPECT_TRUE(got == big) << got.size();
    ::close(fd);
  }
  // The request has been waiting since it was sent; a thread freed by the loop above now answers
  // it with 64 reply bytes and the 8 bytes of "contents".
  std::string got = harness::tcp_read_all(sixth, 5s);
  EXPECT_EQ(got.size(), 64u + 8u);
  // substr throws when its start lies past the end, so a short answer is clamped and fails as a
  // comparison instead.
  EXPECT_EQ(got.substr(std::min<size_t>(64, got.size())), "contents");
  ::close(sixth);
}

TEST_F(DepotRead, ClientLeavingAfterTheReplyFailsOnlyItsTransfer) {
  std::string content = pattern(16 * 1024 * 1024);
  harness::write_file(depot.img("huge.pgm"), content);
  file_msg_t req = request(kFileRead, kDirImages, "huge.pgm");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // With a small window the file is still being sent when the client closes.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a = harness::loopback("127.0.0.1", depot.read_port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  harness::tcp_write_all(fd, &req, sizeof req);
  // Reading just the reply leaves data unread at the close; TCP then resets the connection, and
  // the depot's remaining sends fail.
  EXPECT_EQ(harness::tcp_read_n(fd, 64, 5s).size(), 64u);
  ::close(fd);
  EXPECT_TRUE(depot.wait_log("Sending " + depot.img("huge.pgm") + " to 127.0.0.1 : Error "));

  // A new file read over a new connection shows that the failed send ended neither the process nor
  // its service.
  harness::write_file(depot.img("small.pgm"), "after");
  read_result r = depot.read(request(kFileRead, kDirImages, "small.pgm"));
  EXPECT_EQ(r.reply.status, kReadFound);
  EXPECT_EQ(r.data, "after");
}

}  // namespace
}  // namespace depot_test
