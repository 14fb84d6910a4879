// The CPU driver under a limited address space, in child processes: an image
// whose scale space does not fit is refused before the engine allocates, and
// an allocation that fails during the run ends the run instead of the
// process.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "extract/cpu_driver.h"
#include "tests/support/rig.h"

namespace {

// Runs `body` in a child whose address space may grow by `extra` bytes
// beyond what it holds now, and returns what the body returned, or a note
// saying how the child died.
std::string in_limited_child(uint64_t extra, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    unsigned long long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlimit r{};
    r.rlim_cur = r.rlim_max = pages * uint64_t(sysconf(_SC_PAGESIZE)) + extra;
    std::string out = setrlimit(RLIMIT_AS, &r) == 0 ? body() : "setrlimit failed";
    ssize_t n = write(fds[1], out.data(), out.size());
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
  return out;
}

TEST(CpuDriverMemory, TooLargeForTheRoomIsRefusedAndAFailedAllocationEndsOnlyTheRun) {
  if (rig::sanitizer_builds()) GTEST_SKIP() << "sanitizers need an unlimited address space";
  struct Case {
    const char* what;
    bool measured_room;  // false: a room with no limit, so the engine itself runs out
    const char* says;
  } cases[] = {
      {"refused before the engine allocates", true, "of address space"},
      {"allocation failure in the engine", false, "ran out of memory in the engine"},
  };
  const uint64_t extra = uint64_t(1) << 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = in_limited_child(extra, [&] {
      memory_room unlimited;
      const memory_room room = current_memory_room();
      if (room.address_space > extra) return std::string("room not measured");
      Tarn::pgm_image image{};
      image.width = image.height = 4096;  // about 3 GiB of engine arrays
      image.data = new float[size_t(4096) * 4096]();
      int count = -1;
      std::string why;
      Tarn::Keypoint* keys = extract_keys_in_memory(image, count, why, nullptr,
                                                    c.measured_room ? nullptr : &unlimited);
      if (keys != nullptr) return std::string("not refused");
      if (image.data != nullptr) return std::string("samples kept");
      return why;
    });
    EXPECT_NE(out.find("image 4096x4096 "), std::string::npos) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  // Within the room the same call works.
  const engine_bytes small = cpu_engine_bytes(64, 48);
  EXPECT_LE(small.physical, small.address_space);
  std::string out = in_limited_child(extra, [] {
    Tarn::pgm_image image{};
    image.width = 64;
    image.height = 48;
    image.data = new float[64 * 48]();
    int count = -1;
    std::string why;
    Tarn::Keypoint* keys = extract_keys_in_memory(image, count, why);
    std::string r = keys != nullptr && count == 0 ? "ok" : "failed: " + why;
    std::free(keys);
    return r;
  });
  EXPECT_EQ(out, "ok");
}

}  // namespace
