// The extraction controls in a folder batch: sift-cluster writes the
// detection controls into the workers' configurations and has the master
// shrink large images, and every key file is then the one sift-keys makes
// with the same controls (for a shrunk image: to the key text's precision,
// since the master maps the printed positions back).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cluster_util.h"
#include "tests/support/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::TempDir;

// The numbers of a worker key text, as printed.
struct key_numbers {
  std::vector<std::vector<double>> heads;  // y, x, scale, orientation
  std::vector<std::string> descriptors;    // the descriptor line
};

bool read_keys(const std::string& text, key_numbers& k) {
  std::istringstream in(text);
  std::string line;
  int count = 0, dims = 0;
  if (!std::getline(in, line) || std::sscanf(line.c_str(), "%d %d", &count, &dims) != 2)
    return false;
  for (int i = 0; i < count; ++i) {
    std::vector<double> h(4);
    if (!std::getline(in, line) ||
        std::sscanf(line.c_str(), "%lf %lf %lf %lf", &h[0], &h[1], &h[2], &h[3]) != 4 ||
        !std::getline(in, line))
      return false;
    k.heads.push_back(h);
    k.descriptors.push_back(line);
  }
  return true;
}

// sift-keys' key text for `image` with `options`; "" when it fails.
std::string sift_keys(const std::string& image, std::vector<std::string> options,
                      const std::string& scratch) {
  options.push_back(image);
  options.push_back(scratch + "/reference.key");
  auto r = tools_test::run_program("sift-keys", options, scratch, 120s);
  return r.status == 0 ? harness::read_file(scratch + "/reference.key") : "";
}

// Writes three images of the test photos into `dir`: two larger than the
// shrink limit of the cases, one of them in a sub-folder.
std::vector<std::string> make_folder(const std::string& dir) {
  EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  const std::vector<std::string> names = {"camera.pgm", "cliffs_640x480.pgm", "sub/motor.pgm"};
  harness::write_file(dir + "/camera.pgm", harness::photo("camera.pgm"));
  harness::write_file(dir + "/cliffs_640x480.pgm", harness::photo("cliffs_640x480.pgm"));
  harness::write_file(dir + "/sub/motor.pgm", harness::photo("motorcycle.pgm"));
  return names;
}

