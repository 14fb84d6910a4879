// sift-keys, run as a program: the same key text as the worker's CPU slots,
// outputs that are whole or absent, and its argument errors.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "extract/cpu_driver.h"
#include "extract/keytext.h"
#include "tests/support/harness.h"

namespace {

using namespace std::chrono_literals;

// A 48 x 40 binary PGM with a few blobs: small, and with key points.
std::string blob_pgm() {
  const int w = 48, h = 40;
  std::string s = "P5\n48 40\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double v = 60;
      const double c[][3] = {{14, 12, 2.5}, {32, 24, 3.0}};
      for (const auto& b : c)
        v += 150 *
             std::exp(-((x - b[0]) * (x - b[0]) + (y - b[1]) * (y - b[1])) / (2 * b[2] * b[2]));
      s += char(static_cast<unsigned char>(std::lround(std::min(v, 255.0))));
    }
  return s;
}

// The worker's key text for a PGM file, through the CPU driver.
std::string worker_text(const std::string& file) {
  char* buf = harness::malloc_copy(file);
  int count = 0;
  testing::internal::CaptureStdout();
  Tarn::Keypoint* r = siftCPU(buf, uint32_t(file.size()), count, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(r, nullptr);
  const std::string text = render_keys(r, count);
  std::free(r);
  return text;
}

struct ToolRun {
  int status = -1;
  std::string out, err;
};

ToolRun run(const harness::TempDir& dir, const std::vector<std::string>& args) {
  harness::Process p;
  ToolRun r;
  EXPECT_TRUE(p.start(harness::program_path("sift-keys"), args, dir.path()));
  int status = 0;
  EXPECT_TRUE(p.wait_exit(60s, &status));
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = p.stdout_text();
  r.err = p.stderr_text();
  EXPECT_EQ(p.sanitizer_report(), "");
  return r;
}

}  // namespace

TEST(SiftKeysTool, WritesTheWorkersKeyText) {
  harness::TempDir dir;
  const std::string pgm = blob_pgm();
  harness::write_file(dir / "in.pgm", pgm);
  const std::string want = worker_text(pgm);
  ASSERT_NE(want, "0 128\n") << "the fixture should have key points";

  const ToolRun to_stdout = run(dir, {dir / "in.pgm"});
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_TRUE(to_stdout.out == want);

  const ToolRun to_file = run(dir, {"--time", dir / "in.pgm", dir / "out.key"});
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_TRUE(harness::read_file(dir / "out.key") == want);
  for (const char* stage : {"scale space", "detection", "descriptors", "key text", "total"})
    EXPECT_NE(to_file.err.find(stage), std::string::npos) << stage;
}

TEST(SiftKeysTool, DrawWritesTheImageWithMarks) {
  harness::TempDir dir;
  harness::write_file(dir / "in.pgm", blob_pgm());
  const ToolRun r = run(dir, {"--draw", dir / "marks.pgm", dir / "in.pgm", dir / "out.key"});
  ASSERT_EQ(r.status, 0) << r.err;
  Tarn::pgm_image b{};
  ASSERT_EQ(Tarn::load_image(dir / "marks.pgm", b), 0);
  EXPECT_EQ(b.width, 48);
  EXPECT_EQ(b.height, 40);
  int white = 0;
  for (int i = 0; i < 48 * 40; ++i) white += b.data[i] == 1.0f;
  EXPECT_GT(white, 10);  // the input's brightest sample is below 1
  delete[] b.data;
}

