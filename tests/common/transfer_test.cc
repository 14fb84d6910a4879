// readn / writen / readline on pipes, and the signal installer's flags.
#include "common/transfer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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
      {"abc\n", 1, 1, ""},                       // nothing read, NUL only
      {"abcdefghijkl\n", 10, 10, "abcdefghi"},   // capacity ran out first
      {"abc\ndef\n", 10, 4, "abc\n"},            // stops after the newline
      {"abc", 10, 3, "abc"},                     // end of input mid-line
      {"", 10, 0, ""},                           // end of input, nothing stored
      {"abcdefghi\n", 11, 10, "abcdefghi\n"},    // exactly fits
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

}  // namespace
