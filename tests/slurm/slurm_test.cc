// The Slurm batch script against a real Slurm: a controller and three
// compute nodes, each daemon in a network namespace of its own on one bridge
// (test addresses 10.215.0.0/24 inside the namespaces only), one munge daemon
// that all of them use through its socket, every file in a temporary
// directory. Node n1 claims eight CPUs and has a second address, n2 and n3
// four CPUs each. The batch is a folder with a sub-folder and a colour PNG
// among the PGMs. Labs differ where a test needs it: nodes that do not see
// the run directory (a tmpfs of their own over it), node names resolved
// through a hosts file of each node's own, a GPU on each node.
//
// The test is the subreaper of everything it starts: the job-step daemons
// that slurmd leaves behind become its children, and it ends them by PID at
// the end. Every process of a batch carries a mark in its environment
// (passed through sbatch), by which the test finds what survives.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
const std::map<std::string, std::string> kAddresses{
    {"ctl", "10.215.0.1"}, {"n1", "10.215.0.11"}, {"n2", "10.215.0.12"}, {"n3", "10.215.0.13"}};

// How a lab differs from the plain one.
struct lab_options {
  // n2 and n3 see a folder of their own at runs/ (where the batches' run
  // directories go), and every node has its own local/.
  bool private_runs = false;
  // NodeAddr is the node's name, which every daemon resolves through the
  // hosts file of its own host (hosts-HOST, rewritable by the test); no name
  // server is reachable.
  bool node_names = false;
  // Each node has one GPU (a generic resource Slurm hands out; no device).
  bool gpus = false;
};

