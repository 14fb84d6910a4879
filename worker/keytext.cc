// Placeholder until the key text renderer lands.
#include "worker/keytext.h"

float scaling_rate(char o) {
  return o >= 0 ? static_cast<float>(1 << o) : 1.0f / static_cast<float>(1 << -o);
}

std::string render_keys(const Tarn::Keypoint*, int count) {
  return std::to_string(count) + " 128\n";
}
