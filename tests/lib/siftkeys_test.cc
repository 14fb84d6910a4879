// The public library: the same numbers as the worker's CPU slots, the
// options' effects, and errors as statuses and exceptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "extract/cpu_driver.h"
#include "include/siftkeys/siftkeys.h"
#include "siftkeys/records.h"
#include "tests/support/harness.h"

namespace {

struct Raster {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// The samples of a binary PGM of maximum value 255 (the test photos).
Raster raster_of(const std::string& pgm) {
  Raster r;
  int maxval = 0, used = 0;
  EXPECT_EQ(std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &r.width, &r.height, &maxval, &used), 3);
  EXPECT_EQ(maxval, 255);
  r.pixels.assign(pgm.begin() + used + 1, pgm.end());
  EXPECT_EQ(r.pixels.size(), std::size_t(r.width) * std::size_t(r.height));
  return r;
}

// The worker's CPU slot's records for a PGM file.
std::vector<Tarn::Keypoint> slot_records(const std::string& pgm) {
  int count = 0;
  testing::internal::CaptureStdout();
  Tarn::Keypoint* r = siftCPU(harness::malloc_copy(pgm), uint32_t(pgm.size()), count, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(r, nullptr);
  std::vector<Tarn::Keypoint> out(r, r + count);
  std::free(r);
  return out;
}

bool same_point(const siftkeys::Keypoint& a, const siftkeys::Keypoint& b) {
  return a.x == b.x && a.y == b.y && a.scale == b.scale && a.orientation == b.orientation &&
         a.response == b.response && std::memcmp(a.descriptor, b.descriptor, 128) == 0;
}

// Whether every point of `part` is in `whole`, in the same order.
bool subsequence(const std::vector<siftkeys::Keypoint>& part,
                 const std::vector<siftkeys::Keypoint>& whole) {
  std::size_t j = 0;
  for (const auto& p : part) {
    while (j < whole.size() && !same_point(p, whole[j])) ++j;
    if (j == whole.size()) return false;
    ++j;
  }
  return true;
}

// A grey image with one bright Gaussian blob of `sigma` at (cx, cy).
Raster blob(int w, int h, double cx, double cy, double sigma) {
  Raster r{w, h, std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h))};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      r.pixels[std::size_t(y) * std::size_t(w) + std::size_t(x)] =
          std::uint8_t(std::lround(40 + 180 * std::exp(-d2 / (2 * sigma * sigma))));
    }
  return r;
}

}  // namespace

// The library's key points are the slot's records: positions, scales and
// orientations bit for bit, descriptors as the key text's integers; through
// a raster with padded rows, a file and on several threads alike.
TEST(SiftKeysLibrary, KeyPointsAreTheWorkersRecords) {
  const std::string pgm = harness::photo("cliffs_640x480.pgm");
  const Raster r = raster_of(pgm);
  const std::vector<Tarn::Keypoint> want = slot_records(pgm);
  ASSERT_GT(want.size(), 1000u);

  // Rows 700 bytes apart, the padding not part of the image.
  const std::ptrdiff_t stride = 700;
  std::vector<std::uint8_t> padded(std::size_t(stride) * std::size_t(r.height), 0x5a);
  for (int y = 0; y < r.height; ++y)
    std::memcpy(&padded[std::size_t(y) * stride], &r.pixels[std::size_t(y) * r.width],
                std::size_t(r.width));
  siftkeys::Options one;
  one.threads = 1;
  const auto got = siftkeys::extract(padded.data(), r.width, r.height, stride, one);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].x, want[i].x);
    EXPECT_EQ(got[i].y, want[i].y);
    EXPECT_EQ(got[i].scale, want[i].sigma);
    EXPECT_EQ(got[i].orientation, want[i].angle);
    EXPECT_GT(got[i].response, siftkeys::Options().peak_threshold);
    for (int j = 0; j < 128; ++j) {
      const int text = int(512.0f * want[i].descriptor[j]);
      ASSERT_EQ(int(got[i].descriptor[j]), std::min(text, 255)) << "element " << j;
    }
  }

  harness::TempDir dir;
  harness::write_file(dir / "cliffs.pgm", pgm);
  const auto from_file = siftkeys::extract_file(dir / "cliffs.pgm");
  const auto on_four = siftkeys::extract(r.pixels.data(), r.width, r.height, r.width, [] {
    siftkeys::Options o;
    o.threads = 4;
    return o;
  }());
  ASSERT_EQ(from_file.size(), got.size());
  ASSERT_EQ(on_four.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(same_point(from_file[i], got[i])) << i;
    EXPECT_TRUE(same_point(on_four[i], got[i])) << i;
  }
}

