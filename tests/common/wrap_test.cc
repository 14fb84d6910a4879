// Checked wrappers under the worker's policy: report and hand back the result.
#include "common/wrap.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

namespace {

TEST(WrapReturnPolicy, SocketWithInvalidFamilyReportsAndReturns) {
  testing::internal::CaptureStderr();
  int fd = Socket(-1, SOCK_STREAM, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, "\nsocket error\n");
}

// Descriptor -1 and the malformed address make the calls fail without depending on the state of
// the machine. Where a wrapper's result matters, the lambda checks it itself, since the table
// holds only void calls.
TEST(WrapReturnPolicy, MessagesOfOtherWrappers) {
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[] { Close(-1); }, "\nclose error\n"},
      {[] { Listen(-1, 10); }, "\nlisten error\n"},
      {[] { EXPECT_EQ(Inet_ntop(AF_INET, "\1\2\3\4", nullptr, 16), nullptr); },
       "\nNULL 3rd argument to inet_ntop\n"},
      {[] {
         uint32_t a = 0;
         Inet_pton(AF_INET, "not.an.address", &a);
       },
       "\ninet_pton error for not.an.address\n"},
      {[] {
         char buf[4];
         EXPECT_EQ(Readn(-1, buf, 4), -1);
       },
       "\nreadn error\n"},
      {[] { EXPECT_EQ(Writen(-1, "ab", 2), -1); }, "\nwriten error\n"},
  };
  for (auto& c : cases) {
    // A capture per case keeps one wrapper's message out of the next comparison, which is for the
    // exact text and so also catches a second report.
    testing::internal::CaptureStderr();
    c.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST(WrapReturnPolicy, SuccessfulCallsStayQuiet) {
  testing::internal::CaptureStderr();
  int fd = Socket(AF_INET, SOCK_DGRAM, 0);
  char text[16];
  uint32_t a = htonl(0x7f000001);
  const char* s = Inet_ntop(AF_INET, &a, text, sizeof text);
  // The close comes before the captured text is taken, so a complaint from Close would also break
  // the expectation of silence.
  Close(fd);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_GE(fd, 0);
  EXPECT_STREQ(s, "127.0.0.1");
}

}  // namespace
