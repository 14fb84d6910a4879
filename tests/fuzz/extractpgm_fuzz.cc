// Feeds arbitrary bytes to the engine's PGM stream reader: it must either
// store an image of exactly width x height samples or throw Fen::Exception,
// never crash, read out of bounds or allocate beyond what the input holds.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "siftCPU/sift-pgm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  Fen::PgmBuffer buffer;
  try {
    Fen::extractPgm(in, buffer);
  } catch (const Fen::Exception&) {
    if (buffer.data != nullptr) __builtin_trap();  // nothing is stored on failure
    return 0;
  }
  if (buffer.width <= 0 || buffer.height <= 0 || buffer.data == nullptr) __builtin_trap();
  // Touch every sample so that a short array shows up under the sanitizers.
  // Plain samples lie in 0..maxval and maxval is positive, so they read as
  // 0..1 (binary bytes are divided by maxval and may lie above 1).
  volatile float sum = 0;
  const bool plain = size >= 2 && data[1] == '2';
  for (long i = 0; i < long(buffer.width) * buffer.height; ++i) {
    const float v = buffer.data[i];
    if (plain && !(v >= 0.0f && v <= 1.0f)) __builtin_trap();
    sum = sum + v;
  }
  delete[] buffer.data;
  return 0;
}
