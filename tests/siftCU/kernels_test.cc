// The GPU engine's kernels on small fixtures, run on the emulated device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tests/siftCU/gpu_support.h"
#include "worker/siftCU/kernels.h"
#include "worker/siftCU/sift.h"

namespace {

using Tarn::sift;

// Feeds small, hand-made arrays to each kernel, launches it on the emulated device and compares
// the result with values worked out on the host. A dbuf owns one device array: its vector
// constructor uploads a fixture, SIFT_LAUNCH gets the raw pointer, and get() copies the whole
// array back. Buffers made from a count alone are left unfilled, and several tests rely on such
// memory reading back as NaN (all bits set) to show that a kernel wrote nothing there. The last
// tests call the angle, normalisation and key text functions directly, without a launch.
template <class T>
struct dbuf {
  // Null until cudaMalloc succeeds. EXPECT_EQ only records a failure, so the destructor still
  // runs, and cudaFree accepts null.
  T* p = nullptr;
  // Counts elements, not bytes; each call to the device API multiplies by sizeof(T).
  size_t n;
  explicit dbuf(size_t count) : n(count) {
    EXPECT_EQ(cudaMalloc((void**)&p, n * sizeof(T)), cudaSuccess);
  }
  explicit dbuf(const std::vector<T>& v) : dbuf(v.size()) {
    EXPECT_EQ(cudaMemcpy(p, v.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  // The struct is the sole owner of p. Pass it by reference, as blur_pass does: a copy would share
  // p and free it twice.
  ~dbuf() { cudaFree(p); }
  std::vector<T> get() const {
    std::vector<T> v(n);
    EXPECT_EQ(cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return v;
  }
};

TEST(GpuKernels, UpSampleOf2x2) {
  // Most of these are not exact in binary, so the order of additions shows in the last bit, and
  // the comparison below is exact.
  const float a = 0.1f, b = 0.3f, c = 0.6f, d = 1.0f;
  const int sp = 64, dp = 64;  // pitches in samples
  std::vector<float> src(sp * 2, 0.0f);
  src[0] = a, src[1] = b, src[sp] = c, src[sp + 1] = d;
  dbuf<float> s(src), out(dp * 4);
  SIFT_LAUNCH(Tarn::up_sample, dim3(sp / 16, 1), dim3(16, 16), 0, out.p, s.p, sp, dp, 2, 2);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<float> v = out.get();
  // Even positions copy a source sample and odd ones average its neighbours; past the last column
  // or row the edge sample is repeated. Row 1, column 1 is (0.1 + 0.3 + 0.6 + 1.0) / 4 = 0.5,
  // while column 3 has no right neighbour and is (b + d) / 2 = 0.65.
  const float expect[4][4] = {
      {a, (a + b) * 0.5f, b, b},
      {(a + c) * 0.5f, (((a + b) + c) + d) * 0.25f, (b + d) * 0.5f, (b + d) * 0.5f},
      {c, (c + d) * 0.5f, d, d},
      {c, (c + d) * 0.5f, d, d}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(v[y * dp + x], expect[y][x]) << x << "," << y;
  // Index 4 is the first sample after the four written ones, still inside the pitch of 64.
  EXPECT_TRUE(std::isnan(v[4])) << "nothing is written beyond the doubled width";
}

// A 40 x 20 source crosses block edges: the neighbour tile column and row
// come from the next block's samples.
TEST(GpuKernels, UpSampleAcrossBlocksMatchesBilinear) {
  const int w = 40, h = 20, sp = 64, dp = 128;
  std::vector<float> src(sp * h);
  // Values are multiples of 1/16, so sums and averages are exact in float. Going right adds 7 and
  // going down adds 13 (mod 17), so a sample taken from the wrong neighbour gives a different
  // value.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) src[y * sp + x] = float((x * 7 + y * 13) % 17) / 16.0f;
  dbuf<float> s(src), out(dp * 2 * h);
  SIFT_LAUNCH(Tarn::up_sample, dim3(sp / 16, sift::divide_up(h, 16)), dim3(16, 16), 0, out.p, s.p,
              sp, dp, w, h);
  const std::vector<float> v = out.get();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float p = src[y * sp + x];
      // The fallbacks to p are never compared, because the guards below skip the last column and
      // row; the 2x2 test covers the repeated edge.
      const float r = x + 1 < w ? src[y * sp + x + 1] : p;
      const float dn = y + 1 < h ? src[(y + 1) * sp + x] : p;
      ASSERT_EQ(v[2 * y * dp + 2 * x], p);
      if (x + 1 < w) {
        ASSERT_EQ(v[2 * y * dp + 2 * x + 1], (p + r) * 0.5f) << x << "," << y;
      }
      if (y + 1 < h) {
        ASSERT_EQ(v[(2 * y + 1) * dp + 2 * x], (p + dn) * 0.5f) << x << "," << y;
      }
      if (x + 1 < w && y + 1 < h) {
        ASSERT_EQ(v[(2 * y + 1) * dp + 2 * x + 1],
                  ((p + r) + dn + src[(y + 1) * sp + x + 1]) * 0.25f);
      }
    }
}

TEST(GpuKernels, DownSampleOf5x5) {
  const int sp = 64, dp = 64;
  std::vector<float> src(sp * 5, 0.0f);
  // Each value spells its position: 22 is row 2, column 2.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) src[y * sp + x] = float(y * 10 + x);
  // Halving rounds down, 5 to 2, so source column 4 and row 4 have no output although their
  // indices are even.
  const int w = sift::octave_size(5, 1), h = sift::octave_size(5, 1);
  ASSERT_EQ(w, 2);
  dbuf<float> s(src), out(dp * h);
  SIFT_LAUNCH(Tarn::down_sample, dim3(1, 1), dim3(16, 16), 0, out.p, s.p, dp, sp, w, h);
  const std::vector<float> v = out.get();
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 2.0f);
  EXPECT_EQ(v[dp], 20.0f);
  EXPECT_EQ(v[dp + 1], 22.0f);
  EXPECT_TRUE(std::isnan(v[2]));
}

TEST(GpuKernels, FilterTableRadiiAndWeights) {
  // Record 0 takes the input blur, doubled to 1.0 along with the image at octave -1, up to 1.6:
  // sqrt(1.6^2 - 1.0^2) = 1.249. Later records go from one level to the next.
  const std::vector<float> table = sift::filter_table(3, 1.6f, 0.5f, -1, 1.259921f);
  ASSERT_EQ(table.size(), 6u * sift::kFilterRecord);
  // Each radius is 4 sigma rounded up: 4 * 1.249 = 4.996 gives 5, and 4 * 3.090 = 12.36 gives 13.
  const int radii[6] = {5, 5, 7, 8, 10, 13};
  for (int i = 0; i < 6; ++i) {
    // Slot 0 holds the radius r, slots 1 to 2r + 1 the weights, the rest up to 48 zeros, and slot
    // 49 the sum before normalisation.
    const float* rec = &table[i * sift::kFilterRecord];
    const int r = (int)rec[0];
    EXPECT_EQ(r, radii[i]) << "record " << i;
    double sum = 0;
    for (int m = 0; m <= 2 * r; ++m) sum += rec[m + 1];
    EXPECT_NEAR(sum, 1.0, 1e-6) << "record " << i;
    // With r = 5, slot 1 pairs with slot 11 and slot 5 with slot 7; the centre, slot 6, stands
    // alone.
    for (int m = 0; m < r; ++m) EXPECT_EQ(rec[m + 1], rec[2 * r + 1 - m]) << "symmetric";
    for (int m = 2 * r + 2; m < 49; ++m) EXPECT_EQ(rec[m], 0.0f);
  }
  // The unnormalised centre weight is 1, so slot 49 gives sigma back:
  // sum ~ sigma * sqrt(2 pi).
  EXPECT_NEAR(table[49] / std::sqrt(2 * M_PI), 1.249, 2e-3);
  // Record 5 goes from 1.6 * k^4 to 1.6 * k^5 with k = 1.259921: 4.032 * sqrt(k^2 - 1) = 3.090.
  EXPECT_NEAR(table[5 * 50 + 49] / std::sqrt(2 * M_PI), 3.090, 2e-3);
}

// Runs one horizontal pass, whose output is transposed: sample (x, y) lands at dst[x * dp + y], so
// dp is a pitch for rows of h samples and dst needs w of them. The ASSERT leaves only this helper,
// and the calling test goes on.
void blur_pass(const dbuf<float>& src, int sp, dbuf<float>& dst, int dp, int w, int h, int record,
               const dbuf<float>& table) {
  const sift::blur_shape s = sift::blur_pass_shape(w, h);
  SIFT_LAUNCH(Tarn::gaussian_blur, dim3(s.blocks), dim3(s.threads), 0, dst.p, src.p, sp, dp, w, h,
              s.run_length, s.rows_per_block, record, table.p);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
}

// Odd sizes: runs of a thread cross row ends, the last block is partial,
// and rows are shorter than the filter.
TEST(GpuKernels, BlurPassMatchesReferenceBitForBit) {
  const std::vector<float> table = sift::filter_table(3, 1.6f, 0.5f, -1, 1.259921f);
  dbuf<float> t(table);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const int sizes[][2] = {{37, 23}, {3, 50}, {1, 9}, {700, 5}, {64, 64}};
  for (auto [w, h] : sizes) {
    // gpf gives a pitch in bytes, hence the division by 4. The output pitch comes from h because
    // the pass transposes.
    const int sp = (int)sift::gpf(w) / 4, dp = (int)sift::gpf(h) / 4;
    // The padding stays NaN, so a kernel that read past column w would spread NaN into its sums
    // and fail the comparison.
    std::vector<float> src(size_t(sp) * h, NAN);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) src[y * sp + x] = u(rng);
    dbuf<float> s(src), out(size_t(dp) * w);
    // The smallest and the largest radius, 5 and 13, that is 11 and 27 weights.
    for (int record : {0, 5}) {
      blur_pass(s, sp, out, dp, w, h, record, t);
      const std::vector<float> v = out.get();
      const std::vector<float> ref =
          gpu_test::blur_reference(src, sp, w, h, dp, &table[record * sift::kFilterRecord]);
      for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y)
          ASSERT_EQ(v[x * dp + y], ref[x * dp + y])
              << w << "x" << h << " record " << record << " at " << x << "," << y;
    }
  }
}

TEST(GpuKernels, ConstantImageStaysConstantThroughEveryBlur) {
  const std::vector<float> table = sift::filter_table(3, 1.6f, 0.5f, -1, 1.259921f);
  dbuf<float> t(table);
  const int w = 45, h = 30;
  const int p = (int)sift::gpf(w) / 4, tp = (int)sift::gpf(h) / 4;
  // All weights sum to 1, so a flat image can change only by rounding; a border that counted as
  // zero would darken the edges.
  dbuf<float> level(std::vector<float>(size_t(p) * h, 0.75f)), transposed(size_t(tp) * w),
      out(size_t(p) * h);
  for (int record = 0; record < 6; ++record) {
    blur_pass(level, p, transposed, tp, w, h, record, t);
    // The second pass swaps sizes and pitches, which blurs along the other axis and turns the
    // image upright again.
    blur_pass(transposed, tp, out, p, h, w, record, t);
    const std::vector<float> v = out.get();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_NEAR(v[y * p + x], 0.75f, 1e-6f) << "record " << record << " " << x << "," << y;
  }
}

TEST(GpuKernels, DogStackIsTheDifferenceOfNeighbouringLevels) {
  // S = 3 needs six blurred levels, which give five differences.
  const int w = 20, h = 18, p = 64, L = p * h, S = 3;
  std::vector<float> levels(size_t(L) * (S + 3));
  // The s * s / 4 term makes the steps between levels 0.25, 0.75, 1.25, 1.75 and 2.25, all
  // different, so a mixed-up level cannot pass.
  for (int s = 0; s < S + 3; ++s)
    for (int i = 0; i < L; ++i) levels[s * L + i] = float(s * s) * 0.25f + float(i % 7) * 0.01f;
  dbuf<float> g(levels), dog(size_t(L) * (S + 2));
  SIFT_LAUNCH(Tarn::DOG_calcuculation, dim3(2, 2), dim3(16, 16), 0, dog.p, g.p, L, p, w, h, S);
  const std::vector<float> v = dog.get();
  for (int l = 0; l < S + 2; ++l)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < p; ++x) {
        const float got = v[l * L + y * p + x];
        // The 2 x 2 blocks cover 32 columns, so columns 20 to 31 have threads that must skip their
        // write.
        if (x < w) {
          ASSERT_EQ(got, levels[(l + 1) * L + y * p + x] - levels[l * L + y * p + x]);
        } else {
          ASSERT_TRUE(std::isnan(got)) << "beyond the width nothing is written";
        }
      }
}

struct extrema_case {
  const char* what;
  int x, y;     // where the centre level is changed
  float value;  // to this value
  float twin;   // and its right neighbour on the level below to this (NAN: unchanged)
  int candidates;
};

TEST(GpuKernels, ExtremaAreStrictAmongAll26Neighbours) {
  const int w = 8, h = 8, p = 64, L = p * h;
  const extrema_case cases[] = {
      {"maximum", 3, 4, 1.0f, NAN, 1},
      {"minimum at the first inner column", 1, 1, -1.0f, NAN, 1},
      {"sample on the border column", 0, 4, 1.0f, NAN, 0},
      {"equal to a neighbour on the level below", 3, 4, 1.0f, 1.0f, 0},
      {"NaN in the centre", 3, 4, NAN, NAN, 0},
  };
  for (const auto& c : cases) {
    // On a flat field every sample equals its neighbours and none is a strict extremum, so only
    // the changed sample can be a candidate.
    std::vector<float> dog(size_t(3) * L, 0.1f);
    dog[L + c.y * p + c.x] = c.value;
    // Without the L offset the index falls on the lowest of the three levels, one column to the
    // right.
    if (!std::isnan(c.twin)) dog[c.y * p + c.x + 1] = c.twin;
    dbuf<float> d(dog);
    dbuf<Tarn::Extrema> out(16);
    dbuf<int> counter(std::vector<int>{0});
    // The octave (-1) and level (2) are passed in and come back unchanged in the record; the final
    // 16 is the capacity of out.
    SIFT_LAUNCH(Tarn::extrema_detectionD, dim3(1, 1), dim3(16, 16), 0, (const float*)d.p, out.p,
                (int16_t)p, (int16_t)w, (int16_t)h, (int8_t)-1, (int8_t)2, counter.p, 16);
    ASSERT_EQ(counter.get()[0], c.candidates) << c.what;
    if (c.candidates == 1) {
      const Tarn::Extrema e = out.get()[0];
      EXPECT_EQ(e.column, c.x);
      EXPECT_EQ(e.row, c.y);
      EXPECT_EQ(e.level, 2);
      EXPECT_EQ(e.octave, -1);
    }
  }
}

TEST(GpuKernels, ExtremaBeyondTheRegionAreCountedNotStored) {
  // A checkerboard of isolated peaks: many candidates, room for 3.
  const int w = 16, h = 16, p = 64, L = p * h;
  std::vector<float> dog(size_t(3) * L, 0.0f);
  // Odd positions 1 to 13 on both axes give 7 * 7 = 49 peaks, each surrounded by zeros.
  for (int y = 1; y < h - 1; y += 2)
    for (int x = 1; x < w - 1; x += 2) dog[L + y * p + x] = 1.0f;
  dbuf<float> d(dog);
  // One record more than the capacity passed below; the fourth shows a write past the end.
  dbuf<Tarn::Extrema> out(4);
  dbuf<int> counter(std::vector<int>{0});
  SIFT_LAUNCH(Tarn::extrema_detectionD, dim3(1, 1), dim3(16, 16), 0, (const float*)d.p, out.p,
              (int16_t)p, (int16_t)w, (int16_t)h, (int8_t)0, (int8_t)0, counter.p, 3);
  // The counter also advances for candidates that find no room, so its value can exceed the number
  // of stored records and must be clamped before it is used as a length.
  EXPECT_EQ(counter.get()[0], 49);
  const std::vector<Tarn::Extrema> v = out.get();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i].column % 2, 1);
  uint32_t untouched;
  // Copies the raw bits of the record's first four bytes, which still hold the fill of fresh
  // device memory.
  std::memcpy(&untouched, &v[3], 4);
  EXPECT_EQ(untouched, 0xFFFFFFFFu) << "nothing is written past the capacity";
}

