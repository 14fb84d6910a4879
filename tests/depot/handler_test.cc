// The read and write handlers run in-process on one end of a socketpair:
// stalled peers and the time-outs that free their threads.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "depot/conf.h"
#include "depot/protocol.h"
#include "depot/read_service.h"
#include "depot/write_service.h"
#include "tests/depot/depot_fixture.h"

namespace depot_test {
namespace {

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the depot: a peer that has gone fails a send instead of
    // raising SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    conf_reset();
    std::strcpy(img_dir, (dir.path() + "/").c_str());
    std::strcpy(key_dir, (dir.path() + "/").c_str());
    olog.open(dir / "depot.log", std::ios::out | std::ios::app | std::ios::binary);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    set_peer_timeouts(fds[0], 300ms);
  }
  void TearDown() override {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    olog.close();
    olog.clear();
    conf_reset();
  }
  std::string log_text() { return harness::read_file(dir / "depot.log"); }

  // Runs `handler` on the depot end and returns how long it took.
  template <typename Handler>
  std::chrono::milliseconds timed(Handler handler) {
    auto start = std::chrono::steady_clock::now();
    handler(fds[0], harness::addr_of("127.0.0.1"));
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  }

  harness::TempDir dir;
  int fds[2] = {-1, -1};
};

TEST_F(Handlers, StalledWriterFailsItsTransferAndLeavesNothing) {
  harness::write_file(dir / "k.key", "old content");
  file_msg_t req = request(kFileWrite, kDirKeys, "k.key", 10000);
  ASSERT_TRUE(harness::tcp_write_all(fds[1], &req, sizeof req));
  std::string part = pattern(4000);
  ASSERT_TRUE(harness::tcp_write_all(fds[1], part.data(), part.size()));
  // The peer keeps its end open and sends nothing more.
  EXPECT_LT(timed(serve_write), 5s);
  EXPECT_NE(log_text().find("Recieving " + dir.path() + "/k.key from 127.0.0.1 : Error "),
            std::string::npos)
      << log_text();
  EXPECT_EQ(harness::read_file(dir / "k.key"), "old content");
  EXPECT_EQ(harness::list_dir(dir.path()).size(), 2u) << "k.key and depot.log only";
}

TEST_F(Handlers, SilentRequesterGetsABadRequestReplyAfterTheTimeOut) {
  EXPECT_LT(timed(serve_read), 5s);
  std::string reply = harness::tcp_read_n(fds[1], 64, 1s);
  ASSERT_EQ(reply.size(), 64u);
  EXPECT_EQ(static_cast<uint8_t>(reply[offsetof(file_msg_t, status)]), kReadBadRequest);
}

TEST_F(Handlers, ReaderThatStopsReadingFailsItsTransfer) {
  harness::write_file(dir / "big.pgm", pattern(8 * 1024 * 1024));
  file_msg_t req = request(kFileRead, kDirImages, "big.pgm");
  ASSERT_TRUE(harness::tcp_write_all(fds[1], &req, sizeof req));
  EXPECT_LT(timed(serve_read), 5s);
  EXPECT_NE(log_text().find("Sending " + dir.path() + "/big.pgm to 127.0.0.1 : Error "),
            std::string::npos)
      << log_text();
}

TEST_F(Handlers, ClaimedSenderFollowsThePeerAddressInTheLog) {
  file_msg_t req = request(kFileWrite, kDirKeys, "s.key", 2, "192.0.2.9");
  ASSERT_TRUE(harness::tcp_write_all(fds[1], &req, sizeof req));
  ASSERT_TRUE(harness::tcp_write_all(fds[1], "ok", 2));
  timed(serve_write);
  EXPECT_NE(log_text().find("Recieving " + dir.path() + "/s.key form 127.0.0.1 (sender "
                            "192.0.2.9) : Success "),
            std::string::npos)
      << log_text();
  EXPECT_EQ(harness::read_file(dir / "s.key"), "ok");
}

}  // namespace
}  // namespace depot_test