// A failed run leaves an existing key file as it was and no temporary files.
TEST(SiftKeysTool, FailuresLeaveNoPartialFiles) {
  harness::TempDir dir;
  harness::write_file(dir / "bad.pgm", "P5\n48 40\n255\nshort");
  harness::write_file(dir / "out.key", "old content\n");
  struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {"truncated image", {dir / "bad.pgm", dir / "out.key"}, 1, "bad.pgm: cannot decode: "},
      {"missing image", {dir / "none.pgm", dir / "out.key"}, 1, "cannot read"},
      {"no image", {}, 2, "no image given"},
      {"too many", {"a", "b", "c"}, 2, "too many arguments"},
      {"unknown option", {"--fast", dir / "bad.pgm"}, 2, "unknown option --fast"},
      {"draw without file", {dir / "bad.pgm", "--draw"}, 2, "--draw needs a file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun r = run(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(harness::read_file(dir / "out.key"), "old content\n");
  std::vector<std::string> names = harness::list_dir(dir.path());
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  for (const auto& n : names)
    if (n != "stdout.txt" && n != "stderr.txt") files.push_back(n);
  EXPECT_EQ(files, (std::vector<std::string>{"bad.pgm", "out.key"}));

  const ToolRun help = run(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: sift-keys"), std::string::npos);
}

// Each refusal names its reason, and exits 1 without output.
TEST(SiftKeysTool, RefusedImagesSayWhy) {
  harness::TempDir dir;
  struct {
    const char* what;
    std::string file;
    const char* says;
  } cases[] = {
      {"not an image", "hello, world\n", "not an image in a format these tools read"},
      {"maximum value 0", "P2\n1 1\n0\n0\n", "maximum value 0"},
      {"text sample above the maximum", "P2\n2 1\n4\n0 5\n",
       "text sample above the maximum value 4"},
      {"text sample above 255", "P2\n2 1\n255\n0 300\n", "text sample above the maximum value"},
      {"truncated raster", "P5\n48 40\n255\nshort", "the raster has 5 of its 1920 bytes"},
      {"dimensions too large", "P5\n65536 65536\n255\n", "pixels is more than the"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    harness::write_file(dir / "in.pgm", c.file);
    const ToolRun r = run(dir, {dir / "in.pgm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("sift-keys: " + (dir / "in.pgm") + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The loader's largest image (2^28 samples, 256 MiB on disk, sparse here)
// needs far more memory for its scale space than a process limited to a few
// GiB may take: refused with a message naming the size, before the engine
// allocates anything, instead of dying on an allocation failure.
TEST(SiftKeysTool, AnImageTooLargeForTheMemoryLimitIsRefused) {
  if (!harness::file_exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit not installed";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers need an unlimited address space";
#endif
  harness::TempDir dir;
  harness::write_file(dir / "big.pgm", "P5\n16384 16384\n255\n");
  ASSERT_EQ(truncate((dir / "big.pgm").c_str(), 268435475), 0);
  harness::Process p;
  ASSERT_TRUE(p.start("/usr/bin/prlimit",
                      {"--as=6000000000", "--", harness::program_path("sift-keys"), dir / "big.pgm",
                       dir / "big.key"},
                      dir.path()));
  int status = 0;
  ASSERT_TRUE(p.wait_exit(60s, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << p.stderr_text();
  EXPECT_NE(p.stderr_text().find("sift-keys: " + (dir / "big.pgm") + ": image 16384x16384 needs "),
            std::string::npos)
      << p.stderr_text();
  EXPECT_FALSE(harness::file_exists(dir / "big.key"));
}

// One image on one thread and on seven: the same key file; and the option's
// errors.
TEST(SiftKeysTool, KeyFileIsTheSameOnEveryThreadCount) {
  harness::TempDir dir;
  const std::string photo = SIFT_SOURCE_DIR "/tests/data/cliffs_640x480.pgm";
  ASSERT_TRUE(harness::file_exists(photo)) << "test photo missing";
  const ToolRun one = run(dir, {"--threads", "1", photo, dir / "one.key"});
  const ToolRun seven = run(dir, {"--threads", "7", photo, dir / "seven.key"});
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(seven.status, 0) << seven.err;
  const std::string a = harness::read_file(dir / "one.key");
  EXPECT_GT(a.size(), 100000u);
  EXPECT_TRUE(a == harness::read_file(dir / "seven.key"));

  struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{photo, "--threads"}, "--threads needs a number"},
      {{"--threads", "0", photo}, "--threads needs a number from 1 to 1024, not 0"},
      {{"--threads", "2x", photo}, "not 2x"},
      {{"--threads", "-3", photo}, "not -3"},
      {{"--threads", "5000", photo}, "not 5000"},
  };
  for (const auto& c : cases) {
    const ToolRun r = run(dir, c.args);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}
