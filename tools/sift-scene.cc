// sift-scene: draws a textured synthetic scene as an 8-bit binary PGM.
//
// The scene is a smooth shaded background with a fine noise texture, then a
// few dozen shapes (rectangles, discs, rings, checker patches, strokes) of
// random grey levels, each with its own texture, softened by a small blur.
// Corners, blobs and edges at many scales give a SIFT detector plenty to
// find. The picture depends only on the seed and the size: the generator
// uses its own random numbers and integer-exact steps wherever the choice of
// platform could matter, so the committed samples can be remade bit for bit.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "common/replace_file.h"
#include "common/version.h"
#include "tools/master/cli.h"

namespace {

const char kUsage[] =
    "usage: sift-scene [options] OUT.pgm\n"
    "Draws a textured synthetic scene, a test image with corners, blobs and edges at\n"
    "many scales, as an 8-bit binary PGM. The picture depends only on the seed and the\n"
    "size: the same options give the same file on every machine.\n"
    "  --seed N      which scene, 0 to 1099511627776 (1)\n"
    "  --width W     width in pixels, 8 to 8192 (320)\n"
    "  --height H    height in pixels, 8 to 8192 (240)\n"
    "  --help        print this text\n"
    "  --version     print the version\n"
    "OUT.pgm is written whole or not at all.\n"
    "Exit status: 0 written, 1 the file could not be written, 2 bad arguments.\n";

// splitmix64: small, fast and the same everywhere.
struct rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1) with 24 bits: exact in float and double.
  double unit() { return (next() >> 40) * (1.0 / 16777216.0); }
  int range(int lo, int hi) { return lo + static_cast<int>(next() % uint64_t(hi - lo + 1)); }
};

struct canvas {
  int w, h;
  std::vector<float> px;
  float& at(int x, int y) { return px[size_t(y) * w + x]; }
};

// Value noise on a lattice of `cell` pixels, bilinear between lattice values.
float lattice_noise(uint64_t seed, int x, int y, int cell) {
  auto value = [seed](int i, int j) {
    rng r{seed ^ (uint64_t(uint32_t(i)) * 0x100000001B3ull) ^ (uint64_t(uint32_t(j)) << 32)};
    r.next();
    return static_cast<float>(r.unit());
  };
  int i = x / cell, j = y / cell;
  float fx = float(x % cell) / cell, fy = float(y % cell) / cell;
  float a = value(i, j), b = value(i + 1, j), c = value(i, j + 1), d = value(i + 1, j + 1);
  float top = a + (b - a) * fx, bottom = c + (d - c) * fx;
  return top + (bottom - top) * fy;
}

