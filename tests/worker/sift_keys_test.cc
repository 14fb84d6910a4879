// sift-keys, run as a program: the same key text as the worker's CPU slots,
// outputs that are whole or absent, and its argument errors.
#include <gtest/gtest.h>

#include <sys/stat.h>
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
  // The background is 60 and each blob adds up to 150, so the peaks come to about 210. The blobs
  // lie far enough apart that their sum hardly grows beyond that, and the clamp to 255 only
  // matters if the constants change.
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
  // Whatever the driver prints is captured and dropped, so that it does not mix with the test's
  // own output.
  testing::internal::CaptureStdout();
  Tarn::Keypoint* r = siftCPU(buf, uint32_t(file.size()), count, 0);
  testing::internal::GetCapturedStdout();
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so compile only in
  // functions returning void.
  EXPECT_NE(r, nullptr);
  const std::string text = render_keys(r, count);
  std::free(r);
  return text;
}

// The status is an exit code from 0 to 255, or -1 when the tool did not exit by itself, for
// example when a signal ended it.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs sift-keys in the test's folder and waits up to 60 seconds for it. The sanitizer check sits
// here so that it covers the runs that are meant to fail as well as the good ones.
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
  // The expected text is computed in this process from the same bytes the tool reads from disk, so
  // the comparison covers the tool's loading, engine call and printing together.
  const std::string want = worker_text(pgm);
  // "0 128" is the header of a key text without key points. Without this check the comparisons
  // below could pass while comparing nothing but that header.
  ASSERT_NE(want, "0 128\n") << "the fixture should have key points";

  const ToolRun to_stdout = run(dir, {dir / "in.pgm"});
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  // Comparing inside EXPECT_TRUE keeps a failure from printing both key texts in full.
  EXPECT_TRUE(to_stdout.out == want);

  // With an output file named, standard output must stay empty; the timings belong on standard
  // error, where they cannot get into a key text.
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

