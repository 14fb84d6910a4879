// The read and write handlers run in-process on one end of a socketpair:
// silent, stalled and trickling peers and the limits that free their threads
// (shortened here; the services use kExchangeLimits).
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
    handler(fds[0], harness::addr_of("127.0.0.1"), limits, start);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  harness::TempDir dir;
  int fds[2] = {-1, -1};
  // At least 16 KiB in every 300 ms; the request within 300 ms.
  exchange_limits limits{300ms, {16 * 1024, 300ms}};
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
  // The request has its own, shorter deadline than the progress window.
  limits = {200ms, {16 * 1024, 10s}};
  auto took = timed(serve_read);
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 5s);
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

// Peers that keep their exchange alive with a byte now and then: each call
// makes progress, so only the progress rule ends them.
TEST_F(Handlers, TricklingPeersAreEndedByTheProgressRule) {
  harness::write_file(dir / "big.pgm", pattern(8 * 1024 * 1024));
  harness::write_file(dir / "k.key", "old content");
  struct {
    const char* what;
    bool read;
  } cases[] = {{"writer sends a byte every 20 ms", false},
               {"reader takes a byte every 20 ms", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    file_msg_t req = c.read ? request(kFileRead, kDirImages, "big.pgm")
                            : request(kFileWrite, kDirKeys, "k.key", 100000);
    ASSERT_TRUE(harness::tcp_write_all(fds[1], &req, sizeof req));
    std::atomic<bool> stop{false};
    std::thread peer([&] {
      char byte = 'x';
      while (!stop) {
        if (c.read ? ::recv(fds[1], &byte, 1, 0) != 1 : ::send(fds[1], &byte, 1, MSG_NOSIGNAL) != 1)
          break;
        std::this_thread::sleep_for(20ms);
      }
    });
    auto took = timed(c.read ? serve_read : serve_write);
    stop = true;
    ::shutdown(fds[1], SHUT_RDWR);
    peer.join();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
    std::string want = c.read ? "Sending " + dir.path() + "/big.pgm to 127.0.0.1 : Error "
                              : "Recieving " + dir.path() + "/k.key from 127.0.0.1 : Error ";
    EXPECT_NE(log_text().find(want), std::string::npos) << log_text();
    TearDown();
    SetUp();
  }
  EXPECT_EQ(harness::read_file(dir / "k.key"), "old content");
}

TEST_F(Handlers, PeerAboveTheProgressRuleOutlastsTheWindow) {
  // 16 KiB every 20 ms for about a second: fifteen times the rule's rate,
  // and three windows long.
  constexpr size_t kPiece = 16 * 1024, kPieces = 50;
  std::string data = pattern(kPiece * kPieces);
  file_msg_t req = request(kFileWrite, kDirKeys, "steady.key", static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(harness::tcp_write_all(fds[1], &req, sizeof req));
  std::thread peer([&] {
    for (size_t i = 0; i < kPieces; i++) {
      harness::tcp_write_all(fds[1], data.data() + i * kPiece, kPiece);
      std::this_thread::sleep_for(20ms);
    }
  });
  auto took = timed(serve_write);
  peer.join();
  EXPECT_GT(took, 600ms);
  EXPECT_NE(log_text().find("steady.key form 127.0.0.1 : Success "), std::string::npos)
      << log_text();
  EXPECT_TRUE(harness::read_file(dir / "steady.key") == data);
}

TEST_F(Handlers, ClaimedSenderFollowsThePeerAddressInTheLog) {
  file_msg_t req = request(kFileWrite, kDirKeys, "s.key", 2, "192.0.2.9");
  ASSERT_TRUE(harness::tcp_write_all(fds[1], &req, sizeof req));
  ASSERT_TRUE(harness::tcp_write_all(fds[1], "ok", 2));
  timed(serve_write);
  EXPECT_NE(log_text().find("Recieving " + dir.path() +
                            "/s.key form 127.0.0.1 (sender "
                            "192.0.2.9) : Success "),
            std::string::npos)
      << log_text();
  EXPECT_EQ(harness::read_file(dir / "s.key"), "ok");
}

}  // namespace
}  // namespace depot_test
