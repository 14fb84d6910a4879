// The Slurm batch script against a real Slurm: a controller and three
// compute nodes, each daemon in a network namespace of its own on one bridge
// (test addresses 10.215.0.0/24 inside the namespaces only), one munge daemon
// that all of them use through its socket, every file in a temporary
// directory. Node n1 claims eight CPUs and has a second address, so the
// script starts two workers there (one per four CPUs) and one on each other
// node, and two depots (n1, n2). The batch is a folder with a sub-folder
// and a colour PNG among the PGMs.
//
// The test is the subreaper of everything it starts: the job-step daemons
// that slurmd leaves behind become its children, and it ends them by PID at
// the end. Every process of a batch carries a mark in its environment
// (passed through sbatch), by which the test finds what survives.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/harness.h"
#include "tests/support/procs.h"

namespace {

using namespace std::chrono_literals;
using harness::Process;
using harness::TempDir;
using procs::alive;
using procs::live_process;
using procs::marked_processes;

#if SIFT_SLURM_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string p = dir + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs a shell command; its standard output, and its exit status in *status.
std::string capture(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[512];
  while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
  int st = pclose(f);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The value of KEY=value in one line of `scontrol -o` output.
std::string field(const std::string& line, const std::string& key) {
  size_t at = line.rfind(key + "=", 0) == 0 ? 0 : line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at = line.find('=', at) + 1;
  return line.substr(at, line.find_first_of(" \n", at) - at);
}

// Children of this process that came to it as their subreaper: orphans of
// the daemons it started. Its own children share its process group; Slurm's
// step daemons and tasks run in groups of their own.
std::vector<pid_t> adopted_children(bool zombies_only) {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    procs::stat_line s;
    if (*end != '\0' || pid <= 0 || !procs::read_stat(static_cast<pid_t>(pid), &s)) continue;
    if (s.ppid != getpid() || s.pgrp == getpgrp()) continue;
    if (!zombies_only || s.state == 'Z') found.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return found;
}

// Namespaces of this test are named kPrefix, the test's PID, then the host.
const std::string kPrefix = "sslurm";

void remove_stale_namespaces(const std::string& ip) {
  std::istringstream list(capture(ip + " netns list"));
  std::string line;
  while (std::getline(list, line)) {
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kPrefix, 0) != 0) continue;
    size_t digits = name.find_first_not_of("0123456789", kPrefix.size());
    if (digits == kPrefix.size() || digits == std::string::npos) continue;
    std::string pid = name.substr(kPrefix.size(), digits - kPrefix.size());
    if (access(("/proc/" + pid).c_str(), F_OK) != 0) capture(ip + " netns del " + name);
  }
}

const char* const kNodes[] = {"n1", "n2", "n3"};

// The cluster: namespaces, munged, slurmctld and one slurmd per node.
class slurm_lab {
 public:
  slurm_lab() : tag_(kPrefix + std::to_string(getpid())), ip_(find_program("ip")) {}
  ~slurm_lab() { tear_down(); }
  slurm_lab(const slurm_lab&) = delete;
  slurm_lab& operator=(const slurm_lab&) = delete;

  // Empty when the network was made, else why not (the test skips).
  std::string make_network() {
    if (geteuid() != 0) return "network namespaces need root; not running as root";
    if (ip_.empty()) return "no ip program";
    remove_stale_namespaces(ip_);
    if (!add_namespace("sw") || !ip("-n " + ns("sw") + " link add br0 type bridge") ||
        !ip("-n " + ns("sw") + " link set br0 up"))
      return error_;
    const std::map<std::string, std::string> hosts{
        {"ctl", "10.215.0.1"}, {"n1", "10.215.0.11"}, {"n2", "10.215.0.12"}, {"n3", "10.215.0.13"}};
    for (const auto& [host, address] : hosts) {
      if (!add_namespace(host)) return error_;
      const std::string port = "p" + host;
      for (const std::string& c :
           {"-n " + ns("sw") + " link add " + port + " type veth peer name eth0 netns " + ns(host),
            "-n " + ns("sw") + " link set " + port + " master br0",
            "-n " + ns("sw") + " link set " + port + " up",
            "-n " + ns(host) + " addr add " + address + "/24 dev eth0",
            "-n " + ns(host) + " link set eth0 up", "-n " + ns(host) + " link set lo up"})
        if (!ip(c)) return error_;
    }
    // n1's second worker needs an address of its own: an alias.
    if (!ip("-n " + ns("n1") + " addr add 10.215.0.21/24 dev eth0")) return error_;
    return "";
  }