// The cluster: namespaces, munged, slurmctld and one slurmd per node.
class slurm_lab {
 public:
  explicit slurm_lab(lab_options options = {})
      : options_(options), tag_(kPrefix + std::to_string(getpid())), ip_(find_program("ip")) {}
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
    for (const auto& [host, address] : kAddresses) {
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
    for (const char* sub : {"runs", "local"}) mkdir((dir_ / sub).c_str(), 0755);
    harness::write_file(dir_ / "no-name-server", "");
    for (const auto& host : kAddresses) write_hosts(host.first, {});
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
    if (options_.gpus) conf << "GresTypes=gpu\n";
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
         << "SchedulerParameters=batch_sched_delay=0,sched_min_interval=0\n";
    for (const char* n : kNodes)
      conf << "NodeName=" << n << " NodeAddr=" << (options_.node_names ? n : kAddresses.at(n))
           << " CPUs=" << (n == std::string("n1") ? 8 : 4) << " RealMemory=1000"
           << (options_.gpus ? " Gres=gpu:1" : "") << " State=UNKNOWN\n";
    conf << "PartitionName=all Nodes=n[1-3] Default=YES MaxTime=10 State=UP\n";
    // A GPU that is a name only: Slurm counts it and hands it out.
    if (options_.gpus) harness::write_file(dir_ / "gres.conf", "Name=gpu File=/dev/null\n");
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

  // The hosts file of `host`: every lab host's name and address, with
  // `names` in place of those it gives (name -> address; an empty address
  // leaves the name out).
  void write_hosts(const std::string& host, const std::map<std::string, std::string>& names) {
    std::string text = "127.0.0.1 localhost\n";
    for (auto [name, address] : kAddresses) {
      if (names.count(name)) address = names.at(name);
      if (!address.empty()) text += address + " " + name + "\n";
    }
    harness::write_file(dir_ / ("hosts-" + host), text);
  }
  // A socket bound to `port` on every address of `host` (UDP or TCP,
  // listening), made from a thread that enters the host's network namespace
  // for that; -1 on failure. The caller closes it.
  int bind_in(const std::string& host, int port, bool udp) const {
    int fd = -1;
    std::thread([&] {
      const int ns_fd = open(("/run/netns/" + ns(host)).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns_fd < 0) return;
      if (setns(ns_fd, CLONE_NEWNET) == 0) {
        fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                        (!udp && listen(fd, 1) != 0))) {
          close(fd);
          fd = -1;
        }
      }
      close(ns_fd);
    }).join();
    return fd;
  }
  // The file at `path` as the slurmd of `node` sees it (its own mounts).
  std::string node_file(const std::string& node, const std::string& path) const {
    for (size_t i = 0; i < slurmd_.size(); i++)
      if (kNodes[i] == node)
        return harness::read_file("/proc/" + std::to_string(slurmd_[i]->pid()) + "/root" + path);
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
                     const std::string& keys, const std::string& out_dir,
                     const std::string& sbatch_options = "") {
    int status = -1;
    std::string out =
        capture("env " + env + " " + ip_ + " netns exec " + ns("ctl") +
                    " sbatch --parsable -N 3 -t 5 " + sbatch_options + " -o " + out_dir +
                    "/job-%j.out" + " --chdir " + out_dir + " " + SIFT_SOURCE_DIR +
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
  // `ip netns exec` (and setpriv, and the shell that makes the host's own
  // mounts) exec the program: the process keeps the PID it is ended by.
  // With setpriv a daemon also gets SIGKILL should this test process die
  // before its tear-down (killed, or by a fatal signal). `ip netns exec`
  // gives each daemon a mount namespace of its own, which its job steps
  // share: the host's own mounts are made there.
  bool in(Process& p, const std::string& host, const std::string& program,
          const std::vector<std::string>& args, const std::string& cwd, const std::string& name) {
    std::string mounts;
    if (options_.node_names)
      mounts += "mount --bind " + dir_ / ("hosts-" + host) + " /etc/hosts && mount --bind " +
                dir_ / "no-name-server" + " /etc/resolv.conf && ";
    if (options_.private_runs && host != "ctl") {
      if (host != "n1") mounts += "mount -t tmpfs lab-runs " + dir_ / "runs" + " && ";
      mounts += "mount -t tmpfs lab-local " + dir_ / "local" + " && ";
    }
    std::vector<std::string> a{"netns", "exec", ns(host)};
    if (!mounts.empty()) a.insert(a.end(), {"/bin/sh", "-c", mounts + "exec \"$0\" \"$@\""});
    a.push_back(program);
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

  lab_options options_;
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
  // What the lab of the fixture's tests differs in.
  virtual lab_options options() const { return {}; }

  void SetUp() override {
    for (const char* p : {"worker", "depot", "sift-master", "sift-scene", "sift-keys"})
      ASSERT_EQ(access(harness::program_path(p).c_str(), X_OK), 0) << p << " is not built";
    lab_ = std::make_unique<slurm_lab>(options());
    std::string why = lab_->make_network();
    if (!why.empty())
      GTEST_SKIP() << "cannot make network namespaces here: " << why
                   << " (these tests run as root, with ip from package iproute2)";
    why = lab_->start_slurm();
    ASSERT_EQ(why, "");
    images_ = lab_->dir() / "images";
    keys_ = lab_->dir() / "keys";
    ASSERT_EQ(mkdir(images_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((images_ + "/sub").c_str(), 0755), 0);
    for (int i = 0; i < kImages; i++) {
      const bool drawn = i == kImages - 1;
      const std::string name = (i < 7 ? "" : "sub/") + std::string(drawn ? "Drawn" : "scene") +
                               std::to_string(i) + ".pgm";
      const std::string path = drawn ? lab_->dir() / "plain.pgm" : images_ + "/" + name;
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
          run_tool("sift-keys", {"--draw", images_ + "/" + png, path, lab_->dir() / "plain.key"}));
      names_.push_back(png);
    }
    harness::write_file(lab_->dir() / "addresses", "n1 10.215.0.11 10.215.0.21\n");
    runs_ = lab_->dir() / "runs";
    mark_ = "SIFT_LAB_MARK=" + std::to_string(getpid()) + "-" + std::to_string(++batches_);
  }

  void run_tool(const std::string& tool, const std::vector<std::string>& args) {
    harness::Process p;
    ASSERT_TRUE(
        p.start(harness::program_path(tool), args, lab_->dir().path(), "tool.out", "tool.err"));
    int status = -1;
    ASSERT_TRUE(p.wait_exit(30s, &status) && status == 0) << tool << ": " << p.stderr_text();
  }

  // The environment of one batch with the script's defaults, `more` added
  // (and taking precedence).
  std::string plain_env(const std::string& master_args, const std::string& more = "") const {
    return mark_ + " SIFT_BUILD_DIR=" + SIFT_BIN_DIR + " SIFT_KEEP=1" + " SIFT_RUN_DIR=" + runs_ +
           " 'SIFT_MASTER_ARGS=" + master_args + "' " + more;
  }
  // The same with depots and a worker per four CPUs (n1's second one on its
  // alias).
  std::string batch_env(const std::string& master_args, const std::string& more = "") const {
    return plain_env(master_args, more + " SIFT_SHARED_STORAGE=0 SIFT_WORKERS_PER_NODE=auto" +
                                      " SIFT_ADDRESSES=" + lab_->dir() / "addresses" +
                                      " SIFT_DEPOTS=2");
  }
  struct batch_result {
    std::string id, state, out;
  };
  // Submits a batch of every image (--recursive) and waits for its end.
  batch_result run_batch(const std::string& env, const std::string& sbatch_options = "") {
    batch_result b;
    b.id = lab_->submit(env, "--recursive", images_, keys_, lab_->dir().path(), sbatch_options);
    if (b.id.empty()) return b;
    b.state = lab_->wait_job(b.id, kEnded, kSanitized ? 400s : 120s);
    b.out = job_output(b.id);
    return b;
  }
  std::string run_dir(const std::string& id) const { return runs_ + "/sift-run-" + id; }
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
  // Every image's key file is there and the same as sift-keys makes.
  void expect_every_key_file(const std::string& out) {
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
  }
  // Each worker's step, as the task told it: the CPUs it was given.
  void expect_worker_cpus(const std::string& id, const std::map<std::string, int>& cpus) {
    const std::string steps = harness::read_file(run_dir(id) + "/logs/steps.txt");
    for (const auto& [worker, n] : cpus) {
      const std::string node = worker.substr(7, worker.rfind('-') - 7);
      const std::string head = node + " task " + worker.substr(worker.rfind('-') + 1) + " of step ";
      const size_t at = steps.find("(" + worker + "): ");
      ASSERT_NE(at, std::string::npos) << worker << "\n" << steps;
      EXPECT_EQ(steps.rfind(head, at), steps.rfind('\n', at) + 1) << steps;
      EXPECT_EQ(steps.compare(at + worker.size() + 4, std::to_string(n).size() + 5,
                              std::to_string(n) + " CPUs"),
                0)
          << worker << " should have " << n << " CPUs\n"
          << steps;
    }
  }
  std::string job_output(const std::string& id) const {
    return harness::read_file(lab_->dir() / ("job-" + id + ".out"));
  }
  // The batch's processes of program `comm` now.
  std::vector<live_process> running(const std::string& comm) const {
    std::vector<live_process> found;
    for (const auto& p : marked_processes(mark_))
      if (p.comm == comm) found.push_back(p);
    return found;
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
  static inline const std::set<std::string> kEnded{"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT",
                                                   "NODE_FAIL"};
  std::unique_ptr<slurm_lab> lab_;
  std::string images_, keys_, mark_;
  std::string runs_;  // where the batches' run directories go (SIFT_RUN_DIR)
  std::vector<std::string> names_;
};

// The fixture in a lab that differs from the plain one by `flag`.
template <bool lab_options::*flag>
class SlurmBatchIn : public SlurmBatch {
 protected:
  lab_options options() const override {
    lab_options o;
    o.*flag = true;
    return o;
  }
};

TEST_F(SlurmBatch, MakesEveryKeyFileWithAWorkerPerFourCpusAndTwoDepots) {
  const batch_result b = run_batch(
      batch_env("--timeout 20 --json " + lab_->dir() / "batch.json", "SIFT_SLOT_THREADS=1"));
  ASSERT_FALSE(b.id.empty());
  const std::string& out = b.out;
  ASSERT_EQ(b.state, "COMPLETED") << out << harness::read_file(lab_->dir() / "log/slurmctld.log");
  EXPECT_EQ(lab_->job_field(b.id, "ExitCode"), "0:0");
  EXPECT_NE(out.find("10 image file(s), 4 worker(s) on 3 node(s), 2 depot(s)"), std::string::npos)
      << out;
  // The summary names the user's files; both depots served jobs.
  EXPECT_NE(out.find("10 jobs: 10 done, 0 failed"), std::string::npos) << out;
  EXPECT_NE(out.find("done: sub/Drawn9.PNG -> " + keys_ + "/sub/Drawn9.key: "), std::string::npos)
      << out;
  const std::string json = harness::read_file(lab_->dir() / "batch.json");
  for (const char* depot : {"10.215.0.11", "10.215.0.12"})
    EXPECT_NE(json.find(std::string("\"depot\": \"") + depot + "\", \"status\": \"done\""),
              std::string::npos)
        << depot << "\n"
        << json;
  // The alias address and each node's own address are workers of their own.
  for (const char* w : {"10.215.0.11", "10.215.0.21", "10.215.0.12", "10.215.0.13"})
    EXPECT_NE(out.find(std::string("worker ") + w + " joined"), std::string::npos) << w << "\n"
                                                                                   << out;
  const std::string run = run_dir(b.id);
  for (const char* d : {"depot-n1/depot.log", "depot-n2/depot.log"})
    EXPECT_NE(harness::read_file(run + "/" + d).find("Depot Started."), std::string::npos) << d;
  for (const char* w : {"worker-n1-0", "worker-n1-1", "worker-n2-0", "worker-n3-0"}) {
    EXPECT_NE(harness::read_file(run + "/" + w + "/worker.log").find("Worker Started."),
              std::string::npos)
        << w;
    // The threads per slot that the user asked for.
    EXPECT_NE(harness::read_file(run + "/" + w + "/worker.conf").find("\nSLOT_THREADS = 1\n"),
              std::string::npos)
        << w;
  }
  // n1's eight CPUs are shared out between its two workers.
  expect_worker_cpus(
      b.id, {{"worker-n1-0", 4}, {"worker-n1-1", 4}, {"worker-n2-0", 4}, {"worker-n3-0", 4}});
  expect_every_key_file(out);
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
  const std::string again = lab_->submit(batch_env("--timeout 20", "SIFT_RECURSIVE=1"), "", images_,
                                         keys_, lab_->dir().path());
  ASSERT_FALSE(again.empty());
  const std::string again_state = lab_->wait_job(again, kEnded, kSanitized ? 400s : 120s);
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
  const std::string id = lab_->submit(batch_env("--test-drop-jobs 2 --timeout 120"), "--recursive",
                                      images_, keys_, lab_->dir().path());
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
  std::string out = lab_->client("scancel " + id, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(lab_->wait_job(id, {"CANCELLED"}, 60s), "CANCELLED");
  std::vector<live_process> left;
  EXPECT_TRUE(nothing_left(&left)) << "survived the cancel:" << procs::describe(left);
  for (const auto& p : running) EXPECT_FALSE(alive(p.pid)) << p.comm << " " << p.pid;
  EXPECT_LT(key_files(), names_.size()) << "the batch ended before the cancel";
}

// A depot that dies mid-batch is started again and the batch completes; with
// no restarts left, the batch ends at once with an error that says so.
TEST_F(SlurmBatch, ADepotThatEndsIsStartedAgainOrTheBatchEnds) {
  struct depot_case {
    const char* restarts;
    const char* state;
    const char* says;
  };
  const depot_case cases[] = {
      {"0", "FAILED", "sift-slurm: the depot on n1 ended (status 137), 1 times; the batch ends"},
      {"3", "COMPLETED",
       "sift-slurm: the depot on n1 ended (status 137); starting it again (1 of 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("SIFT_DEPOT_RESTARTS=") + c.restarts);
    for (const auto& name : names_) unlink(key_of(name).c_str());
    // Every second job waits for its re-send 3 s later: the depot is killed
    // while the batch still has jobs to serve.
    const std::string id = lab_->submit(
        plain_env("--test-drop-jobs 2 --timeout 3",
                  std::string("SIFT_SHARED_STORAGE=0 SIFT_DEPOT_RESTARTS=") + c.restarts),
        "--recursive", images_, keys_, lab_->dir().path());
    ASSERT_FALSE(id.empty());
    std::vector<live_process> depots;
    ASSERT_TRUE(harness::wait_until(
        [&] {
          depots = running("depot");
          return key_files() > 0 && !depots.empty();
        },
        kSanitized ? 400s : 120s, 50ms))
        << job_output(id);
    ASSERT_EQ(depots.size(), 1u) << procs::describe(depots);
    ASSERT_EQ(kill(depots[0].pid, SIGKILL), 0);  // the batch's own depot, by its mark
    const std::string state = lab_->wait_job(id, kEnded, kSanitized ? 400s : 120s);
    const std::string out = job_output(id);
    EXPECT_EQ(state, c.state) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    if (state == "COMPLETED") {
      EXPECT_NE(out.find("10 jobs: 10 done, 0 failed"), std::string::npos) << out;
      expect_every_key_file(out);
    }
    std::vector<live_process> left;
    EXPECT_TRUE(nothing_left(&left)) << "left after the job:" << procs::describe(left);
  }
}

// A port of the job's block taken on one node: a block that is free on every
// node is taken instead, or, when the user fixed the base, the batch is
// refused, naming the node and the port.
TEST_F(SlurmBatch, LeavesPortsTakenOnANodeAlone) {
  struct port_case {
    const char* env;
    const char* host;
    int port;
    bool udp;
    const char* state;
    const char* says;
  };
  // A fresh lab numbers its jobs from 1: the first one's block starts at
  // 10032, the second one's at 10064.
  const port_case cases[] = {
      {"SIFT_PORT_BASE=20000", "n2", 20007, true, "FAILED",
       "sift-slurm: SIFT_PORT_BASE 20000: port 20007 is taken on node n2"},
      {"", "n3", 10065, false, "COMPLETED", "), ports "},
  };
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const int fd = lab_->bind_in(c.host, c.port, c.udp);
    ASSERT_GE(fd, 0) << "cannot bind " << c.port << " on " << c.host;
    const batch_result b = run_batch(plain_env("--timeout 20", c.env));
    close(fd);
    ASSERT_EQ(b.id, std::to_string(++job));
    EXPECT_EQ(b.state, c.state) << b.out;
    EXPECT_NE(b.out.find(c.says), std::string::npos) << b.out;
    if (b.state == "COMPLETED") {
      EXPECT_EQ(b.out.find("ports 10064 to "), std::string::npos) << b.out;
      EXPECT_NE(b.out.find("10 jobs: 10 done, 0 failed"), std::string::npos) << b.out;
    }
  }
}

// Node n2 and n3 do not see the run directory (nor each other's local
// folder): the script finds that out, copies the workers' configurations to
// the nodes and runs one depot; with the defaults, one worker a node, bound
// to every CPU the job has there.
using PrivateRunDirectory = SlurmBatchIn<&lab_options::private_runs>;

TEST_F(PrivateRunDirectory, OneWorkerPerNodeOnAllItsCpusAndADepot) {
  const std::string local = lab_->dir() / "local";
  // A run directory too long a path for the depot's and the worker's
  // folders: they name it through a short link.
  runs_ += "/" + std::string(70, 'r');
  const batch_result b = run_batch(plain_env("--timeout 20", "SIFT_LOCAL_DIR=" + local));
  ASSERT_FALSE(b.id.empty());
  ASSERT_EQ(b.state, "COMPLETED") << b.out;
  const std::string depot_conf = harness::read_file(run_dir(b.id) + "/depot-n1/depot.conf");
  const std::string link = "\nimg_directory = /tmp/sift-" + b.id + "-";
  const size_t at = depot_conf.find(link);
  ASSERT_NE(at, std::string::npos) << depot_conf;
  const std::string stage = depot_conf.substr(at + 17, depot_conf.find('\n', at + 1) - at - 17);
  EXPECT_EQ(stage.substr(stage.size() - 7), "/stage/");
  struct stat st {};
  EXPECT_NE(lstat(stage.substr(0, stage.size() - 7).c_str(), &st), 0) << "the link is left";
  EXPECT_NE(b.out.find("10 image file(s), 3 worker(s) on 3 node(s), 1 depot(s)"), std::string::npos)
      << b.out;
  expect_worker_cpus(b.id, {{"worker-n1-0", 8}, {"worker-n2-0", 4}, {"worker-n3-0", 4}});
  expect_every_key_file(b.out);
  // Each worker ran from its node's own copy, which n1's run directory does
  // not hold for n2 and n3; the copy asks for no threads per slot (the
  // worker shares its step's CPUs out itself).
  for (const char* n : {"n2", "n3"}) {
    const std::string dir = local + "/sift-" + b.id + "/worker-" + n + "-0";
    EXPECT_NE(lab_->node_file(n, dir + "/worker.log").find("Worker Started."), std::string::npos)
        << n;
    const std::string conf = lab_->node_file(n, dir + "/worker.conf");
    EXPECT_NE(conf.find("\nID = " + kAddresses.at(n) + "\n"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("SLOT_THREADS"), std::string::npos) << conf;
    EXPECT_EQ(lab_->node_file(n, run_dir(b.id) + "/job-ports"), "") << n << " sees n1's run";
  }
  std::vector<live_process> left;
  EXPECT_TRUE(nothing_left(&left)) << "left after the job:" << procs::describe(left);

  // A good batch that keeps nothing leaves nothing, on any node.
  const batch_result again = run_batch(
      plain_env("--timeout 20", "SIFT_KEEP=0 SIFT_SKIP_EXISTING=0 SIFT_LOCAL_DIR=" + local));
  ASSERT_EQ(again.state, "COMPLETED") << again.out;
  EXPECT_FALSE(harness::file_exists(run_dir(again.id)));
  for (const char* n : kNodes)
    EXPECT_EQ(lab_->node_file(n, local + "/sift-" + again.id + "/workers.tar"), "") << n;
  EXPECT_NE(lab_->node_file("n2", local + "/sift-" + b.id + "/workers.tar"), "")
      << "the kept batch's copy is gone too";
}

// Every node sees the run directory: the workers read the prepared images
// and write the key files there themselves, and no depot runs.
TEST_F(SlurmBatch, SharedRunDirectoryNeedsNoDepot) {
  Process help;
  ASSERT_TRUE(help.start(harness::program_path("sift-master"), {"--help"}, lab_->dir().path(),
                         "help.out", "help.err"));
  int status = -1;
  ASSERT_TRUE(help.wait_exit(10s, &status));
  if (help.stdout_text().find("--shared-storage") == std::string::npos)
    GTEST_SKIP() << "this sift-master has no --shared-storage";
  std::vector<live_process> depots;
  std::atomic<bool> watching{true};
  std::thread watch([&] {
    while (watching) {
      for (const auto& p : running("depot")) depots.push_back(p);
      std::this_thread::sleep_for(50ms);
    }
  });
  const batch_result b = run_batch(plain_env("--timeout 20"));
  watching = false;
  watch.join();
  ASSERT_FALSE(b.id.empty());
  ASSERT_EQ(b.state, "COMPLETED") << b.out;
  EXPECT_NE(b.out.find("10 image file(s), 3 worker(s) on 3 node(s), shared storage (no depot)"),
            std::string::npos)
      << b.out;
  EXPECT_NE(b.out.find("10 jobs: 10 done, 0 failed"), std::string::npos) << b.out;
  EXPECT_TRUE(depots.empty()) << "a depot ran:" << procs::describe(depots);
  const std::string run = run_dir(b.id);
  for (const std::string& f : harness::list_dir(run)) EXPECT_NE(f.rfind("depot-", 0), 0u) << f;
  for (const char* w : {"worker-n1-0", "worker-n2-0", "worker-n3-0"}) {
    const std::string conf = harness::read_file(run + "/" + w + "/worker.conf");
    EXPECT_NE(conf.find("\nIMG_DIR = " + run + "/stage/\nKEY_DIR = " + run + "/keys/\n"),
              std::string::npos)
        << conf;
  }
  expect_worker_cpus(b.id, {{"worker-n1-0", 8}, {"worker-n2-0", 4}, {"worker-n3-0", 4}});
  expect_every_key_file(b.out);
  EXPECT_TRUE(harness::list_dir(run + "/stage").empty());
  std::vector<live_process> left;
  EXPECT_TRUE(nothing_left(&left)) << "left after the job:" << procs::describe(left);
}

// The nodes' names are what the daemons resolve; each node has its own
// hosts file, as each machine of a cluster has.
using NodeNames = SlurmBatchIn<&lab_options::node_names>;

TEST_F(NodeNames, RefusesAnAddressTheOtherNodesCannotReach) {
  struct address_case {
    std::map<std::string, std::string> n1_hosts;  // on n1: name -> address ("": not listed)
    const char* says;
  };
  const address_case cases[] = {
      // Debian lists a machine's own name for 127.0.1.1.
      {{{"n1", "127.0.1.1"}},
       "sift-slurm: node n1: its address n1 resolves to 127.0.1.1, a loopback address"},
      {{{"n3", ""}}, "sift-slurm: node n3: its address n3 does not resolve to an IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    lab_->write_hosts("n1", c.n1_hosts);
    const batch_result b = run_batch(plain_env("--timeout 20"));
    ASSERT_FALSE(b.id.empty());
    EXPECT_EQ(b.state, "FAILED") << b.out;
    EXPECT_EQ(lab_->job_field(b.id, "ExitCode"), "2:0");
    EXPECT_NE(b.out.find(c.says), std::string::npos) << b.out;
    EXPECT_FALSE(harness::file_exists(run_dir(b.id))) << "the batch went on";
    EXPECT_EQ(key_files(), 0u);
  }
  // With the names right again, the same lab runs the batch.
  lab_->write_hosts("n1", {});
  const batch_result b = run_batch(plain_env("--timeout 20"));
  ASSERT_EQ(b.state, "COMPLETED") << b.out;
  EXPECT_NE(b.out.find("10 jobs: 10 done, 0 failed"), std::string::npos) << b.out;
}

// Each node has a GPU: a GPU worker program's steps get the GPUs the job
// asked for.
using Gpus = SlurmBatchIn<&lab_options::gpus>;

TEST_F(Gpus, AGpuWorkerGetsTheJobsGpus) {
  // A GPU worker by its name: the CPU worker, after it has written down the
  // GPUs its task was given.
  const std::string fake = lab_->dir() / "bin/worker-cuda";
  mkdir((lab_->dir() / "bin").c_str(), 0755);
  harness::write_file(fake,
                      "#!/bin/sh\necho \"GPUs: ${CUDA_VISIBLE_DEVICES-none}\" >\"$2/gpus.txt\"\n"
                      "exec " +
                          harness::program_path("worker") + " \"$@\"\n");
  chmod(fake.c_str(), 0755);
  const batch_result b =
      run_batch(plain_env("--timeout 20", "SIFT_WORKER_PROGRAM=" + fake), "--gpus-per-node=1");
  ASSERT_FALSE(b.id.empty());
  ASSERT_EQ(b.state, "COMPLETED") << b.out;
  EXPECT_NE(b.out.find("10 jobs: 10 done, 0 failed"), std::string::npos) << b.out;
  for (const char* w : {"worker-n1-0", "worker-n2-0", "worker-n3-0"})
    EXPECT_EQ(harness::read_file(run_dir(b.id) + "/" + w + "/gpus.txt"), "GPUs: 0\n") << w;
  // An exclusive job holds every GPU of its nodes without asking; a step
  // gets them only when asked for, which the script does.
  const batch_result mine = run_batch(plain_env("--timeout 20", "SIFT_WORKER_PROGRAM=" + fake));
  ASSERT_EQ(mine.state, "COMPLETED") << mine.out;
  for (const char* w : {"worker-n1-0", "worker-n2-0", "worker-n3-0"})
    EXPECT_EQ(harness::read_file(run_dir(mine.id) + "/" + w + "/gpus.txt"), "GPUs: 0\n") << w;
}

}  // namespace
