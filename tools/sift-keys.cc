// sift-keys: extracts the key points of one PGM image exactly as the
// worker's CPU slots do and writes the key file the worker would write.
//
//   sift-keys [--time] [--threads N] [--draw OUT.pgm] IMAGE.pgm [OUT.key]
//
// Without OUT.key the key text goes to standard output. Files are written
// under a temporary name in the target's directory and renamed into place,
// so a failed run never leaves a partial file. Exit status: 0 done, 1 the
// image or an output could not be read or written, 2 bad arguments.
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
#include <sstream>
#include <string>
#include <vector>

#include "image/pgm.h"
#include "siftCPU/sift-pgm.h"
#include "siftCPU/workers.h"
#include "worker/cpu_driver.h"
#include "worker/keytext.h"

namespace {

const char kUsage[] =
    "usage: sift-keys [--time] [--threads N] [--draw OUT.pgm] IMAGE.pgm [OUT.key]\n"
    "\n"
    "Extracts SIFT key points from an 8-bit grey PGM image with the worker's CPU\n"
    "engine and parameters and writes the key file in the worker's format.\n"
    "\n"
    "  IMAGE.pgm       the image (binary P5 or plain P2, maximum value up to 255)\n"
    "  OUT.key         the key file to write; standard output when omitted\n"
    "  --draw OUT.pgm  also write the image with every key point drawn: a circle\n"
    "                  of radius 3 x sigma and a line from its centre along the\n"
    "                  key point's orientation\n"
    "  --time          print the time of each stage to standard error\n"
    "  --threads N     run the engine on N threads (default: the cores this\n"
    "                  process may use); the key file is the same for every N\n"
    "  --help          print this text\n";

struct Options {
  std::string image, keys, draw;
  bool time = false;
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

// Writes `data` to `path` through a temporary file in the same directory and
// a rename. On failure nothing is left behind and `error` says why.
bool write_atomically(const std::string& path, const std::string& data, std::string& error) {
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  tmp.assign(name.data());
  // mkstemp creates the file 0600; give it the usual permissions.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  const int write_errno = errno;
  if (done != data.size() || ::close(fd) != 0) {
    error = "cannot write " + path + ": " + std::strerror(done != data.size() ? write_errno : errno);
    ::unlink(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool write_stdout(const std::string& data) {
  return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() && std::fflush(stdout) == 0;
}

void plot(std::vector<float>& img, int w, int h, int x, int y) {
  if (x >= 0 && y >= 0 && x < w && y < h) img[std::size_t(y) * w + x] = 1.0f;
}

// A circle of radius 3 sigma round each key point and a radius along its
// orientation, in white.
void draw_keys(std::vector<float>& img, int w, int h, const Tarn::Keypoint* keys, int count) {
  for (int i = 0; i < count; ++i) {
    const Tarn::Keypoint& k = keys[i];
    const float s = scaling_rate(char(k.octave));
    const double cx = k.x * s, cy = k.y * s, r = 3.0 * k.sigma * s;
    const int steps = std::max(8, int(2 * M_PI * r));
    for (int t = 0; t < steps; ++t) {
      const double a = 2 * M_PI * t / steps;
      plot(img, w, h, int(std::lround(cx + r * std::cos(a))), int(std::lround(cy + r * std::sin(a))));
    }
    const int len = std::max(1, int(std::ceil(r)));
    for (int t = 0; t <= len; ++t) {
      plot(img, w, h, int(std::lround(cx + t * std::cos(k.angle))),
           int(std::lround(cy + t * std::sin(k.angle))));
    }
  }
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
    } else if (a == "--time") {
      opt.time = true;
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
    std::fprintf(stderr, "sift-keys: cannot read %s: %s\n", opt.image.c_str(), std::strerror(errno));
    return 1;
  }
  Tarn::pgm_image image{};
  if (Tarn::load_image(opt.image, image) != 0) {
    std::fprintf(stderr, "sift-keys: %s is not an 8-bit grey PGM image\n", opt.image.c_str());
    return 1;
  }
  const double load_ms = ms_since(t0);
  const int width = image.width, height = image.height;
  std::vector<float> picture;
  if (!opt.draw.empty()) picture.assign(image.data, image.data + std::size_t(width) * height);

  int count = 0;
  cpu_stage_times stages;
  Fen::Workers team(opt.threads > 0 ? opt.threads : usable_cores());
  std::unique_ptr<Tarn::Keypoint, void (*)(void*)> keys(
      extract_keys(image, count, &stages, &team), std::free);

  t0 = clock::now();
  const std::string text = render_keys(keys.get(), count);
  const double text_ms = ms_since(t0);

  t0 = clock::now();
  std::string error;
  if (opt.keys.empty()) {
    if (!write_stdout(text)) {
      std::fprintf(stderr, "sift-keys: cannot write standard output: %s\n", std::strerror(errno));
      return 1;
    }
  } else if (!write_atomically(opt.keys, text, error)) {
    std::fprintf(stderr, "sift-keys: %s\n", error.c_str());
    return 1;
  }
  if (!opt.draw.empty()) {
    draw_keys(picture, width, height, keys.get(), count);
    std::ostringstream pgm;
    Fen::insertPgm(pgm, picture.data(), width, height);
    if (!write_atomically(opt.draw, pgm.str(), error)) {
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