  // Empty when every daemon runs and every node is idle, else what failed.
  std::string start_slurm() {
    for (const char* p :
         {"munged", "slurmctld", "slurmd", "sbatch", "srun", "scontrol", "scancel", "sinfo"})
      if (find_program(p).empty())
        return std::string("no ") + p + " (packages munge, slurmctld, slurmd, slurm-client)";
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return "cannot become a subreaper";
    // A process group that still holds a zombie counts as running, and
    // Slurm waits for a job's groups to empty: adopted orphans are reaped
    // at once, as an init process would.
    reaping_ = true;
    reaper_ = std::thread([this] {
      while (reaping_) {
        for (pid_t pid : adopted_children(true)) waitpid(pid, nullptr, WNOHANG);
        std::this_thread::sleep_for(50ms);
      }
    });
    const std::string d = dir_.path();
    for (const char* sub : {"munge", "state", "log", "spool"}) mkdir((dir_ / sub).c_str(), 0700);
    for (const char* n : kNodes) mkdir((dir_ / "spool/" + n).c_str(), 0700);

    // One munge key and one daemon for every Slurm daemon and client.
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string key(1024, '\0');
    random.read(&key[0], static_cast<std::streamsize>(key.size()));
    harness::write_file(dir_ / "munge/munge.key", key);
    chmod((dir_ / "munge/munge.key").c_str(), 0600);
    const std::string socket = d + "/munge/munge.sock";
    if (!in(munged_, "ctl", find_program("munged"),
            {"--foreground", "--force", "--socket=" + socket,
             "--key-file=" + d + "/munge/munge.key", "--log-file=" + d + "/munge/log",
             "--pid-file=" + d + "/munge/pid", "--seed-file=" + d + "/munge/seed"},
            d + "/munge", "munged"))
      return "cannot start munged";
    if (!harness::wait_until([&] { return harness::file_exists(socket); }, 10s))
      return "munged made no socket: " + harness::read_file(dir_ / "munge/munged.err");

    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string hostname = host;
    hostname = hostname.substr(0, hostname.find('.'));
    std::ostringstream conf;
    conf << "ClusterName=lab\n"
         << "SlurmctldHost=" << hostname << "(10.215.0.1)\n"
         << "SlurmUser=root\nSlurmdUser=root\n"
         << "AuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket=" << socket << "\n"
         << "StateSaveLocation=" << d << "/state\n"
         << "SlurmdSpoolDir=" << d << "/spool/%n\n"
         << "SlurmctldPidFile=" << d << "/state/slurmctld.pid\n"
         << "SlurmdPidFile=" << d << "/spool/%n/slurmd.pid\n"
         << "SlurmctldLogFile=" << d << "/log/slurmctld.log\n"
         << "SlurmdLogFile=" << d
         << "/log/slurmd-%n.log\n"
         // No cgroups: the nodes share one machine; tasks are tracked by
         // process group.
         << "ProctrackType=proctrack/pgid\nTaskPlugin=task/none\n"
         << "SwitchType=switch/none\nMpiDefault=none\n"
         << "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
         << "JobCompType=jobcomp/none\nSchedulerType=sched/builtin\n"
         << "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
         // The node lines, not the machine, say how many CPUs a node has.
         << "SlurmdParameters=config_overrides\n"
         << "ReturnToService=2\nSlurmctldTimeout=10\nSlurmdTimeout=10\nMessageTimeout=5\n"
         << "KillWait=2\nMinJobAge=300\nInactiveLimit=0\nWaittime=0\n"
         // Submitted batches are scheduled at once, not gathered for 3 s.
         << "SchedulerParameters=batch_sched_delay=0,sched_min_interval=0\n"
         << "NodeName=n1 NodeAddr=10.215.0.11 CPUs=8 RealMemory=1000 State=UNKNOWN\n"
         << "NodeName=n2 NodeAddr=10.215.0.12 CPUs=4 RealMemory=1000 State=UNKNOWN\n"
         << "NodeName=n3 NodeAddr=10.215.0.13 CPUs=4 RealMemory=1000 State=UNKNOWN\n"
         << "PartitionName=all Nodes=n[1-3] Default=YES MaxTime=10 State=UP\n";
    harness::write_file(dir_ / "slurm.conf", conf.str());
    // slurmd sets up its cgroup layer even when no plugin uses it; v1 is the
    // one that starts without a cgroup file system of its own.
    harness::write_file(dir_ / "cgroup.conf", "CgroupPlugin=cgroup/v1\nCgroupAutomount=no\n");
    setenv("SLURM_CONF", (dir_ / "slurm.conf").c_str(), 1);

    if (!in(ctld_, "ctl", find_program("slurmctld"), {"-D", "-f", dir_ / "slurm.conf"},
            dir_ / "log", "slurmctld"))
      return "cannot start slurmctld";
    for (int i = 0; i < 3; i++) {
      slurmd_.push_back(std::make_unique<Process>());
      if (!in(*slurmd_.back(), kNodes[i], find_program("slurmd"),
              {"-D", "-N", kNodes[i], "-f", dir_ / "slurm.conf"}, dir_ / "log",
              std::string("slurmd-") + kNodes[i]))
        return "cannot start slurmd";
    }
    std::string last;
    bool idle = harness::wait_until(
        [&] {
          last = client("sinfo -h -N -o %N:%t");
          for (const char* n : kNodes)
            if (last.find(std::string(n) + ":idle") == std::string::npos) return false;
          return true;
        },
        30s, 200ms);
    if (!idle)
      return "nodes not idle within 30 s: " + last + "\n" +
             harness::read_file(dir_ / "log/slurmctld.err") +
             harness::read_file(dir_ / "log/slurmd-n1.err");
    return "";
  }

