// GPU engine against CPU engine on the test photos: the same image gives
// corresponding key points with close descriptors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extract/cpu_driver.h"
#include "tests/siftCU/gpu_support.h"
#include "tests/support/harness.h"
#include "worker/gpu_driver.h"
#include "worker/siftCU/sift.h"

namespace {

using gpu_test::key_record;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Euclidean distance over the first 128 entries, so both vectors must hold at least that many.
// Differences of 3 and 4 in two entries and none elsewhere give 5.
double descriptor_distance(const std::vector<int>& a, const std::vector<int>& b) {
  double s = 0;
  for (int i = 0; i < 128; ++i) s += double(a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s);
}

class GpuAgainstCpu : public ::testing::TestWithParam<const char*> {};

TEST_P(GpuAgainstCpu, KeyPointsCorrespond) {
  const std::string file = harness::photo(GetParam());
  ASSERT_FALSE(file.empty());
  std::string text;
  ASSERT_TRUE(siftCU(harness::malloc_copy(file), (uint32_t)file.size(), gpu_test::engine(),
                     GetParam(), text));
  // Malformed text parses to an empty vector, which the minimum count below turns into a failure.
  const std::vector<key_record> gpu = gpu_test::parse_keys(text);
  int count = 0;
  Tarn::Keypoint* records =
      siftCPU(harness::malloc_copy(file), (uint32_t)file.size(), count, 0, position_line::quiet);
  ASSERT_NE(records, nullptr);
  std::vector<key_record> cpu(count);
  for (int i = 0; i < count; ++i) {
    cpu[i] = {records[i].y, records[i].x, records[i].sigma, records[i].angle, {}};
    // The cast truncates, so 0.1 becomes 51.2 and then 51, putting the CPU values on the integer
    // scale that the GPU text is compared in.
    for (float d : records[i].descriptor) cpu[i].descriptor.push_back((int)(512.0f * d));
  }
  std::free(records);
  ASSERT_GE(gpu.size(), 10u);
  ASSERT_GE(cpu.size(), 10u);

  // For each GPU key point: a CPU key point within 1.5 px at a similar
  // scale; among those with a similar angle, the closest descriptor.
  size_t located = 0, described = 0;
  std::vector<double> distances;
  for (const key_record& g : gpu) {
    bool near = false;
    double best = 1e9;
    for (const key_record& c : cpu) {
      if (std::hypot(g.x - c.x, g.y - c.y) > 1.5) continue;
      // The bounds are nearly reciprocal: a GPU sigma of 2.0 accepts CPU sigmas from about 1.50 to
      // 2.67.
      const double ratio = g.sigma / c.sigma;
      if (ratio < 0.75 || ratio > 1.33) continue;
      near = true;
      double da = std::fabs(g.angle - c.angle);
      // Angles wrap: 0.1 and 6.2 differ by 6.1 directly but by about 0.18 the other way round.
      // This holds only while the raw difference is at most a full turn.
      da = std::min(da, 2 * M_PI - da);
      if (da < 0.35) best = std::min(best, descriptor_distance(g.descriptor, c.descriptor));
    }
    if (near) ++located;
    // A best still at 1e9 means no angle matched; the point may count as located but stays out of
    // the median.
    if (best < 1e9) {
      ++described;
      distances.push_back(best);
    }
  }
  std::sort(distances.begin(), distances.end());
  // An even count takes the upper middle value, index 2 of 4. With no distances, 1e9 fails the
  // limit below.
  const double median = distances.empty() ? 1e9 : distances[distances.size() / 2];
  std::printf(
      "%s: %zu GPU, %zu CPU key points; %zu located, %zu with an angle match, median "
      "descriptor distance %.1f\n",
      GetParam(), gpu.size(), cpu.size(), located, described, median);
  // Integer division rounds down: 15 GPU points give 10, so at least 11 must be located.
  EXPECT_GT(located, gpu.size() * 7 / 10) << "most GPU key points have a CPU counterpart";
  // Unit descriptors scaled by 512: unrelated ones lie about 300 apart.
  EXPECT_LT(median, 60.0);
}

const char* const kPhotos[] = {"camera.pgm", "cliffs_640x480.pgm", "motorcycle.pgm"};
const char* const kSanitizedPhotos[] = {"camera_64x48.pgm"};

// ValuesIn returns the same generator type for both arrays, so the conditional works although
// their lengths differ.
INSTANTIATE_TEST_SUITE_P(Photos, GpuAgainstCpu,
                         kSanitized ? ::testing::ValuesIn(kSanitizedPhotos)
                                    : ::testing::ValuesIn(kPhotos));

}  // namespace