struct ControlCase {
  const char* name;
  std::vector<std::string> options;  // given to sift-cluster and to sift-keys alike
  const char* program;               // the worker build
  double shrink;                     // 0: bytes equal; else the largest factor of a shrunk image
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class BatchControls : public testing::TestWithParam<ControlCase> {};

TEST_P(BatchControls, KeyFilesAreThoseOfSiftKeysWithTheSameControls) {
  const ControlCase& c = GetParam();
  const std::string missing =
      tools_test::missing_program({"sift-cluster", c.program, "depot", "sift-master", "sift-keys"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  const std::vector<std::string> images = make_folder(dir / "in");
  std::vector<std::string> args = {"run", dir / "in",    dir / "out",        "--workers",
                                   "2",   "--recursive", "--worker-program", c.program};
  args.insert(args.end(), c.options.begin(), c.options.end());
  auto r = tools_test::run_program("sift-cluster", args, dir.path(), 300s);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.sanitizer, "");

  for (const std::string& image : images) {
    SCOPED_TRACE(image);
    const std::string key = image.substr(0, image.size() - 4) + ".key";
    const std::string got = harness::read_file(dir / ("out/" + key));
    const std::string want = sift_keys(dir / ("in/" + image), c.options, dir.path());
    ASSERT_FALSE(want.empty());
    ASSERT_FALSE(got.empty());
    if (c.shrink == 0) {
      EXPECT_TRUE(got == want) << key << " differs from sift-keys'";
      continue;
    }
    // Shrunk: the same key points; positions and scales to the key text's
    // precision (half a unit of the third decimal in the shrunk image,
    // times the factor, and the last rounding).
    key_numbers g, w;
    ASSERT_TRUE(read_keys(got, g));
    ASSERT_TRUE(read_keys(want, w));
    ASSERT_EQ(g.heads.size(), w.heads.size());
    const double tolerance = 0.0005 * c.shrink * 2 + 0.0011;
    size_t off = 0;
    for (size_t i = 0; i < g.heads.size(); ++i) {
      for (int f = 0; f < 3; ++f)
        if (std::fabs(g.heads[i][f] - w.heads[i][f]) > tolerance) ++off;
      EXPECT_EQ(g.heads[i][3], w.heads[i][3]) << "orientation of key point " << i;
      EXPECT_EQ(g.descriptors[i], w.descriptors[i]) << "descriptor of key point " << i;
    }
    EXPECT_EQ(off, 0u) << "positions or scales beyond " << tolerance;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Controls, BatchControls,
    testing::Values(ControlCase{"defaults", {}, "worker", 0},
                    ControlCase{"max_features", {"--max-features", "40"}, "worker", 0},
                    ControlCase{"peak_threshold", {"--peak-threshold", "0.02"}, "worker", 0},
                    ControlCase{"edge_threshold", {"--edge-threshold", "4.5"}, "worker", 0},
                    // The GPU build runs slot 0 on the CPU engine once a control is set.
                    ControlCase{"controls_on_the_gpu_build",
                                {"--max-features", "25", "--peak-threshold", "0.01"},
                                "worker-gpu",
                                0},
                    // 512 x 512 and 640 x 480 to 300 pixels: factors up to 2.14.
                    ControlCase{"max_image_size", {"--max-image-size", "300"}, "worker", 2.14},
                    ControlCase{"all_together",
                                {"--max-image-size", "300", "--max-features", "30",
                                 "--edge-threshold", "8", "--peak-threshold", "0.005"},
                                "worker",
                                2.14}),
    [](const testing::TestParamInfo<ControlCase>& i) { return std::string(i.param.name); });

// An image no larger than the limit is sent as it is: its key file is the
// default one, byte for byte.
TEST(BatchControls, ImagesWithinTheLimitAreNotShrunk) {
  const std::string missing =
      tools_test::missing_program({"sift-cluster", "worker", "depot", "sift-master", "sift-keys"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "in").c_str(), 0755), 0);
  harness::write_file(dir / "in/cliffs.pgm", harness::photo("cliffs_640x480.pgm"));
  auto r = tools_test::run_program("sift-cluster",
                                   {"run", dir / "in", dir / "out", "--max-image-size", "640"},
                                   dir.path(), 300s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(harness::read_file(dir / "out/cliffs.key") ==
              sift_keys(dir / "in/cliffs.pgm", {}, dir.path()));
}

TEST(BatchControls, BadValuesStartNothing) {
  const std::string missing =
      tools_test::missing_program({"sift-cluster", "worker", "depot", "sift-master"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "in").c_str(), 0755), 0);
  harness::write_file(dir / "in/a.pgm", harness::photo("camera_64x48.pgm"));
  struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--max-features", "0"}, "--max-features wants a whole number of at least 1"},
      {{"--max-features", "x"}, "--max-features wants a whole number of at least 1"},
      {{"--max-image-size", "0"}, "--max-image-size wants a whole number of pixels, at least 1"},
      {{"--peak-threshold", "-1"}, "--peak-threshold wants a number of at least 0"},
      {{"--peak-threshold", "0.1x"}, "--peak-threshold wants a number of at least 0"},
      {{"--edge-threshold", "0"}, "--edge-threshold wants a number above 0"},
      {{"--edge-threshold", "0.0e5"}, "--edge-threshold wants a number above 0"},
      {{"--format", "jpeg"}, "--format wants key, classic, npz or h5"},
      {{"--format", "npz", "--layout", "classic"}, "give --format or --layout, not both"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run", dir / "in", dir / "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = tools_test::run_program("sift-cluster", args, dir.path(), 30s);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("logs are in"), std::string::npos) << "no run directory made";
  }
  // sift-master alone: the formats and the shrink are for a folder batch.
  struct {
    std::vector<std::string> args;
    const char* message;
  } master[] = {
      {{"--format", "h5", "--skip-existing"}, "--skip-existing does not go with --format h5"},
      {{"--format", "tiff"}, "--format wants key, classic, npz or h5"},
      {{"--format", "npz", "--layout", "worker"}, "give --format or --layout, not both"},
      {{"--max-image-size", "-3"}, "--max-image-size"},
  };
  for (const auto& c : master) {
    std::vector<std::string> args = {"--port",    "1",         "--job-port", "2",
                                     "--images",  dir / "in",  "--stage",    dir / "stage",
                                     "--key-dir", dir / "keys"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = tools_test::run_program("sift-master", args, dir.path(), 30s);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  harness::write_file(dir / "jobs.txt", "a.pgm\n");
  auto r = tools_test::run_program(
      "sift-master", {"--port", "1", "--job-port", "2", "--format", "npz", dir / "jobs.txt"},
      dir.path(), 30s);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("are for a folder batch"), std::string::npos) << r.err;
}

}  // namespace
