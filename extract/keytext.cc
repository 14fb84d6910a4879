// Key text renderer.
//
// Numbers are formatted with std::to_chars, which gives the same digits as
// printf's "%5.3f" (the float promoted to double, correctly rounded) and
// "%d", without locale look-ups or format parsing. Each record is formatted
// into a scratch area that holds the longest possible record (any float in
// fixed notation has at most 39 integer digits), then appended, so the text
// grows with its content and never relies on value ranges.
#include "extract/keytext.h"

#include <charconv>
#include <cstring>

namespace {

// Sign, 39 integer digits, point, 3 decimals; rounded up.
constexpr int kMaxFixed = 48;
// Sign and 10 digits of an int.
constexpr int kMaxInt = 11;
constexpr int kMaxRecord = 4 * (kMaxFixed + 1) + 128 * (kMaxInt + 1) + 1;

// "%5.3f": three decimals, right-aligned in at least five characters.
char* put_fixed(char* p, float value) {
  char digits[kMaxFixed];
  const auto r =
      std::to_chars(digits, digits + sizeof digits, double(value), std::chars_format::fixed, 3);
  const int len = int(r.ptr - digits);
  for (int i = len; i < 5; ++i) *p++ = ' ';
  std::memcpy(p, digits, std::size_t(len));
  return p + len;
}

}  // namespace

float scaling_rate(char o) {
  return o >= 0 ? static_cast<float>(1 << o) : 1.0f / static_cast<float>(1 << -o);
}

std::string render_keys(const Tarn::Keypoint* records, int count) {
  std::string text = std::to_string(count) + " 128\n";
  if (count <= 0) return text;
  // A typical record takes about 450 bytes; reserve that much and let the
  // string grow if the values are longer.
  text.reserve(text.size() + std::size_t(count) * 460);

  char scratch[kMaxRecord];
  char* const end = scratch + sizeof scratch;
  for (int i = 0; i < count; ++i) {
    const Tarn::Keypoint& k = records[i];
    const float s = scaling_rate(char(k.octave));
    char* q = scratch;
    q = put_fixed(q, k.y * s);
    *q++ = ' ';
    q = put_fixed(q, k.x * s);
    *q++ = ' ';
    q = put_fixed(q, k.sigma * s);
    *q++ = ' ';
    q = put_fixed(q, k.angle * s);
    *q++ = '\n';
    for (int j = 0; j < 128; ++j) {
      q = std::to_chars(q, end, int(512.0f * k.descriptor[j])).ptr;
      *q++ = ' ';
    }
    *q++ = '\n';
    text.append(scratch, std::size_t(q - scratch));
  }
  return text;
}