TEST(GpuKernels, AngleReductionAndHistogramNormalisation) {
  const double two_pi = 6.283185307179;
  // A negative multiple of the period maps to two_pi, not 0: fmod gives -0.0 and the period is
  // then added.
  const double cases[][2] = {{0, 0}, {1, 1}, {two_pi + 1, 1}, {-1, two_pi - 1}, {-two_pi, two_pi}};
  for (auto [x, r] : cases) EXPECT_NEAR(Tarn::Mod_PI2(x), r, 1e-12) << x;
  // Bit for bit the plain remainder, whichever period x lies in.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-30.0, 30.0);
  for (int i = 0; i < 100000; ++i) {
    // The first four rounds try exact period boundaries and negative zero, which random values
    // would hardly hit.
    const double x = i < 4 ? std::vector<double>{two_pi, -two_pi, 2 * two_pi, -0.0}[i] : u(rng);
    const double plain = x >= 0 ? std::fmod(x, two_pi) : std::fmod(x, two_pi) + two_pi;
    ASSERT_EQ(Tarn::Mod_PI2(x), plain) << x;
  }

  std::vector<float> d(128, 0.3f);
  // Both functions take pointers to the first and the last element, not one past the end.
  Tarn::first_normalize_histogram(&d[0], &d[127]);
  Tarn::second_normalize_histogram(&d[0], &d[127]);
  for (float f : d) EXPECT_NEAR(f, 1.0 / std::sqrt(128.0), 1e-6);
  // 512 / sqrt(128) = 45.25, cut to 45.
  EXPECT_EQ((int)(512.0f * d[0]), 45);

  // One dominant value is clamped at 0.2 before the second normalisation.
  std::vector<float> e(128, 0.0f);
  // The norm is sqrt(101) = 10.05, so e[0] becomes 0.995 and is clamped to 0.2, while e[1] becomes
  // 0.0995 and stays.
  e[0] = 10.0f;
  e[1] = 1.0f;
  Tarn::first_normalize_histogram(&e[0], &e[127]);
  EXPECT_FLOAT_EQ(e[0], 0.2f);
  EXPECT_NEAR(e[1], 1.0f / std::sqrt(101.0f), 1e-6);
}

