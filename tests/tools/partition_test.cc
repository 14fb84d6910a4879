// sift-partition: the request it sends, the reply it waits for, and a real
// depot cutting a sample image.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/records.h"
#include "tests/support/cluster_util.h"
#include "tests/support/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Process;
using harness::TempDir;

// Runs sift-partition as a child process, first against a UDP socket owned by the test and then
// against a real depot, and checks its exit status and output. Each run goes through this helper,
// which sets a 20 s limit and fails the test on a sanitizer report. The program blocks the test
// while it runs, so the fake depot has to answer from a second thread. Exit status 0 stands for a
// cut image, 1 for no reply and 2 for a refused command line.
tools_test::run_result run_partition(const TempDir& dir, const std::vector<std::string>& args) {
  auto r = tools_test::run_program("sift-partition", args, dir.path(), 20s);
  EXPECT_EQ(r.sanitizer, "");
  return r;
}

// A skip in SetUp keeps the test body from running, so the tests can rely on the program being
// there. gtest builds a new fixture for each test, which gives each its own dir_.
class Partition : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = tools_test::missing_program({"sift-partition"});
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  TempDir dir_;
};

// A fake depot that ignores the first request and answers the second, first
// with a reply for another image, then with the right one.
TEST_F(Partition, SendsOneRequestAndWaitsForTheMatchingReply) {
  int depot_port = 0;
  // Bound before the program starts, so the first request already finds a socket.
  int fd = harness::udp_bind("127.0.0.1", 0, &depot_port);
  const int reply_port = harness::pick_free_port();
  file_msg_t got{};
  sockaddr_in from{};
  int requests = 0;
  std::thread depot([&] {
    unsigned char buf[128];
    // Both requests land in buf, and the second overwrites the first. A time-out or a datagram of
    // another size ends the thread without a reply, and `got` stays zeroed, which the checks below
    // notice.
    for (; requests < 2; ++requests) {
      ssize_t n = harness::udp_recv(fd, buf, sizeof buf, 10s, &from);
      if (n != 64) return;
    }
    std::memcpy(&got, buf, sizeof got);
    file_msg_t other = got;
    other.status = kPartitionDone;
    // This reply is sent first and still carries the request's extent, 19200. A program that
    // accepted it would not print the 19215 expected below.
    std::strcpy(other.file.name, "other.pgm");
    file_msg_t reply = got;
    reply.status = kPartitionDone;
    reply.extent = 19215;
    reply.tiles = 4;
    harness::udp_send("127.0.0.1", reply_port, &other, sizeof other);
    harness::udp_send("127.0.0.1", reply_port, &reply, sizeof reply);
  });
  tools_test::run_result r =
      run_partition(dir_, {"--depot", "127.0.0.1", "--port", std::to_string(depot_port),
                           "--reply-port", std::to_string(reply_port), "--timeout", "0.5",
                           "--retries", "2", "scene1.pgm", "19200"});
  // The thread writes `got` and `from` and uses fd, so it must have ended before they are read and
  // the socket is closed.
  depot.join();
  close(fd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "4 tiles of scene1.pgm; first tile 19215 bytes\n0_scene1.pgm\n1_scene1.pgm\n"
            "2_scene1.pgm\n3_scene1.pgm\n");
  EXPECT_NE(r.err.find("no reply within 0.5 s; asking again"), std::string::npos) << r.err;
  // The request: sender is the address it listens on, the name, the extent.
  EXPECT_EQ(got.sender, harness::addr_of("127.0.0.1"));
  EXPECT_STREQ(got.file.name, "scene1.pgm");
  EXPECT_EQ(got.extent, 19200);
  EXPECT_EQ(got.status, 0);
  // udp_recv fills `from` on each call, so this is the source of the second request.
  EXPECT_EQ(ntohs(from.sin_port), reply_port) << "sent from the socket the reply comes to";
}

