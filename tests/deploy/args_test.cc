// The daemons' command line, on the built programs: a bad argument stops
// them before anything starts; -C DIR makes DIR their working directory for
// the configuration, the relative paths in it and the event log.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Process;
using harness::TempDir;

struct bad_case {
  std::vector<std::string> args;  // "{dir}" stands for an existing directory
  const char* message;
};

// Runs the whole table against both programs, each time with two new directories: cwd, where the
// daemon is started, and dir, which the arguments name. A log left by one case therefore cannot be
// mistaken for that of another.
TEST(DaemonArgs, BadArgumentsStopBeforeAnythingStarts) {
  const bad_case cases[] = {
      {{"--bogus"}, "unknown argument --bogus"},
      {{"-C"}, "-C wants a directory"},
      {{"-C", ""}, "-C wants a directory"},
      {{"-C", "{dir}/missing"}, "cannot work in {dir}/missing: No such file or directory"},
      {{"-C", "{dir}/a-file"}, "cannot work in {dir}/a-file: Not a directory"},
      {{"-C", "{dir}", "stray"}, "unknown argument stray"},
  };
  for (const char* program : {"worker", "depot"}) {
    for (const auto& c : cases) {
      TempDir cwd, dir;
      harness::write_file(dir / "a-file", "");
      auto fill = [&](std::string s) {
        // The search restarts from the front after each replacement, so it ends only because the
        // temporary path does not itself contain "{dir}". With the path /tmp/x, "{dir}/missing"
        // becomes "/tmp/x/missing".
        for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir.path());
        return s;
      };
      std::vector<std::string> args;
      std::string shown;
      for (const auto& a : c.args) {
        args.push_back(fill(a));
        shown += " '" + a + "'";
      }
      SCOPED_TRACE(std::string(program) + shown);
      Process p;
      ASSERT_TRUE(p.start(harness::program_path(program), args, cwd.path()));
      int raw = 0;
      // A daemon that accepted its arguments would keep running, so running out of the 10 seconds
      // is read as a wrong start.
      ASSERT_TRUE(p.wait_exit(10s, &raw)) << "it started";
      // The exit status means something only after a normal exit; a daemon killed by a signal must
      // fail here and not be compared with 2.
      ASSERT_TRUE(WIFEXITED(raw));
      EXPECT_EQ(WEXITSTATUS(raw), 2);
      const std::string err = p.stderr_text();
      EXPECT_NE(err.find(std::string(program) + ": " + fill(c.message)), std::string::npos) << err;
      // Messages that begin with "cannot" concern a directory that was well given but is unusable,
      // and come without the usage text. The others are mistakes in the command line and must show
      // it. The comparison below works both ways, so a superfluous usage text fails too.
      const bool wants_usage = std::string(c.message).rfind("cannot", 0) != 0;
      EXPECT_EQ(err.find(std::string("usage: ") + program) != std::string::npos, wants_usage)
          << err;
      // Both names are looked for in both directories, whichever program ran, because a log in
      // either place would mean that the daemon got past its arguments.
      for (const char* log : {"worker.log", "depot.log"}) {
        EXPECT_FALSE(harness::file_exists(cwd / log));
        EXPECT_FALSE(harness::file_exists(dir / log));
      }
    }
  }
}

TEST(DaemonArgs, WorkerReadsConfigurationAndMasterListFromTheDirectoryGiven) {
  TempDir cwd, dir;
  const int job_port = harness::pick_free_port();
  harness::write_file(dir / "worker.conf",
                      "MWS_PORT = " + std::to_string(harness::pick_free_port()) +
                          "\nJS_PORT = " + std::to_string(job_port) +
                          "\nM_LIST = masters.txt\nID = 127.0.0.2\nCOMPUTE_POWER = 4\n");
  // A relative list path is taken from the directory given, not the caller's.
  harness::write_file(dir / "masters.txt", "m1 = 127.0.0.1\nm2 = 127.0.0.1\n");
  // A decoy with one master in the caller's directory: a count of 2 proves that the list came from
  // the directory given, while 1 would mean that the relative path was resolved before the change
  // of directory.
  harness::write_file(cwd / "masters.txt", "m1 = 127.0.0.1\n");
  Process w;
  ASSERT_TRUE(w.start(harness::program_path("worker"), {"-C", dir.path()}, cwd.path()));
  ASSERT_TRUE(harness::wait_until(
      [&] { return w.stdout_text().find("masters count = ") != std::string::npos; }, 10s))
      << w.stdout_text() << w.stderr_text();
  // The blank after the number keeps a longer port from matching, as 4000 would otherwise be found
  // in 40001.
  EXPECT_NE(w.stdout_text().find("js port = " + std::to_string(job_port) + " "), std::string::npos)
      << w.stdout_text();
  EXPECT_NE(w.stdout_text().find("masters count = 2"), std::string::npos) << w.stdout_text();
  EXPECT_NE(harness::read_file(dir / "worker.log").find("Worker Started."), std::string::npos);
  EXPECT_EQ(harness::read_file(dir / "worker.log").find("Problem opening"), std::string::npos);
  EXPECT_FALSE(harness::file_exists(cwd / "worker.log"));
  // Printing the settings is not enough: the worker must still be up afterwards, and this has to
  // be asked before stop() ends it.
  EXPECT_TRUE(w.running());
  w.stop();
}

TEST(DaemonArgs, DepotReadsConfigurationFromTheDirectoryGiven) {
  TempDir cwd, dir;
  const int read_port = harness::pick_free_port();
  harness::write_file(dir / "depot.conf",
                      "read_service_port = " + std::to_string(read_port) +
                          "\nwrite_service_port = 0\nP_PORT = 0\nPH_PORT = 0\n");
  Process d;
  ASSERT_TRUE(d.start(harness::program_path("depot"), {"-C", dir.path()}, cwd.path()));
  // The read port was picked by this test and stands only in dir's depot.conf, so a connection to
  // it shows which configuration was used. The log in the message helps when the depot failed to
  // bind.
  int fd = harness::tcp_connect("127.0.0.1", read_port, 10s);
  ASSERT_GE(fd, 0) << "the depot does not listen on the port of " << dir.path() << "/depot.conf\n"
                   << harness::read_file(dir / "depot.log");
  close(fd);
  EXPECT_NE(harness::read_file(dir / "depot.log").find("Depot Started."), std::string::npos);
  EXPECT_EQ(harness::read_file(dir / "depot.log").find("Problem opening"), std::string::npos);
  EXPECT_FALSE(harness::file_exists(cwd / "depot.log"));
  d.stop();
}

}  // namespace