  // A Slurm client command, run on the controller's host.
  std::string client(const std::string& args, int* status = nullptr) {
    return capture(ip_ + " netns exec " + ns("ctl") + " " + args, status);
  }
  // Submits the batch script with `env` (NAME=value words) added to its
  // environment and `options` before its folders; returns the job id, or
  // empty.
  std::string submit(const std::string& env, const std::string& options, const std::string& images,
                     const std::string& keys, const std::string& out_dir) {
    int status = -1;
    std::string out = capture(
        "env " + env + " " + ip_ + " netns exec " + ns("ctl") + " sbatch --parsable -N 3 -t 5 -o " +
            out_dir + "/job-%j.out" + " --chdir " + out_dir + " " + SIFT_SOURCE_DIR +
            "/deploy/slurm/sift-slurm.sbatch " + options + " " + images + " " + keys,
        &status);
    if (status != 0) {
      ADD_FAILURE() << "sbatch failed: " << out;
      return "";
    }
    return out.substr(0, out.find_first_of(";\n"));
  }
  std::string job_field(const std::string& id, const std::string& key) {
    return field(client("scontrol -o show job " + id), key);
  }
  // Waits until the job's state is one of `states`; returns the last state.
  std::string wait_job(const std::string& id, const std::set<std::string>& states,
                       std::chrono::milliseconds limit) {
    std::string state;
    harness::wait_until(
        [&] {
          state = job_field(id, "JobState");
          return states.count(state) > 0;
        },
        limit, 250ms);
    return state;
  }
  const TempDir& dir() const { return dir_; }

