// Orientation and descriptor kernels on synthetic gradient fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "worker/siftCU/kernels.h"
#include "worker/siftCU/sift.h"

namespace {

// Runs the orientation kernel and then the descriptor kernel on one key point in a made-up
// gradient field. field() mixes a few directions evenly, so the peaks of the orientation histogram
// are known in advance; orient() uploads the field and the key point, launches both kernels and
// returns the append position with the stored records. The kernels share one region of records and
// two counters, and the descriptor launch must come second because it works on the records that
// the orientation launch completes and appends.
constexpr int kW = 40, kH = 40, kPitch = 64, kRow = 2 * kPitch;

// A gradient level of unit magnitude whose direction at (x, y) is
// directions[(x + y) % n]: each direction gets about 1/n of the window.
std::vector<float> field(const std::vector<float>& directions) {
  std::vector<float> g(size_t(kRow) * kH, 0.0f);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // A row interleaves two floats per pixel, magnitude then direction, which is why kRow is
      // twice the pitch.
      g[y * kRow + 2 * x] = 1.0f;
      g[y * kRow + 2 * x + 1] = directions[(x + y) % directions.size()];
    }
  return g;
}

struct run_result {
  // May exceed capacity, since orientations without room are counted too; records.size() is the
  // number actually stored.
  int appended;                         // the append position after the kernel
  std::vector<Tarn::Keypoint> records;  // the region's first `capacity` records
};

// One key point at (20.4, 19.6) of octave 0, scale level 1, in a region of
// `capacity` records.
run_result orient(const std::vector<float>& gradient, int capacity) {
  float* g = nullptr;
  Tarn::Keypoint* keys = nullptr;
  int* counters = nullptr;
  cudaMalloc((void**)&g, gradient.size() * 4);
  cudaMalloc((void**)&keys, sizeof(Tarn::Keypoint) * capacity);
  cudaMalloc((void**)&counters, 8);
  cudaMemcpy(g, gradient.data(), gradient.size() * 4, cudaMemcpyHostToDevice);
  Tarn::Keypoint k;
  // Zeroes the angle, sigma and descriptor as well, so the values checked later must come from the
  // kernels.
  std::memset(&k, 0, sizeof k);
  // Column and row are the pixel nearest to the refined position (20.4, 19.6).
  k.column = 20;
  k.row = 20;
  k.level = 1;
  k.octave = 0;
  k.x = 20.4f;
  k.y = 19.6f;
  k.scale_level = 1.0f;
  cudaMemcpy(keys, &k, sizeof k, cudaMemcpyHostToDevice);
  // One key point to process, and an append position of 1 because record 0 is taken. The first
  // orientation is written into record 0 itself; only further ones are appended.
  const int start[2] = {1, 1};
  cudaMemcpy(counters, start, 8, cudaMemcpyHostToDevice);
  const float sigma_k = 1.259921f * 1.6f;
  SIFT_LAUNCH(Tarn::keypoint_orientations, dim3(1), dim3(32), 0, (const float*)g, keys, kRow,
              (int16_t)kW, (int16_t)kH, (const int*)counters, counters + 1, sigma_k, 1.0f,
              capacity);
  run_result r;
  cudaMemcpy(&r.appended, counters + 1, 4, cudaMemcpyDeviceToHost);
  // The clamped count is written back before the next launch, as the descriptor kernel takes its
  // number of records from there and would otherwise run past the region.
  const int n = std::min(r.appended, capacity);
  cudaMemcpy(counters + 1, &n, 4, cudaMemcpyHostToDevice);
  SIFT_LAUNCH(Tarn::keypoint_descriptorD, dim3(1), dim3(32), 0, (const float*)g, keys, kRow,
              (int16_t)kW, (int16_t)kH, (const int*)(counters + 1));
  r.records.resize(n);
  cudaMemcpy(r.records.data(), keys, sizeof(Tarn::Keypoint) * n, cudaMemcpyDeviceToHost);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaFree(g);
  cudaFree(keys);
  cudaFree(counters);
  return r;
}

