// readn / writen / readline on pipes, the progress rule of an exchange on
// socketpairs with peers that trickle or stall, and the signal installer's
// flags.
#include "common/transfer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Pipe {
  int rd = -1, wr = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      rd = fds[0];
      wr = fds[1];
    }
  }
  ~Pipe() {
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
  }
  void close_write() {
    close(wr);
    wr = -1;
  }
};

TEST(Readn, ReturnsWhatArrivedBeforeEndOfInput) {
  Pipe p;
  ASSERT_EQ(write(p.wr, "abcde", 5), 5);
  p.close_write();
  char buf[16] = {};
  EXPECT_EQ(readn(p.rd, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "abcde");
}

TEST(Readn, EmptyInputGivesZero) {
  Pipe p;
  p.close_write();
  char buf[4];
  EXPECT_EQ(readn(p.rd, buf, sizeof buf), 0);
}

TEST(Readn, CollectsAPieceAtATime) {
  Pipe p;
  std::thread writer([&] {
    for (char c : std::string("0123456789")) {
      ASSERT_EQ(write(p.wr, &c, 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  char buf[10];
  EXPECT_EQ(readn(p.rd, buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  writer.join();
}

TEST(Readn, BadDescriptorIsAnError) {
  char buf[4];
  EXPECT_EQ(readn(-1, buf, sizeof buf), -1);
}

std::atomic<int> alarms{0};
void on_alarm(int) { alarms++; }

TEST(Writen, ResumesAfterASignalInterruptsTheWrite) {
  // SIGALRM is installed with SA_INTERRUPT, so a blocked write returns early
  // (partial count or EINTR) each time the signal lands; writen must carry on.
  Sigfunc* old = sys::signal(SIGALRM, on_alarm);
  ASSERT_NE(old, SIG_ERR);
  Pipe p;
  fcntl(p.wr, F_SETPIPE_SZ, 4096);
  std::vector<char> data(1 << 20);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + 3);

  std::atomic<bool> done{false};
  ssize_t result = 0;
  std::thread writer([&] {
    result = writen(p.wr, data.data(), data.size());
    done = true;
  });
  pthread_t wt = writer.native_handle();

  std::vector<char> got;
  got.reserve(data.size());
  char buf[1500];
  int rounds = 0;
  while (got.size() < data.size()) {
    if (!done && rounds++ % 8 == 0) pthread_kill(wt, SIGALRM);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ssize_t n = read(p.rd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf, buf + n);
  }
  writer.join();
  sys::signal(SIGALRM, old);
  EXPECT_EQ(result, static_cast<ssize_t>(data.size()));
  EXPECT_GT(alarms.load(), 0);
  EXPECT_TRUE(got == data);
}

TEST(Writen, ClosedReaderIsAnError) {
  Sigfunc* old = sys::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  close(p.rd);
  p.rd = -1;
  EXPECT_EQ(writen(p.wr, "x", 1), -1);
  sys::signal(SIGPIPE, old);
}

TEST(Readline, CapacityCases) {
  struct Case {
    const char* input;
    size_t capacity;
    ssize_t result;
    const char* stored;
  } cases[] = {
      {"abc\n", 1, 1, ""},                      // nothing read, NUL only
      {"abcdefghijkl\n", 10, 10, "abcdefghi"},  // capacity ran out first
      {"abc\ndef\n", 10, 4, "abc\n"},           // stops after the newline
      {"abc", 10, 3, "abc"},                    // end of input mid-line
      {"", 10, 0, ""},                          // end of input, nothing stored
      {"abcdefghi\n", 11, 10, "abcdefghi\n"},   // exactly fits
  };
  for (const Case& c : cases) {
    Pipe p;
    ASSERT_EQ(write(p.wr, c.input, strlen(c.input)), static_cast<ssize_t>(strlen(c.input)));
    p.close_write();
    char buf[32];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(readline(p.rd, buf, c.capacity), c.result) << c.input;
    EXPECT_STREQ(buf, c.stored) << c.input;
  }
}

TEST(Readline, SecondCallContinuesTheLine) {
  Pipe p;
  const char* in = "abcdefghijkl\n";
  ASSERT_EQ(write(p.wr, in, strlen(in)), 13);
  p.close_write();
  char buf[10];
  EXPECT_EQ(readline(p.rd, buf, sizeof buf), 10);
  EXPECT_EQ(readline(p.rd, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "jkl\n");
}

// retry_interrupted calls again after EINTR only; any other result, failure
// or success, is handed back as it is.
TEST(RetryInterrupted, RetriesOnlyInterruptedCalls) {
  struct {
    const char* name;
    std::vector<int> errnos;  // errno of each failing call, in order; then success
    int stop_errno;           // a failure with this errno ends the calls (0: none)
    long result;
    int calls;
  } cases[] = {
      {"success at once", {}, 0, 7, 1},
      {"two interruptions", {EINTR, EINTR}, 0, 7, 3},
      {"other error", {EAGAIN}, EAGAIN, -1, 1},
      {"interrupted, then other error", {EINTR, EIO}, EIO, -1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    long r = retry_interrupted([&]() -> long {
      const size_t i = static_cast<size_t>(calls++);
      if (i < c.errnos.size()) {
        errno = c.errnos[i];
        return -1;
      }
      return 7;
    });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(calls, c.calls);
    if (c.stop_errno != 0) {
      EXPECT_EQ(errno, c.stop_errno);
    }
  }
}

TEST(Signal, AlarmInterruptsOtherSignalsRestart) {
  Sigfunc* a = sys::signal(SIGALRM, on_alarm);
  Sigfunc* u = sys::signal(SIGUSR1, on_alarm);
  struct sigaction act {};
  sigaction(SIGALRM, nullptr, &act);
  // The kernel does not report SA_INTERRUPT back; what matters is that slow
  // calls are not restarted (the writen test shows them returning early).
  EXPECT_FALSE(act.sa_flags & SA_RESTART);
  sigaction(SIGUSR1, nullptr, &act);
  EXPECT_TRUE(act.sa_flags & SA_RESTART);
  // The previous handler comes back.
  EXPECT_EQ(sys::signal(SIGALRM, a), on_alarm);
  EXPECT_EQ(sys::signal(SIGUSR1, u), on_alarm);
  EXPECT_EQ(sys::signal(-5, on_alarm), SIG_ERR);
}

using std::chrono::milliseconds;
using clock_type = progress_deadline::clock;

TEST(ProgressDeadline, WindowSlidesWithTheBytesMoved) {
  // At least 1600 bytes in every second: steps of 100 bytes.
  const progress_rule rule{1600, milliseconds(1000)};
  struct Case {
    const char* what;
    std::vector<std::pair<int, size_t>> moves;  // (ms after the start, bytes)
    int deadline_ms;
  } cases[] = {
      {"nothing moved", {}, 1000},
      {"one byte short of the rule", {{10, 1599}}, 1000},
      {"the rule's bytes, then a step more", {{10, 1600}, {800, 100}}, 1010},
      {"a step short of a second step", {{10, 1600}, {800, 99}}, 1000},
      {"a burst far beyond the record", {{10, 100000}}, 1010},
      {"100 bytes every 50 ms for 2 s", {}, 2200},
  };
  for (int t = 50; t <= 2000; t += 50) cases[5].moves.push_back({t, 100});
  for (const Case& c : cases) {
    clock_type::time_point start{};
    progress_deadline p(rule, start);
    for (auto [ms, bytes] : c.moves) p.moved(bytes, start + milliseconds(ms));
    EXPECT_EQ(p.deadline() - start, milliseconds(c.deadline_ms)) << c.what;
  }
}

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

// Runs `body` and returns how long it took.
template <typename Body>
milliseconds timed(Body body) {
  auto start = clock_type::now();
  body();
  return std::chrono::duration_cast<milliseconds>(clock_type::now() - start);
}

TEST(MoveWithProgress, TricklingOrStalledPeersFailTheExchange) {
  // A peer that trickles makes every call succeed: only the rule ends it.
  const progress_rule rule{16 * 1024, milliseconds(200)};
  struct Case {
    const char* what;
    bool receive;   // the tested end receives (else it sends)
    bool trickles;  // the peer moves a byte every 10 ms (else nothing)
  } cases[] = {
      {"receive from a peer that sends a byte every 10 ms", true, true},
      {"receive from a silent peer", true, false},
      {"send to a peer that takes a byte every 10 ms", false, true},
      {"send to a peer that takes nothing", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair s;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
      char byte = 'x';
      while (!stop && c.trickles) {
        ssize_t n = c.receive ? send(s.fd[1], &byte, 1, MSG_NOSIGNAL) : recv(s.fd[1], &byte, 1, 0);
        if (n != 1) break;
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
    std::vector<char> data(8 << 20);
    progress_deadline p(rule);
    ssize_t n = 0;
    int err = 0;
    milliseconds took = timed([&] {
      n = c.receive ? recvn(s.fd[0], data.data(), data.size(), p)
                    : sendn(s.fd[0], data.data(), data.size(), p);
      err = errno;
    });
    stop = true;
    shutdown(s.fd[1], SHUT_RDWR);
    peer.join();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_GE(took, milliseconds(190));
    EXPECT_LT(took, milliseconds(3000));
  }
}

TEST(MoveWithProgress, PeerAboveTheRuleOutlastsTheWindow) {
  // 4 KiB every 10 ms for about 600 ms, against at least 16 KiB per 200 ms.
  const progress_rule rule{16 * 1024, milliseconds(200)};
  SocketPair s;
  constexpr size_t kPiece = 4096, kPieces = 60;
  std::vector<char> sent(kPiece * kPieces), got(sent.size());
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 31 + 7);
  std::thread peer([&] {
    for (size_t i = 0; i < kPieces; i++) {
      ASSERT_EQ(send(s.fd[1], sent.data() + i * kPiece, kPiece, MSG_NOSIGNAL),
                static_cast<ssize_t>(kPiece));
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  progress_deadline p(rule);
  ssize_t n = 0;
  milliseconds took = timed([&] { n = recvn(s.fd[0], got.data(), got.size(), p); });
  peer.join();
  EXPECT_EQ(n, static_cast<ssize_t>(got.size()));
  EXPECT_TRUE(got == sent);
  EXPECT_GT(took, milliseconds(400));
}

TEST(MoveWithProgress, PeerThatClosesGivesAShortCount) {
  SocketPair s;
  ASSERT_EQ(write(s.fd[1], "abc", 3), 3);
  close(s.fd[1]);
  s.fd[1] = -1;
  char buf[10];
  progress_deadline p(kPeerProgress);
  EXPECT_EQ(recvn(s.fd[0], buf, sizeof buf, p), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(RecvOnce, TakesOneReceiveOrGivesUpAtTheDeadline) {
  SocketPair s;
  char buf[64];
  errno = 0;
  milliseconds took = timed([&] {
    EXPECT_EQ(recv_once(s.fd[0], buf, sizeof buf, clock_type::now() + milliseconds(150)), -1);
  });
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(took, milliseconds(140));
  EXPECT_LT(took, milliseconds(3000));

  // Two pieces sent apart: one receive takes only the first.
  std::thread peer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(send(s.fd[1], "0123456789", 10, 0), 10);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(send(s.fd[1], "abc", 3, 0), 3);
  });
  EXPECT_EQ(recv_once(s.fd[0], buf, sizeof buf, clock_type::now() + milliseconds(2000)), 10);
  peer.join();

  // Bytes that arrived in time are taken even after the deadline (a
  // request that waited for a free server thread is not a late one).
  EXPECT_EQ(recv_once(s.fd[0], buf, sizeof buf, clock_type::now() - milliseconds(1)), 3);
}

}  // namespace
