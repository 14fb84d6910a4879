// The candidate record that the GPU engine's extrema detection stores and its
// localisation reads: 6 bytes each, in a device store of the engine.
#pragma once

#include <cstdint>

namespace Tarn {

// Candidate of the extrema detection: 6 bytes.
struct Extrema {
  int16_t column;
  int16_t row;
  int8_t level;  // detection pass
  int8_t octave;
};
static_assert(sizeof(Extrema) == 6, "Tarn::Extrema is 6 bytes");

}  // namespace Tarn
