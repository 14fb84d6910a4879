// The public library over the CPU slot driver: options checked, images
// loaded as the worker loads them, large images shrunk with libvips, the
// strongest key points kept, and the records turned into key points.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/error_text.h"
#include "common/version.h"
#include "siftCPU/workers.h"
#include "siftkeys/records.h"
#include "tools/prepare/prepare.h"

namespace siftkeys {

namespace {

// libvips keeps one error buffer per process: one decode or resize at a time.
std::mutex decoder_lock;

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// The binary PGM of `width` x `height` samples read row by row.
std::string pgm_of(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride) {
  std::string file = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  const std::size_t head = file.size();
  file.resize(head + std::size_t(width) * std::size_t(height));
  for (int r = 0; r < height; ++r)
    std::memcpy(&file[head + std::size_t(r) * std::size_t(width)], pixels + r * stride,
                std::size_t(width));
  return file;
}

// Loads the PGM `file` with the worker's in-memory loader; `refused` names
// the loader's reason when it refuses the file.
Status load_pgm(std::string& file, Tarn::pgm_image& image, std::string& refused) {
  Tarn::pgm_status why = Tarn::pgm_status::ok;
  if (Tarn::load_image(image, &file[0], file.size(), &why) != 0) {
    refused = Tarn::pgm_status_text(why);
    return why == Tarn::pgm_status::no_memory ? Status::out_of_memory : Status::invalid_argument;
  }
  return Status::ok;
}

// Shrinks `image` so that its longer side is `limit` pixels, as the
// folder batch shrinks it (tools/prepare), and gives the factors back to
// the original's pixels in `shrunk`.
Status shrink(Tarn::pgm_image& image, int limit, prepare::shrunk_t& shrunk, std::string& why) {
  bool ok;
  {
    // Started before the lock is taken: the decoder's start takes locks of
    // its own and keeps one.
    prepare::start_decoder();
    std::lock_guard<std::mutex> hold(decoder_lock);
    ok = prepare::shrink_samples(image.data, image.width, image.height, limit, shrunk, why);
  }
  delete[] image.data;
  image.data = nullptr;
  if (!ok) return Status::out_of_memory;
  const Status s = load_pgm(shrunk.pgm, image, why);
  std::string().swap(shrunk.pgm);
  if (s != Status::ok) why = "the shrunk image is refused: " + why;
  return s;
}

}  // namespace

namespace detail {

Fen::Workers* team_of(int threads) {
  thread_local std::unique_ptr<Fen::Workers> kept;
  const int n = threads > 0 ? threads : usable_cores();
  if (n <= 1) return nullptr;
  if (!kept || kept->size() != n) {
    kept.reset();
    kept = std::make_unique<Fen::Workers>(n);
  }
  return kept.get();
}

std::string check_options(const Options& o) {
  if (o.threads < 0 || o.threads > 1024) return "threads must be from 0 to 1024";
  if (o.max_features < 0) return "max_features must not be negative";
  if (!(o.peak_threshold >= 0) || !std::isfinite(o.peak_threshold))
    return "peak_threshold must be a finite number of at least 0";
  if (!(o.edge_threshold > 0) || !std::isfinite(o.edge_threshold))
    return "edge_threshold must be a finite number above 0";
  if (o.max_image_size < 0) return "max_image_size must not be negative";
  return "";
}

Status load_raster(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride,
                   Tarn::pgm_image& image, std::string& why) {
  if (!pixels) {
    why = "no pixels given";
    return Status::invalid_argument;
  }
  if (width < 1 || height < 1 || stride < width) {
    why = "an image of " + std::to_string(width) + " x " + std::to_string(height) +
          " with a stride of " + std::to_string(stride) + " bytes is not valid";
    return Status::invalid_argument;
  }
  try {
    std::string file = pgm_of(pixels, width, height, stride);
    const Status s = load_pgm(file, image, why);
    if (s != Status::ok) why = "the image is refused: " + why;
    return s;
  } catch (const std::bad_alloc&) {
    why = "no memory for an image of " + std::to_string(width) + " x " + std::to_string(height);
    return Status::out_of_memory;
  }
}

Status load_file(const std::string& path, Tarn::pgm_image& image, std::string& why) {
  if (::access(path.c_str(), R_OK) != 0) {
    why = "cannot read " + path + ": " + error_text(errno);
    return Status::unreadable_file;
  }
  prepare::image_t prepared;
  {
    prepare::start_decoder();  // as in shrink()
    std::lock_guard<std::mutex> hold(decoder_lock);
    if (!prepare::prepare_file(path, prepared, why)) return Status::unsupported_image;
  }
  const Status s = load_pgm(prepared.pgm, image, why);
  if (s != Status::ok) why = path + ": the worker's loader refuses the prepared image: " + why;
  return s;
}

Status extract_records(Tarn::pgm_image& image, const Options& options, Records& out,
                       std::string& why, cpu_stage_times* times) {
  why = check_options(options);
  if (!why.empty()) {
    delete[] image.data;
    image.data = nullptr;
    return Status::invalid_argument;
  }
  prepare::shrunk_t shrunk_to;
  const bool shrunk =
      options.max_image_size > 0 && std::max(image.width, image.height) > options.max_image_size;
  if (shrunk) {
    const Status s = shrink(image, options.max_image_size, shrunk_to, why);
    if (s != Status::ok) return s;
  }
  detection_thresholds thresholds;
  thresholds.peak = options.peak_threshold;
  thresholds.edge = options.edge_threshold;
  try {
    int count = 0;
    out.keys.reset(extract_keys_in_memory(image, count, why, thresholds, &out.responses, times,
                                          team_of(options.threads)));
    if (!out.keys) return Status::out_of_memory;
    out.count = count;
  } catch (const std::bad_alloc&) {
    why = "no memory for the key points";
    return Status::out_of_memory;
  }
  if (shrunk)
    for (int i = 0; i < out.count; ++i) {
      Tarn::Keypoint& k = out.keys.get()[i];
      prepare::to_original(shrunk_to, k.x, k.y, k.sigma);
    }
  keep_strongest(out.keys.get(), out.count, out.responses, options.max_features);
  return Status::ok;
}

std::vector<Keypoint> to_keypoints(const Records& records) {
  std::vector<Keypoint> keys(std::size_t(records.count));
  for (int i = 0; i < records.count; ++i) {
    const Tarn::Keypoint& r = records.keys.get()[i];
    Keypoint& k = keys[std::size_t(i)];
    k.x = r.x;
    k.y = r.y;
    k.scale = r.sigma;
    k.orientation = r.angle;
    k.response = records.responses[std::size_t(i)];
    for (int j = 0; j < 128; ++j) k.descriptor[j] = descriptor_byte(r.descriptor[j]);
  }
  return keys;
}

}  // namespace detail

namespace {

template <typename Load>
Status run(const Options& options, std::vector<Keypoint>& keypoints, std::string* message,
           Load load) noexcept {
  keypoints.clear();
  std::string why;
  Status status = Status::ok;
  try {
    why = detail::check_options(options);
    if (!why.empty()) {
      status = Status::invalid_argument;
    } else {
      Tarn::pgm_image image{};
      status = load(image, why);
      if (status == Status::ok) {
        detail::Records records;
        status = detail::extract_records(image, options, records, why);
        if (status == Status::ok) keypoints = detail::to_keypoints(records);
      }
      delete[] image.data;
    }
  } catch (const std::bad_alloc&) {
    status = Status::out_of_memory;
    why = "out of memory";
  } catch (const std::exception& e) {
    status = Status::internal_error;
    why = e.what();
  }
  if (status != Status::ok) {
    keypoints.clear();
    if (message) *message = why;
  }
  return status;
}

std::vector<Keypoint> or_throw(Status status, std::vector<Keypoint>& keys, const std::string& why) {
  if (status != Status::ok) throw Error(status, why);
  return std::move(keys);
}

}  // namespace

const char* status_text(Status status) {
  switch (status) {
    case Status::ok:
      return "ok";
    case Status::invalid_argument:
      return "invalid argument";
    case Status::unreadable_file:
      return "unreadable file";
    case Status::unsupported_image:
      return "unsupported image";
    case Status::out_of_memory:
      return "out of memory";
    case Status::internal_error:
      return "internal error";
  }
  return "unknown status";
}

Error::Error(Status status, const std::string& message)
    : std::runtime_error(message), status_(status) {}

Status extract(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride,
               const Options& options, std::vector<Keypoint>& keypoints,
               std::string* message) noexcept {
  return run(options, keypoints, message, [&](Tarn::pgm_image& image, std::string& why) {
    return detail::load_raster(pixels, width, height, stride, image, why);
  });
}

Status extract_file(const std::string& path, const Options& options,
                    std::vector<Keypoint>& keypoints, std::string* message) noexcept {
  return run(options, keypoints, message, [&](Tarn::pgm_image& image, std::string& why) {
    return detail::load_file(path, image, why);
  });
}

std::vector<Keypoint> extract(const std::uint8_t* pixels, int width, int height,
                              std::ptrdiff_t stride, const Options& options) {
  std::vector<Keypoint> keys;
  std::string why;
  const Status s = extract(pixels, width, height, stride, options, keys, &why);
  return or_throw(s, keys, why);
}

std::vector<Keypoint> extract_file(const std::string& path, const Options& options) {
  std::vector<Keypoint> keys;
  std::string why;
  const Status s = extract_file(path, options, keys, &why);
  return or_throw(s, keys, why);
}

const char* version() { return SIFT_VERSION; }

}  // namespace siftkeys
