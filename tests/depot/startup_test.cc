// Start-up of the real depot: its log, a missing configuration and ports
// that cannot be bound.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include "tests/depot/depot_fixture.h"

namespace depot_test {
namespace {

// A TCP socket listening on 0.0.0.0:<free port>, the way the depot binds.
int occupy_tcp(int* port) {
  // The caller owns the returned descriptor and must keep it open for as long as the port has to
  // stay taken. On failure the result is -1 and *port is left as it was.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = harness::loopback("0.0.0.0", 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  // The bind asked for port 0, so the number exists only after the kernel has picked one.
  // getsockname overwrites the address with it, in network byte order.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// No depot.conf is written into the directory, so the depot has to come up on its defaults.
TEST(DepotStartup, MissingConfigurationStartsOnSystemChosenPorts) {
  harness::TempDir dir;
  harness::Process depot;
  ASSERT_TRUE(depot.start(harness::program_path("depot"), {}, dir.path()));
  std::string log;
  ASSERT_TRUE(harness::wait_until(
      [&] {
        // The text is captured by reference, so the last version read serves both the failure
        // message and the checks below.
        log = harness::read_file(dir / "depot.log");
        return log.find("Depot write module listening on") != std::string::npos &&
               log.find("Depot read module listening on") != std::string::npos;
      },
      10s))
      << log;
  size_t started = log.find("  --  Depot Started.\n");
  size_t problem = log.find("  --  Problem opening log file.\n");
  // find returns npos, the largest size_t, for a missing line, so both positions are checked
  // before they are compared.
  ASSERT_NE(started, std::string::npos);
  ASSERT_NE(problem, std::string::npos);
  EXPECT_LT(started, problem);
  EXPECT_EQ(log[0], '\n') << "entries start with an empty line";
  // The configured number is logged, not the port the system chose.
  EXPECT_NE(log.find("Depot read module listening on 0 \n"), std::string::npos);

  // The ports the system chose follow in lines of their own; the read port
  // logged is the one that answers.
  ASSERT_TRUE(harness::wait_until(
      [&] {
        // The log is read again because the earlier snapshot may predate these lines.
        log = harness::read_file(dir / "depot.log");
        return log.find("Depot partition service bound to port ") != std::string::npos;
      },
      10s))
      << log;
  // Returns -1 when the line is missing. The 15 is the length of " bound to port ", so atoi starts
  // at the first digit and stops after the last. Text without digits gives 0, which is why the
  // callers require a value above 0.
  auto logged_port = [&](const std::string& what) {
    size_t at = log.find(what + " bound to port ");
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + what.size() + 15);
  };
  int rport = logged_port("Depot read module");
  EXPECT_GT(logged_port("Depot write module"), 0) << log;
  EXPECT_GT(logged_port("Depot partition service"), 0) << log;
  ASSERT_GT(rport, 0) << log;
  int fd = harness::tcp_connect("127.0.0.1", rport);
  ASSERT_GE(fd, 0);
  // Nothing has created this image, so a depot that really serves the port must answer with a bare
  // header and the not-found status.
  file_msg_t req = request(kFileRead, kDirImages, "missing.pgm");
  harness::tcp_write_all(fd, &req, sizeof req);
  std::string reply = harness::tcp_read_all(fd, 5s);
  ::close(fd);
  // The size is asserted first because the next line indexes into the reply at the offset of the
  // status field.
  ASSERT_EQ(reply.size(), sizeof(file_msg_t));
  EXPECT_EQ(static_cast<uint8_t>(reply[offsetof(file_msg_t, status)]), kReadNotFound);
  EXPECT_TRUE(depot.running());
  depot.stop();
  EXPECT_EQ(depot.sanitizer_report(), "");
}

TEST(DepotStartup, ReadPortInUseEndsTheDepot) {
  harness::TempDir dir;
  int port = 0;
  // The socket is closed only after the depot has exited. Closing it earlier would free the port
  // and let the bind succeed.
  int busy = occupy_tcp(&port);
  ASSERT_GE(busy, 0);
  harness::write_file(dir / "depot.conf", "read_service_port = " + std::to_string(port) + "\n");
  harness::Process depot;
  ASSERT_TRUE(depot.start(harness::program_path("depot"), {}, dir.path()));
  int status = -1;
  ASSERT_TRUE(depot.wait_exit(10s, &status));
  ::close(busy);
  // A read port that cannot be bound is an orderly end: the process must exit by itself with code
  // 0, not die from a signal. The log line is what tells this exit from an ordinary one.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(harness::read_file(dir / "depot.log").find("Can not bind read socket: "),
            std::string::npos);
  EXPECT_EQ(depot.sanitizer_report(), "");
}

TEST(DepotStartup, WriteAndPartitionPortsInUseLeaveTheReadServiceRunning) {
  depot_process depot;
  // Occupy the ports the depot will be given by starting a first depot, then
  // a second one on the same configuration.
  ASSERT_TRUE(depot.start()) << depot.log_text();
  harness::TempDir second_dir;
  std::string conf = harness::read_file(depot.dir() / "depot.conf");
  int rport = harness::pick_free_port();
  // Skips the 20 characters of "read_service_port = " and replaces exactly the digits of the first
  // depot's port, so the new number may be shorter or longer. All other settings stay the same,
  // which makes the write and partition ports collide while the read port does not.
  conf.replace(conf.find("read_service_port = ") + 20, std::to_string(depot.read_port()).size(),
               std::to_string(rport));
  harness::write_file(second_dir / "depot.conf", conf);
  harness::Process second;
  ASSERT_TRUE(second.start(harness::program_path("depot"), {}, second_dir.path()));
  std::string log;
  ASSERT_TRUE(harness::wait_until(
      [&] {
        // Both messages are awaited together, since either bind may be reported first.
        log = harness::read_file(second_dir / "depot.log");
        return log.find("Can not bind write socket: ") != std::string::npos &&
               log.find("Can not bind part server socket: ") != std::string::npos;
      },
      10s))
      << log;
  // pick_free_port only names a port and does not hold it, so another process can take it before
  // the second depot binds. That says nothing about the depot, so the test is skipped.
  if (log.find("Can not bind read socket") != std::string::npos)
    GTEST_SKIP() << "the read port was taken meanwhile";

  // The file goes into the first depot's image directory, which the second one also serves because
  // its configuration is a copy.
  harness::write_file(depot.img("a.pgm"), "still served");
  int fd = harness::tcp_connect("127.0.0.1", rport);
  ASSERT_GE(fd, 0);
  file_msg_t req = request(kFileRead, kDirImages, "a.pgm");
  harness::tcp_write_all(fd, &req, sizeof req);
  std::string got = harness::tcp_read_all(fd, 5s);
  ::close(fd);
  // The file's bytes follow the 64-byte header. The min keeps substr from throwing on a shorter
  // reply, which then compares as an empty string and fails.
  EXPECT_EQ(got.substr(std::min<size_t>(64, got.size())), "still served");
  EXPECT_TRUE(second.running());
  second.stop();
  EXPECT_EQ(second.sanitizer_report(), "");
  // The first depot must also have come through the clash unharmed.
  depot.expect_healthy_and_stop();
}

TEST(DepotStartup, TemporaryFilesOfAKilledDepotAreRemovedAtTheNextStart) {
  depot_process depot;
  ASSERT_TRUE(depot.start()) << depot.log_text();
  // A transfer in progress when the depot is killed leaves its temporary file.
  int fd = harness::tcp_connect("127.0.0.1", depot.write_port());
  ASSERT_GE(fd, 0);
  // Announces 100000 bytes but only 30000 follow, so the depot is left waiting for the other 70000
  // with its temporary file open.
  file_msg_t req = request(kFileWrite, kDirKeys, "cut.key", 100000);
  std::string part = pattern(30000);
  harness::tcp_write_all(fd, &req, sizeof req);
  harness::tcp_write_all(fd, part.data(), part.size());
  // Killing before the file exists would leave nothing to clean up. SIGKILL cannot be caught, so
  // the depot gets no chance to remove it itself.
  ASSERT_TRUE(harness::wait_until([&] { return temp_files_in(depot.key()) == 1; }, 10s));
  ::kill(depot.process().pid(), SIGKILL);
  depot.process().stop();
  ::close(fd);

  // A dead writer's file in the image directory too; a live process's file
  // (perhaps another depot's), and names that only hold the marker, stay.
  pid_t child = ::fork();
  // The child leaves at once through _exit, so it runs neither test code nor exit handlers. Once
  // waitpid has reaped it, its number belongs to no running process.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  // The number after the marker is the writer's process id: with child 4321 the name is
  // a.pgm.depot-tmp-4321.0, and that process is gone. The next name carries this test's own id,
  // which is alive.
  std::string dead = "a.pgm.depot-tmp-" + std::to_string(child) + ".0";
  std::string live = "b.pgm.depot-tmp-" + std::to_string(::getpid()) + ".0";
  // Of these five only the first may go. The third has "-0" where a temporary name has ".0", the
  // fourth has no process id and the last has no marker.
  for (const std::string& name : {dead, live, std::string("c.pgm.depot-tmp-7-0"),
                                  std::string("d.pgm.depot-tmp-"), std::string("e.pgm")})
    harness::write_file(depot.img(name), "x");

  ASSERT_TRUE(depot.start()) << depot.log_text();
  std::string log = depot.log_text();
  // A count of 1 shows that the other four files were not taken for leftovers. The key directory's
  // 1 is the transfer cut off above.
  EXPECT_NE(log.find("  --  Temporary files removed from " + depot.img() + ": 1\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  --  Temporary files removed from " + depot.key() + ": 1\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(temp_files_in(depot.key()), 0);
  EXPECT_FALSE(harness::file_exists(depot.img(dead)));
  for (const char* kept : {"c.pgm.depot-tmp-7-0", "d.pgm.depot-tmp-", "e.pgm"})
    EXPECT_TRUE(harness::file_exists(depot.img(kept))) << kept;
  EXPECT_TRUE(harness::file_exists(depot.img(live)));
  ::unlink(depot.img(live).c_str());
  depot.expect_healthy_and_stop();
}

}  // namespace
}  // namespace depot_test