// Three threads at once, each with its own engine (and the decoder taken in
// turn): each gets the key points of its image.
TEST(SiftKeysLibrary, ThreadsCallAtOnce) {
  harness::TempDir dir;
  const char* names[] = {"camera_64x48.pgm", "cliffs_640x480.pgm", "motorcycle.pgm"};
  std::vector<std::vector<siftkeys::Keypoint>> alone, together(3);
  for (const char* n : names) {
    harness::write_file(dir / n, harness::photo(n));
    alone.push_back(siftkeys::extract_file(dir / n));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      siftkeys::Options o;
      o.threads = 2;
#if !defined(__SANITIZE_THREAD__)
      // The shrink takes the decoder too. (Its vector code generator takes
      // a lock of its own that the thread sanitizer sees as held for ever,
      // so that run leaves it out.)
      o.max_image_size = 400;
#endif
      together[std::size_t(i)] = siftkeys::extract_file(dir / names[i], o);
      together[std::size_t(i)] = siftkeys::extract_file(dir / names[i]);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(together[std::size_t(i)].size(), alone[std::size_t(i)].size()) << names[i];
    EXPECT_TRUE(subsequence(together[std::size_t(i)], alone[std::size_t(i)])) << names[i];
  }
}

// The thresholds and the cap only drop key points: what is left is a part
// of the default set, in its order, and the cap keeps the strongest.
TEST(SiftKeysLibrary, ThresholdsAndTheCapKeepAPartInOrder) {
  const Raster r = raster_of(harness::photo("cliffs_640x480.pgm"));
  auto run = [&](auto set) {
    siftkeys::Options o;
    set(o);
    return siftkeys::extract(r.pixels.data(), r.width, r.height, r.width, o);
  };
  const auto all = run([](siftkeys::Options&) {});
  const auto peak = run([](siftkeys::Options& o) { o.peak_threshold = 0.02f; });
  const auto edge = run([](siftkeys::Options& o) { o.edge_threshold = 3; });
  const auto low = run([](siftkeys::Options& o) { o.peak_threshold = 0.004f; });
  const auto capped = run([](siftkeys::Options& o) { o.max_features = 100; });
  EXPECT_LT(peak.size(), all.size() / 2);
  EXPECT_GT(peak.size(), 10u);
  EXPECT_TRUE(subsequence(peak, all));
  for (const auto& k : peak) EXPECT_GT(k.response, 0.02f);
  EXPECT_LT(edge.size(), all.size());
  EXPECT_TRUE(subsequence(edge, all));
  EXPECT_GT(low.size(), all.size());
  EXPECT_TRUE(subsequence(all, low));

  ASSERT_EQ(capped.size(), 100u);
  EXPECT_TRUE(subsequence(capped, all));
  float weakest_kept = 1e9f;
  for (const auto& k : capped) weakest_kept = std::min(weakest_kept, k.response);
  std::size_t stronger = 0;
  for (const auto& k : all) stronger += k.response > weakest_kept;
  EXPECT_LE(stronger, 100u);
  // A cap above the count keeps all.
  EXPECT_EQ(run([](siftkeys::Options& o) { o.max_features = 1000000; }).size(), all.size());
}

