// Partitioner and tile writer: the grid table, tile contents against a
// straightforward per-pixel copy, the writer's bytes and clamps, and tiles
// read back through both loaders.
#include "image/partition.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "image/pgm.h"
#include "tests/support/harness.h"

namespace {

// A source image whose sample at (y, x) is y * width + x (exact below 2^24),
// so a tile's first sample names its origin.
struct source {
  std::vector<float> samples;
  Tarn::pgm_image image;
  source(int32_t width, int32_t height) : samples(size_t(width) * size_t(height)) {
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i);
    image = Tarn::pgm_image{samples.data(), width, height, -1, -1, -1, -1};
  }
};

struct tiles {
  Tarn::pgm_image* array = nullptr;
  int count = -1;
  ~tiles() {
    for (int k = 0; k < count; ++k) std::free(array[k].data);
    std::free(array);
  }
};

struct grid_case {
  int32_t width, height;
  int area;
  int rows, cols, tile_width, tile_height;
  std::vector<int> row_origins, col_origins;
};

TEST(Partition, GridTable) {
  const grid_case cases[] = {
      // T = 4: e2 is the strict minimum, one more row.
      {640, 480, 76800, 2, 2, 320, 240, {0, 240}, {0, 320}},
      // T = 10: e1 wins, one more column.
      {1000, 500, 50000, 2, 5, 200, 250, {0, 250}, {0, 200, 400, 600, 800}},
      // Exact fit kept.
      {100, 100, 2500, 2, 2, 50, 50, {0, 50}, {0, 50}},
      // T below 1: the tie and the zero rule give the whole image.
      {640, 480, 1000000, 1, 1, 640, 480, {0}, {0}},
      {480, 640, 1000000, 1, 1, 480, 640, {0}, {0}},
      // Truncated origins: source columns 1096 and 1919 fall in no tile.
      {1920, 1080, 100000, 3, 7, 274, 360, {0, 360, 720}, {0, 274, 548, 822, 1097, 1371, 1645}},
      // Tie between one more row and one more column: a square image or a
      // taller one takes the row, a wider one the column.
      {100, 100, 1600, 3, 2, 50, 33, {0, 33, 66}, {0, 50}},
      {110,
       100,
       122,
       9,
       10,
       11,
       11,
       {0, 11, 22, 33, 44, 55, 66, 77, 88},
       {0, 11, 22, 33, 44, 55, 66, 77, 88, 99}},
      {100,
       110,
       122,
       10,
       9,
       11,
       11,
       {0, 11, 22, 33, 44, 55, 66, 77, 88, 99},
       {0, 11, 22, 33, 44, 55, 66, 77, 88}},
      // No strict minimum and no tie: one more of both.
      {300,
       200,
       1112,
       6,
       9,
       33,
       33,
       {0, 33, 66, 100, 133, 166},
       {0, 33, 66, 100, 133, 166, 200, 233, 266}},
  };
  for (const grid_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " / " +
                 std::to_string(c.area));
    source src(c.width, c.height);
    tiles t;
    t.array = Tarn::partitionare(src.image, t.count, c.area);
    ASSERT_NE(t.array, nullptr);
    ASSERT_EQ(t.count, c.rows * c.cols);
    for (int i = 0; i < c.rows; ++i) {
      for (int j = 0; j < c.cols; ++j) {
        const Tarn::pgm_image& tile = t.array[i * c.cols + j];
        SCOPED_TRACE("tile " + std::to_string(i) + "," + std::to_string(j));
        EXPECT_EQ(tile.width, c.tile_width);
        EXPECT_EQ(tile.height, c.tile_height);
        EXPECT_EQ(tile.tile_row, i);
        EXPECT_EQ(tile.tile_col, j);
        EXPECT_EQ(tile.tile_rows, c.rows);
        EXPECT_EQ(tile.tile_cols, c.cols);
        // Every sample against a per-pixel copy from the expected origin.
        const int y0 = c.row_origins[i], x0 = c.col_origins[j];
        int wrong = 0;
        for (int ty = 0; ty < tile.height; ++ty)
          for (int tx = 0; tx < tile.width; ++tx)
            wrong += tile.data[ty * tile.width + tx] !=
                     src.samples[size_t(y0 + ty) * size_t(c.width) + size_t(x0 + tx)];
        EXPECT_EQ(wrong, 0) << "samples differ from the source at (" << y0 << "," << x0 << ")";
      }
    }
  }
}

