// Many clients at once, clients that vanish mid-transfer, and the depot's
// memory under large transfers.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/depot/depot_fixture.h"

namespace depot_test {
namespace {

constexpr int kClients = 200;

class DepotLoad : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(depot.start()) << depot.log_text(); }
  void TearDown() override {
    EXPECT_EQ(temp_files_in(depot.key()), 0);
    depot.expect_healthy_and_stop();
  }
  depot_process depot;
};

// Runs `body(i)` on kClients threads that are all alive at once and counts
// the ones that hold. Their connects are spread over a few hundred
// milliseconds: the listen queues hold 10 connections, and a burst beyond
// that is answered by the client's kernel retrying for seconds, which would
// measure TCP's back-off rather than the depot.
template <typename Body>
int run_clients(Body body) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; i++)
    threads.emplace_back([&, i] {
      std::this_thread::sleep_until(start + i * 2ms);
      if (body(i)) good++;
    });
  for (auto& t : threads) t.join();
  return good.load();
}

TEST_F(DepotLoad, TwoHundredWritersAndTwoHundredReadersAllGetExactBytes) {
  auto content = [](int i) { return pattern(1000 + 397 * static_cast<size_t>(i), i + 1); };
  for (int i = 0; i < kClients; i++)
    harness::write_file(depot.img("r" + std::to_string(i)), content(i));

  std::atomic<int> good_reads{0};
  std::thread readers([&] {
    good_reads = run_clients([&](int i) {
      read_result r = depot.read(request(kFileRead, kDirImages, "r" + std::to_string(i)));
      return r.reply.status == kReadFound && r.data == content(i);
    });
  });
  int writes_sent = run_clients([&](int i) {
    std::string data = content(i);
    depot.write(
        request(kFileWrite, kDirKeys, "w" + std::to_string(i), static_cast<uint32_t>(data.size())),
        data);
    return true;
  });
  readers.join();
  EXPECT_EQ(good_reads.load(), kClients);
  EXPECT_EQ(writes_sent, kClients);
  ASSERT_TRUE(depot.wait_log(" : Success ", 2 * kClients, 60s)) << depot.log_count(" : Success ");
  for (int i = 0; i < kClients; i++)
    EXPECT_TRUE(harness::read_file(depot.key("w" + std::to_string(i))) == content(i)) << i;
}

TEST_F(DepotLoad, ClientsVanishingMidTransferLeaveTheDepotServing) {
  std::string old = pattern(5000, 5);
  harness::write_file(depot.key("shared.key"), old);
  harness::write_file(depot.img("big.pgm"), pattern(2 * 1024 * 1024, 6));
  int done = run_clients([&](int i) {
    if (i % 2 == 0) {
      // Writer: announces 50,000 bytes, sends a part and goes.
      file_msg_t req = request(kFileWrite, kDirKeys, i % 4 == 0 ? "shared.key" : "gone.key", 50000);
      int fd = harness::tcp_connect("127.0.0.1", depot.write_port());
      if (fd < 0) return false;
      std::string part = pattern(static_cast<size_t>(i) * 97 % 40000, i);
      harness::tcp_write_all(fd, &req, sizeof req);
      harness::tcp_write_all(fd, part.data(), part.size());
      ::close(fd);
    } else {
      // Reader: takes the reply and a little data, then goes.
      file_msg_t req = request(kFileRead, kDirImages, "big.pgm");
      int fd = harness::tcp_connect("127.0.0.1", depot.read_port());
      if (fd < 0) return false;
      harness::tcp_write_all(fd, &req, sizeof req);
      harness::tcp_read_n(fd, 64 + static_cast<size_t>(i) * 31, 5s);
      ::close(fd);
    }
    return true;
  });
  EXPECT_EQ(done, kClients);
  EXPECT_TRUE(depot.wait_log("Recieving ", kClients / 2, 30s));
  EXPECT_EQ(depot.log_count(" form "), 0);
  EXPECT_TRUE(harness::read_file(depot.key("shared.key")) == old);
  EXPECT_FALSE(harness::file_exists(depot.key("gone.key")));

  read_result r = depot.read(request(kFileRead, kDirKeys, "shared.key"));
  EXPECT_TRUE(r.data == old);
}

TEST_F(DepotLoad, LargeTransfersAndHugeAnnouncementsKeepMemoryFlat) {
  constexpr size_t kBig = 48 * 1024 * 1024;
  std::string big = pattern(kBig, 11);
  harness::write_file(depot.img("big.pgm"), big);
  // Warm up every server thread once before taking the baseline.
  for (int i = 0; i < 6; i++) depot.read(request(kFileRead, kDirImages, "none"));
  long base = depot.memory_kb("VmRSS:");
  ASSERT_GT(base, 0);

  // Writers that announce nearly 4 GiB and send a little must not make the
  // depot allocate what they announce.
  std::vector<int> liars;
  for (int i = 0; i < 5; i++) {
    int fd = harness::tcp_connect("127.0.0.1", depot.write_port());
    ASSERT_GE(fd, 0);
    file_msg_t req = request(kFileWrite, kDirKeys, "liar" + std::to_string(i), 0xFFFFFFF0u);
    harness::tcp_write_all(fd, &req, sizeof req);
    harness::tcp_write_all(fd, "xyz", 3);
    liars.push_back(fd);
  }
  std::thread writer([&] {
    depot.write(request(kFileWrite, kDirKeys, "big.key", static_cast<uint32_t>(kBig)), big);
  });
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int i = 0; i < 3; i++)
    readers.emplace_back([&] {
      if (depot.read(request(kFileRead, kDirImages, "big.pgm")).data == big) good++;
    });
  for (auto& t : readers) t.join();
  writer.join();
  ASSERT_TRUE(depot.wait_log("Recieving " + depot.key("big.key") + " form", 1, 30s));
  EXPECT_EQ(good.load(), 3);
  long peak = depot.memory_kb("VmHWM:");
  // Whole-file buffers would add 48 MB per transfer.
  EXPECT_LT(peak - base, 24 * 1024) << "VmRSS before " << base << " kB, VmHWM after " << peak;
  for (int fd : liars) ::close(fd);
  EXPECT_TRUE(depot.wait_log(" : Error ", 5));
  EXPECT_TRUE(harness::read_file(depot.key("big.key")) == big);
}

}  // namespace
}  // namespace depot_test
