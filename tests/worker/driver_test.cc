// The CPU driver: parsing, octave count, record contents and sizing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "extract/cpu_driver.h"
#include "extract/keytext.h"
#include "tests/support/harness.h"

namespace {

// Pixels are stored row by row, so (x, y) is v[y * w + x]. v has to hold exactly w * h values,
// because pgm_file takes the header from w and h but writes as many bytes as v holds.
struct Image {
  int w, h;
  std::vector<float> v;
};

// Adds three Gaussian bumps of height 0.5 to a flat 0.3 background; each row of the table is
// centre x, centre y and sigma. The peaks reach about 0.8, below the 1.0 at which pgm_file clips.
// An image narrower than 45 or lower than 41 would lose a centre.
Image blobs(int w, int h) {
  Image im{w, h, std::vector<float>(std::size_t(w) * h, 0.3f)};
  const float centres[][3] = {{16, 16, 2.5f}, {44, 20, 3.0f}, {30, 40, 2.0f}};
  for (const auto& c : centres)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float r2 = (x - c[0]) * (x - c[0]) + (y - c[1]) * (y - c[1]);
        im.v[std::size_t(y) * w + x] += 0.5f * std::exp(-r2 / (2 * c[2] * c[2]));
      }
  return im;
}

// An 8-bit binary PGM file of the image.
std::string pgm_file(const Image& im) {
  std::string f = "P5\n" + std::to_string(im.w) + " " + std::to_string(im.h) + "\n255\n";
  for (float v : im.v) {
    // Clamping comes before scaling because a value outside 0..1 would wrap in the byte cast. In
    // range, 0.5 becomes 127.5 and is rounded to 128.
    const float c = std::min(std::max(v, 0.0f), 1.0f);
    f += char(static_cast<unsigned char>(std::lround(c * 255.0f)));
  }
  return f;
}

char* copy_of(const std::string& s, uint32_t& length) {
  length = uint32_t(s.size());
  return harness::malloc_copy(s);
}

// siftCPU on a copy of `file`, its console line captured.
Tarn::Keypoint* run_driver(const std::string& file, int& count, std::string* console = nullptr) {
  uint32_t len;
  char* buf = copy_of(file, len);
  // GoogleTest allows one stdout capture at a time, so this helper cannot be called from several
  // threads or inside another capture.
  testing::internal::CaptureStdout();
  Tarn::Keypoint* r = siftCPU(buf, len, count, 17);
  const std::string out = testing::internal::GetCapturedStdout();
  if (console) *console = out;
  return r;
}

// The key text of the driver's records for `file`, or "failed" when it
// gave none.
std::string driver_text(const std::string& file) {
  int count = -1;
  Tarn::Keypoint* r = run_driver(file, count);
  if (r == nullptr) return "failed";
  std::string text = render_keys(r, count);
  std::free(r);
  return text;
}

}  // namespace