 private:
  std::string ns(const std::string& host) const { return tag_ + host; }
  bool ip(const std::string& args) {
    int status = -1;
    std::string out = capture(ip_ + " " + args, &status);
    if (status != 0) error_ = "\"ip " + args + "\" failed: " + out;
    return status == 0;
  }
  bool add_namespace(const std::string& host) {
    if (!ip("netns add " + ns(host))) return false;
    namespaces_.push_back(ns(host));
    return true;
  }
  // `ip netns exec` (and setpriv) exec the program: the process keeps the
  // PID it is ended by. With setpriv a daemon also gets SIGKILL should this
  // test process die before its tear-down (killed, or by a fatal signal).
  bool in(Process& p, const std::string& host, const std::string& program,
          const std::vector<std::string>& args, const std::string& cwd, const std::string& name) {
    std::vector<std::string> a{"netns", "exec", ns(host), program};
    a.insert(a.end(), args.begin(), args.end());
    const std::string setpriv = find_program("setpriv");
    if (setpriv.empty()) return p.start(ip_, a, cwd, name + ".out", name + ".err");
    a.insert(a.begin(), {"--pdeathsig", "KILL", ip_});
    return p.start(setpriv, a, cwd, name + ".out", name + ".err");
  }
  void tear_down() {
    for (auto& p : slurmd_) p->stop();
    ctld_.stop();
    munged_.stop();
    // What the daemons left: job-step daemons and, after a failed test,
    // tasks. All are this test's by descent; each is ended by its PID.
    reaping_ = false;
    if (reaper_.joinable()) reaper_.join();
    for (int round = 0; round < 50; round++) {
      std::vector<pid_t> left = adopted_children(false);
      if (left.empty()) break;
      for (pid_t pid : left) {
        if (alive(pid)) kill(pid, round < 10 ? SIGTERM : SIGKILL);
        waitpid(pid, nullptr, WNOHANG);
      }
      std::this_thread::sleep_for(100ms);
    }
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
      capture(ip_ + " netns del " + *it);
    namespaces_.clear();
    unsetenv("SLURM_CONF");
  }

  TempDir dir_;
  std::string tag_, ip_, error_;
  std::vector<std::string> namespaces_;
  Process munged_, ctld_;
  std::vector<std::unique_ptr<Process>> slurmd_;
  std::atomic<bool> reaping_{false};
  std::thread reaper_;
};

