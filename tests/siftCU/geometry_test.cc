// The GPU engine's geometry: sizes, pitches, regions and launch shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "worker/siftCU/sift.h"

namespace {

using Tarn::sift;

TEST(GpuGeometry, PitchesDivisionsAndBlockSizes) {
  // A row of n floats is rounded up to a multiple of 256 bytes: 65 samples need 260 bytes and get
  // 512, while 1600 need 6400, already a multiple.
  const std::pair<int, size_t> gpf[] = {{1, 256}, {64, 256}, {65, 512}, {128, 512}, {1600, 6400}};
  for (auto [n, bytes] : gpf) EXPECT_EQ(sift::gpf(n), bytes) << "gpf(" << n << ")";

  struct {
    int a, b, result;
  } divide[] = {{5, 1, 5}, {16, 16, 1}, {17, 16, 2}, {0, 16, 0}, {960, 2, 480}, {1280, 3, 427}};
  for (auto c : divide) EXPECT_EQ(sift::divide_up(c.a, c.b), c.result) << c.a << "/" << c.b;

  // The results are the whole rows of a samples that fit into c, but no more than b: 3200 / 960
  // gives 3, while 100 would fit 32 times and is held to 2.
  struct {
    int a, b, c, result;
  } bj[] = {{1280, 960, 3200, 2}, {960, 1280, 3200, 3}, {100, 2, 3200, 2}, {3200, 9, 3200, 1}};
  for (auto c : bj) EXPECT_EQ(sift::bj_calculator(c.a, c.b, c.c), c.result) << c.a << "," << c.b;

  // The pair is a run length and a thread count whose product covers all samples: 640 x 5 = 3200
  // over 256 threads needs 12.5, so 13.
  EXPECT_EQ(sift::tj_nt_calculator(640, 5), std::make_pair(13, 256));
  EXPECT_EQ(sift::tj_nt_calculator(100, 10), std::make_pair(8, 128));
  EXPECT_EQ(sift::tj_nt_calculator(1, 1), std::make_pair(1, 128));

  // Rounds up to a multiple of 32 and stops at 96, however large n is.
  const std::pair<int, int> blocks[] = {{1, 32},  {32, 32}, {33, 64},
                                        {64, 64}, {65, 96}, {5000, 96}};
  for (auto [n, b] : blocks) EXPECT_EQ(sift::block_size(n), b) << "block_size(" << n << ")";

  EXPECT_EQ(sift::scaling_rate(-1), 0.5f);
  EXPECT_EQ(sift::scaling_rate(-2), 0.25f);
  EXPECT_EQ(sift::scaling_rate(0), 1.0f);
  EXPECT_EQ(sift::scaling_rate(3), 8.0f);
}

TEST(GpuGeometry, OctaveSizesTruncateOddSides) {
  struct {
    int n, o, size;
  } cases[] = {{641, 1, 320}, {641, 2, 160}, {641, -1, 1282},
               {641, 0, 641}, {5, 1, 2},     {480, 4, 30}};
  for (auto c : cases)
    EXPECT_EQ(sift::octave_size(c.n, c.o), c.size) << c.n << " at octave " << c.o;
}

TEST(GpuGeometry, RegionStartsAndCapacities) {
  // Seven octaves of three levels share 32768 places. Each octave gets half of what is left, split
  // in thirds: the second starts at 16384 and its levels step by 8192 / 3 = 2730.
  const int expected[7][3] = {{0, 5461, 10922},      {16384, 19114, 21844}, {24576, 25941, 27306},
                              {28672, 29354, 30036}, {30720, 31061, 31402}, {31744, 31914, 32084},
                              {32256, 32341, 32426}};
  sift engine;
  for (int j = 0; j < 7; ++j)
    for (int l = 0; l < 3; ++l) {
      EXPECT_EQ(engine.region_start[j * 3 + l], expected[j][l]) << j << "," << l;
      EXPECT_EQ(engine.region_count[j * 3 + l], 0);
    }
  EXPECT_EQ(engine.region_capacity(0), 5461);
  // A capacity is the distance to the next start, so the third level also takes the rounding
  // remainder, 5462 places here. The last region ends at 32768.
  EXPECT_EQ(engine.region_capacity(2), 16384 - 10922);
  EXPECT_EQ(engine.region_capacity(20), 32768 - 32426);
}

TEST(GpuGeometry, DriverOctaveCountsAndLimits) {
  struct {
    int w, h, octaves;
  } counts[] = {{640, 480, 5}, {64, 48, 2},     {16, 16, 2},
                {1, 1, 2},     {1920, 1080, 7}, {1600, 1265, 7}};
  // The counts fit the whole part of log2 of the smaller side minus 3, with a floor of 2: 480
  // gives 8 - 3 = 5, and 16 would give 1 but gets 2.
  for (auto c : counts)
    EXPECT_EQ(sift::octave_count_for(c.w, c.h, -1), c.octaves) << c.w << "x" << c.h;

  struct {
    int w, h, octaves;
    bool fits;
  } limits[] = {
      {640, 480, 5, true},   {1600, 1265, 7, true}, {1600, 1266, 7, false},  // image store
      {1601, 100, 2, false},                                                 // octave -1 too wide
      {100, 1601, 2, false}, {640, 480, 8, false},                           // octaves
      {16, 16, 2, true},     {1, 1, 2, true},
  };
  for (auto c : limits)
    EXPECT_EQ(sift::limit_broken(c.w, c.h, c.octaves, 3, -1) == nullptr, c.fits)
        << c.w << "x" << c.h << " with " << c.octaves << " octaves";
  // The same image passes above with 3 levels and first octave -1, so each of these refusals comes
  // from the one argument changed.
  EXPECT_NE(sift::limit_broken(640, 480, 5, 4, -1), nullptr);
  EXPECT_NE(sift::limit_broken(640, 480, 5, 3, 2), nullptr);
}

// The blur shapes of a 640 x 480 image, whose first octave is 1280 x 960.
TEST(GpuGeometry, BlurShapesOf640x480) {
  // Two rows of 1280 fit into 3200 samples; 2560 samples over 256 threads make runs of 10, and 960
  // rows in pairs make 480 blocks.
  const sift::blur_shape rows = sift::blur_pass_shape(1280, 960);
  EXPECT_EQ(rows.rows_per_block, 2);
  EXPECT_EQ(rows.run_length, 10);
  EXPECT_EQ(rows.threads, 256);
  EXPECT_EQ(rows.blocks, 480);
  const sift::blur_shape columns = sift::blur_pass_shape(960, 1280);
  EXPECT_EQ(columns.rows_per_block, 3);
  EXPECT_EQ(columns.run_length, 12);
  EXPECT_EQ(columns.threads, 256);
  EXPECT_EQ(columns.blocks, 427);
  for (int w : {1, 7, 63, 100, 640, 1601, 3200}) {
    const sift::blur_shape s = sift::blur_pass_shape(w, 50);
    EXPECT_LE(s.rows_per_block * w, 3200) << w;
    EXPECT_LE(s.run_length, 13) << w;
    // The runs of a block must cover all of its samples, or the end of the last row would stay
    // unfiltered.
    EXPECT_GE(s.run_length * s.threads, s.rows_per_block * w) << w;
  }
}

TEST(GpuGeometry, CreationBindsImageAndLevelsFollowEachOther) {
  sift engine;
  std::vector<float> samples(641 * 481, 0.5f);
  engine.creation(samples.data(), 641, 481, 1.6f, 0.5f, 5, 3, -1);
  ASSERT_FALSE(engine.device_failed()) << engine.device_error();
  EXPECT_EQ(engine.pitch, 2816u);  // 641 samples round up to 704
  EXPECT_EQ(engine.level_ratio, 1.259921f);
  // The ratio is the short literal and not the float nearest to the cube root of 2; computing it
  // instead would break this check.
  EXPECT_NE(engine.level_ratio, std::cbrt(2.0f));
  EXPECT_EQ(engine.octave_width(-1), 1282);
  EXPECT_EQ(engine.octave_height(1), 240);
  const size_t level = size_t(962) * sift::gpf(1282);
  EXPECT_EQ(engine.sizeof_octave(-1), 6 * level);
  auto bytes = [&](const float* p) { return size_t((const char*)p - (const char*)engine.gss); };
  EXPECT_EQ(bytes(engine.pointer(-1, 0)), 0u);
  EXPECT_EQ(bytes(engine.pointer(-1, 2)), 2 * level);
  // Octave 0 starts after the six levels of octave -1, and its own levels are 481 rows of 2816
  // bytes apart.
  EXPECT_EQ(bytes(engine.pointer(0, 1)), 6 * level + size_t(481) * sift::gpf(641));
}

}  // namespace
