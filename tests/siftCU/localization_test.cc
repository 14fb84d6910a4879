// Key-point refinement on small DoG fixtures: quadratic surfaces whose peak,
// curvature and contrast are known.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "worker/siftCU/kernels.h"
#include "worker/siftCU/sift.h"

namespace {

// Builds three DoG levels from a quadratic formula, runs the localisation kernel on one candidate
// and checks whether a key point survives and where it ends. Each surface row holds the formula's
// parameters together with the expected outcome; refine() does the upload, launch and read-back,
// and the test walks the table. Central differences are exact on a quadratic, so a solved offset
// points straight at the known peak, apart from float rounding.
constexpr int kW = 16, kH = 16, kP = 64, kL = kP * kH;

struct surface {
  const char* what;
  int column, row;    // the candidate
  double cx, cy;      // peak of the centre level
  double kx, ky, ks;  // curvatures along x, y and scale (negative: a maximum)
  double peak;        // value at the peak
  // When false, the kernel must return no record, and the final position below is not compared.
  bool survives;
  int final_column, final_row;  // where the refinement ends
};

// Refines one candidate on DoG levels l, l + 1, l + 2 that follow
// peak + kx/2 (x - cx)^2 + ky/2 (y - cy)^2 + ks/2 (s - 1)^2.
std::vector<Tarn::Keypoint> refine(const surface& c) {
  std::vector<float> dog(3 * kL, 0.0f);
  for (int s = 0; s < 3; ++s)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        dog[s * kL + y * kP + x] =
            float(c.peak + 0.5 * c.kx * (x - c.cx) * (x - c.cx) +
                  0.5 * c.ky * (y - c.cy) * (y - c.cy) + 0.5 * c.ks * (s - 1) * (s - 1));
  float* d = nullptr;
  Tarn::Extrema* candidates = nullptr;
  Tarn::Keypoint* keys = nullptr;
  int* counters = nullptr;
  cudaMalloc((void**)&d, dog.size() * 4);
  cudaMalloc((void**)&candidates, sizeof(Tarn::Extrema));
  cudaMalloc((void**)&keys, sizeof(Tarn::Keypoint) * 2);
  cudaMalloc((void**)&counters, 8);
  cudaMemcpy(d, dog.data(), dog.size() * 4, cudaMemcpyHostToDevice);
  // Level 1 is the middle of the three levels, where the scale term of the surface is zero.
  const Tarn::Extrema e{(int16_t)c.column, (int16_t)c.row, 1, 0};
  cudaMemcpy(candidates, &e, sizeof e, cudaMemcpyHostToDevice);
  // The kernel reads the candidate count through counters + 1 and advances counters[0] for each
  // key point it keeps.
  const int start[2] = {0, 1};  // key-point counter, candidate count
  cudaMemcpy(counters, start, 8, cudaMemcpyHostToDevice);
  SIFT_LAUNCH(Tarn::keypoint_localizationD, dim3(1), dim3(256), 0, (const float*)d, keys,
              (const Tarn::Extrema*)candidates, (int16_t)kP, (int16_t)kW, (int16_t)kH, counters,
              (const int*)(counters + 1));
  // The counter is fetched first because it sets how many records to copy; a rejected candidate
  // gives 0 and an empty vector.
  int n = 0;
  cudaMemcpy(&n, counters, 4, cudaMemcpyDeviceToHost);
  std::vector<Tarn::Keypoint> out(n);
  cudaMemcpy(out.data(), keys, sizeof(Tarn::Keypoint) * n, cudaMemcpyDeviceToHost);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaFree(d);
  cudaFree(candidates);
  cudaFree(keys);
  cudaFree(counters);
  return out;
}

TEST(GpuLocalisation, QuadraticSurfacesRefineToTheirPeak) {
  // Each step moves one pixel towards the peak. From column 5 with the peak at 7.3 the offsets are
  // 2.3, 1.3 and 0.3, so it stops at 7 after two steps. From 12 towards 14.9 it halts at 14, the
  // last inner column, and keeps the offset 0.9. From 1, four steps reach 5: an offset of 1.3
  // (peak 6.3) is still accepted, 2.3 (peak 7.3) is not.
  const surface cases[] = {
      {"peak on the candidate", 7, 8, 7, 8, -0.1, -0.1, -0.1, 0.5, true, 7, 8},
      {"sub-pixel peak", 7, 8, 7.3, 7.8, -0.1, -0.1, -0.1, 0.5, true, 7, 8},
      {"peak two pixels away: two steps", 5, 8, 7.3, 8, -0.1, -0.1, -0.1, 0.5, true, 7, 8},
      {"flat in scale: singular, kept at the pixel", 7, 8, 7, 8, -0.1, -0.1, 0.0, 0.5, true, 7, 8},
      {"saddle", 7, 8, 7, 8, -0.1, 0.05, -0.1, 0.5, false, 7, 8},
      {"low contrast", 7, 8, 7, 8, -0.001, -0.001, -0.001, 0.006, false, 7, 8},
      {"edge: one curvature 100 times the other", 7, 8, 7, 8, -0.1, -0.001, -0.1, 0.5, false, 7, 8},
      {"steps stop at column w - 2", 12, 8, 14.9, 8, -0.1, -0.1, -0.1, 0.5, true, 14, 8},
      {"at most four steps, then the fifth offset stands", 1, 8, 6.3, 8, -0.1, -0.1, -0.1, 0.5,
       true, 5, 8},
      {"at most four steps: still too far", 1, 8, 7.3, 8, -0.1, -0.1, -0.1, 0.5, false, 5, 8},
  };
  for (const surface& c : cases) {
    const std::vector<Tarn::Keypoint> k = refine(c);
    // Must be fatal: k[0] is read below and does not exist in an empty vector.
    ASSERT_EQ(k.size(), c.survives ? 1u : 0u) << c.what;
    if (!c.survives) continue;
    EXPECT_EQ(k[0].column, c.final_column) << c.what;
    EXPECT_EQ(k[0].row, c.final_row) << c.what;
    // The refined position is the final pixel plus its offset, for example 14 + 0.9 = 14.9, so it
    // may lie outside the pixel named by column.
    EXPECT_NEAR(k[0].x, c.cx, 1e-3) << c.what;
    EXPECT_NEAR(k[0].y, c.cy, 1e-3) << c.what;
    // The surfaces are symmetric about s = 1, so the scale offset is zero, including the singular
    // case that is flat in scale.
    EXPECT_NEAR(k[0].scale_level, 1.0, 1e-3) << c.what;
    EXPECT_EQ(k[0].level, 1);
    EXPECT_EQ(k[0].octave, 0);
  }
}

}  // namespace
