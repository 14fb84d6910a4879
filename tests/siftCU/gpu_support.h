// Helpers of the GPU tests: PGM fixtures and key text parsing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "worker/gpu_driver.h"
#include "worker/siftCU/sift.h"

namespace gpu_test {

// The one engine of the test program, made by slot 0's set-up (which resets
// the device, so a second set-up would release the first engine's stores).
inline Tarn::sift& engine() {
  static Tarn::sift* e = gpu_slot_setup();
  if (e == nullptr) {
    std::fprintf(stderr, "GPU slot set-up failed\n");
    std::abort();
  }
  return *e;
}

// A binary PGM of w x h pixels, grey values from f (clamped to 0..255).
inline std::string pgm_of(int w, int h, const std::function<double(int, int)>& f) {
  std::string s = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      s += (char)(uint8_t)std::lround(std::min(255.0, std::max(0.0, f(x, y))));
  return s;
}

struct key_record {
  double y, x, sigma, angle;
  std::vector<int> descriptor;
};

// Parses a key text; empty (with a failure) when it is malformed.
inline std::vector<key_record> parse_keys(const std::string& text) {
  std::istringstream in(text);
  size_t n = 0;
  int length = 0;
  in >> n >> length;
  std::vector<key_record> keys;
  if (!in || length != 128) return keys;
  for (size_t i = 0; i < n; ++i) {
    key_record k;
    in >> k.y >> k.x >> k.sigma >> k.angle;
    k.descriptor.resize(128);
    for (int& d : k.descriptor) in >> d;
    if (!in) return {};
    keys.push_back(k);
  }
  return keys;
}

// The text's records (line pairs) sorted, to compare runs whose record
// order follows the device's atomics.
inline std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines, records;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  for (size_t i = 1; i + 1 < lines.size(); i += 2) records.push_back(lines[i] + "|" + lines[i + 1]);
  std::sort(records.begin(), records.end());
  if (!lines.empty()) records.insert(records.begin(), lines[0]);
  return records;
}

// Reference of one blur pass: filter rows with edge repeat, write transposed.
inline std::vector<float> blur_reference(const std::vector<float>& src, int sp, int w, int h,
                                         int dp, const float* rec) {
  std::vector<float> out(size_t(dp) * w, NAN);
  const int r = (int)rec[0];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float acc = 0;
      for (int m = -r; m <= r; ++m) {
        const int j = std::min(std::max(x + m, 0), w - 1);
        acc = std::fma(rec[m + r + 1], src[y * sp + j], acc);
      }
      out[x * dp + y] = acc;
    }
  return out;
}

}  // namespace gpu_test