// A lab with a batch ready to submit: tiny scenes, some in a sub-folder, one
// of them drawn over in colour into a PNG; the address table for n1's two
// workers; a mark for the batch's processes.
class SlurmBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"worker", "depot", "sift-master", "sift-scene", "sift-keys"})
      ASSERT_EQ(access(harness::program_path(p).c_str(), X_OK), 0) << p << " is not built";
    std::string why = lab_.make_network();
    if (!why.empty())
      GTEST_SKIP() << "cannot make network namespaces here: " << why
                   << " (these tests run as root, with ip from package iproute2)";
    why = lab_.start_slurm();
    ASSERT_EQ(why, "");
    images_ = lab_.dir() / "images";
    keys_ = lab_.dir() / "keys";
    ASSERT_EQ(mkdir(images_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((images_ + "/sub").c_str(), 0755), 0);
    for (int i = 0; i < kImages; i++) {
      const bool drawn = i == kImages - 1;
      const std::string name = (i < 7 ? "" : "sub/") + std::string(drawn ? "Drawn" : "scene") +
                               std::to_string(i) + ".pgm";
      const std::string path = drawn ? lab_.dir() / "plain.pgm" : images_ + "/" + name;
      ASSERT_NO_FATAL_FAILURE(
          run_tool("sift-scene", {"--seed", std::to_string(40 + i), "--width",
                                  std::to_string(64 + 8 * i), "--height", "72", path}));
      if (!drawn) {
        names_.push_back(name);
        continue;
      }
      // The key points drawn in colour: a PNG whose grey is not the scene's.
      const std::string png = name.substr(0, name.size() - 4) + ".PNG";
      ASSERT_NO_FATAL_FAILURE(
          run_tool("sift-keys", {"--draw", images_ + "/" + png, path, lab_.dir() / "plain.key"}));
      names_.push_back(png);
    }
    harness::write_file(lab_.dir() / "addresses", "n1 10.215.0.11 10.215.0.21\n");
    mark_ = "SIFT_LAB_MARK=" + std::to_string(getpid()) + "-" + std::to_string(++batches_);
  }

  void run_tool(const std::string& tool, const std::vector<std::string>& args) {
    harness::Process p;
    ASSERT_TRUE(
        p.start(harness::program_path(tool), args, lab_.dir().path(), "tool.out", "tool.err"));
    int status = -1;
    ASSERT_TRUE(p.wait_exit(30s, &status) && status == 0) << tool << ": " << p.stderr_text();
  }

  // The environment of one batch.
  std::string batch_env(const std::string& master_args, const std::string& more = "") const {
    return more + " " + mark_ + " SIFT_BUILD_DIR=" + SIFT_BIN_DIR + " SIFT_WORKERS_PER_NODE=auto" +
           " SIFT_ADDRESSES=" + lab_.dir() / "addresses" + " SIFT_DEPOTS=2 SIFT_KEEP=1" +
           " SIFT_RUN_DIR=" + lab_.dir().path() + " 'SIFT_MASTER_ARGS=" + master_args + "'";
  }
  // The key file that the batch makes for image `name` (its path below the
  // folder).
  std::string key_of(const std::string& name) const {
    return keys_ + "/" + name.substr(0, name.rfind('.')) + ".key";
  }
  size_t key_files() const {
    size_t n = 0;
    for (const auto& name : names_) n += harness::file_exists(key_of(name));
    return n;
  }
  std::string job_output(const std::string& id) const {
    return harness::read_file(lab_.dir() / ("job-" + id + ".out"));
  }
  // True once no process of the batch is left (bounded).
  bool nothing_left(std::vector<live_process>* left) {
    bool gone = harness::wait_until(
        [&] {
          *left = marked_processes(mark_);
          return left->empty();
        },
        30s, 100ms);
    for (const auto& p : *left) kill(p.pid, SIGKILL);  // ours, by the mark
    return gone;
  }
  static constexpr int kImages = 10;
  static inline int batches_ = 0;
  slurm_lab lab_;
  std::string images_, keys_, mark_;
  std::vector<std::string> names_;
};

