// The installed set: `cmake --install` of this build into a temporary
// prefix, then the installed programs, units and scripts are used from
// there, as a user of the install would.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/version.h"
#include "tests/support/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Process;
using harness::TempDir;

// Holds what one finished program left behind. A status of -1 means that there is no exit code:
// the program did not start, outlasted its limit or was ended by a signal. A check for status 0
// therefore fails in those cases too.
struct result_t {
  int status = -1;
  std::string out, err;
};

// Runs one program to its end and returns its exit code and output. The output goes through
// run.out and run.err in `cwd`, the same names for each call, so runs that share a directory must
// follow one another.
result_t run(const std::string& program, const std::vector<std::string>& args,
             const std::string& cwd, std::chrono::milliseconds limit = 30s) {
  result_t r;
  Process p;
  if (!p.start(program, args, cwd, "run.out", "run.err")) return r;
  int raw = 0;
  // The raw wait status is decoded only after a normal exit; a time-out or a signal leaves -1. The
  // output is collected in either case, so a failed check can still print it.
  if (p.wait_exit(limit, &raw) && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  r.out = p.stdout_text();
  r.err = p.stderr_text();
  return r;
}

// Also false for a path that does not exist, so it serves both as a check and as a test for
// optional programs.
bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// GoogleTest builds a new fixture object for each test, so each one installs into a prefix of its
// own and cannot see files left by another.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    result_t r = run(SIFT_CMAKE_COMMAND, {"--install", SIFT_BIN_DIR, "--prefix", prefix_.path()},
                     work_.path(), 120s);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a partial
    // install.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  std::string at(const std::string& relative) const { return prefix_ / relative; }

  // The programs run in `work_`, which keeps their output files and logs out of the installed tree
  // under `prefix_`.
  TempDir prefix_, work_;
};

TEST_F(Installed, PutsEveryPartInItsPlace) {
  for (const char* p :
       {"bin/worker", "bin/depot", "bin/sift-master", "bin/sift-keys", "bin/sift-partition",
        "bin/sift-scene", "bin/sift-cluster", "share/siftcluster/slurm/sift-slurm.sbatch"})
    EXPECT_TRUE(executable(at(p))) << p;
  // The GPU worker is required in the install only when this build produced one.
  if (executable(harness::program_path("worker-gpu"))) {
    EXPECT_TRUE(executable(at("bin/worker-gpu")));
  }
  for (const char* f :
       {"lib/systemd/system/worker@.service", "lib/systemd/system/depot.service",
        "lib/sysusers.d/sift.conf", "share/doc/siftcluster/README.md",
        "share/doc/siftcluster/deploy.md", "share/doc/siftcluster/usage.md",
        "share/doc/siftcluster/examples/worker.conf", "share/doc/siftcluster/examples/masters.txt",
        "share/doc/siftcluster/examples/depot.conf", "share/siftcluster/samples/scene1.pgm"})
    EXPECT_TRUE(harness::file_exists(at(f))) << f;
  // The units start the programs of this install, wherever its prefix is.
  EXPECT_NE(harness::read_file(at("lib/systemd/system/worker@.service"))
                .find("ExecStart=" + at("bin/worker") + " -C "),
            std::string::npos);
  EXPECT_NE(harness::read_file(at("lib/systemd/system/depot.service"))
                .find("ExecStart=" + at("bin/depot") + " -C "),
            std::string::npos);
}

struct daemon_case {
  const char* program;
  std::vector<const char*> keys;
  const char* says;  // what its summary says it runs
};

