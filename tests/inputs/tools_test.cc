// The tools on real folders of images: sift-keys gives a worker CPU slot's
// bytes for every format; sift-cluster turns a mixed folder with
// sub-folders into one key file per image in the same structure, the same
// bytes as sift-keys, and sends nothing again on a second run; refusals and
// skipped files are named.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/version.h"
#include "extract/cpu_driver.h"
#include "extract/keytext.h"
#include "tests/inputs/vips_encode.h"
#include "tests/support/harness.h"
#include "tools/keys/layout.h"
#include "tools/prepare/prepare.h"

namespace {

using namespace std::chrono_literals;

// Builds small test images in several formats, runs the command-line programs on them as child
// processes and compares their output with key text computed in this process. The blob builders
// supply the pixels, encode and mixed_folder turn them into files, and worker_keys passes a
// prepared file through siftCPU and render_keys to get the expected bytes. run starts a program
// and gathers its exit status and both output streams. Tests work in their own temporary folder,
// and within a test the order matters, because later runs depend on files left by earlier ones.
constexpr int kW = 64, kH = 48;

// Blobs on a ramp, in colour: enough key points for a small image.
std::vector<uint8_t> blobs_rgb() {
  std::vector<uint8_t> v;
  // A row holds a blob's centre x, centre y and standard deviation in pixels.
  const double c[][3] = {{16, 14, 2.5}, {44, 22, 3.0}, {28, 36, 2.0}};
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      double g = 40 + x;
      for (const auto& b : c)
        g += 150 *
             std::exp(-((x - b[0]) * (x - b[0]) + (y - b[1]) * (y - b[1])) / (2 * b[2] * b[2]));
      // The ramp and blobs stay between 40 and 234: at (44, 22) the sum is 40 + 44 + 150 = 234,
      // which gives the pixel 234, 254, 117. No channel reaches 0, and the black count in the
      // drawing test depends on that.
      const int k = int(std::lround(std::min(g, 255.0)));
      v.push_back(uint8_t(k));
      v.push_back(uint8_t(std::min(255, k + 20)));
      v.push_back(uint8_t(k / 2));
    }
  return v;
}

std::vector<uint8_t> blobs_grey() {
  std::vector<uint8_t> rgb = blobs_rgb(), g;
  // Keeps the first of every three bytes, so the grey image equals the red channel, 3072 bytes out
  // of 9216.
  for (size_t i = 0; i < rgb.size(); i += 3) g.push_back(rgb[i]);
  return g;
}

std::string pgm_raster() {
  auto g = blobs_grey();
  return std::string(g.begin(), g.end());
}

// Encodes with libvips; `suffix` picks the format and its options.
std::string encode(const void* px, size_t bytes, int bands, VipsBandFormat f, const char* suffix) {
  prepare::start_decoder();
  vips::VImage img = vips::VImage::new_from_memory(const_cast<void*>(px), bytes, kW, kH, bands, f);
  if (f == VIPS_FORMAT_USHORT)
    img = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
  return vips_file(img, suffix);
}

struct fixture_t {
  const char* name;  // relative path in the folder
  std::string bytes;
};

