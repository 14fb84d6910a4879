// sift-keys: extracts the key points of one image exactly as the worker's
// CPU slots do and writes the key file the worker would write.
//
//   sift-keys [--time] [--threads N] [--layout L] [--draw OUT.png] IMAGE [OUT.key]
//
// The image is prepared as the cluster tools prepare it (tools/prepare: any
// common format in, the PGM a worker is sent out), then parsed by the
// worker's in-memory loader and run through the CPU driver, so the key text
// is the one a worker's CPU slot writes for that image. Without OUT.key the
// key text goes to standard output. Files are written under a temporary
// name in the target's directory and renamed into place, so a failed run
// never leaves a partial file. Exit status: 0 done, 1 the image or an
// output could not be read, decoded or written, 2 bad arguments.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "common/replace_file.h"
#include "common/version.h"
#include "extract/cpu_driver.h"
#include "extract/keytext.h"
#include "image/pgm.h"
#include "siftCPU/workers.h"
#include "tools/keys/draw.h"
#include "tools/keys/layout.h"
#include "tools/prepare/prepare.h"

namespace {

const char kUsage[] =
    "usage: sift-keys [--time] [--threads N] [--layout L] [--draw OUT.png] IMAGE [OUT.key]\n"
    "\n"
    "Extracts SIFT key points from an image with the worker's CPU engine and\n"
    "parameters and writes the key file in the worker's format.\n"
    "\n"
    "  IMAGE           PNG, JPEG, TIFF, WebP, PBM, PGM, PPM or PAM; colour becomes\n"
    "                  grey (0.299 R + 0.587 G + 0.114 B), deeper samples 8-bit\n"
    "  OUT.key         the key file to write; standard output when omitted\n"
    "  --layout L      worker (default: the worker's key file, byte for byte) or\n"
    "                  classic (descriptor values in lines of 20, last line 8)\n"
    "  --draw FILE     also write the image with every key point drawn: a circle\n"
    "                  of radius 3 x sigma and a line from its centre along the\n"
    "                  key point's orientation; FILE ending .png or .ppm is in\n"
    "                  colour, .pgm grey\n"
    "  --time          print the time of each stage to standard error\n"
    "  --threads N     run the engine on N threads (default: the cores this\n"
    "                  process may use); the key file is the same for every N\n"
    "  --version       print the version\n"
    "  --help          print this text\n";

struct Options {
  std::string image, keys, draw;
  bool time = false;
  keyfiles::layout layout = keyfiles::layout::worker;
  int threads = 0;  // 0: the cores this process may use
};

// The number of cores the process may run on.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "sift-keys: %s\n%s", message.c_str(), kUsage);
  return 2;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

bool write_stdout(const std::string& data) {
  return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() &&
         std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::puts("sift-keys " SIFT_VERSION);
      return 0;
    } else if (a == "--time") {
      opt.time = true;
    } else if (a == "--layout") {
      if (i + 1 >= argc || !keyfiles::parse_layout(argv[i + 1], opt.layout))
        return usage_error("--layout wants worker or classic");
      ++i;
    } else if (a == "--threads") {
      if (i + 1 >= argc) return usage_error("--threads needs a number");
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(argv[++i], &end, 10);
      if (errno != 0 || end == argv[i] || *end != '\0' || n < 1 || n > 1024)
        return usage_error(std::string("--threads needs a number from 1 to 1024, not ") + argv[i]);
      opt.threads = int(n);
    } else if (a == "--draw") {
      if (i + 1 >= argc) return usage_error("--draw needs a file name");
      opt.draw = argv[++i];
      if (draw::format_of(opt.draw) == draw::format::unknown)
        return usage_error("--draw wants a file name ending .png, .ppm or .pgm");
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty()) return usage_error("no image given");
  if (positional.size() > 2) return usage_error("too many arguments");
  opt.image = positional[0];
  if (positional.size() == 2) opt.keys = positional[1];

  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto t0 = start;

  if (::access(opt.image.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "sift-keys: cannot read %s: %s\n", opt.image.c_str(),
                 error_text(errno).c_str());
    return 1;
  }
  // The prepared file goes through the worker's own in-memory loader.
  prepare::image_t prepared;
  std::string error;
  if (!prepare::prepare_file(opt.image, prepared, error)) {
    std::fprintf(stderr, "sift-keys: %s\n", error.c_str());
    return 1;
  }
  Tarn::pgm_image image{};
  Tarn::pgm_status refused = Tarn::pgm_status::ok;
  if (Tarn::load_image(image, &prepared.pgm[0], prepared.pgm.size(), &refused) != 0) {
    std::fprintf(stderr, "sift-keys: %s: the worker's loader refuses the prepared image: %s\n",
                 opt.image.c_str(), Tarn::pgm_status_text(refused));
    return 1;
  }
  std::string().swap(prepared.pgm);  // the samples are in `image` now
  const double load_ms = ms_since(t0);
  const int width = image.width, height = image.height;
  std::vector<float> picture;
  if (!opt.draw.empty()) picture.assign(image.data, image.data + std::size_t(width) * height);

  int count = 0;
  cpu_stage_times stages;
  std::string why;
  Fen::Workers team(opt.threads > 0 ? opt.threads : usable_cores());
  std::unique_ptr<Tarn::Keypoint, void (*)(void*)> keys(
      extract_keys_in_memory(image, count, why, &stages, nullptr, &team), std::free);
  if (!keys) {
    std::fprintf(stderr, "sift-keys: %s: %s\n", opt.image.c_str(), why.c_str());
    return 1;
  }

  t0 = clock::now();
  std::string text;
  if (!keyfiles::relayout(render_keys(keys.get(), count), opt.layout, text)) {
    std::fprintf(stderr, "sift-keys: the key text could not be laid out\n");
    return 1;
  }
  const double text_ms = ms_since(t0);

  t0 = clock::now();
  if (opt.keys.empty()) {
    if (!write_stdout(text)) {
      std::fprintf(stderr, "sift-keys: cannot write standard output: %s\n",
                   error_text(errno).c_str());
      return 1;
    }
  } else if (!write_whole_file(opt.keys, text, error)) {
    std::fprintf(stderr, "sift-keys: %s\n", error.c_str());
    return 1;
  }
  if (!opt.draw.empty()) {
    std::string drawing;
    if (!draw::render(picture, width, height, keys.get(), count, draw::format_of(opt.draw), drawing,
                      error) ||
        !write_whole_file(opt.draw, drawing, error)) {
      std::fprintf(stderr, "sift-keys: %s\n", error.c_str());
      return 1;
    }
  }
  const double write_ms = ms_since(t0);

  if (opt.time) {
    std::fprintf(stderr,
                 "image %dx%d, %d key records\n"
                 "load          %9.2f ms\n"
                 "scale space   %9.2f ms\n"
                 "detection     %9.2f ms\n"
                 "descriptors   %9.2f ms\n"
                 "key text      %9.2f ms\n"
                 "write         %9.2f ms\n"
                 "total         %9.2f ms\n",
                 width, height, count, load_ms, stages.scale_space, stages.detection,
                 stages.descriptors, text_ms, write_ms, ms_since(start));
  }
  return 0;
}
