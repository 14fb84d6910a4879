// Extracts the key points of a synthetic image with one blob and prints the
// library's version, their count and the strongest one's position.
#include <siftkeys/siftkeys.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main() {
  const int w = 160, h = 120;
  std::vector<std::uint8_t> pixels(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double d2 = (x - 80.0) * (x - 80.0) + (y - 60.0) * (y - 60.0);
      pixels[y * w + x] = std::uint8_t(40 + 180 * std::exp(-d2 / 50.0));
    }
  try {
    const std::vector<siftkeys::Keypoint> keys = siftkeys::extract(pixels.data(), w, h, w);
    const siftkeys::Keypoint* best = nullptr;
    for (const auto& k : keys)
      if (!best || k.response > best->response) best = &k;
    if (!best) return 1;
    std::printf("siftkeys %s: %zu key points, strongest at %.0f %.0f\n", siftkeys::version(),
                keys.size(), best->x, best->y);
    siftkeys::extract(nullptr, w, h, w);
  } catch (const siftkeys::Error& e) {
    std::printf("error: %s (%s)\n", e.what(), siftkeys::status_text(e.status()));
    return 0;
  }
  return 1;
}