// The decoders and feature file writers live in a module loaded on first
// need: a PGM that goes to the engine as it is starts none of them, a PNG
// drawing loads the module, and a program without its module still does
// PGM files and refuses the rest with the reason, leaving no file behind.
TEST(SiftKeysTool, LoadsTheCodecModuleOnlyWhenAFileNeedsIt) {
  harness::TempDir dir;
  const std::string pgm = blob_pgm();
  harness::write_file(dir / "in.pgm", pgm);
  const std::string program = harness::program_path("sift-keys");
  auto traced = [&](const std::string& exe, std::vector<std::string> args) {
    args.insert(args.begin(), {"LD_DEBUG=files", exe});
    harness::Process p;
    ToolRun r;
    EXPECT_TRUE(p.start("/usr/bin/env", args, dir.path()));
    int status = 0;
    EXPECT_TRUE(p.wait_exit(60s, &status));
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = p.stdout_text();
    r.err = p.stderr_text();
    return r;
  };
  ToolRun r = traced(program, {dir / "in.pgm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, worker_text(pgm));
  for (const char* lib : {"sift-codecs.so", "libvips", "libhdf5", "libgsf"})
    EXPECT_EQ(r.err.find(lib), std::string::npos) << lib << " was loaded:\n" << r.err;

  r = traced(program, {"--draw", dir / "marks.png", dir / "in.pgm", dir / "out.key"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("sift-codecs.so"), std::string::npos) << r.err;
  EXPECT_EQ(harness::read_file(dir / "marks.png").substr(0, 4), "\x89PNG");

  // The same program where no module lies beside it or under ../lib/sift.
  const std::string lone = dir / "bin-alone/sift-keys";
  ASSERT_EQ(::mkdir((dir / "bin-alone").c_str(), 0777), 0);
  harness::write_file(lone, harness::read_file(program));
  ASSERT_EQ(::chmod(lone.c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{dir / "in.pgm"}, 0, worker_text(pgm), ""},
      {{dir / "marks.png", dir / "png.key"}, 1, "", "cannot load the image decoders"},
      {{"--format", "npz", dir / "in.pgm", dir / "in.npz"}, 1, "", "cannot load the image"},
      {{"--format", "h5", "--out", dir / "all.h5", dir / "in.pgm"}, 1, "", "cannot load the"},
  };
  for (const Case& c : cases) {
    r = traced(lone, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
  for (const char* left : {"png.key", "in.npz", "all.h5"})
    EXPECT_FALSE(harness::file_exists(dir / left)) << left;
}

// A failed run leaves an existing key file as it was and no temporary files.
TEST(SiftKeysTool, FailuresLeaveNoPartialFiles) {
  harness::TempDir dir;
  // The header promises 48 x 40 = 1920 raster bytes and only the 5 of "short" follow.
  harness::write_file(dir / "bad.pgm", "P5\n48 40\n255\nshort");
  harness::write_file(dir / "out.key", "old content\n");
  // Status 1 stands for an image that cannot be read or decoded, 2 for wrong arguments.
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
  // Every case runs in the same folder, so the checks after the loop see what any of the runs left
  // behind or overwrote.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun r = run(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(harness::read_file(dir / "out.key"), "old content\n");
  std::vector<std::string> names = harness::list_dir(dir.path());
  // Sorting makes the comparison independent of the order in which the folder is listed.
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  for (const auto& n : names)
    if (n != "stdout.txt" && n != "stderr.txt") files.push_back(n);
  // A temporary file left by any of the runs would show up here as an extra name.
  EXPECT_EQ(files, (std::vector<std::string>{"bad.pgm", "out.key"}));

  // Help that was asked for is a success and goes to standard output, unlike the usage errors
  // above, which leave standard output empty.
  const ToolRun help = run(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: sift-keys"), std::string::npos);
}

// A key file that cannot be written to its end, on one thread and on a
// team, at its first piece or several pieces in (a file size limit, its
// signal ignored, makes the write fail), or to a full device: the run
// fails naming the file and the reason, the old key file stays, and no
// temporary file is left.
TEST(SiftKeysTool, AKeyFileThatCannotBeWrittenLeavesTheOldOne) {
  if (!harness::file_exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit not installed";
  const std::string photo = SIFT_SOURCE_DIR "/tests/data/cliffs_640x480.pgm";
  ASSERT_TRUE(harness::file_exists(photo)) << "test photo missing";
  harness::TempDir dir;
  const std::string program = harness::program_path("sift-keys");
  struct {
    const char* threads;
    const char* size_limit;  // bytes; "" for no limit
    std::string out;
    const char* says;
  } cases[] = {
      {"1", "1000", dir / "out.key", "File too large"},
      {"1", "600000", dir / "out.key", "File too large"},
      {"7", "1000", dir / "out.key", "File too large"},
      {"7", "600000", dir / "out.key", "File too large"},
      {"7", "", "/dev/full", "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.threads) + " threads, limit " + c.size_limit + ", " + c.out);
    harness::write_file(dir / "out.key", "old content\n");
    std::string command = "trap '' XFSZ; exec ";
    if (*c.size_limit) command += std::string("/usr/bin/prlimit --fsize=") + c.size_limit + " -- ";
    command += program + " --threads " + c.threads + " " + photo + " " + c.out;
    harness::Process p;
    ASSERT_TRUE(p.start("/bin/sh", {"-c", command}, dir.path()));
    int status = 0;
    ASSERT_TRUE(p.wait_exit(60s, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << p.stderr_text();
    EXPECT_NE(p.stderr_text().find("sift-keys: cannot write " + c.out + ": " + c.says),
              std::string::npos)
        << p.stderr_text();
    EXPECT_EQ(p.sanitizer_report(), "");
    EXPECT_EQ(harness::read_file(dir / "out.key"), "old content\n");
    std::vector<std::string> files;
    for (const auto& n : harness::list_dir(dir.path()))
      if (n != "stdout.txt" && n != "stderr.txt") files.push_back(n);
    EXPECT_EQ(files, std::vector<std::string>{"out.key"});
  }
}

// Each refusal names its reason, and exits 1 without output.
TEST(SiftKeysTool, RefusedImagesSayWhy) {
  harness::TempDir dir;
  // The two text images fail on one sample each: 5 is above the declared maximum 4, and 300 is
  // above 255. The last case declares 65536 x 65536 = 2^32 pixels and carries no raster, so the
  // refusal has to come from the header.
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
    // The same name is written again for each case, so each run reads only its own case's bytes.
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
  // The header is 19 bytes and the raster 16384 x 16384 = 268435456, together 268435475. Extending
  // the file with truncate gives it its full length without writing the samples.
  ASSERT_EQ(truncate((dir / "big.pgm").c_str(), 268435475), 0);
  harness::Process p;
  // The limit is on address space, 6000000000 bytes. prlimit replaces itself with the tool, so the
  // exit status waited for below is that of sift-keys.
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
  // A floor on the size, so that two equal but nearly empty files cannot pass for agreement.
  EXPECT_GT(a.size(), 100000u);
  EXPECT_TRUE(a == harness::read_file(dir / "seven.key"));

  // The values cover a missing number, both sides of the range 1 to 1024, trailing letters, and
  // "-3", which must be read as the option's value and not as another option.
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

namespace {

// The records of a worker key text: the pairs of lines after the header.
std::vector<std::string> key_records(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line, pair;
  std::getline(in, line);
  for (int i = 0; std::getline(in, line); ++i) {
    pair += line + "\n";
    if (i % 2 == 1) {
      lines.push_back(pair);
      pair.clear();
    }
  }
  return lines;
}

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t j = 0;
  for (const auto& p : part) {
    while (j < whole.size() && whole[j] != p) ++j;
    if (j++ == whole.size()) return false;
  }
  return true;
}

}  // namespace

// Several images and a folder in one run, with --out: each key file is the
// one the image gives alone; a folder's structure is kept with --recursive;
// files that are no images, and hidden ones, are left out; a failing image
// is named and the others are still done.
TEST(SiftKeysTool, SeveralImagesAndFoldersGoToTheOutputFolder) {
  harness::TempDir dir;
  const std::string photo = harness::photo("camera_64x48.pgm");
  const std::string blobs = blob_pgm();
  ASSERT_EQ(::mkdir((dir / "in").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "in/sub").c_str(), 0755), 0);
  harness::write_file(dir / "in/a.pgm", photo);
  harness::write_file(dir / "in/sub/b.pgm", blobs);
  harness::write_file(dir / "in/notes.txt", "not an image\n");
  harness::write_file(dir / "in/.hidden.pgm", "P5\n1 1\n255\n");
  harness::write_file(dir / "c.pgm", blobs);

  ToolRun r = run(dir, {"--out", dir / "out", "--recursive", dir / "in", dir / "c.pgm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(harness::read_file(dir / "out/a.key"), worker_text(photo));
  EXPECT_EQ(harness::read_file(dir / "out/sub/b.key"), worker_text(blobs));
  EXPECT_EQ(harness::read_file(dir / "out/c.key"), worker_text(blobs));
  std::vector<std::string> top = harness::list_dir(dir / "out");
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"a.key", "c.key", "sub"}));

  // Without --recursive the sub-folder is left alone.
  r = run(dir, {"--out=" + (dir / "flat"), dir / "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(harness::list_dir(dir / "flat"), (std::vector<std::string>{"a.key"}));

  // A bad image among good ones: exit 1, the good ones written.
  harness::write_file(dir / "bad.pgm", "P5\n48 40\n255\nshort");
  r = run(dir, {"--out", dir / "mixed", dir / "c.pgm", dir / "bad.pgm", dir / "in/a.pgm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad.pgm: cannot decode"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 of 3 images failed"), std::string::npos) << r.err;
  EXPECT_EQ(harness::read_file(dir / "mixed/c.key"), worker_text(blobs));
  EXPECT_EQ(harness::read_file(dir / "mixed/a.key"), worker_text(photo));
  EXPECT_FALSE(harness::file_exists(dir / "mixed/bad.key"));
}

// Arguments that cannot make a run are refused before anything is written.
TEST(SiftKeysTool, BatchAndOptionErrors) {
  harness::TempDir dir;
  harness::write_file(dir / "a.pgm", blob_pgm());
  harness::write_file(dir / "a.png", "whatever");
  ASSERT_EQ(::mkdir((dir / "in").c_str(), 0755), 0);
  struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--out", dir / "o", dir / "a.pgm", dir / "a.png"}, "would both be written to"},
      {{dir / "in"}, "a FOLDER needs --out PATH"},
      {{dir / "a.pgm", dir / "a.png"}, "names an image; several images need --out PATH"},
      {{"--out", dir / "o", dir / "in"}, "no images in"},
      {{"--out", dir / "o", "--draw", dir / "d.png", dir / "a.pgm", dir / "a.pgm"},
       "--draw takes one image only"},
      {{"--format", "h5", dir / "a.pgm"}, "write a file: give OUT or --out PATH"},
      {{"--format", "npz", dir / "a.pgm"}, "write a file: give OUT or --out PATH"},
      {{"--format", "json", dir / "a.pgm"}, "--format wants key, classic, h5 or npz"},
      {{"--format", "h5", "--layout", "classic", dir / "a.pgm"}, "not both"},
      {{"--max-features", "0", dir / "a.pgm"}, "--max-features needs a whole number"},
      {{"--max-features", "many", dir / "a.pgm"}, "--max-features needs a whole number"},
      {{"--max-image-size", "-4", dir / "a.pgm"}, "--max-image-size needs a whole number"},
      {{"--peak-threshold", "-0.1", dir / "a.pgm"}, "--peak-threshold needs a number"},
      {{"--peak-threshold", "nan", dir / "a.pgm"}, "--peak-threshold needs a number"},
      {{"--edge-threshold", "0", dir / "a.pgm"}, "--edge-threshold needs a number above 0"},
      {{dir / "a.pgm", "--edge-threshold"}, "--edge-threshold needs a number above 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const ToolRun r = run(dir, c.args);
    EXPECT_EQ(r.status, std::string(c.says) == "no images in" ? 1 : 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(harness::file_exists(dir / "o"));
  }
  EXPECT_EQ(harness::read_file(dir / "a.png"), "whatever");
  const ToolRun help = run(dir, {"--help"});
  EXPECT_NE(help.out.find("default 0.0066666664"), std::string::npos);
  EXPECT_NE(help.out.find("(default 10)"), std::string::npos);
}

// The detection's settings: their defaults given explicitly, and a size
// limit the image is within, leave the key file as it is; a cap, a higher
// contrast threshold and a lower edge threshold keep a part of its records
// in order; a size limit below the image still gives a whole key file with
// its points inside the original image.
TEST(SiftKeysTool, DetectionSettings) {
  harness::TempDir dir;
  const std::string photo = SIFT_SOURCE_DIR "/tests/data/cliffs_640x480.pgm";
  ASSERT_TRUE(harness::file_exists(photo)) << "test photo missing";
  const std::string all = worker_text(harness::read_file(photo));
  const std::vector<std::string> records = key_records(all);
  ASSERT_GT(records.size(), 1000u);
  auto keys = [&](std::vector<std::string> args) {
    args.push_back(photo);
    const ToolRun r = run(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  EXPECT_TRUE(keys({"--peak-threshold", "0.0066666664", "--edge-threshold", "10"}) == all);
  EXPECT_TRUE(keys({"--max-image-size", "640"}) == all);

  const std::string capped = keys({"--max-features", "250"});
  EXPECT_EQ(capped.substr(0, capped.find('\n')), "250 128");
  EXPECT_TRUE(is_subsequence(key_records(capped), records));
  for (const char* setting : {"--peak-threshold=0.02", "--edge-threshold=4"}) {
    SCOPED_TRACE(setting);
    const std::vector<std::string> part = key_records(keys({setting}));
    EXPECT_GT(part.size(), 10u);
    EXPECT_LT(part.size(), records.size());
    EXPECT_TRUE(is_subsequence(part, records));
  }

  const std::string shrunk = keys({"--max-image-size", "320"});
  const std::vector<std::string> small = key_records(shrunk);
  EXPECT_GT(small.size(), 100u);
  EXPECT_LT(small.size(), records.size());
  for (const std::string& rec : small) {
    float y = -1, x = -1, s = -1;
    ASSERT_EQ(std::sscanf(rec.c_str(), "%f %f %f", &y, &x, &s), 3) << rec;
    EXPECT_TRUE(x >= 0 && x <= 639 && y >= 0 && y <= 479 && s >= 1.6f) << rec;
  }
}
