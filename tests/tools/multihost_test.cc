// A batch across five hosts made of network namespaces: a depot host, three
// worker hosts and a master host on one bridge, addresses of the test
// network 10.213.0.0/24 inside the namespaces only. One worker host loses
// its link mid-batch; the batch still completes. Every namespace the test
// makes (and with it every link) is removed at its end, also on failure.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "tests/support/cluster_util.h"
#include "tests/support/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Process;
using harness::TempDir;

// Builds a small network from namespaces, runs a depot, three workers and a master in it as
// separate processes, and cuts one worker off while it holds jobs. The lab's switch has to be made
// before hosts are added, and a host before a program is started in it or its link is set. Hosts
// are separate in network terms but share the file system, so one temporary directory carries the
// images, configurations, logs and keys. The verdict comes from the master's exit status, its JSON
// summary and the key files on disk.
std::string ip_program() {
  // PATH is not consulted. The first executable found wins, so /usr/sbin/ip is taken even if
  // /bin/ip exists too.
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) return p;
  // Callers take the empty string to mean that there is no ip program: make_switch reports it and
  // remove_stale_namespaces does nothing.
  return "";
}

// Namespaces on one bridge. The bridge lives in a namespace of its own, so
// nothing is added to the test machine's own network.
class netns_lab {
 public:
  // Creates nothing yet. Set-up can fail, and make_switch and add_host can return the reason where
  // a constructor could not.
  explicit netns_lab(const std::string& tag) : tag_(tag), ip_(ip_program()) {}
  // Deletes in reverse order of creation, hosts first and the switch last. Skips and failed
  // ASSERTs return from the test body, so this runs for them too.
  ~netns_lab() {
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) run("netns del " + *it);
  }
  // A copy would delete the same namespaces a second time.
  netns_lab(const netns_lab&) = delete;
  netns_lab& operator=(const netns_lab&) = delete;

  // Empty on success, else what failed.
  std::string make_switch() {
    if (ip_.empty()) return "no ip program";
    // add_host and set_link build their commands from sw_, so this has to be set before either is
    // called.
    sw_ = tag_ + "sw";
    if (!add_namespace(sw_)) return error_;
    // The order matters, as br0 must exist before it can be brought up.
    for (const char* c : {"link add br0 type bridge", "link set br0 up", "link set lo up"})
      if (!run("-n " + sw_ + " " + c)) return error_;
    return "";
  }
  std::string add_host(const std::string& host, const std::string& address) {
    // With tag "stools4711" and host "w1" the namespace is "stools4711w1". The port "pw1" needs no
    // PID in its name because it exists only inside the switch's own namespace.
    std::string ns = tag_ + host;
    if (!add_namespace(ns)) return error_;
    std::string port = "p" + host;
    // The first command makes both ends of the cable, one in the switch's namespace and eth0 in
    // the host's; the later ones need those ends to exist. The /24 puts the hosts on one subnet,
    // so no routes are added. After a failure part of the way the namespace is already recorded,
    // and the destructor removes it.
    for (const std::string& c :
         {"-n " + sw_ + " link add " + port + " type veth peer name eth0 netns " + ns,
          "-n " + sw_ + " link set " + port + " master br0",
          "-n " + sw_ + " link set " + port + " up",
          "-n " + ns + " addr add " + address + "/24 dev eth0", "-n " + ns + " link set eth0 up",
          "-n " + ns + " link set lo up"})
      if (!run(c)) return error_;
    return "";
  }
  // Takes down the bridge's end of the cable, so the program on the host keeps running and eth0
  // keeps its address. The port name must be formed as in add_host.
  bool set_link(const std::string& host, bool up) {
    return run("-n " + sw_ + " link set p" + host + (up ? " up" : " down"));
  }
  // Starts `program` inside the host's namespace; `ip netns exec` execs it,
  // so the process keeps the PID that the harness ends.
  bool start(Process& p, const std::string& host, const std::string& program,
             const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> a{"netns", "exec", tag_ + host, program};
    a.insert(a.end(), args.begin(), args.end());
    return p.start(ip_, a, cwd);
  }

 private:
  // A name is recorded only after it was created here. If "netns add" fails because the name is
  // taken, the destructor leaves that namespace alone.
  bool add_namespace(const std::string& ns) {
    if (!run("netns add " + ns)) return false;
    namespaces_.push_back(ns);
    return true;
  }
  bool run(const std::string& args) {
    // popen reads standard output alone, so without 2>&1 the error text of ip would be missing
    // from error_.
    std::string cmd = ip_ + " " + args + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
      error_ = "cannot run " + cmd;
      return false;
    }
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
    // pclose gives the wait status, which is 0 only for a normal exit with code 0. A failing
    // pclose returns -1 and counts as a failure as well.
    int status = pclose(f);
    if (status != 0) error_ = "\"ip " + args + "\" failed: " + out;
    return status == 0;
  }

  // error_ keeps the latest failure and is not cleared by a later success, so it means something
  // only right after run returned false.
  std::string tag_, ip_, sw_, error_;
  std::vector<std::string> namespaces_;
};

