// The whole GPU engine on the emulated device, through the slot 0 driver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "image/pgm.h"
#include "tests/siftCU/gpu_support.h"
#include "tests/support/harness.h"
#include "worker/gpu_driver.h"
#include "worker/siftCU/device_api.h"
#include "worker/siftCU/sift.h"

namespace {

using gpu_test::key_record;
using gpu_test::parse_keys;

using gpu_test::engine;

// Runs one image through the shared engine under the fixed name test.pgm, which the log checks
// below expect. The engine gets a malloc copy and the test keeps no pointer to it.
bool run(const std::string& pgm, std::string& text) {
  return siftCU(harness::malloc_copy(pgm), (uint32_t)pgm.size(), engine(), "test.pgm", text);
}

TEST(GpuEngine, SyntheticBlobGivesItsKeyPoint) {
  const int w = 96, h = 80;
  const double cx = 47.3, cy = 38.6, s = 5.0;
  const std::string pgm = gpu_test::pgm_of(w, h, [&](int x, int y) {
    const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
    // A Gaussian spot of width 5 that peaks at 230 on a background of 30. Its centre lies between
    // pixels, and the check below accepts a scale within a factor of two of that width.
    return 30 + 200 * std::exp(-r2 / (2 * s * s));
  });
  std::string text;
  ASSERT_TRUE(run(pgm, text));
  const std::vector<key_record> keys = parse_keys(text);
  ASSERT_FALSE(keys.empty()) << text;
  bool found = false;
  for (const key_record& k : keys) {
    if (std::hypot(k.x - cx, k.y - cy) < 1.5 && k.sigma > 2.5 && k.sigma < 10) found = true;
    EXPECT_GE(k.angle, 0.0);
    EXPECT_LT(k.angle, 6.2832);
    // Descriptor entries are printed as integers and must stay in 0 to 511.
    for (int d : k.descriptor) ASSERT_TRUE(d >= 0 && d < 512) << d;
  }
  EXPECT_TRUE(found) << text.substr(0, 4000);
  // The same image again gives the same key points (the order may differ).
  std::string again;
  ASSERT_TRUE(run(pgm, again));
  EXPECT_EQ(gpu_test::sorted_lines(again), gpu_test::sorted_lines(text));
}

TEST(GpuEngine, FlatImageHasNoKeyPoints) {
  std::string text = "stale";
  ASSERT_TRUE(run(gpu_test::pgm_of(64, 48, [](int, int) { return 128.0; }), text));
  // An image without key points still yields the header line, zero records of length 128. Empty
  // text is what a refused or failed image leaves, so the two outcomes stay distinct.
  EXPECT_EQ(text, "0 128\n");
}

// A detection pass that finds more candidates than its key region holds
// keeps the region's limit; the driver logs how many were dropped, once per
// image. A refused file's log line names the reason.
TEST(GpuEngine, DroppedCandidatesAndRefusalsAreLogged) {
  harness::TempDir dir;
  // olog is shared by the whole program and is pointed at a temporary file for this test only.
  olog.open(dir / "worker.log", std::ios::app | std::ios::binary);
  // Small blobs 5 pixels apart: about 12,000 at the finest scale.
  std::string text;
  ASSERT_TRUE(run(gpu_test::pgm_of(640, 480,
                                   [](int x, int y) {
                                     // The offsets run from -2 to 2, which centres one spot in
                                     // every 5 x 5 cell: 128 x 96 = 12,288 of them against a first
                                     // region of 5461 places.
                                     const double dx = x % 5 - 2, dy = y % 5 - 2;
                                     return 40 + 180 * std::exp(-(dx * dx + dy * dy) / 2.0);
                                   }),
                  text));
  // Both counts are copied now because they describe the latest image only; the quiet image below
  // sets the candidate count back to 0.
  const long dropped = engine().dropped_candidates;
  EXPECT_GT(dropped, 0) << "noise overflows the first region (" << engine().region_capacity(0)
                        << " candidates)";
  // The stored count must be cut to the capacity, as it tells how many entries of the region are
  // valid.
  EXPECT_LE(engine().region_count[0], engine().region_capacity(0));
  const long orientations = engine().dropped_orientations;
  // A quiet image drops nothing and logs nothing.
  ASSERT_TRUE(run(gpu_test::pgm_of(64, 48, [](int x, int) { return 2 * x; }), text));
  EXPECT_EQ(engine().dropped_candidates, 0);
  EXPECT_FALSE(run("P5\n4 4\n0\n" + std::string(16, 'a'), text));
  // Closing flushes the lines to disk before the file is read back; clear then resets the stream's
  // state flags for later use.
  olog.close();
  olog.clear();
  const std::string log = harness::read_file(dir / "worker.log");
  const std::string line = "  --  GPU slot dropped " + std::to_string(dropped) +
                           " candidates and " + std::to_string(orientations) +
                           " orientations of image test.pgm: key regions full\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // The first and last occurrence coincide only when the text appears once, given that the check
  // above has found it.
  EXPECT_EQ(log.find("GPU slot dropped"), log.rfind("GPU slot dropped")) << "one line per image";
  EXPECT_NE(log.find("  --  GPU slot could not parse image test.pgm: maximum value 0 or below\n"),
            std::string::npos)
      << log;
}

TEST(GpuEngine, RejectsBadAndOversizedImages) {
  // The two size cases sit just past the limits: 1601 doubles to 3202 samples in octave -1, and
  // 1600 x 1266 is one row more than the store takes.
  struct {
    const char* what;
    std::string file;
  } cases[] = {
      {"not a PGM", "P6\n2 2\n255\nabcdefghijkl"},
      {"truncated raster", "P5\n4 4\n255\nabc"},
      {"wider than the first octave tile",
       gpu_test::pgm_of(1601, 16, [](int, int) { return 0.0; })},
      {"larger than the image store",
       gpu_test::pgm_of(1600, 1266, [](int x, int) { return x % 256; })},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that the check proves a refusal clears the text and does not merely
    // leave it alone.
    std::string text = "stale";
    EXPECT_FALSE(run(c.file, text)) << c.what;
    EXPECT_TRUE(text.empty()) << c.what;
  }
  // The engine still works after the rejections.
  std::string text;
  EXPECT_TRUE(run(gpu_test::pgm_of(16, 16, [](int x, int y) { return (x * y) % 200; }), text));
}

}  // namespace

