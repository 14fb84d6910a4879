// Key point pictures: every mark is a list of pixels; all outlines are
// painted first, then all marks, so no outline covers another mark.
#include "tools/keys/draw.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "extract/keytext.h"
#include "tools/prepare/prepare.h"

namespace draw {

namespace {

// May lie outside the picture; render's paint drops such pixels.
struct point {
  int x, y;
};

// The pixels of one key point's mark: its circle and its radius.
void mark_pixels(const Tarn::Keypoint& k, std::vector<point>& out) {
  out.clear();
  // Position and sigma are multiplied by the same rate, so circle and centre stay in proportion.
  const float s = scaling_rate(char(k.octave));
  const double cx = k.x * s, cy = k.y * s, r = 3.0 * k.sigma * s;
  // About one step per pixel of circumference, so the outline closes: r = 6 gives 37 steps. Tiny
  // circles still get 8.
  const int steps = std::max(8, int(2 * M_PI * r));
  for (int t = 0; t < steps; ++t) {
    const double a = 2 * M_PI * t / steps;
    out.push_back({int(std::lround(cx + r * std::cos(a))), int(std::lround(cy + r * std::sin(a)))});
  }
  // At least one pixel beyond the centre, so that a very small mark still shows its direction.
  const int len = std::max(1, int(std::ceil(r)));
  for (int t = 0; t <= len; ++t)
    out.push_back({int(std::lround(cx + t * std::cos(k.angle))),
                   int(std::lround(cy + t * std::sin(k.angle)))});
}

// Bright colours, one per octave of scale.
const unsigned char kPalette[][3] = {{255, 255, 0}, {0, 255, 255}, {255, 0, 255},
                                     {0, 255, 0},   {255, 128, 0}, {64, 160, 255}};

const unsigned char* colour_of(const Tarn::Keypoint& k) {
  const double sigma = k.sigma * scaling_rate(char(k.octave));
  // Sigma 3 gives floor(log2 3) = 1, the second colour. Values up to 1 are set to 0, as their
  // logarithm could give a negative index; from 64 on the colours repeat. The 6 below must match
  // the rows of kPalette.
  const int octave = sigma > 1 ? int(std::floor(std::log2(sigma))) : 0;
  return kPalette[octave % 6];
}

}  // namespace

format format_of(const std::string& name) {
  // A dot in a directory name does no harm: "out.d/keys" yields the extension "d/keys", which is
  // unknown.
  const std::string::size_type dot = name.rfind('.');
  if (dot == std::string::npos) return format::unknown;
  std::string ext = name.substr(dot + 1);
  // tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return format::png;
  if (ext == "ppm") return format::ppm;
  if (ext == "pgm") return format::pgm;
  return format::unknown;
}

bool render(const std::vector<float>& grey, int width, int height, const Tarn::Keypoint* keys,
            int count, format f, std::string& file, std::string& error) {
  const size_t n = size_t(width) * size_t(height);
  const bool colour = f != format::pgm;
  const int channels = colour ? 3 : 1;
  std::vector<unsigned char> px(n * size_t(channels));
  for (size_t i = 0; i < n; ++i) {
    // Clamped first, because a sample outside 0..1 would not fit a byte after scaling; 0.5 becomes
    // 128.
    const float v = std::min(std::max(grey[i], 0.0f), 1.0f);
    const unsigned char g = static_cast<unsigned char>(std::lround(v * 255.0f));
    for (int c = 0; c < channels; ++c) px[i * size_t(channels) + size_t(c)] = g;
  }
  auto paint = [&](int x, int y, const unsigned char* rgb) {
    // Circles near the border reach past it; without this test they would write outside px or into
    // a neighbouring row.
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    unsigned char* p = &px[(size_t(y) * size_t(width) + size_t(x)) * size_t(channels)];
    for (int c = 0; c < channels; ++c) p[c] = rgb[colour ? c : 0];
  };
  static const unsigned char black[3] = {0, 0, 0}, white[3] = {255, 255, 255};
  std::vector<point> pixels;
  // Each mark pixel blackens the 3 x 3 block around it, leaving a rim one pixel wide once the
  // second pass has painted the mark itself.
  for (int i = 0; i < count; ++i) {
    mark_pixels(keys[i], pixels);
    for (const point& p : pixels)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) paint(p.x + dx, p.y + dy, black);
  }
  for (int i = 0; i < count; ++i) {
    mark_pixels(keys[i], pixels);
    const unsigned char* c = colour ? colour_of(keys[i]) : white;
    for (const point& p : pixels) paint(p.x, p.y, c);
  }

  switch (f) {
    case format::pgm:
    case format::ppm:
      file = std::string(colour ? "P6\n" : "P5\n") + std::to_string(width) + " " +
             std::to_string(height) + "\n255\n";
      file.append(reinterpret_cast<const char*>(px.data()), px.size());
      return true;
    case format::png:
      // No channel count is passed; px holds three bytes a pixel here, since only pgm uses one.
      return prepare::encode_png(px.data(), width, height, file, error);
    case format::unknown:
      break;
  }
  // Reached only for format::unknown, after the drawing is done; `file` is left as it was.
  error = "unknown picture format";
  return false;
}

}  // namespace draw