// Namespaces of this test are named kPrefix, the test's PID, then the host.
const std::string kPrefix = "stools";

// Namespaces left by a run of this test that was killed before it could
// clean up: their PID no longer exists.
void remove_stale_namespaces() {
  std::string ip = ip_program();
  if (ip.empty()) return;
  FILE* f = popen((ip + " netns list 2>/dev/null").c_str(), "r");
  if (f == nullptr) return;
  std::vector<std::string> stale;
  char buf[256];
  while (fgets(buf, sizeof buf, f) != nullptr) {
    std::string name = buf;
    // ip may print an id after the name, so "stools4711w1 (id: 3)" is cut at the first space to
    // "stools4711w1".
    name = name.substr(0, name.find_first_of(" \n"));
    if (name.rfind(kPrefix, 0) != 0) continue;
    // In "stools4711w1" the prefix takes 6 characters and the first non-digit is at 10, which
    // gives the PID "4711". If digits run to the end, this is npos and substr stops at the end of
    // the name.
    size_t digits = name.find_first_not_of("0123456789", kPrefix.size());
    // No digit follows the prefix, so the name is not one this test makes.
    if (digits == kPrefix.size()) continue;
    std::string pid = name.substr(kPrefix.size(), digits - kPrefix.size());
    // A PID that still exists may be another run in progress, so its namespaces stay.
    if (access(("/proc/" + pid).c_str(), F_OK) != 0) stale.push_back(name);
  }
  pclose(f);
  for (const auto& n : stale) {
    std::string cmd = ip + " netns del " + n + " 2>/dev/null";
    // A namespace that cannot be deleted is passed over and the next one is tried.
    if (system(cmd.c_str()) != 0) continue;
  }
}

// The "lost" count of one worker in the master's JSON summary.
long worker_lost(const std::string& json, const std::string& id) {
  auto at = json.find("\"id\": \"" + id + "\"");
  // A worker missing from the summary gives -1, which differs from a count of 0 and also fails the
  // test's "greater than 0" check.
  if (at == std::string::npos) return -1;
  return tools_test::json_number(json.substr(at), "lost");
}