TEST_F(Partition, SilenceAndBadArguments) {
  int depot_port = 0;
  int fd = harness::udp_bind("127.0.0.1", 0, &depot_port);  // never answers
  const std::string dp = std::to_string(depot_port), rp = std::to_string(harness::pick_free_port());
  struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"--port", dp, "--reply-port", rp, "--timeout", "0.2", "--retries", "1", "a.pgm", "100"},
       1,
       "no reply from 127.0.0.1:"},
      {{"--port", dp, "--reply-port", rp, "a.pgm"}, 2, "give IMAGE and PIXELS_PER_TILE"},
      {{"--port", dp, "--reply-port", rp, "a.pgm", "0"}, 2, "PIXELS_PER_TILE wants"},
      {{"--port", dp, "a.pgm", "100"}, 2, "--reply-port are required"},
      {{"--port", dp, "--reply-port", rp, "../a.pgm", "100"}, 2, "is not a file name"},
      {{"--port", dp, "--reply-port", rp, "--depot", "host", "a.pgm", "100"}, 2, "dotted IPv4"},
      {{"--port", dp, "--reply-port", rp, std::string(33, 'n') + ".pgm", "100"},
       2,
       "past the 38 characters a request can name"},
  };
  for (const auto& c : cases) {
    tools_test::run_result r = run_partition(dir_, c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  close(fd);
}

// A fake depot that answers the first request with `answer` (status and
// tile count); the program's exit status and message.
tools_test::run_result answered(const TempDir& dir, const std::string& image, uint8_t status,
                                uint16_t tiles) {
  int depot_port = 0;
  int fd = harness::udp_bind("127.0.0.1", 0, &depot_port);
  const int reply_port = harness::pick_free_port();
  std::thread depot([&] {
    file_msg_t got{};
    if (harness::udp_recv(fd, &got, sizeof got, 10s) != 64) return;
    got.status = status;
    got.tiles = tiles;
    harness::udp_send("127.0.0.1", reply_port, &got, sizeof got);
  });
  tools_test::run_result r =
      run_partition(dir, {"--port", std::to_string(depot_port), "--reply-port",
                          std::to_string(reply_port), "--timeout", "10", image, "1"});
  depot.join();
  close(fd);
  return r;
}

// A refusal ends the program at once with its reason: no waiting, no
// asking again. Tiles whose names no request can name are not printed.
TEST_F(Partition, RefusalsEndTheWaitAtOnce) {
  const std::string name36 = std::string(32, 'n') + ".pgm";
  struct {
    std::string image;
    uint8_t status;
    uint16_t tiles;
    const char* says;
  } cases[] = {
      {"a.pgm", kPartitionTooMany, 0, "into more than 65535 tiles"},
      {"a.pgm", kPartitionNamesTooLong, 0, "would pass the 38 characters"},
      {"a.pgm", kPartitionBadExtent, 0, "is not a number of pixels"},
      // A depot that cuts anyway: tile 10 would be "10_" and 36 characters.
      {name36, kPartitionDone, 11, "the last ones' names pass the 38 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const auto start = std::chrono::steady_clock::now();
    const tools_test::run_result r = answered(dir_, c.image, c.status, c.tiles);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the 10 s wait was cut short";
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("asking again"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const tools_test::run_result ten = answered(dir_, name36, kPartitionDone, 10);
  EXPECT_EQ(ten.status, 0) << ten.err;
  EXPECT_NE(ten.out.find("\n9_" + name36 + "\n"), std::string::npos) << ten.out;
}

TEST_F(Partition, RealDepotCutsASample) {
  std::string missing = tools_test::missing_program({"depot"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  tools_test::local_cluster c;
  const std::string name = "scene1.pgm";
  harness::write_file(c.images() + "/" + name,
                      harness::read_file(tools_test::samples_dir() + "/" + name));
  ASSERT_TRUE(c.start_depot());
  const auto& p = c.ports();
  // 320x240 with 19,200 pixels per tile: four tiles of 160x120.
  tools_test::run_result r = run_partition(dir_, {"--port", std::to_string(p.part), "--reply-port",
                                                  std::to_string(p.part_reply), name, "19200"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "4 tiles of scene1.pgm; first tile " +
                std::to_string(harness::read_file(c.images() + "/0_" + name).size()) + " bytes");
  for (int k = 0; k < 4; ++k)
    EXPECT_TRUE(harness::file_exists(c.images() + "/" + std::to_string(k) + "_" + name));
  // A missing image gets no reply at all.
  r = run_partition(dir_,
                    {"--port", std::to_string(p.part), "--reply-port", std::to_string(p.part_reply),
                     "--timeout", "0.3", "--retries", "0", "absent.pgm", "19200"});
  EXPECT_EQ(r.status, 1);
  // One pixel per tile is more tiles than a reply counts: refused at once.
  r = run_partition(dir_, {"--port", std::to_string(p.part), "--reply-port",
                           std::to_string(p.part_reply), "--timeout", "10", name, "1"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("into more than 65535 tiles"), std::string::npos) << r.err;
  EXPECT_FALSE(harness::file_exists(c.images() + "/4_" + name));
  EXPECT_EQ(c.sanitizer_reports(), "");
}

}  // namespace