// One image of each kind a folder of photos holds.
std::vector<fixture_t> mixed_folder() {
  const auto rgb = blobs_rgb();
  const auto grey = blobs_grey();
  std::vector<uint16_t> deep;
  // Multiplying by 257 stretches 8 bits to 16 (255 becomes 65535), and i % 200 adds detail to the
  // low bits that an 8-bit image could not hold. The largest grey, 234, gives at most 60138 + 199
  // = 60337, so nothing wraps.
  for (size_t i = 0; i < grey.size(); ++i) deep.push_back(uint16_t(grey[i] * 257 + i % 200));
  std::string p2 = "P2\n# CREATOR: a text editor\n64 48\n255\n";
  // A line break follows the first value and then every 17th, so the text lines do not match the
  // 64-pixel rows and a reader has to go by whitespace alone.
  for (size_t i = 0; i < grey.size(); ++i) p2 += std::to_string(grey[i]) + (i % 17 ? " " : "\n");
  // The names mix upper and lower case extensions and three folder levels. Within one folder the
  // stems must differ, since the key file's name drops the extension and two equal stems would
  // compete for one key file.
  return {
      {"photo.JPG", encode(rgb.data(), rgb.size(), 3, VIPS_FORMAT_UCHAR, ".jpg[Q=90]")},
      {"deep.png", encode(deep.data(), deep.size() * 2, 1, VIPS_FORMAT_USHORT, ".png")},
      {"UPPER.PGM", "P5\n64 48\n255\n" + pgm_raster()},
      {"sub/editor.pgm", "P5\n# CREATOR: GIMP PNM Filter Version 1.1\n64 48\n255\n" + pgm_raster()},
      {"sub/colour.tif", encode(rgb.data(), rgb.size(), 3, VIPS_FORMAT_UCHAR, ".tif")},
      {"sub/deeper/hand.pgm", p2},
      {"sub/deeper/lossless.webp",
       encode(rgb.data(), rgb.size(), 3, VIPS_FORMAT_UCHAR, ".webp[lossless]")},
  };
}

void write_folder(const std::string& root, const std::vector<fixture_t>& files) {
  // Parents come before children, as mkdir makes one level at a time. The empty entry is the root
  // itself, which may exist already, so the result is not checked.
  for (const char* d : {"", "/sub", "/sub/deeper"}) mkdir((root + d).c_str(), 0755);
  for (const auto& f : files) harness::write_file(root + "/" + f.name, f.bytes);
}

// What a worker's CPU slot writes for the PGM file `pgm`; "" when its
// loader refuses the file (`what` names it).
std::string worker_text(const std::string& pgm, const std::string& what) {
  char* buf = harness::malloc_copy(pgm);
  int count = 0;
  // Captures whatever siftCPU prints and drops it, which keeps it out of the test log.
  testing::internal::CaptureStdout();
  Tarn::Keypoint* r = siftCPU(buf, uint32_t(pgm.size()), count, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(r, nullptr) << "the worker's loader refuses " << what;
  // EXPECT_NE records the failure but does not leave the function, so null has to be turned away
  // here before render_keys reads it.
  if (!r) return "";
  std::string text = render_keys(r, count);
  // The key points are released with free, after render_keys has turned them into text.
  std::free(r);
  return text;
}

// What a worker's CPU slot writes for the PGM the tools send it.
std::string worker_keys(const std::string& path) {
  prepare::image_t im;
  std::string error;
  EXPECT_TRUE(prepare::prepare_file(path, im, error)) << error;
  return worker_text(im.pgm, "what " + path + " was prepared into");
}

struct run_t {
  // Stays -1 unless the program exits by itself, so a death by signal cannot match any status the
  // tests expect.
  int status = -1;
  std::string out, err;
};

// Runs the program at `path` and waits for it.
run_t run_path(const std::string& path, const std::vector<std::string>& args,
               const std::string& cwd, std::chrono::milliseconds limit = 60s) {
  harness::Process p;
  run_t r;
  EXPECT_TRUE(p.start(path, args, cwd));
  int raw = 0;
  EXPECT_TRUE(p.wait_exit(limit, &raw)) << path << " did not end";
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = p.stdout_text();
  r.err = p.stderr_text();
  EXPECT_EQ(p.sanitizer_report(), "");
  return r;
}

run_t run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
          std::chrono::milliseconds limit = 60s) {
  return run_path(harness::program_path(program), args, cwd, limit);
}

// Replaces the text from the last dot: "sub/colour.tif" becomes "sub/colour.key". The file name
// itself needs an extension, or a dot in a folder name would be taken instead.
std::string key_name(const std::string& rel) { return rel.substr(0, rel.rfind('.')) + ".key"; }