// Row offsets beyond 2^24 samples are no longer exact in single precision;
// the copy must still take each row from its true place. An odd width and an
// odd row make y * width inexact as a float.
TEST(Partition, LargeImageCopiedExactly) {
  const int32_t side = 4099;
  std::vector<float> samples(size_t(side) * side);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 65521);
  Tarn::pgm_image image{samples.data(), side, side, -1, -1, -1, -1};
  tiles t;
  t.array = Tarn::partitionare(image, t.count, std::numeric_limits<int>::max());
  ASSERT_EQ(t.count, 1);
  ASSERT_EQ(t.array[0].width, side);
  ASSERT_EQ(t.array[0].height, side);
  EXPECT_EQ(std::memcmp(t.array[0].data, samples.data(), samples.size() * sizeof(float)), 0);
}

// A height that single precision rounds up (2^24 + 3 becomes 2^24 + 4) makes
// the last tile's computed origin plus its height overshoot the source by a
// row. Tiles must stay inside the source and the last one end on its last row.
TEST(Partition, TallImageTilesStayInside) {
  const int32_t height = (1 << 24) + 3;
  std::vector<float> samples(static_cast<size_t>(height));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i & 0xfffff);
  Tarn::pgm_image image{samples.data(), 1, height, -1, -1, -1, -1};
  tiles t;
  t.array = Tarn::partitionare(image, t.count, 2136136319);
  ASSERT_EQ(t.count, 363);
  const Tarn::pgm_image& last = t.array[t.count - 1];
  ASSERT_EQ(last.width, 1);
  ASSERT_EQ(last.height, 46218);
  for (int32_t k = 0; k < last.height; ++k)
    ASSERT_EQ(last.data[k], samples[size_t(height - last.height + k)]) << k;
}

std::string raster_of(const std::string& file, size_t n) { return file.substr(file.size() - n); }

TEST(SavePgm, HeaderAndClampedBytes) {
  harness::TempDir dir;
  float samples[] = {1.7f, -0.2f, 0.5f,   std::numeric_limits<float>::quiet_NaN(),
                     1.0f, 0.0f,  0.999f, -std::numeric_limits<float>::infinity()};
  Tarn::pgm_image tile{samples, 4, 2, 1, 2, 2, 3};
  EXPECT_EQ(Tarn::savePgm(tile, dir / "t.pgm"), 0);
  const std::string file = harness::read_file(dir / "t.pgm");
  const std::string head = "P5\n#1#2Z\n4 2\n#2#3Z\n255\n";
  ASSERT_EQ(file.size(), head.size() + 8);
  EXPECT_EQ(file.substr(0, head.size()), head);
  const unsigned char expected[] = {255, 0, 127, 0, 255, 0, 254, 0};
  EXPECT_EQ(raster_of(file, 8), std::string(reinterpret_cast<const char*>(expected), 8));
}