namespace {

// A failed device call stops the image's remaining device work and is
// reported; the next image starts clean.
TEST(GpuEngine, DeviceErrorStopsTheImageAndClearsForTheNext) {
  Tarn::sift& e = engine();
  // The null sample pointer is what makes the upload fail. The shared engine is used on purpose,
  // since the second half checks that it recovers.
  e.creation(nullptr, 16, 16, 1.6f, 0.5f, 2, 3, -1);  // the upload fails
  ASSERT_TRUE(e.device_failed());
  EXPECT_EQ(e.device_error(), "invalid argument");
  // The stages are still called in their normal order after the failure; each must cope with the
  // failed state, and the last must leave the text empty.
  e.gss_calculation();
  e.keypoint_extraction();
  std::string text = "stale";
  e.keypoint_descriptor(text);
  EXPECT_TRUE(text.empty()) << "no key text from a failed image";
  std::vector<float> flat(16 * 16, 0.5f);
  e.creation(flat.data(), 16, 16, 1.6f, 0.5f, 2, 3, -1);
  EXPECT_FALSE(e.device_failed());
  e.gss_calculation();
  e.keypoint_extraction();
  e.keypoint_descriptor(text);
  EXPECT_FALSE(e.device_failed()) << e.device_error();
  EXPECT_EQ(text, "0 128\n");
}

TEST(GpuEngine, VerboseDiagnostics) {
  testing::internal::CaptureStdout();
  Tarn::verbose = 1;
  {
    // Constructed directly, because a second slot set-up would reset the device and release the
    // shared engine's stores. The scope ends its life while output is still captured.
    Tarn::sift e;
    std::vector<float> flat(16 * 16, 0.5f);
    e.creation(flat.data(), 16, 16, 1.6f, 0.5f, 2, 3, -1);
    e.gss_calculation();
  }
  // The flag is global, so leaving it set would make every later test print diagnostics.
  Tarn::verbose = 0;
  const std::string out = testing::internal::GetCapturedStdout();
  const char* lines[] = {
      "\nGSS's allocation size = 400000000\n",
      "GSS mem alloc error: no error\n",
      "Temp mem alloc error: no error\n\nTemp mem size = 200000000\n",
      "Image mem alloc error: no error\n\npitch = 256\n",
      "Image c to device error: no error\n",
      "\nO = 2.= 3  w = 16  h = 16  si = 1.6  om = -1\n",
      "Image copy to GSS error: no error\n",
  };
  size_t at = 0;
  for (const char* l : lines) {
    // Each search starts at the previous match, which checks the order of the lines while allowing
    // other output between them.
    const size_t found = out.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << l << "\nin:\n" << out;
    at = found;
  }
}

}  // namespace

