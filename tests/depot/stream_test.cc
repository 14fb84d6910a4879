// Moving file data between a connection and a stored file: both routes
// deliver exactly the bytes asked for and report a short source.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "depot/stream.h"
#include "tests/depot/depot_fixture.h"

namespace depot_test {
namespace {

// Runs each copy in two ways, through send_file or receive_file and through copy_through_buffer,
// and expects the same outcome from both. sock[0] is the non-blocking end handed to the code under
// test, while sock[1] stays blocking and plays the peer, often on a thread of its own. Loops call
// TearDown and SetUp by hand to get a new socket pair and a new progress deadline for each round.
// A test that closes an end itself must set its entry to -1, or TearDown would close that number
// again.
class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
    // As the services use their connections.
    ASSERT_EQ(::fcntl(sock[0], F_SETFL, O_NONBLOCK), 0);
    progress = progress_deadline(kPeerProgress);
  }
  void TearDown() override {
    for (int fd : sock)
      if (fd >= 0) ::close(fd);
  }
  // The caller closes the descriptor. It is open for reading and writing with its offset at 0, so
  // it can be the source or the target of a copy.
  int open_file(const std::string& name, const std::string& content) {
    harness::write_file(dir / name, content);
    return ::open((dir / name).c_str(), O_RDWR);
  }
  harness::TempDir dir;
  int sock[2] = {-1, -1};
  progress_deadline progress{kPeerProgress};
};

// Sizes around the block and chunk boundaries of both routes.
const size_t kSizes[] = {
    0, 1, 4095, 4096, 4097, kStreamBytes - 1, kStreamBytes, kStreamBytes + 1, 3 * 1024 * 1024 + 5};

TEST_F(Stream, FileToConnectionCarriesExactlyTheAskedBytes) {
  for (bool kernel : {true, false}) {
    for (size_t size : kSizes) {
      SCOPED_TRACE(std::to_string(size) + (kernel ? " kernel" : " buffer"));
      // One byte more in the file than asked: it must not be sent.
      std::string content = pattern(size + 1, static_cast<unsigned>(size));
      int file = open_file("f", content);
      std::string got;
      // The reader has to run alongside the send: the largest size, over 3 MiB, need not fit in
      // the socket buffers, and the sender would stall. It asks for one byte too many so that an
      // excess byte would show up, and the shutdown below ends its wait.
      std::thread reader([&] { got = harness::tcp_read_n(sock[1], size + 1, 2s); });
      bool ok = kernel ? send_file(file, sock[0], size, progress)
                       : copy_through_buffer(file, sock[0], size, true, progress);
      ::shutdown(sock[0], SHUT_WR);
      reader.join();
      ::close(file);
      EXPECT_TRUE(ok);
      EXPECT_TRUE(got == content.substr(0, size)) << got.size();
      // The write side has been shut down, so the pair cannot carry another round.
      TearDown();
      SetUp();
    }
  }
}

TEST_F(Stream, ConnectionToFileCarriesExactlyTheAskedBytes) {
  for (bool kernel : {true, false}) {
    for (size_t size : kSizes) {
      SCOPED_TRACE(std::to_string(size) + (kernel ? " kernel" : " buffer"));
      // The peer sends 7 bytes more than are asked for. They must stay out of the file, and for
      // size 0 the file must stay empty.
      std::string content = pattern(size + 7, static_cast<unsigned>(size));
      int file = open_file("g", "");
      std::thread writer([&] { harness::tcp_write_all(sock[1], content.data(), content.size()); });
      bool ok = kernel ? receive_file(sock[0], file, size, progress)
                       : copy_through_buffer(sock[0], file, size, false, progress);
      writer.join();
      ::close(file);
      EXPECT_TRUE(ok);
      EXPECT_TRUE(harness::read_file(dir / "g") == content.substr(0, size));
      TearDown();
      SetUp();
    }
  }
}

TEST_F(Stream, ShortSourcesFail) {
  for (bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "kernel" : "buffer");
    // A file shorter than announced.
    int file = open_file("short", pattern(5000));
    std::thread reader([&] { harness::tcp_read_all(sock[1], 2s); });
    // The file ends 4000 bytes before the announced 9000, and that must count as a failure
    // although every byte present could be sent.
    EXPECT_FALSE(kernel ? send_file(file, sock[0], 9000, progress)
                        : copy_through_buffer(file, sock[0], 9000, true, progress));
    ::shutdown(sock[0], SHUT_WR);
    reader.join();
    ::close(file);

    // A peer that closes before sending all it announced.
    int out = open_file("out", "");
    std::string part = pattern(70000);
    // Nobody is reading yet, so the 70000 bytes have to fit in the socket buffers. They remain
    // readable after the close, and the end of the stream then comes 30000 bytes early.
    harness::tcp_write_all(sock[1], part.data(), part.size());
    ::close(sock[1]);
    sock[1] = -1;
    EXPECT_FALSE(kernel ? receive_file(sock[0], out, 100000, progress)
                        : copy_through_buffer(sock[0], out, 100000, false, progress));
    ::close(out);
    TearDown();
    SetUp();
  }
}

TEST_F(Stream, PeerThatHasGoneFailsTheSend) {
  std::string content = pattern(1 << 20);
  int file = open_file("f", content);
  ::close(sock[1]);
  sock[1] = -1;
  // SetUp ignores SIGPIPE, so writing to the closed peer comes back as an error instead of ending
  // the test process.
  EXPECT_FALSE(send_file(file, sock[0], content.size(), progress));
  EXPECT_FALSE(copy_through_buffer(file, sock[0], content.size(), true, progress));
  ::close(file);
}

}  // namespace
}  // namespace depot_test
