// Checked wrappers under the depot's policy: report, then exit with status 1.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "common/wrap.h"

namespace {

TEST(WrapExitPolicy, SocketWithInvalidFamilyEndsTheProcess) {
  EXPECT_EXIT(Socket(-1, SOCK_STREAM, 0), testing::ExitedWithCode(1), "socket error");
}

TEST(WrapExitPolicy, SuccessfulCallDoesNotExit) {
  int fd = Socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  Close(fd);
}

}  // namespace
