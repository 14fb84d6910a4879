// Key text renderer.
//
// Numbers are formatted with std::to_chars, which gives the same digits as
// printf's "%5.3f" (the float promoted to double, correctly rounded) and
// "%d", without locale look-ups or format parsing. Each record is formatted
// into a scratch area that holds the longest possible record (any float in
// fixed notation has at most 39 integer digits), then appended, so the text
// grows with its content and never relies on value ranges.
#include "extract/keytext.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "siftCPU/workers.h"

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

namespace {

// A typical record takes about 450 bytes: what is reserved per record, the
// string growing if the values are longer.
constexpr std::size_t kTypicalRecord = 460;

// Appends the text of `count` records to `text`.
void append_records(std::string& text, const Tarn::Keypoint* records, int count) {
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
}

// Records per chunk on a team: enough that a chunk's own buffer and its
// copy into the text cost little beside its formatting.
constexpr int kChunkRecords = 512;

}  // namespace

std::string render_keys(const Tarn::Keypoint* records, int count) {
  return render_keys(records, count, nullptr);
}

std::string render_keys(const Tarn::Keypoint* records, int count, Fen::Workers* team) {
  std::string text = std::to_string(count) + " 128\n";
  if (count <= 0) return text;
  const int members = team ? team->size() : 1;
  // A few chunks per member, so that a slow member holds up little.
  const int chunks = std::min((count + kChunkRecords - 1) / kChunkRecords, 4 * members);
  if (members <= 1 || chunks <= 1) {
    text.reserve(text.size() + std::size_t(count) * kTypicalRecord);
    append_records(text, records, count);
    return text;
  }
  const auto first = [&](int chunk) { return int(std::int64_t(count) * chunk / chunks); };
  std::vector<std::string> parts(static_cast<std::size_t>(chunks));
  team->run(chunks, [&](int c, int) {
    const int n = first(c + 1) - first(c);
    parts[std::size_t(c)].reserve(std::size_t(n) * kTypicalRecord);
    append_records(parts[std::size_t(c)], records + first(c), n);
  });
  // Joined in order; each part copied to its place by the team too.
  std::vector<std::size_t> at(std::size_t(chunks) + 1, text.size());
  for (int c = 0; c < chunks; ++c)
    at[std::size_t(c) + 1] = at[std::size_t(c)] + parts[std::size_t(c)].size();
  text.resize(at.back());
  team->run(chunks, [&](int c, int) {
    std::string& part = parts[std::size_t(c)];
    std::memcpy(&text[at[std::size_t(c)]], part.data(), part.size());
    std::string().swap(part);
  });
  return text;
}