TEST(MultiHost, BatchSurvivesAWorkerHostLosingItsLink) {
  std::string missing = tools_test::missing_program({"worker", "depot", "sift-master"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  // What this test needs, for the skip messages: it runs as root with the
  // ip command of package iproute2.
  const char* needs = " (this test runs as root, with ip from package iproute2)";
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; not running as root" << needs;

  remove_stale_namespaces();
  netns_lab lab(kPrefix + std::to_string(getpid()));
  std::string why = lab.make_switch();
  if (!why.empty()) GTEST_SKIP() << "cannot make network namespaces here: " << why << needs;
  const std::map<std::string, std::string> hosts{{"d", "10.213.0.1"},
                                                 {"m", "10.213.0.2"},
                                                 {"w1", "10.213.0.11"},
                                                 {"w2", "10.213.0.12"},
                                                 {"w3", "10.213.0.13"}};
  for (const auto& [h, a] : hosts) {
    why = lab.add_host(h, a);
    if (!why.empty()) GTEST_SKIP() << "cannot make the test network here: " << why << needs;
  }

  // Each namespace has its own ports, so fixed numbers are safe here.
  const tools_test::depot_ports_t ports{7101, 7102, 7103, 7104};
  const int master_port = 7105, job_port = 7106;
  TempDir dir;
  const std::string images = dir / "images", keys = dir / "keys";
  ASSERT_EQ(mkdir(images.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(keys.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "depot").c_str(), 0755), 0);
  const auto samples = tools_test::sample_names();
  ASSERT_FALSE(samples.empty());
  for (const auto& s : samples)
    harness::write_file(images + "/" + s, harness::read_file(tools_test::samples_dir() + "/" + s));

  const int jobs = tools_test::sanitized_build() ? 15 : 30;
  std::string list;
  std::map<std::string, std::string> expected;
  for (int j = 0; j < jobs; ++j) {
    const std::string& img = samples[j % samples.size()];
    std::string key = "job" + std::to_string(j) + ".key";
    list += img + " 10.213.0.1 " + key + "\n";
    expected[key] = images + "/" + img;
  }
  harness::write_file(dir / "jobs.txt", list);

  Process depot;
  harness::write_file(dir / "depot/depot.conf", tools_test::depot_conf(ports, images, keys));
  ASSERT_TRUE(lab.start(depot, "d", harness::program_path("depot"), {}, dir / "depot"));

  Process workers[3];
  for (int i = 0; i < 3; ++i) {
    std::string w = dir / ("w" + std::to_string(i + 1));
    ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
    mkdir((w + "/img").c_str(), 0755);
    mkdir((w + "/key").c_str(), 0755);
    harness::write_file(w + "/worker.conf",
                        tools_test::worker_conf(master_port, job_port, ports.read, ports.write,
                                                "10.213.0." + std::to_string(11 + i), w));
    harness::write_file(w + "/masters.txt", "master = 10.213.0.2\n");
    ASSERT_TRUE(
        lab.start(workers[i], "w" + std::to_string(i + 1), harness::program_path("worker"), {}, w));
  }

  const std::string timeout = tools_test::sanitized_build() ? "10" : "3";
  Process master;
  ASSERT_TRUE(lab.start(master, "m", harness::program_path("sift-master"),
                        {"--listen",         "10.213.0.2",
                         "--port",           std::to_string(master_port),
                         "--job-port",       std::to_string(job_port),
                         "--depot",          "10.213.0.1",
                         "--images",         images,
                         "--key-dir",        keys,
                         "--workers",        "3",
                         "--per-power",      "1",
                         "--timeout",        timeout,
                         "--worker-timeout", "3",
                         "--retry-delay",    "0.5",
                         "--retries",        "8",
                         "--max-time",       "300",
                         "--progress",       "lines",
                         "--json",           dir / "summary.json",
                         dir / "jobs.txt"},
                        dir.path()));

  // Cut off the first worker host that takes jobs, while it holds them.
  int victim = -1;
  ASSERT_TRUE(harness::wait_until(
      [&] {
        for (int i = 0; i < 3 && victim < 0; ++i)
          if (harness::read_file(dir / ("w" + std::to_string(i + 1)) + "/worker.log")
                  .find("job received: ") != std::string::npos)
            victim = i;
        return victim >= 0;
      },
      60s))
      << "no worker got a job";
  ASSERT_TRUE(lab.set_link("w" + std::to_string(victim + 1), false));

  int raw = -1;
  ASSERT_TRUE(master.wait_exit(tools_test::sanitized_build() ? 600s : 120s, &raw))
      << "the batch did not end";
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0)
      << master.stdout_text() << master.stderr_text();
  std::string json = harness::read_file(dir / "summary.json");
  EXPECT_EQ(tools_test::json_number(json, "done"), jobs);
  EXPECT_GT(worker_lost(json, "10.213.0." + std::to_string(11 + victim)), 0)
      << "the cut host's jobs went elsewhere\n"
      << json;

  for (const auto& [key, image] : expected)
    ASSERT_TRUE(harness::file_exists(keys + "/" + key)) << key << " is missing";
  for (Process* p : {&depot, &workers[0], &workers[1], &workers[2], &master})
    EXPECT_EQ(p->sanitizer_report(), "");
  std::string no_keys = tools_test::missing_program({"sift-keys"});
  if (!no_keys.empty()) GTEST_SKIP() << "key files present; comparison skipped: " << no_keys;
  TempDir scratch;
  std::map<std::string, std::string> ref;
  for (const auto& [key, image] : expected) {
    if (!ref.count(image)) ref[image] = tools_test::reference_keys(image, scratch.path());
    EXPECT_TRUE(harness::read_file(keys + "/" + key) == ref[image]) << key << " differs";
  }
}

}  // namespace
