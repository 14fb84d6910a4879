// siftkeys: SIFT key points of an 8-bit grey image, with the CPU engine and
// parameters of the cluster's workers.
//
//   #include <siftkeys/siftkeys.h>
//   std::vector<siftkeys::Keypoint> keys =
//       siftkeys::extract(pixels, width, height, stride);
//
// Every function is safe to call from several threads at once; each calling
// thread keeps one engine (with its buffers) and its team of compute
// threads from call to call, so a series of images of one size allocates
// little after the first. Image files are decoded one at a time. Errors are
// reported as a siftkeys::Error exception, or as a Status by the functions
// that take a Result; nothing here aborts or prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(SIFTKEYS_BUILDING)
#define SIFTKEYS_API __attribute__((visibility("default")))
#else
#define SIFTKEYS_API
#endif

namespace siftkeys {

// One key point: its position, scale and orientation in the input image,
// its descriptor and the detection's response.
struct Keypoint {
  float x;            // column, in pixels of the input image (0: the first column's centre)
  float y;            // row, in pixels of the input image
  float scale;        // the key point's sigma, in pixels of the input image
  float orientation;  // radians in (0, 2 pi), from +x towards +y (down the rows)
  float response;     // |DoG contrast| at the refined extremum: larger is stronger
  // The descriptor: 4 x 4 cells of 8 orientation bins, element 32 row + 8
  // column + bin; each value is int(512 d) of the unit-length descriptor d,
  // 255 where that is larger (only near-empty windows give such values).
  std::uint8_t descriptor[128];
};

// The extraction's settings; the defaults are the workers'.
struct Options {
  // Compute threads: 0 takes every core the process may run on, 1 runs on
  // the calling thread. The key points are the same for every count.
  int threads = 0;
  // Keep only the N key points with the strongest response (ties go to the
  // earlier one in the engine's order); 0 keeps all. The kept ones stay in
  // the engine's order.
  int max_features = 0;
  // Contrast threshold of the detection, on samples scaled to [0, 1]: a key
  // point's |DoG contrast| must exceed it.
  float peak_threshold = 0.04f / 3.0f / 2.0f;
  // Edge threshold r: a key point whose ratio of principal curvatures is r
  // or more is dropped.
  float edge_threshold = 10.0f;
  // An image whose longer side is above this many pixels is shrunk to it
  // before extraction (the key points are given in the original image's
  // pixels all the same); 0 never shrinks.
  int max_image_size = 0;
};

enum class Status {
  ok = 0,
  invalid_argument,   // a null image, a size or stride out of range, a bad option
  unreadable_file,    // extract_file: the file could not be read
  unsupported_image,  // extract_file: the file is no image the decoder takes
  out_of_memory,      // the image needs more memory than the process may use
  internal_error,     // a resource such as a compute thread could not be had
};

// The status's name ("ok", "invalid argument", ...).
SIFTKEYS_API const char* status_text(Status status);

class SIFTKEYS_API Error : public std::runtime_error {
 public:
  Error(Status status, const std::string& message);
  Status status() const noexcept { return status_; }

 private:
  Status status_;
};

// The key points of a width x height image of 8-bit grey samples, row r
// starting at pixels + r * stride (stride >= width bytes). Throws Error.
SIFTKEYS_API std::vector<Keypoint> extract(const std::uint8_t* pixels, int width, int height,
                                           std::ptrdiff_t stride, const Options& options = {});

// The key points of an image file (PNG, JPEG, TIFF, WebP, PBM, PGM, PPM,
// PAM), prepared as the cluster's tools prepare it: the EXIF orientation
// applied, colour to grey as 0.299 R + 0.587 G + 0.114 B, deeper samples
// scaled to 8 bits. Throws Error.
SIFTKEYS_API std::vector<Keypoint> extract_file(const std::string& path,
                                                const Options& options = {});

// The same without exceptions: the key points in `keypoints` and
// Status::ok, or another status with `message` set (when given) and
// `keypoints` empty.
SIFTKEYS_API Status extract(const std::uint8_t* pixels, int width, int height,
                            std::ptrdiff_t stride, const Options& options,
                            std::vector<Keypoint>& keypoints,
                            std::string* message = nullptr) noexcept;
SIFTKEYS_API Status extract_file(const std::string& path, const Options& options,
                                 std::vector<Keypoint>& keypoints,
                                 std::string* message = nullptr) noexcept;

// The library's version, "MAJOR.MINOR.PATCH".
SIFTKEYS_API const char* version();

}  // namespace siftkeys