namespace {

// Copies a whole level including row padding, so callers must index it by pitch and not by width:
// a row of 70 samples takes 512 bytes, or 128 floats.
std::vector<float> level(const Tarn::sift& e, int o, int s) {
  const size_t bytes = Tarn::sift::gpf(e.octave_width(o)) * e.octave_height(o);
  std::vector<float> v(bytes / 4);
  EXPECT_EQ(cudaMemcpy(v.data(), e.pointer(o, s), bytes, cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

// The base level for each first octave, blurred in place, and the first
// three levels of every later octave: every second sample of the level
// three above in the octave before.
TEST(GpuEngine, ScaleSpaceLevelsFollowTheirSources) {
  Tarn::sift& e = engine();
  const int w = 70, h = 45;
  std::vector<float> samples(w * h);
  // Neighbouring samples always differ in this pattern, so reading one column or row off changes
  // the result.
  for (int i = 0; i < w * h; ++i) samples[i] = float((i * 37) % 101) / 100.0f;
  for (int first : {-1, 0, 1}) {
    e.creation(samples.data(), w, h, 1.6f, 0.5f, 3, 3, first);
    e.gss_calculation();
    ASSERT_FALSE(e.device_failed()) << e.device_error();
    if (first >= 0) {
      // Base: the image itself, or every second sample of it; then record 0.
      const int bw = e.octave_width(first), bh = e.octave_height(first);
      // Both pitches are in floats. tp belongs to the transposed image between the two passes,
      // whose rows are bh samples long.
      const int p = (int)Tarn::sift::gpf(bw) / 4, tp = (int)Tarn::sift::gpf(bh) / 4;
      std::vector<float> base(size_t(p) * bh, 0.0f);
      for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x) base[y * p + x] = samples[(y << first) * w + (x << first)];
      const std::vector<float> table =
          Tarn::sift::filter_table(3, 1.6f, 0.5f, first, e.level_ratio);
      const std::vector<float> t = gpu_test::blur_reference(base, p, bw, bh, tp, table.data());
      // Each pass filters along rows and writes its output transposed, so the second call swaps
      // the sizes and pitches, filters the columns and restores the orientation.
      const std::vector<float> expect = gpu_test::blur_reference(t, tp, bh, bw, p, table.data());
      const std::vector<float> got = level(e, first, 0);
      for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x)
          ASSERT_EQ(got[y * p + x], expect[y * p + x])
              << "first octave " << first << " at " << x << "," << y;
    }
    for (int o = first + 1; o < first + 3; ++o) {
      const int pw = (int)Tarn::sift::gpf(e.octave_width(o - 1)) / 4;
      const int p = (int)Tarn::sift::gpf(e.octave_width(o)) / 4;
      for (int s = 0; s < 3; ++s) {
        // Sizes truncate, so the doubled indices stay inside the source: 45 rows become 22, and
        // the last one reads row 42.
        const std::vector<float> below = level(e, o - 1, 3 + s), here = level(e, o, s);
        for (int y = 0; y < e.octave_height(o); ++y)
          for (int x = 0; x < e.octave_width(o); ++x)
            ASSERT_EQ(here[y * p + x], below[2 * y * pw + 2 * x])
                << "first octave " << first << ", octave " << o << " level " << s;
      }
    }
  }
}

}  // namespace