TEST(GpuKeyText, FormatOfHeaderNumbersAndDescriptors) {
  EXPECT_EQ(sift::key_text(nullptr, 0), "0 128\n");

  std::vector<Tarn::Keypoint> k(2);
  std::memset(k.data(), 0, sizeof(Tarn::Keypoint) * 2);
  // Position and sigma are scaled by 2^octave and y is written before x: here 50, 100 and 2 are
  // halved to "25 50 1".
  k[0].octave = -1;
  k[0].x = 100;
  k[0].y = 50;
  k[0].sigma = 2;
  k[0].angle = 1.2345678f;
  for (float& d : k[0].descriptor) d = 1.0f / std::sqrt(128.0f);
  k[1].octave = 2;
  k[1].x = 0.25f;
  // Times 4 this is 493826.8, written with six significant digits as 493827.
  k[1].y = 123456.7f;
  k[1].sigma = 0.00001f;
  k[1].angle = 0;
  // 0.19999 * 512 = 102.39 is written as 102.
  k[1].descriptor[0] = 0.19999f;
  k[1].descriptor[127] = 0.5f;
  const std::string text = sift::key_text(k.data(), 2);
  std::string d0, d1;
  for (int i = 0; i < 128; ++i) d0 += " 45";
  d1 = " 102";
  for (int i = 1; i < 127; ++i) d1 += " 0";
  d1 += " 256";
  EXPECT_EQ(text, "2 128\n25 50 1 1.23457\n" + d0 + "\n493827 1 4e-05 0\n" + d1 + "\n");
}

}  // namespace