TEST(SiftKeysFormats, EveryFormatGivesTheWorkersBytes) {
  harness::TempDir dir;
  const auto files = mixed_folder();
  write_folder(dir.path(), files);
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir / f.name;
    const std::string want = worker_keys(path);
    // Key text starts with the number of key points. Without this guard, two empty results would
    // compare equal and prove nothing.
    ASSERT_NE(want.substr(0, 2), "0 ") << "the fixture should have key points";
    const run_t r = run("sift-keys", {path}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing inside EXPECT_TRUE keeps the full key text of both sides out of the failure
    // message.
    EXPECT_TRUE(r.out == want) << "sift-keys differs from the worker's CPU slot";

    const run_t c = run("sift-keys", {"--layout", "classic", path}, dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    std::string classic;
    // The expected classic text is converted from the worker's text, so both layouts are checked
    // against one siftCPU result.
    ASSERT_TRUE(keyfiles::to_classic(want, classic));
    EXPECT_TRUE(c.out == classic);
  }
  // A PGM the worker reads goes to it as it is: the key text is the one
  // the worker makes of the very file.
  const std::string file = "P5\n64 48\n255\n" + pgm_raster();
  // Calls worker_text directly, without prepare_file, so a change made to the PGM on its way
  // through the tool would show up if it altered the keys.
  const std::string want = worker_text(file, "UPPER.PGM");
  ASSERT_NE(want, "");
  EXPECT_TRUE(run("sift-keys", {dir / "UPPER.PGM"}, dir.path()).out == want);
}

TEST(SiftKeysFormats, DrawsInColourAndRefusesWhatItCannotRead) {
  harness::TempDir dir;
  harness::write_file(dir / "in.pgm", "P5\n64 48\n255\n" + pgm_raster());
  for (const char* out : {"marks.png", "marks.ppm"}) {
    SCOPED_TRACE(out);
    const run_t r =
        run("sift-keys", {"--draw", dir / out, dir / "in.pgm", dir / "k.key"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    prepare::start_decoder();
    vips::VImage img = vips::VImage::new_from_file((dir / out).c_str());
    ASSERT_EQ(img.width(), kW);
    // The input is grey with one band, so three bands show that the drawing was widened to colour.
    ASSERT_EQ(img.bands(), 3);
    size_t size = 0;
    std::unique_ptr<void, void (*)(void*)> px(img.write_to_memory(&size), g_free);
    const auto* p = static_cast<const uint8_t*>(px.get());
    int coloured = 0, black = 0;
    for (size_t i = 0; i + 2 < size; i += 3) {
      // A pixel counts as coloured when its three channels are not all equal; grey background
      // pixels add nothing.
      coloured += p[i] != p[i + 1] || p[i + 1] != p[i + 2];
      black += p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0;
    }
    EXPECT_GT(coloured, 20) << "marks in colour";
    EXPECT_GT(black, 20) << "outlines that show on bright areas";  // the input has no black
  }

  harness::write_file(dir / "notes.png", "not really a picture\n");
  harness::write_file(
      dir / "cut.png",
      encode(blobs_grey().data(), kW * kH, 1, VIPS_FORMAT_UCHAR, ".png").substr(0, 200));
  // Stands for a result from an earlier run. The failing commands below name it as their output,
  // and its content is compared again after the loop.
  harness::write_file(dir / "old.key", "old\n");
  struct {
    std::vector<std::string> args;
    // Status 1 is for an image that cannot be read, 2 for a command line that is refused.
    int status;
    const char* says;
  } cases[] = {
      {{dir / "notes.png", dir / "old.key"}, 1, "notes.png: not an image in a format"},
      {{dir / "cut.png", dir / "old.key"}, 1, "cut.png: cannot decode: "},
      {{"--layout", "fancy", dir / "in.pgm"}, 2, "--layout wants worker or classic"},
      {{"--draw", dir / "x.gif", dir / "in.pgm"},
       2,
       "--draw wants a file name ending .png, .ppm or .pgm"},
  };
  for (const auto& c : cases) {
    const run_t r = run("sift-keys", c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(harness::read_file(dir / "old.key"), "old\n");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(run("sift-keys", {"--version"}, dir.path()).out.rfind("sift-keys ", 0), 0u);
}

// GCC defines macros for its sanitizers, while Clang answers through __has_feature. The inner #if
// is nested because a preprocessor without __has_feature could not parse that expression. The
// result selects longer time limits.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

TEST(SiftClusterFolders, MixedFolderOnceThenSkipped) {
  harness::TempDir dir;
  const std::string images = dir / "photos";
  mkdir(images.c_str(), 0755);
  const auto files = mixed_folder();
  write_folder(images, files);
  harness::write_file(images + "/notes.txt", "not an image\n");
  const std::string out = dir / "keys";
  const auto limit = sanitized() ? 600s : 120s;

  const run_t first =
      run("sift-cluster",
          {"run", images, out, "--workers", "2", "--recursive", "--json", dir / "first.json"},
          dir.path(), limit);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // The expected counts follow the fixture list, so adding an image to mixed_folder needs no
  // change here.
  const std::string n = std::to_string(files.size());
  EXPECT_NE(first.out.find(n + " jobs: " + n + " done, 0 failed"), std::string::npos) << first.out;
  EXPECT_NE(first.err.find("skipped notes.txt: not an image (extension .txt)"), std::string::npos)
      << first.err;
  const std::string json = harness::read_file(dir / "first.json");
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string key = out + "/" + key_name(f.name);
    ASSERT_TRUE(harness::file_exists(key)) << key;
    const run_t keys = run("sift-keys", {images + "/" + f.name}, dir.path());
    EXPECT_TRUE(harness::read_file(key) == keys.out) << "cluster and sift-keys differ";
    // The summary names the user's files; the JSON keeps the depot's names too.
    EXPECT_NE(first.out.find(std::string("done: ") + f.name + " -> " + key + ": "),
              std::string::npos)
        << first.out;
    EXPECT_NE(json.find(std::string("{\"image\": \"") + f.name + "\", \"key\": \"" + key +
                        "\", \"depot_image\": \"0000"),
              std::string::npos)
        << json;
  }

  // Nothing is sent again; an image touched since is.
  const run_t second =
      run("sift-cluster", {"run", images, out, "--workers", "1", "--recursive"}, dir.path(), limit);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("0 jobs: 0 done"), std::string::npos) << second.out;
  // The one file that is not an image is notes.txt, written beside the fixtures above.
  EXPECT_NE(second.out.find("skipped: " + n + " up to date, 1 not images"), std::string::npos)
      << second.out;

  const std::string touched = images + "/sub/colour.tif";
  // Five seconds ahead puts the image's time clearly after that of its key file, even where file
  // times are coarse.
  utimbuf later{std::time(nullptr) + 5, std::time(nullptr) + 5};
  ASSERT_EQ(utime(touched.c_str(), &later), 0);
  const run_t third =
      run("sift-cluster", {"run", images, out, "--recursive", "--layout", "classic"}, dir.path(),
          limit);
  ASSERT_EQ(third.status, 0) << third.out << third.err;
  // classic key files are not whole worker ones: all are made again, in
  // the classic layout.
  EXPECT_NE(third.out.find(n + " jobs: " + n + " done"), std::string::npos) << third.out;
  EXPECT_TRUE(
      keyfiles::complete(harness::read_file(out + "/sub/colour.key"), keyfiles::layout::classic));
}

TEST(SiftClusterFolders, SkipsAndRefusalsAreNamed) {
  harness::TempDir dir;
  const std::string images = dir / "photos";
  mkdir(images.c_str(), 0755);
  mkdir((images + "/sub").c_str(), 0755);
  harness::write_file(images + "/sub/a.pgm", "P5\n64 48\n255\n" + pgm_raster());
  // Only a sub-folder, without --recursive: nothing to do, nothing started.
  const run_t none = run("sift-cluster", {"run", images, dir / "out"}, dir.path());
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no images in"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("--recursive takes sub-folders"), std::string::npos) << none.err;

  // A broken image is named with the decoder's reason; the others are done
  // and the exit status says that not every image got its key file.
  harness::write_file(images + "/broken.jpg", "\xff\xd8\xff\xe0 cut short");
  // Refused from its first bytes, never read whole (3 GB, sparse).
  harness::write_file(images + "/zeros.png", "");
  ASSERT_EQ(::truncate((images + "/zeros.png").c_str(), off_t(3) << 30), 0);
  harness::write_file(images + "/a.png",
                      encode(blobs_grey().data(), kW * kH, 1, VIPS_FORMAT_UCHAR, ".png"));
  harness::write_file(images + "/a.pgm", "P5\n64 48\n255\n" + pgm_raster());
  const run_t r =
      run("sift-cluster", {"run", images, dir / "out"}, dir.path(), sanitized() ? 600s : 120s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // A run that did not make every key file keeps its run directory and
  // names it; it is removed here.
  const std::string kept = "configurations and logs are in ";
  const auto at = r.err.find(kept);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string run_dir =
      r.err.substr(at + kept.size(), r.err.find('\n', at) - at - kept.size());
  ASSERT_EQ(run_dir.rfind("/", 0), 0u) << run_dir;
  ASSERT_EQ(std::system(("rm -rf '" + run_dir + "'").c_str()), 0);
  EXPECT_NE(r.err.find("skipped broken.jpg: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("skipped zeros.png: not an image in a format these tools read"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("skipped sub: a folder (--recursive takes sub-folders)"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("skipped a.png: its key file"), std::string::npos)
      << "a.pgm came first: " << r.err;
  EXPECT_NE(r.out.find("1 job: 1 done"), std::string::npos) << r.out;
  EXPECT_TRUE(harness::file_exists(dir / "out/a.key"));
  EXPECT_FALSE(harness::file_exists(dir / "out/sub"));

  // Jobs that do not get done are named by their own paths.
  const run_t alone = run("sift-master",
                          {"--port", std::to_string(harness::pick_free_port()), "--job-port", "9",
                           "--depot", "127.0.0.1", "--images", images, "--recursive", "--stage",
                           dir / "stage", "--key-dir", dir / "k", "--wait-workers", "0.5"},
                          dir.path());
  EXPECT_EQ(alone.status, 1);
  EXPECT_NE(alone.out.find("not done: sub/a.pgm (sent as 000"), std::string::npos) << alone.out;
  EXPECT_NE(alone.out.find("failed: sub/a.pgm -> " + (dir / "k/sub/a.key") + ": no worker"),
            std::string::npos)
      << alone.out;

  struct {
    std::vector<std::string> args;
    const char* says;
  } usage[] = {
      {{"--port", "5000", "--job-port", "5001", "--depot", "127.0.0.1", "--images", images},
       "needs --stage DIR"},
      {{"--port", "5000", "--job-port", "5001", "--images", images, "--stage", dir / "s",
        "--key-dir", dir / "k"},
       "a folder batch needs --depot ADDR"},
      {{"--port", "5000", "--job-port", "5001", "--layout", "classic", "jobs.txt"},
       "give --key-dir DIR"},
      {{"--port", "5000", "--job-port", "5001", "--layout", "odd", "jobs.txt"},
       "--layout wants worker or classic"},
  };
  for (const auto& u : usage) {
    const run_t m = run("sift-master", u.args, dir.path());
    EXPECT_EQ(m.status, 2) << u.says;
    EXPECT_NE(m.err.find(u.says), std::string::npos) << m.err;
  }
}

// A shell script run with `args` as $1...; sift-keys is $0.
run_t run_shell(const std::string& script, const std::vector<std::string>& args,
                const std::string& cwd) {
  std::vector<std::string> all = {"-c", script, harness::program_path("sift-keys")};
  all.insert(all.end(), args.begin(), args.end());
  return run_path("/bin/sh", all, cwd);
}

// Header forms of P2, P3, P5 and P6 through every reader: the worker's
// in-memory loader on the file itself, the tools' preparation and
// sift-keys. Each gives the key text of the same raster without comments,
// or refuses with a reason; none gives another image.
TEST(HeaderForms, TheSameImageOrAReasonOnEveryPath) {
  harness::TempDir dir;
  const auto grey = blobs_grey();
  const auto rgb = blobs_rgb();
  std::string text, text_rgb;
  for (size_t i = 0; i < grey.size(); ++i) text += std::to_string(grey[i]) + (i % 9 ? " " : "\n");
  for (size_t i = 0; i < rgb.size(); ++i) text_rgb += std::to_string(rgb[i]) + (i % 9 ? " " : "\n");
  const struct {
    const char* magic;
    std::string raster;
  } kinds[] = {{"P5", pgm_raster()},
               {"P2", text},
               {"P6", std::string(rgb.begin(), rgb.end())},
               {"P3", text_rgb}};
  const struct {
    const char* what;
    std::string after_magic, after_width, after_height;
    const char* width;
    const char* refusal;  // nullptr: the image of the form without comments
  } forms[] = {
      {"no comment", "", "", "", "64", nullptr},
      {"one comment", "# one\n", "", "", "64", nullptr},
      {"two comment lines", "# a\n# b\n", "", "", "64", nullptr},
      {"two comments without blanks", "#c1\n#c2\n", "", "", "64", nullptr},
      {"an editor's header and one more comment", "# CREATOR: GIMP PNM Filter Version 1.1\n#more\n",
       "", "", "64", nullptr},
      {"comments in every place", "#a\n#b\n", "\n#c\n#d", "\n#e\n#f", "64", nullptr},
      {"tile tags", "#0#2Z\n", "", "\n#1#3Z", "64", nullptr},
      {"width 4000000000", "", "", "", "4000000000", "width or height beyond 2147483647"},
      {"width -5", "", "", "", "-5", "width -5, height 48 (both must be 1 or more)"},
  };
  for (const auto& k : kinds) {
    const auto file = [&](const auto& f) {
      return std::string(k.magic) + "\n" + f.after_magic + f.width + f.after_width + "\n48" +
             f.after_height + "\n255\n" + k.raster;
    };
    const std::string plain = file(forms[0]);
    harness::write_file(dir / "plain.img", plain);
    const std::string want = worker_keys(dir / "plain.img");
    ASSERT_NE(want.substr(0, 2), "0 ");
    for (const auto& f : forms) {
      SCOPED_TRACE(std::string(k.magic) + ", " + f.what);
      const std::string bytes = file(f);
      const std::string path = dir / "in.img";
      harness::write_file(path, bytes);

      // The worker's loader on the file as it is.
      char* buf = harness::malloc_copy(bytes);
      int count = 0;
      testing::internal::CaptureStdout();
      Tarn::Keypoint* direct = siftCPU(buf, uint32_t(bytes.size()), count, 0);
      testing::internal::GetCapturedStdout();
      if (direct) {
        EXPECT_EQ(f.refusal, nullptr);
        EXPECT_TRUE(render_keys(direct, count) == want) << "the worker read another image";
        std::free(direct);
      }

      prepare::image_t im;
      std::string error;
      const bool prepared = prepare::prepare_file(path, im, error);
      const run_t r = run("sift-keys", {path}, dir.path());
      if (f.refusal) {
        EXPECT_FALSE(prepared);
        EXPECT_NE(error.find(f.refusal), std::string::npos) << error;
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(f.refusal), std::string::npos) << r.err;
        continue;
      }
      ASSERT_TRUE(prepared) << error;
      EXPECT_TRUE(worker_text(im.pgm, "the prepared file") == want);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out == want) << "sift-keys read another image";
    }
  }
}

// What is no regular file of a known format is refused from its first
// bytes or its kind, without reading it: a link to /dev/zero, a FIFO, a
// directory named as an image, a sparse 3 GB file of zeros
// named .png, PNM files of 3 GB whose header never ends, is refused, or announces far fewer
// samples. The address space is capped well below what reading any of them whole would take (in
// builds without the sanitizers).
TEST(SiftKeysInputs, WhatIsNoImageFileIsRefusedUnread) {
  harness::TempDir dir;
  ASSERT_EQ(::symlink("/dev/zero", (dir / "z.pgm").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "f.pgm").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "d.png").c_str(), 0755), 0);
  harness::write_file(dir / "zero.png", "");
  ASSERT_EQ(::truncate((dir / "zero.png").c_str(), off_t(3) << 30), 0);
  harness::write_file(dir / "long.pgm", "P5\n#");
  ASSERT_EQ(::truncate((dir / "long.pgm").c_str(), off_t(3) << 30), 0);
  harness::write_file(dir / "wide.pgm", "P5\n4000000000 1\n255\n");
  ASSERT_EQ(::truncate((dir / "wide.pgm").c_str(), off_t(3) << 30), 0);
  harness::write_file(dir / "text.pgm", "P2\n2 2\n255\n1 2 3 4\n");
  ASSERT_EQ(::truncate((dir / "text.pgm").c_str(), off_t(3) << 30), 0);
  const struct {
    const char* name;
    const char* says;
  } cases[] = {
      {"z.pgm", "a character device, not an image file"},
      {"f.pgm", "a FIFO, not an image file"},
      {"d.png", "a directory, not an image file"},
      {"zero.png", "not an image in a format these tools read"},
      {"long.pgm", "PNM header longer than"},
      {"wide.pgm", "width or height beyond 2147483647"},
      {"text.pgm", "bytes is more than a text raster of 2 x 2 pixels takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sanitizers reserve more address space than any cap leaves.
    const char* cap = sanitized() ? "" : "ulimit -v 1500000 && ";
    const run_t r = run_shell(std::string(cap) + "exec \"$0\" \"$1\"", {dir / c.name}, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Key files to what is no regular file: written in place (the FIFO, a link
// to standard output, "-"), never replaced by a regular file.
TEST(SiftKeysOutputs, SpecialTargetsAreWrittenInPlace) {
  harness::TempDir dir;
  harness::write_file(dir / "in.pgm", "P5\n64 48\n255\n" + pgm_raster());
  const std::string want = worker_keys(dir / "in.pgm");
  ASSERT_EQ(::mkfifo((dir / "fifo.key").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/proc/self/fd/1", (dir / "out.key").c_str()), 0);
  const struct {
    const char* what;
    const char* script;
    std::string target;
  } cases[] = {
      {"FIFO", "cat \"$2\" & \"$0\" \"$1\" \"$2\"; s=$?; wait; exit $s", dir / "fifo.key"},
      {"link to standard output, a pipe", "\"$0\" \"$1\" \"$2\" | cat", dir / "out.key"},
      {"-", "\"$0\" \"$1\" \"$2\"", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    harness::TempDir work;  // the run's own captured output goes there
    const run_t r = run_shell(c.script, {dir / "in.pgm", c.target}, work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want) << r.out.substr(0, 100);
  }
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "fifo.key").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat((dir / "out.key").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::vector<std::string> left = harness::list_dir(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fifo.key", "in.pgm", "out.key"}));
}

TEST(Versions, EveryToolPrintsTheProjectVersion) {
  harness::TempDir dir;
  for (const char* tool :
       {"sift-keys", "sift-master", "sift-partition", "sift-scene", "sift-cluster"}) {
    const run_t r = run(tool, {"--version"}, dir.path());
    EXPECT_EQ(r.status, 0) << tool;
    // Compares the whole output, so an extra line or a missing line break fails too.
    EXPECT_EQ(r.out, std::string(tool) + " " + SIFT_VERSION + "\n");
  }
}

}  // namespace
