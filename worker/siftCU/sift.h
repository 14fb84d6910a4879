// The GPU SIFT engine: one object owns a fixed set of device stores
// (allocated by the constructor, reused for every image) and runs the
// pipeline as nine device kernels. Per image: creation() binds it, then
// gss_calculation(), keypoint_extraction() and keypoint_descriptor() run in
// that order; the last renders the key text.
//
// One object per thread; it takes no locks and starts no threads. Device
// results are examined: the first failed device call of an image is kept
// (device_failed(), device_error()), the stages then do no further device
// work, and creation() clears it for the next image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/keypoint.h"
#include "common/verbose.h"  // non-zero prints the engine's diagnostics
#include "worker/siftCU/extrema.h"

namespace Tarn {

class sift {
 public:
  // Fixed sizes of the device stores.
  static constexpr size_t kImageStoreBytes = 8100000;
  static constexpr size_t kGssStoreBytes = 400000000;
  static constexpr size_t kTempStoreBytes = 200000000;
  static constexpr int kKeyRecords = 32768;
  static constexpr int kRegions = 21;
  static constexpr int kMaxOctaves = 7;
  static constexpr int kTileSamples = 3200;  // blur tile, and the largest octave side
  static constexpr int kFilterRecord = 50;   // floats per filter record

  // Shape of one blur pass over rows of `row_length` samples.
  struct blur_shape {
    int rows_per_block;  // R
    int run_length;      // samples per thread
    int threads;         // threads per block
    int blocks;
  };

  sift();
  ~sift();
  sift(const sift&) = delete;
  sift& operator=(const sift&) = delete;

  // Resets the device (before the engine is constructed). False on failure.
  static bool reset_device(std::string& error);

  void creation(const float* samples, int width, int height, float base_sigma, float nominal_sigma,
                int octave_count, int level_count, int first_octave);
  void gss_calculation();
  void keypoint_extraction();
  // Orientations and descriptors; `key_text` receives the key file text.
  void keypoint_descriptor(std::string& key_text);

  bool device_failed() const { return error_ != 0; }
  std::string device_error() const;

  // Geometry.
  uint16_t octave_width(int o) const { return octave_size(width, o); }
  uint16_t octave_height(int o) const { return octave_size(height, o); }
  size_t sizeof_octave(int o) const;
  float* pointer(int o, int s) const;
  static size_t gpf(int n);
  static int divide_up(int a, int b);
  static int bj_calculator(int a, int b, int c);
  static std::pair<int, int> tj_nt_calculator(int a, int b);
  static int block_size(int n);
  static float scaling_rate(int8_t o);
  static uint16_t octave_size(uint64_t n, int o);
  // Row pass (row_length w, row_count h) and column pass (swap them).
  static blur_shape blur_pass_shape(int row_length, int row_count);
  // Octaves the driver asks for: max(floor(log2(min(W, H))) - first - 4, 2).
  static int octave_count_for(int width, int height, int first_octave);
  // Null when an image of this size and these parameters fits the engine's
  // stores and tiles; otherwise what it breaks.
  static const char* limit_broken(int width, int height, int octave_count, int level_count,
                                  int first_octave);

  // Filter records of (S + 3) x kFilterRecord floats: radius r, the 2r + 1
  // normalised weights, and in the last slot the sum before normalising.
  static std::vector<float> filter_table(int level_count, float base_sigma, float nominal_sigma,
                                         int first_octave, float level_ratio);
  // The key file text of `count` records: "<count> 128", then per record
  // y, x and sigma scaled to input pixels and the angle (stream default
  // format), and a line of " <int(512 d)>" for the 128 values.
  static std::string key_text(const Keypoint* records, size_t count);

  const int* regions_start() const { return region_start; }
  const int* regions_count() const { return region_count; }
  int region_capacity(int r) const;

  uint16_t octave_count = 0;
  int16_t first_octave = 0;
  uint16_t level_count = 0;
  float base_sigma = 0;
  float level_ratio = 0;
  float nominal_sigma = 0;
  uint64_t height = 0;
  uint64_t width = 0;
  uint64_t pitch = 0;
  float* gss = nullptr;
  Keypoint* keys = nullptr;
  int region_count[kRegions] = {};
  // Candidates of the last keypoint_extraction, and orientations of the last
  // keypoint_descriptor, that found their region full and were dropped.
  long dropped_candidates = 0;
  long dropped_orientations = 0;
  int region_start[kRegions] = {};
  float* image = nullptr;
  float* temp = nullptr;

 private:
  void creating_Repositories();
  // Records a failed device call (the first of the image stands). True when
  // `e` is success.
  bool note(int e);
  bool ok() const { return error_ == 0; }
  void blur(int o, int from, int to, int record, const float* table);

  int error_ = 0;
};

}  // namespace Tarn