// Ties at the cap go to the earlier key point; the kept ones stay in order.
TEST(SiftKeysLibrary, StrongestBreaksTiesByOrder) {
  struct {
    std::vector<float> responses;
    int keep;
    std::vector<int> want;
  } cases[] = {
      {{0.1f, 0.3f, 0.2f}, 2, {1, 2}},
      {{0.5f, 0.5f, 0.5f, 0.5f}, 2, {0, 1}},
      {{0.1f, 0.4f, 0.4f, 0.9f, 0.4f}, 3, {1, 2, 3}},
      {{0.1f, 0.2f}, 0, {0, 1}},
      {{0.1f, 0.2f}, 5, {0, 1}},
      {{}, 3, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(siftkeys::detail::strongest(c.responses, c.keep), c.want) << c.keep;
}

// A shrunk image's key points are given in the original's pixels: a blob
// found in the full image and in one shrunk to a third stands at the same
// place with the same scale.
TEST(SiftKeysLibrary, ShrunkImagesGiveOriginalCoordinates) {
  const double cx = 301.3, cy = 198.6, sigma = 9;
  const Raster r = blob(600, 420, cx, cy, sigma);
  siftkeys::Options full, small;
  small.max_image_size = 200;
  auto strongest_point = [&](const siftkeys::Options& o) {
    const auto keys = siftkeys::extract(r.pixels.data(), r.width, r.height, r.width, o);
    EXPECT_FALSE(keys.empty());
    return *std::max_element(keys.begin(), keys.end(),
                             [](const auto& a, const auto& b) { return a.response < b.response; });
  };
  const siftkeys::Keypoint a = strongest_point(full), b = strongest_point(small);
  EXPECT_NEAR(a.x, cx, 0.5);
  EXPECT_NEAR(a.y, cy, 0.5);
  EXPECT_NEAR(b.x, cx, 1.0);
  EXPECT_NEAR(b.y, cy, 1.0);
  EXPECT_NEAR(b.scale / a.scale, 1.0, 0.1);
  // An image within the limit is not touched.
  small.max_image_size = 600;
  const auto same = siftkeys::extract(r.pixels.data(), r.width, r.height, r.width, small);
  const auto base = siftkeys::extract(r.pixels.data(), r.width, r.height, r.width, full);
  ASSERT_EQ(same.size(), base.size());
  for (std::size_t i = 0; i < same.size(); ++i) EXPECT_TRUE(same_point(same[i], base[i]));
}

// Bad arguments and images give a status and a message, or an Error with
// that status; nothing aborts.
TEST(SiftKeysLibrary, ErrorsAreStatusesOrExceptions) {
  harness::TempDir dir;
  harness::write_file(dir / "text.png", "not an image at all\n");
  const std::uint8_t pixels[64] = {};
  auto with = [](auto set) {
    siftkeys::Options o;
    set(o);
    return o;
  };
  struct {
    const char* what;
    const std::uint8_t* pixels;
    int w, h;
    std::ptrdiff_t stride;
    siftkeys::Options options;
    siftkeys::Status want;
  } cases[] = {
      {"no pixels", nullptr, 8, 8, 8, {}, siftkeys::Status::invalid_argument},
      {"zero width", pixels, 0, 8, 8, {}, siftkeys::Status::invalid_argument},
      {"negative height", pixels, 8, -1, 8, {}, siftkeys::Status::invalid_argument},
      {"stride below width", pixels, 8, 8, 7, {}, siftkeys::Status::invalid_argument},
      {"negative threads", pixels, 8, 8, 8, with([](auto& o) { o.threads = -1; }),
       siftkeys::Status::invalid_argument},
      {"negative cap", pixels, 8, 8, 8, with([](auto& o) { o.max_features = -5; }),
       siftkeys::Status::invalid_argument},
      {"NaN peak", pixels, 8, 8, 8, with([](auto& o) { o.peak_threshold = std::nanf(""); }),
       siftkeys::Status::invalid_argument},
      {"zero edge", pixels, 8, 8, 8, with([](auto& o) { o.edge_threshold = 0; }),
       siftkeys::Status::invalid_argument},
      {"negative size", pixels, 8, 8, 8, with([](auto& o) { o.max_image_size = -1; }),
       siftkeys::Status::invalid_argument},
      {"flat 8 x 8", pixels, 8, 8, 8, {}, siftkeys::Status::ok},
      {"one pixel", pixels, 1, 1, 1, {}, siftkeys::Status::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<siftkeys::Keypoint> keys(3);
    std::string why;
    EXPECT_EQ(siftkeys::extract(c.pixels, c.w, c.h, c.stride, c.options, keys, &why), c.want);
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(why.empty(), c.want == siftkeys::Status::ok) << why;
    if (c.want != siftkeys::Status::ok) {
      try {
        siftkeys::extract(c.pixels, c.w, c.h, c.stride, c.options);
        ADD_FAILURE() << "no exception";
      } catch (const siftkeys::Error& e) {
        EXPECT_EQ(e.status(), c.want);
        EXPECT_EQ(std::string(e.what()), why);
      }
    }
  }
  struct {
    std::string path;
    siftkeys::Status want;
    const char* says;
  } files[] = {
      {dir / "none.png", siftkeys::Status::unreadable_file, "cannot read"},
      {dir / "text.png", siftkeys::Status::unsupported_image, "text.png: "},
  };
  for (const auto& f : files) {
    std::vector<siftkeys::Keypoint> keys;
    std::string why;
    EXPECT_EQ(siftkeys::extract_file(f.path, {}, keys, &why), f.want) << why;
    EXPECT_NE(why.find(f.says), std::string::npos) << why;
    EXPECT_THROW(siftkeys::extract_file(f.path), siftkeys::Error);
  }
  EXPECT_STREQ(siftkeys::status_text(siftkeys::Status::out_of_memory), "out of memory");
}