TEST(CpuDriver, OctaveCount) {
  struct {
    int w, h, octaves;
  } cases[] = {
      {64, 48, 3}, {16, 16, 2}, {7, 5, 1}, {1, 1, 1}, {640, 480, 6}, {1920, 1080, 8}, {48, 64, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_octave_count(c.w, c.h), c.octaves) << c.w << "x" << c.h;
}

TEST(CpuDriver, UnparsableBufferGivesNull) {
  // In turn: empty, no header at all, a wrong magic with otherwise complete data, a maximum value
  // of 999, and 5 pixel bytes where 4 x 4 needs 16.
  const char* bad[] = {"", "hello", "P7\n4 4\n255\n0000000000000000", "P5\n4 4\n999\n",
                       "P5\n4 4\n255\nshort"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    uint32_t len;
    char* buf = copy_of(text, len);
    int count = -1;
    EXPECT_EQ(siftCPU(buf, len, count, 1), nullptr);  // and the buffer is released
  }
}

TEST(CpuDriver, FlatImageIsSuccessWithNoRecords) {
  int count = -1;
  std::string out;
  Tarn::Keypoint* r =
      run_driver(pgm_file(Image{40, 30, std::vector<float>(1200, 0.5f)}), count, &out);
  // An image without key points still returns a block that the caller frees; null is kept for
  // failure, so the two can be told apart.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(out, "\npro = 17\n");
  EXPECT_EQ(render_keys(r, count), "0 128\n");
  std::free(r);
}

// Round blobs on the square grid have four equal gradient lobes, so every
// key point gets four orientations: twice the key points would overrun.
TEST(CpuDriver, FourOrientationsPerKeypointFitAndRecordsAreFilled) {
  int count = -1;
  Tarn::Keypoint* r = run_driver(pgm_file(blobs(64, 56)), count);
  ASSERT_NE(r, nullptr);
  ASSERT_GT(count, 0);
  int four = 0;
  for (int i = 0; i < count;) {
    // Counts runs of adjacent records with the same position and sigma, which are the orientations
    // of one key point. With records A A A A B, j stops at 4, the run counts as four, and the scan
    // resumes at B.
    int j = i;
    while (j < count && r[j].x == r[i].x && r[j].y == r[i].y && r[j].sigma == r[i].sigma) ++j;
    if (j - i == 4) ++four;
    i = j;
  }
  EXPECT_GE(four, 3) << "the fixture should give key points with four orientations";
  for (int i = 0; i < count; ++i) {
    const Tarn::Keypoint& k = r[i];
    EXPECT_EQ(k.column, 0);
    EXPECT_EQ(k.row, 0);
    EXPECT_EQ(k.level, 0);
    EXPECT_EQ(k.octave, 0);
    EXPECT_EQ(k.padding[0] | k.padding[1], 0);
    EXPECT_EQ(k.scale_level, 0.0f);
    EXPECT_GT(k.angle, 0.0f);
    EXPECT_LT(k.angle, 6.2831855f);
    float n = 0;
    for (float d : k.descriptor) {
      EXPECT_GE(d, 0.0f);
      n += d * d;
    }
    EXPECT_NEAR(n, 1.0f, 1e-4f);
  }
  std::free(r);
}

TEST(CpuDriver, ExtractKeysMatchesSiftCpuAndIsDeterministic) {
  for (const char* name : {"camera_64x48.pgm", "camera.pgm"}) {
    SCOPED_TRACE(name);
    const std::string file = harness::photo(name);
    ASSERT_FALSE(file.empty());
    const std::string texts[2] = {driver_text(file), driver_text(file)};
    ASSERT_NE(texts[0], "failed");
    EXPECT_TRUE(texts[0] == texts[1]);

    Tarn::pgm_image image{};
    ASSERT_EQ(Tarn::load_image(SIFT_SOURCE_DIR "/tests/data/" + std::string(name), image), 0);
    int count = -1;
    cpu_stage_times times;
    Tarn::Keypoint* r = extract_keys(image, count, &times);
    EXPECT_EQ(image.data, nullptr);
    EXPECT_TRUE(render_keys(r, count) == texts[0]);
    EXPECT_GT(times.scale_space, 0.0);
    std::free(r);
  }
}

// An engine handed aside to be freed on its own thread, between images and
// after the last one: the next image gets a fresh engine and the same
// records, and a thread with no engine has nothing to hand over.
TEST(CpuDriver, EngineReleasedAsideLeavesTheNextImageTheSame) {
  const std::string file = harness::photo("camera_64x48.pgm");
  ASSERT_FALSE(file.empty());
  release_kept_engine_aside();
  std::string texts[3];
  for (auto& text : texts) {
    text = driver_text(file);
    release_kept_engine_aside();
  }
  ASSERT_NE(texts[0], "failed");
  EXPECT_FALSE(texts[0].empty());
  EXPECT_TRUE(texts[0] == texts[1]);
  EXPECT_TRUE(texts[0] == texts[2]);
}

// The CPU slots run the driver on four threads at once: each result is the
// same as the driver alone gives (the engine keeps no shared state).
TEST(CpuDriver, ConcurrentRunsGiveTheSameRecords) {
  const std::string file = pgm_file(blobs(64, 56));
  auto run = [&file] {
    uint32_t n = 0;
    char* buf = copy_of(file, n);
    int c = -1;
    Tarn::Keypoint* r = siftCPU(buf, n, c, 1);
    std::string text = r ? render_keys(r, c) : std::string("null");
    std::free(r);
    return text;
  };
  testing::internal::CaptureStdout();  // the console lines of all runs
  // The reference run finishes before any thread starts, so it shows what the driver gives alone.
  const std::string want = run();
  std::string got[4];
  std::vector<std::thread> threads;
  for (auto& text : got) {
    threads.emplace_back([&run, &text] {
      for (int round = 0; round < 3; ++round) text = run();
    });
  }
  // Each thread writes its own element of got without a lock; joining here is what makes reading
  // the texts, and ending the capture, valid.
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStdout();
  // Without this check, runs that all failed would compare equal as "null" and the test would
  // pass.
  ASSERT_NE(want, "null");
  for (const auto& text : got) EXPECT_TRUE(text == want);
}
