// The worker's depot client against depots that trickle, stall or cannot
// store: each load or key send fails with its log line instead of holding
// the prefetcher or a key writer. The progress rule is shortened here; the
// worker uses kPeerProgress.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "common/log.h"
#include "tests/support/rig.h"
#include "worker/files.h"

namespace {

using namespace std::chrono_literals;

// At least 16 KiB in every 300 ms.
const progress_rule kRule{16 * 1024, 300ms};

// A depot on 127.0.0.1 that serves one connection with `behaviour` (given
// the connected socket) on a thread of its own.
class OneShotDepot {
 public:
  explicit OneShotDepot(std::function<void(int)> behaviour) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = harness::loopback("127.0.0.1", 0);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, behaviour] {
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) return;
      behaviour(c);
      ::close(c);
    });
  }
  ~OneShotDepot() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1, port_ = 0;
  std::thread thread_;
};

// Moves one byte every 20 ms, for at most 1 s or until the other end goes:
// progress on every call, far too little for the rule.
void trickle(int c, bool out) {
  auto until = std::chrono::steady_clock::now() + 1s;
  char byte = 'x';
  while (std::chrono::steady_clock::now() < until &&
         (out ? ::send(c, &byte, 1, MSG_NOSIGNAL) : ::recv(c, &byte, 1, 0)) == 1)
    std::this_thread::sleep_for(20ms);
}
void take_request(int c) {
  file_msg_t m;
  harness::tcp_read_n(c, sizeof m, 5s);
}

using DepotLimits = rig::LoggedTest;

TEST_F(DepotLimits, TricklingDepotFailsTheLoad) {
  struct {
    const char* what;
    std::function<void(int)> depot;
    const char* logged;
  } cases[] = {
      {"the reply comes a byte at a time",
       [](int c) {
         take_request(c);
         trickle(c, true);
       },
       "  --  Receiving t.pgm from 127.0.0.1 : Error \n"},
      {"status 3, then the data a byte at a time",
       [](int c) {
         file_msg_t m{};
         take_request(c);
         m.status = kReadFound;
         m.file.size = 100000;
         harness::tcp_write_all(c, &m, sizeof m);
         trickle(c, true);
       },
       "  --  Reading t.pgm from 127.0.0.1 : Error \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OneShotDepot depot(c.depot);
    file_ref_t image = rig::ref("127.0.0.1", "t.pgm", 1, kDirImages);
    char* buffer = nullptr;
    uint32_t length = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch_from_depot(harness::addr_of("127.0.0.5"), image.owner, depot.port(), image,
                                  &buffer, &length, kRule));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_NE(logged().find(c.logged), std::string::npos) << logged();
  }
}

TEST_F(DepotLimits, StallingDepotFailsTheKeySend) {
  struct {
    const char* what;
    std::function<void(int)> depot;
  } cases[] = {
      {"the data is taken a byte at a time",
       [](int c) {
         int small = 4096;
         ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
         trickle(c, false);
       }},
      {"everything is taken, but the depot never closes",
       [](int c) {
         harness::tcp_read_n(c, sizeof(file_msg_t) + 100000, 5s);
         std::this_thread::sleep_for(1s);
       }},
  };
  std::string text(100000, 'k');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OneShotDepot depot(c.depot);
    file_ref_t keys = rig::ref("127.0.0.1", "s.key", 0, kDirKeys);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(send_to_depot(1, keys.owner, depot.port(), keys, text.data(), text.size(), kRule));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
    EXPECT_NE(logged().find("  --  Sending s.key to 127.0.0.1 : Error \n"), std::string::npos)
        << logged();
    ::unlink((dir_ / "worker.log").c_str());
    TearDown();
    SetUp();
  }
}

TEST_F(DepotLimits, KeyFileTheRealDepotCannotStoreIsAFailedSend) {
  rig::RealDepot depot;
  if (!depot.started()) GTEST_SKIP() << "depot not built";
  // The name is taken by a directory, so the depot cannot put the file in place.
  ASSERT_EQ(::mkdir((depot.key_dir() + "taken.key").c_str(), 0755), 0);
  std::string text(20000, 'k');
  struct {
    const char* name;
    bool delivered;
  } cases[] = {{"fine.key", true}, {"taken.key", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file_ref_t keys = rig::ref("127.0.0.1", c.name, 0, kDirKeys);
    EXPECT_EQ(send_to_depot(1, keys.owner, depot.write_port(), keys, text.data(), text.size()),
              c.delivered);
    bool logged_error = logged().find(std::string("Sending ") + c.name +
                                      " to 127.0.0.1 : Error ") != std::string::npos;
    EXPECT_EQ(logged_error, !c.delivered) << logged();
  }
  EXPECT_EQ(harness::read_file(depot.key_dir() + "fine.key"), text);
}

}  // namespace