TEST_F(SlurmBatch, MakesEveryKeyFileWithAWorkerPerFourCpusAndTwoDepots) {
  const std::string id = lab_.submit(batch_env("--timeout 20 --json " + lab_.dir() / "batch.json"),
                                     "--recursive", images_, keys_, lab_.dir().path());
  ASSERT_FALSE(id.empty());
  const std::set<std::string> ended{"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL"};
  const std::string state = lab_.wait_job(id, ended, kSanitized ? 400s : 120s);
  const std::string out = job_output(id);
  ASSERT_EQ(state, "COMPLETED") << out << harness::read_file(lab_.dir() / "log/slurmctld.log");
  EXPECT_EQ(lab_.job_field(id, "ExitCode"), "0:0");
  EXPECT_NE(out.find("10 image file(s), 4 worker(s) on 3 node(s), 2 depot(s)"), std::string::npos)
      << out;
  // The summary names the user's files; both depots served jobs.
  EXPECT_NE(out.find("10 jobs: 10 done, 0 failed"), std::string::npos) << out;
  EXPECT_NE(out.find("done: sub/Drawn9.PNG -> " + keys_ + "/sub/Drawn9.key: "), std::string::npos)
      << out;
  const std::string json = harness::read_file(lab_.dir() / "batch.json");
  for (const char* depot : {"10.215.0.11", "10.215.0.12"})
    EXPECT_NE(json.find(std::string("\"depot\": \"") + depot + "\", \"status\": \"done\""),
              std::string::npos)
        << depot << "\n"
        << json;
  // The alias address and each node's own address are workers of their own.
  for (const char* w : {"10.215.0.11", "10.215.0.21", "10.215.0.12", "10.215.0.13"})
    EXPECT_NE(out.find(std::string("worker ") + w + " joined"), std::string::npos) << w << "\n"
                                                                                   << out;
  const std::string run = lab_.dir() / ("sift-run-" + id);
  for (const char* d : {"depot-n1/depot.log", "depot-n2/depot.log"})
    EXPECT_NE(harness::read_file(run + "/" + d).find("Depot Started."), std::string::npos) << d;
  for (const char* w : {"worker-n1-0", "worker-n1-1", "worker-n2-0", "worker-n3-0"})
    EXPECT_NE(harness::read_file(run + "/" + w + "/worker.log").find("Worker Started."),
              std::string::npos)
        << w;

  TempDir scratch;
  for (const auto& name : names_) {
    const std::string key = key_of(name);
    ASSERT_TRUE(harness::file_exists(key)) << key << " is missing\n" << out;
    Process ref;
    ASSERT_TRUE(ref.start(harness::program_path("sift-keys"), {images_ + "/" + name, "ref.key"},
                          scratch.path()));
    int status = -1;
    ASSERT_TRUE(ref.wait_exit(60s, &status) && status == 0);
    EXPECT_TRUE(harness::read_file(key) == harness::read_file(scratch / "ref.key"))
        << key << " differs from sift-keys";
  }
  // The run directory (stage and key folders included) is kept only on
  // request (SIFT_KEEP=1 here): the staged images were removed once their
  // key files were in place.
  EXPECT_TRUE(harness::list_dir(run + "/stage").empty());
  std::vector<live_process> left;
  EXPECT_TRUE(nothing_left(&left)) << "left after the job:" << procs::describe(left);

  // Again, after one image has changed: only that one is sent.
  const std::string changed = images_ + "/sub/scene7.pgm";
  utimbuf later{std::time(nullptr) + 5, std::time(nullptr) + 5};
  ASSERT_EQ(utime(changed.c_str(), &later), 0);
  const std::string again = lab_.submit(batch_env("--timeout 20", "SIFT_RECURSIVE=1"), "", images_,
                                        keys_, lab_.dir().path());
  ASSERT_FALSE(again.empty());
  const std::string again_state = lab_.wait_job(again, ended, kSanitized ? 400s : 120s);
  const std::string again_out = job_output(again);
  ASSERT_EQ(again_state, "COMPLETED") << again_out;
  EXPECT_NE(again_out.find("1 job: 1 done"), std::string::npos) << again_out;
  EXPECT_NE(again_out.find("done: sub/scene7.pgm -> "), std::string::npos) << again_out;
  EXPECT_NE(again_out.find("skipped: 9 up to date"), std::string::npos) << again_out;
  EXPECT_TRUE(nothing_left(&left)) << "left after the second job:" << procs::describe(left);
}

TEST_F(SlurmBatch, CancelledHalfWayLeavesNothingRunning) {
  // Every second job datagram is held back until a re-send 120 s later, so
  // the batch is certainly half done when it is cancelled.
  const std::string id = lab_.submit(batch_env("--test-drop-jobs 2 --timeout 120"), "--recursive",
                                     images_, keys_, lab_.dir().path());
  ASSERT_FALSE(id.empty());
  std::set<std::string> seen;
  std::vector<live_process> running;
  ASSERT_TRUE(harness::wait_until(
      [&] {
        if (key_files() == 0) return false;
        running = marked_processes(mark_);
        seen.clear();
        for (const auto& p : running) seen.insert(p.comm);
        return seen.count("sift-master") && seen.count("depot") && seen.count("worker");
      },
      kSanitized ? 400s : 120s, 100ms))
      << "no key file, or not every program running\n"
      << job_output(id);
  for (const char* p : {"srun", "worker", "depot", "sift-master"})
    EXPECT_TRUE(seen.count(p)) << p
                               << " not among the batch's processes:" << procs::describe(running);

  int status = -1;
  std::string out = lab_.client("scancel " + id, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(lab_.wait_job(id, {"CANCELLED"}, 60s), "CANCELLED");
  std::vector<live_process> left;
  EXPECT_TRUE(nothing_left(&left)) << "survived the cancel:" << procs::describe(left);
  for (const auto& p : running) EXPECT_FALSE(alive(p.pid)) << p.comm << " " << p.pid;
  EXPECT_LT(key_files(), names_.size()) << "the batch ended before the cancel";
}

}  // namespace
