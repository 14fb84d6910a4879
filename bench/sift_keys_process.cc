// sift-keys as a user times it: the whole process, from its start to its
// end, on the test photos with one thread, teams and all cores (the second
// argument; 0 is the default, every core this process may use), and its
// start alone (--version). Counter after_key_ms: from the key file being put
// in place (seen by inotify as it is renamed into the output folder) to the
// process's end, that is what the program does after its last output. Set
// SIFT_KEYS to time another build's program. Run with
//   bench_sift_keys --benchmark_filter=Process
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

const char* const kPhotos[] = {"cliffs_640x480.pgm", "camera.pgm", "motorcycle.pgm", "cliffs.pgm"};

std::string program() {
  const char* other = std::getenv("SIFT_KEYS");
  return other && *other ? other : SIFT_BINARY_DIR "/tools/sift-keys";
}

// One run of the program with `args` (standard output to /dev/null): the
// seconds to its end and, when `watch` is an inotify descriptor, the
// seconds from the first file renamed into the watched folder to the end
// (negative when none was). False when it could not run or failed.
bool run_once(const std::vector<std::string>& args, int watch, double& total, double& after) {
  std::vector<char*> argv;
  const std::string exe = program();
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = clock_type::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  clock_type::time_point written{};
  bool seen = false;
  if (pidfd >= 0) {
    // The process's end and the file's arrival, whichever comes first.
    for (;;) {
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {watch, POLLIN, 0}};
      const int n = ::poll(fds, watch >= 0 ? 2 : 1, -1);
      if (n < 0) continue;
      const auto now = clock_type::now();
      if (watch >= 0 && (fds[1].revents & POLLIN)) {
        char buf[4096];
        if (::read(watch, buf, sizeof buf) > 0 && !seen) {
          seen = true;
          written = now;
        }
      }
      if (fds[0].revents & POLLIN) break;
    }
    ::close(pidfd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto end = clock_type::now();
  // Events that came with the end.
  if (watch >= 0 && !seen) {
    char buf[4096];
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && ::read(watch, buf, sizeof buf) > 0) {
      seen = true;
      written = end;
    }
  }
  total = std::chrono::duration<double>(end - start).count();
  after = seen ? std::chrono::duration<double>(end - written).count() : -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Process(benchmark::State& state) {
  const std::string photo = std::string(SIFT_SOURCE_DIR "/tests/data/") + kPhotos[state.range(0)];
  char dir_template[] = "/tmp/bench_sift_keys.XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) {
    state.SkipWithError("cannot make a folder for the key files");
    return;
  }
  const std::string out = std::string(dir) + "/out.key";
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ::inotify_add_watch(watch, dir, IN_MOVED_TO);
  std::vector<std::string> args = {photo, out};
  if (state.range(1) > 0) args.insert(args.begin(), {"--threads", std::to_string(state.range(1))});
  double after_sum = 0;
  int after_runs = 0;
  for (auto _ : state) {
    double total = 0, after = 0;
    if (!run_once(args, watch, total, after)) {
      state.SkipWithError("sift-keys failed");
      break;
    }
    state.SetIterationTime(total);
    if (after >= 0) {
      after_sum += after;
      ++after_runs;
    }
    ::unlink(out.c_str());
  }
  if (after_runs > 0) state.counters["after_key_ms"] = after_sum / after_runs * 1e3;
  state.counters["threads"] = double(state.range(1));
  ::close(watch);
  ::rmdir(dir);
}
BENCHMARK(Process)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2, 5, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void Start(benchmark::State& state) {
  for (auto _ : state) {
    double total = 0, after = 0;
    if (!run_once({"--version"}, -1, total, after)) {
      state.SkipWithError("sift-keys --version failed");
      break;
    }
    state.SetIterationTime(total);
  }
}
BENCHMARK(Start)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