TEST(SavePgm, UntiledImageWritesMinusOneTags) {
  harness::TempDir dir;
  std::vector<float> samples(320 * 240);
  Tarn::pgm_image image{samples.data(), 320, 240, -1, -1, -1, -1};
  Tarn::savePgm(image, dir / "u.pgm");
  const std::string file = harness::read_file(dir / "u.pgm");
  const std::string head = "P5\n#-1#-1Z\n320 240\n#-1#-1Z\n255\n";
  EXPECT_EQ(file.size(), head.size() + 320 * 240);
  EXPECT_EQ(file.substr(0, head.size()), head);
  Tarn::pgm_image back{};
  ASSERT_EQ(Tarn::load_image(dir / "u.pgm", back), 0);
  EXPECT_EQ(back.tile_row, -1);
  EXPECT_EQ(back.tile_rows, -1);
  EXPECT_EQ(back.tile_col, -1);
  EXPECT_EQ(back.tile_cols, -1);
  delete[] back.data;
}

// A tile cut from a photo-sized image, written and read back through both
// loaders, keeps its size, tags and (to 8 bits) samples; the tile file of a
// 320 x 240 tile is a 27-byte header and its raster.
TEST(SavePgm, TileRoundTripThroughBothLoaders) {
  harness::TempDir dir;
  std::vector<float> samples(640 * 480);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float((i * 31) % 256) / 255.0f;
  Tarn::pgm_image image{samples.data(), 640, 480, -1, -1, -1, -1};
  tiles t;
  t.array = Tarn::partitionare(image, t.count, 76800);
  ASSERT_EQ(t.count, 4);
  const Tarn::pgm_image& tile = t.array[1];
  const std::string path = dir / "1_a.pgm";
  Tarn::savePgm(tile, path);
  std::string file = harness::read_file(path);
  EXPECT_EQ(file.size(), 76827u);

  Tarn::pgm_image by_path{}, in_memory{};
  ASSERT_EQ(Tarn::load_image(path, by_path), 0);
  ASSERT_EQ(Tarn::load_image(in_memory, &file[0], file.size()), 0);
  for (const Tarn::pgm_image* back : {&by_path, &in_memory}) {
    EXPECT_EQ(back->width, 320);
    EXPECT_EQ(back->height, 240);
    EXPECT_EQ(back->tile_row, 0);
    EXPECT_EQ(back->tile_col, 1);
    EXPECT_EQ(back->tile_rows, 2);
    EXPECT_EQ(back->tile_cols, 2);
    int wrong = 0;
    for (size_t i = 0; i < 320 * 240; ++i)
      wrong += std::fabs(back->data[i] - tile.data[i]) > 1.0f / 255.0f;
    EXPECT_EQ(wrong, 0);
  }
  EXPECT_EQ(std::memcmp(by_path.data, in_memory.data, 320 * 240 * sizeof(float)), 0);
  delete[] by_path.data;
  delete[] in_memory.data;
}

TEST(SavePgm, ReplacesAnExistingFileAndLeavesNoTemporary) {
  harness::TempDir dir;
  harness::write_file(dir / "t.pgm", std::string(100000, 'x'));
  float sample = 1.0f;
  Tarn::savePgm(Tarn::pgm_image{&sample, 1, 1, 0, 0, 1, 1}, dir / "t.pgm");
  EXPECT_EQ(harness::read_file(dir / "t.pgm"), "P5\n#0#1Z\n1 1\n#0#1Z\n255\n\xff");
  EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"t.pgm"});
}

// A path that cannot be written returns 0 (there is no failure result),
// leaves no file and says so only under verbose.
TEST(SavePgm, UnwritablePath) {
  harness::TempDir dir;
  float sample = 0.5f;
  const Tarn::pgm_image image{&sample, 1, 1, 0, 0, 1, 1};
  const std::string path = dir / "missing/t.pgm";
  testing::internal::CaptureStdout();
  EXPECT_EQ(Tarn::savePgm(image, path), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  Tarn::verbose = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Tarn::savePgm(image, path), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCould not open '" + path + "\n");
  Tarn::verbose = 0;
  EXPECT_FALSE(harness::file_exists(path));
  // A directory in the way is not replaced.
  const std::string taken = dir / "taken";
  ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
  EXPECT_EQ(Tarn::savePgm(image, taken), 0);
  EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"taken"});
}

}  // namespace