TEST_F(Installed, DaemonsTellTheirVersionAndConfigurationKeysWithoutStarting) {
  const daemon_case cases[] = {
      {"worker",
       {"MWS_PORT", "WMS_PORT", "JS_PORT", "FS_RPORT", "FS_WPORT", "MAX_SIZE", "M_LIST", "JOB_LIST",
        "ID", "TYPE", "COMPUTE_POWER", "IMG_DIR", "KEY_DIR"},
       "runs\nthe CPU engine on four compute slots."},
      {"worker-gpu",
       {"MWS_PORT", "JS_PORT", "FS_RPORT", "FS_WPORT", "M_LIST", "ID", "COMPUTE_POWER"},
       "the GPU engine on slot 0 and the CPU engine on the other four slots."},
      {"depot",
       {"read_service_port", "write_service_port", "P_PORT", "PH_PORT", "img_directory",
        "key_directory"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string program = at(std::string("bin/") + c.program);
    // Without a GPU build there is no such program to ask, so its row is passed over.
    if (std::string(c.program) == "worker-gpu" && !executable(program)) continue;
    result_t v = run(program, {"--version"}, work_.path());
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string(c.program) + " " + SIFT_VERSION + "\n");
    result_t h = run(program, {"--help"}, work_.path());
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_NE(h.out.find(std::string("usage: ") + c.program + " [-C DIR]"), std::string::npos)
        << h.out;
    // The newline and two blanks before a key and the blank after it tie the match to the start of
    // a help line. A bare search for "ID" could also succeed inside a longer word.
    for (const char* k : c.keys)
      EXPECT_NE(h.out.find(std::string("\n  ") + k + " "), std::string::npos) << k << "\n" << h.out;
    EXPECT_NE(h.out.find(c.says), std::string::npos) << h.out;
  }
  // Neither started: no event log in the working directory.
  EXPECT_FALSE(harness::file_exists(work_ / "worker.log"));
  // The logs are looked for in `work_` because both runs of each daemon had it as their working
  // directory.
  EXPECT_FALSE(harness::file_exists(work_ / "depot.log"));
}

TEST_F(Installed, UnitsVerify) {
  std::string analyze;
  for (const char* p : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"})
    if (executable(p)) analyze = p;
  // The skip returns from the test body, so nothing below runs with an empty program path.
  if (analyze.empty()) GTEST_SKIP() << "no systemd-analyze (package systemd)";
  // systemd-analyze warns about unknown keys and bad values without failing,
  // so any output at all is a fault. It also checks that ExecStart names an
  // executable: the installed programs.
  result_t r = run(
      analyze,
      {"verify", at("lib/systemd/system/worker@.service"), at("lib/systemd/system/depot.service")},
      work_.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

// The units' sandbox, as systemd rates it: both at 3.0 or below ("OK").
TEST_F(Installed, UnitsAreConfined) {
  std::string analyze;
  for (const char* p : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"})
    if (executable(p)) analyze = p;
  if (analyze.empty()) GTEST_SKIP() << "no systemd-analyze (package systemd)";
  for (const char* unit : {"depot.service", "worker@.service"}) {
    SCOPED_TRACE(unit);
    // --offline reads the unit file alone: no running systemd is needed.
    result_t r = run(
        analyze,
        {"security", "--offline=true", "--no-pager", at(std::string("lib/systemd/system/") + unit)},
        work_.path());
    // A systemd-analyze that does not know the option names it in its error text. The skip ends
    // the whole test, not just this turn of the loop.
    if (r.err.find("--offline") != std::string::npos)
      GTEST_SKIP() << "this systemd-analyze cannot rate a unit offline: " << r.err;
    const std::string all = r.out + r.err;
    // From here to the end of the loop body this position hides the fixture's at(), so installed
    // paths have to be built above it.
    const size_t at = all.find("Overall exposure level for ");
    ASSERT_NE(at, std::string::npos) << all;
    // The search starts at the summary, past any earlier ": ". In "Overall exposure level for
    // depot.service: 2.1 OK" the number begins two characters after the colon, and strtod stops at
    // the blank, giving 2.1.
    const size_t colon = all.find(": ", at);
    ASSERT_NE(colon, std::string::npos) << all;
    const double exposure = std::strtod(all.c_str() + colon + 2, nullptr);
    // strtod gives 0.0 when it finds no number, which would pass the upper bound alone.
    EXPECT_GT(exposure, 0.0) << all.substr(at);
    EXPECT_LE(exposure, 3.0) << all;
  }
}

TEST_F(Installed, ClusterScriptRunsABatchWithTheInstalledPrograms) {
  const std::string out = work_ / "keys";
  result_t r =
      run(at("bin/sift-cluster"), {"run", at("share/siftcluster/samples"), out, "--workers", "2"},
          work_.path(), 240s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Exit status 0 does not tell which programs the script used; this text on stderr would show
  // that it made its own.
  EXPECT_EQ(r.err.find("building"), std::string::npos) << "it built instead of using the install";
  for (const char* s : {"scene1", "scene2", "scene3", "scene4", "scene5"}) {
    const std::string key = out + "/" + s + ".key";
    // The reference is the standard output of the installed sift-keys for the same sample, and the
    // batch's key file must equal it byte for byte. Comparing inside EXPECT_TRUE makes a mismatch
    // print the path instead of two whole key files.
    result_t ref =
        run(at("bin/sift-keys"), {at(std::string("share/siftcluster/samples/") + s + ".pgm")},
            work_.path(), 60s);
    ASSERT_EQ(ref.status, 0) << ref.err;
    EXPECT_TRUE(harness::read_file(key) == ref.out) << key;
  }
}

// The installed sift-keys finds its codec module under the prefix: it
// draws a PNG and reads it back.
TEST_F(Installed, SiftKeysDecodesWithTheInstalledCodecModule) {
  const std::string sample = at("share/siftcluster/samples/scene1.pgm");
  result_t r = run(at("bin/sift-keys"), {"--draw", work_ / "marks.png", sample, work_ / "a.key"},
                   work_.path(), 60s);
  ASSERT_EQ(r.status, 0) << r.err;
  // The PNG drawn by the first run is the only input here, so this run has to decode it.
  r = run(at("bin/sift-keys"), {work_ / "marks.png"}, work_.path(), 60s);
  EXPECT_EQ(r.status, 0) << r.err;
  // Some line must end in 128, so a run that exits with 0 but prints no keys does not pass.
  EXPECT_NE(r.out.find(" 128\n"), std::string::npos) << r.out.substr(0, 200);
}

}  // namespace
