// The real depot against clients that hold its resources: connections that
// never send their request, and descriptors that run out.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "tests/depot/depot_fixture.h"

namespace depot_test {
namespace {

// CPU time (user + system) the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; i++) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Descriptor numbers below `limit` that the process `pid` leaves free (the
// ones a new descriptor can take once its limit is `limit`). Descriptors
// the process inherited may sit anywhere, so counting them is not enough.
// (The depot waits for connections in poll, never in a blocking accept,
// which would hold a number that /proc does not show.)
int free_below(pid_t pid, int limit) {
  int free = limit;
  for (const std::string& name : harness::list_dir("/proc/" + std::to_string(pid) + "/fd"))
    if (std::atoi(name.c_str()) < limit) free--;
  return free;
}

// The descriptor limit that leaves `pid` exactly `room` new descriptors.
int limit_leaving_free(pid_t pid, int room) {
  int limit = room;
  while (free_below(pid, limit) < room) limit++;
  return limit;
}

TEST(DepotLimits, SilentClientsAreAnsweredAtTheRequestDeadline) {
  depot_process depot;
  ASSERT_TRUE(depot.start()) << depot.log_text();
  struct {
    const char* what;
    int port;
    uint8_t status;
  } cases[] = {{"read port", depot.read_port(), kReadBadRequest},
               {"write port", depot.write_port(), kWriteBadRequest}};
  std::vector<std::thread> clients;
  std::vector<std::chrono::milliseconds> took(2);
  std::vector<std::string> got(2);
  for (int i = 0; i < 2; i++)
    clients.emplace_back([&, i] {
      int fd = harness::tcp_connect("127.0.0.1", cases[i].port);
      if (fd < 0) return;
      auto start = std::chrono::steady_clock::now();
      got[i] = harness::tcp_read_all(fd, 30s);  // connected, sending nothing
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      ::close(fd);
    });
  for (auto& t : clients) t.join();
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(cases[i].what);
    // The depot's limit is 10 s from the accept.
    EXPECT_GE(took[i], 9500ms);
    EXPECT_LT(took[i], 20s);
    ASSERT_EQ(got[i].size(), sizeof(file_msg_t));
    EXPECT_EQ(static_cast<uint8_t>(got[i][offsetof(file_msg_t, status)]), cases[i].status);
  }
  depot.expect_healthy_and_stop();
}

TEST(DepotLimits, SilentClientsDoNotDelayAReader) {
  depot_process depot;
  ASSERT_TRUE(depot.start()) << depot.log_text();
  std::string image = pattern(100000);
  harness::write_file(depot.img("a.pgm"), image);
  // Four times the pool, connected and silent: each would hold a server
  // thread until its request deadline if the threads waited for requests.
  std::vector<int> silent;
  for (int i = 0; i < 20; i++)
    silent.push_back(harness::tcp_connect("127.0.0.1", depot.read_port()));
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; i++) {
    auto start = std::chrono::steady_clock::now();
    read_result r = depot.read(request(kFileRead, kDirImages, "a.pgm"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(r.reply.status, kReadFound);
    EXPECT_TRUE(r.data == image);
  }
  for (int fd : silent) ::close(fd);
  depot.expect_healthy_and_stop();
}

TEST(DepotLimits, OutOfDescriptorsTheDepotBacksOffAndAReadFailsAsARead) {
  depot_process depot;
  ASSERT_TRUE(depot.start()) << depot.log_text();
  std::string image = pattern(10000);
  harness::write_file(depot.img("a.pgm"), image);
  const pid_t pid = depot.process().pid();

  // Leave the depot room for kIdle + 1 more descriptors, then take them with
  // write connections that send nothing (the depot ends them at the 10 s
  // request deadline, so everything below happens within a few seconds).
  constexpr int kIdle = 6;
  const int limit = limit_leaving_free(pid, kIdle + 1);
  rlimit lowered{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
  std::vector<int> idle;
  for (int i = 0; i <= kIdle; i++)
    idle.push_back(harness::tcp_connect("127.0.0.1", depot.write_port()));
  ASSERT_TRUE(harness::wait_until([&] { return free_below(pid, limit) == 0; }, 5s))
      << free_below(pid, limit);

  // One writer more: the write module's accept fails for want of
  // descriptors, and it must pause between attempts instead of spinning
  // and logging.
  int queued_writer = harness::tcp_connect("127.0.0.1", depot.write_port());
  ASSERT_TRUE(depot.wait_log("Accept error on write socket: Too many open files"));
  long ticks = cpu_ticks(pid);
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(cpu_ticks(pid) - ticks, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in 1.5 s";
  EXPECT_LE(depot.log_count("Accept error on write socket: Too many open files"), 12);

  // A freed descriptor goes to the queued writer, which sends nothing and
  // is refused at its 10 s request deadline.
  ::close(idle.back());
  idle.pop_back();
  ASSERT_TRUE(depot.wait_log("Wrong MSG From 127.0.0.1", 1, 25s));
  ASSERT_TRUE(harness::wait_until([&] { return free_below(pid, limit) == 0; }, 5s));

  // A reader: the read module pauses likewise ...
  read_result r;
  std::thread reader([&] { r = depot.read(request(kFileRead, kDirImages, "a.pgm")); });
  ASSERT_TRUE(depot.wait_log("Accept error on read socket: Too many open files"));
  ticks = cpu_ticks(pid);
  std::this_thread::sleep_for(1000ms);
  EXPECT_LT(cpu_ticks(pid) - ticks, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in 1 s";
  EXPECT_LE(depot.log_count("Accept error on read socket: Too many open files"), 8);

  // ... and the next freed descriptor goes to the reader, whose file then
  // cannot be opened: a read failure (the found reply and no data, or no
  // reply), never "not found".
  ::close(idle.back());
  idle.pop_back();
  reader.join();
  EXPECT_TRUE(r.reply_bytes == 0 || r.reply.status == kReadFound) << int(r.reply.status);
  EXPECT_LT(r.data.size(), image.size());
  EXPECT_TRUE(depot.wait_log("Could not open " + depot.img("a.pgm") + ": Too many open files"))
      << depot.log_text();
  EXPECT_TRUE(depot.wait_log("Sending " + depot.img("a.pgm") + " to 127.0.0.1 : Error "));
  EXPECT_EQ(depot.log_count("Not Found"), 0);

  // With its descriptors back the depot serves as before.
  for (int fd : idle) ::close(fd);
  ::close(queued_writer);
  ASSERT_TRUE(harness::wait_until([&] { return free_below(pid, limit) > kIdle; }, 5s));
  r = depot.read(request(kFileRead, kDirImages, "a.pgm"));
  EXPECT_EQ(r.reply.status, kReadFound);
  EXPECT_TRUE(r.data == image);
  depot.expect_healthy_and_stop();
}

}  // namespace
}  // namespace depot_test
