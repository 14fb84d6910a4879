// The key record in which both engines deliver key points: 540 bytes, 135
// slots of 4 bytes, little-endian. The GPU engine writes it on the device and
// the host reads the copied bytes, so the layout is binding for both engines.
// Plain data; compiles as host and as device code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Tarn {

struct Keypoint {
  int16_t column;         // 0-1   integer column in the octave's grid (CPU: 0)
  int16_t row;            // 2-3   integer row (CPU: 0)
  int8_t level;           // 4     detection level (CPU: 0)
  int8_t octave;          // 5     x, y, sigma are in pixels of this octave
  uint8_t padding[2];     // 6-7   0
  float x;                // 8-11
  float y;                // 12-15
  float scale_level;      // 16-19 fractional level (CPU: 0)
  float sigma;            // 20-23
  float angle;            // 24-27 radians
  float descriptor[128];  // 28-539
};

static_assert(sizeof(Keypoint) == 540, "Tarn::Keypoint is 540 bytes");
static_assert(offsetof(Keypoint, octave) == 5 && offsetof(Keypoint, x) == 8, "");
static_assert(offsetof(Keypoint, angle) == 24 && offsetof(Keypoint, descriptor) == 28, "");
static_assert(std::is_trivially_copyable_v<Keypoint>, "copied as bytes");

}  // namespace Tarn