void draw_scene(canvas& cv, uint64_t seed) {
  rng r{seed};
  const float g0 = float(r.unit()) * 0.4f + 0.3f;
  const float gx = (float(r.unit()) - 0.5f) * 0.4f, gy = (float(r.unit()) - 0.5f) * 0.4f;
  const uint64_t tex = r.next();
  for (int y = 0; y < cv.h; ++y)
    for (int x = 0; x < cv.w; ++x)
      cv.at(x, y) = g0 + gx * x / cv.w + gy * y / cv.h +
                    0.15f * (lattice_noise(tex, x, y, 16) - 0.5f) +
                    0.06f * (lattice_noise(tex + 1, x, y, 3) - 0.5f);

  const int shapes = 25 + r.range(0, 20);
  const int scale = std::min(cv.w, cv.h);
  for (int s = 0; s < shapes; ++s) {
    const int kind = r.range(0, 4);
    const float level = float(r.unit());
    const float grain = float(r.unit()) * 0.2f;
    const uint64_t stex = r.next();
    const int cell = r.range(2, 8);
    const int cx = r.range(0, cv.w - 1), cy = r.range(0, cv.h - 1);
    const int size = r.range(scale / 40 + 2, scale / 5 + 3);
    const int hw = r.range(size / 3 + 1, size), hh = r.range(size / 3 + 1, size);
    const int thick = r.range(1, std::max(1, size / 6));
    const int dx = r.range(-size * 2, size * 2), dy = r.range(-size * 2, size * 2);
    for (int y = std::max(0, cy - 3 * size); y < std::min(cv.h, cy + 3 * size + 1); ++y) {
      for (int x = std::max(0, cx - 3 * size); x < std::min(cv.w, cx + 3 * size + 1); ++x) {
        const int ux = x - cx, uy = y - cy;
        bool inside = false;
        switch (kind) {
          case 0:
            inside = std::abs(ux) <= hw && std::abs(uy) <= hh;
            break;
          case 1:
            inside = long(ux) * ux * hh * hh + long(uy) * uy * hw * hw <= long(hw) * hw * hh * hh;
            break;
          case 2: {
            long d2 = long(ux) * ux + long(uy) * uy;
            inside = d2 <= long(size) * size && d2 >= long(size - thick) * (size - thick);
            break;
          }
          case 3:
            inside = std::abs(ux) <= hw && std::abs(uy) <= hh &&
                     (((ux + 4 * size) / cell + (uy + 4 * size) / cell) % 2 == 0);
            break;
          default: {
            // A stroke from the centre along (dx, dy), `thick` wide.
            long len2 = long(dx) * dx + long(dy) * dy;
            if (len2 == 0) break;
            long t = long(ux) * dx + long(uy) * dy;
            if (t < 0 || t > len2) break;
            long cross = long(ux) * dy - long(uy) * dx;
            inside = cross * cross <= long(thick) * thick * len2;
          }
        }
        if (inside) cv.at(x, y) = level + grain * (lattice_noise(stex, x, y, cell) - 0.5f);
      }
    }
  }

  // A 3x3 binomial blur softens the aliased shape edges.
  std::vector<float> out(cv.px.size());
  for (int y = 0; y < cv.h; ++y)
    for (int x = 0; x < cv.w; ++x) {
      float acc = 0;
      static const float k[3] = {0.25f, 0.5f, 0.25f};
      for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
          int xx = std::clamp(x + i, 0, cv.w - 1), yy = std::clamp(y + j, 0, cv.h - 1);
          acc += k[i + 1] * k[j + 1] * cv.at(xx, yy);
        }
      out[size_t(y) * cv.w + x] = acc;
    }
  cv.px.swap(out);
}

const cli::usage_t kCli{"sift-scene", kUsage, 2};

}  // namespace

int main(int argc, char** argv) {
  long seed = 1, width = 320, height = 240;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::puts("sift-scene " SIFT_VERSION);
      return 0;
    }
    const bool valued = a == "--seed" || a == "--width" || a == "--height";
    if (valued && i + 1 >= argc) cli::usage_error(kCli, a + " needs a value");
    if (valued) {
      const char* v = argv[++i];
      if (a == "--seed")
        seed = cli::whole_number(kCli, a, v, 0, 1L << 40);
      else if (a == "--width")
        width = cli::whole_number(kCli, a, v, 8, 8192);
      else
        height = cli::whole_number(kCli, a, v, 8, 8192);
    } else if (a.rfind("--", 0) != 0 && out.empty()) {
      out = a;
    } else {
      cli::usage_error(kCli, "unexpected argument " + a);
    }
  }
  if (out.empty()) {
    cli::usage_error(kCli, "no output file given");
  }

  canvas cv{int(width), int(height), std::vector<float>(size_t(width) * height)};
  draw_scene(cv, uint64_t(seed) * 0x2545F4914F6CDD1Dull + 1);

  std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<unsigned char> raster(cv.px.size());
  for (size_t i = 0; i < raster.size(); ++i) {
    float v = std::nearbyint(std::clamp(cv.px[i], 0.0f, 1.0f) * 255.0f);
    raster[i] = static_cast<unsigned char>(v);
  }
  // Written beside the target and renamed, so a failed run leaves no torn file.
  file_replacement file(out, 0666, ".tmp", file_replacement::target_rule::output);
  if (!file.write(header.data(), header.size()) || !file.write(raster.data(), raster.size()) ||
      !file.commit()) {
    std::fprintf(stderr, "sift-scene: cannot write %s: %s\n", out.c_str(),
                 error_text(file.error()).c_str());
    return 1;
  }
  return 0;
}