// Distance the short way round the circle, for angles within one turn: 0.1 and 6.2 are 6.1 apart
// directly but only 0.18 across zero.
double angle_gap(double a, double b) {
  const double d = std::fabs(a - b);
  return std::min(d, 2 * M_PI - d);
}

TEST(GpuOrientations, OneRecordPerQualifyingPeakInBinOrderAtMostThree) {
  // Bins are 2 pi / 36 = 0.1745 wide, so 0.5, 2.0, 3.5 and 5.0 fall into bins 2, 11, 20 and 28.
  // Records follow bin order, not the order in the field, and with four equal peaks bin 28 is left
  // out.
  struct {
    const char* what;
    std::vector<float> directions;
    std::vector<float> angles;  // expected, in record order
  } cases[] = {
      {"one direction", {2.0f}, {2.0f}},
      {"two directions", {5.0f, 2.0f}, {2.0f, 5.0f}},
      {"four directions: the first three bins win", {5.0f, 0.5f, 3.5f, 2.0f}, {0.5f, 2.0f, 3.5f}},
  };
  for (const auto& c : cases) {
    const run_result r = orient(field(c.directions), 8);
    ASSERT_EQ(r.records.size(), c.angles.size()) << c.what;
    // Sigma grows by 2^(1/3) per scale level from the sigma_k passed to the kernel; at level 1
    // this gives 2.0159 * 1.2599 = 2.540.
    const float sigma = std::pow(2.0f, 1.0f / 3.0f) * 1.259921f * 1.6f;
    for (size_t i = 0; i < c.angles.size(); ++i) {
      const Tarn::Keypoint& k = r.records[i];
      // The tolerance is one bin width, since the angle is recovered from a histogram.
      EXPECT_LT(angle_gap(k.angle, c.angles[i]), 2 * M_PI / 36) << c.what << " record " << i;
      EXPECT_NEAR(k.sigma, sigma, 1e-5) << c.what;
      EXPECT_EQ(k.x, 20.4f);
      EXPECT_EQ(k.y, 19.6f);
      EXPECT_EQ(k.octave, 0);
      EXPECT_EQ(k.scale_level, 1.0f);
      double norm = 0;
      for (float d : k.descriptor) norm += double(d) * d;
      EXPECT_NEAR(norm, 1.0, 1e-4) << c.what << " record " << i;
    }
    // Records differ only in their angle, so their descriptors differ.
    if (r.records.size() > 1) {
      // 512 bytes are the 128 floats of a descriptor.
      EXPECT_NE(std::memcmp(r.records[0].descriptor, r.records[1].descriptor, 512), 0);
    }
  }
}

TEST(GpuOrientations, ExtraOrientationsPastTheRegionAreDropped) {
  // Three orientations qualify but there is room for two: 0.5 goes into record 0, 2.0 into record
  // 1, and 3.5 is only counted.
  const run_result r = orient(field({5.0f, 0.5f, 3.5f, 2.0f}), 2);
  EXPECT_EQ(r.appended, 3) << "the append position counts every orientation";
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_LT(angle_gap(r.records[1].angle, 2.0f), 2 * M_PI / 36);
}

TEST(GpuOrientations, DirectionRoundedUpToTwoPiCountsInBinZero) {
  // The next float above 2 pi, with 7.0 only giving the direction of the step. Divided by the bin
  // width it yields 36, one past the last bin, and has to wrap to bin 0.
  const float just_above = std::nextafter(float(Tarn::kTwoPi), 7.0f);
  ASSERT_GE(double(just_above), Tarn::kTwoPi);
  const run_result r = orient(field({just_above}), 4);
  ASSERT_EQ(r.records.size(), 1u);
  // The centre of bin 0 is 0.0873; the tolerance of 0.05 keeps the result inside that bin.
  EXPECT_NEAR(r.records[0].angle, 0.5 * Tarn::kTwoPi / 36, 0.05);
}

}  // namespace
