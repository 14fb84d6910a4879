// The library's inner layer, shared with the tools: an image in, the CPU
// slots' key records out, with the library's options applied (the shrink
// of large images, the thresholds, the cap on the count), and the records'
// conversion to the public key points. Not installed.
//
// Thread-safety: as the public functions; the decoder (libvips) is entered
// by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/keypoint.h"
#include "extract/cpu_driver.h"
#include "image/pgm.h"
#include "include/siftkeys/siftkeys.h"

namespace Fen {
class Workers;
}

namespace siftkeys::detail {

// The calling thread's team of compute threads for `threads` (0: every core
// the process may use), kept while the count stays; nullptr for one thread.
// extract_records runs on it.
Fen::Workers* team_of(int threads);

// Key records (as the worker's CPU slots give them, in the original image's
// pixels) and their responses, `count` of each.
struct Records {
  std::unique_ptr<Tarn::Keypoint, void (*)(void*)> keys{nullptr, std::free};
  int count = 0;
  std::vector<float> responses;
};

// "" when the options are usable, else what is wrong with them.
std::string check_options(const Options& options);

// Loads a raster of 8-bit samples as the worker's loader reads the binary
// PGM of those samples.
Status load_raster(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride,
                   Tarn::pgm_image& image, std::string& why);

// Prepares the image file at `path` as the tools do and loads the result.
Status load_file(const std::string& path, Tarn::pgm_image& image, std::string& why);

// Runs the engine on `image` (taking over its samples) with the options:
// shrunk first when its longer side is above max_image_size (the records
// are then put back into the original image's pixels), the thresholds
// given, the strongest max_features kept. `times` as for the CPU driver.
Status extract_records(Tarn::pgm_image& image, const Options& options, Records& out,
                       std::string& why, cpu_stage_times* times = nullptr);

// The public key points of the records, in their order.
std::vector<Keypoint> to_keypoints(const Records& records);

// A descriptor value as a byte: int(512 d) as in the key text, at most 255.
inline std::uint8_t descriptor_byte(float d) {
  const int v = int(512.0f * d);
  return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The selection of the strongest records, shared with the worker's CPU slots.
using ::strongest;

}  // namespace siftkeys::detail
