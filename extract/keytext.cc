// Key text renderer.
//
// Numbers come out as std::to_chars makes them, which gives the same digits
// as printf's "%5.3f" (the float promoted to double, correctly rounded, ties
// to even) and "%d", without locale look-ups or format parsing. The common
// values take shorter paths that give the same characters: descriptor
// values 0..999 come from a table of digit strings, and fixed numbers below
// 2^24 are rounded to thousandths exactly in integers. Each record is
// formatted into a scratch area that holds the longest possible record (any
// float in fixed notation has at most 39 integer digits), then appended, so
// the text grows with its content and never relies on value ranges. A
// streamed text is made in pieces of a fixed number of records, each piece
// formatted by one thread into its own buffer.
#include "extract/keytext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "siftCPU/workers.h"

namespace {

// Sign, 39 integer digits, point, 3 decimals; rounded up.
constexpr int kMaxFixed = 48;
// Sign and 10 digits of an int.
constexpr int kMaxInt = 11;
// Room for one record; a few bytes over, as the table paths store 4 bytes
// where they may keep fewer.
constexpr int kMaxRecord = 4 * (kMaxFixed + 1) + 128 * (kMaxInt + 1) + 1 + 4;

// The numbers 0..999 as text, each in 4 bytes: `spaced` is the digits and
// a space ("7 ", "42 ", "512 "), `padded` three digits with leading zeros.
struct DigitTable {
  char spaced[1000][4];
  unsigned char spaced_length[1000];
  char padded[1000][4];
};

constexpr DigitTable make_digit_table() {
  DigitTable t{};
  for (int i = 0; i < 1000; ++i) {
    const char d[3] = {char('0' + i / 100), char('0' + i / 10 % 10), char('0' + i % 10)};
    const int skip = i >= 100 ? 0 : i >= 10 ? 1 : 2;
    int n = 0;
    for (int j = skip; j < 3; ++j) t.spaced[i][n++] = d[j];
    t.spaced[i][n++] = ' ';
    t.spaced_length[i] = static_cast<unsigned char>(n);
    for (int j = 0; j < 3; ++j) t.padded[i][j] = d[j];
  }
  return t;
}

constexpr DigitTable kDigits = make_digit_table();

// See keytext_detail::fixed_thousandths.
inline bool thousandths_of(float value, std::uint64_t& thousandths) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint32_t exponent = (bits >> 23) & 0xff;
  if (exponent >= 127 + 24) return false;  // 2^24 and above, infinities, NaN
  const std::uint32_t fraction = bits & 0x7fffff;
  // |value| = mantissa * 2^-shift, shift >= 0 below 2^24.
  const std::uint64_t mantissa = exponent ? fraction | 0x800000 : fraction;
  const int shift = exponent ? 150 - int(exponent) : 149;
  // Below 2^34: the exact product, as 1000 < 2^10.
  const std::uint64_t product = mantissa * 1000;
  if (shift == 0) {
    thousandths = product;
  } else if (shift > 40) {
    thousandths = 0;  // product < 2^34, so under 2^-6
  } else {
    const std::uint64_t whole = product >> shift;
    const std::uint64_t rest = product & ((std::uint64_t(1) << shift) - 1);
    const std::uint64_t half = std::uint64_t(1) << (shift - 1);
    thousandths = whole + (rest > half || (rest == half && (whole & 1)));
  }
  return true;
}

}  // namespace

namespace keytext_detail {

bool fixed_thousandths(float value, std::uint64_t& thousandths) {
  return thousandths_of(value, thousandths);
}

}  // namespace keytext_detail

namespace {

// "%5.3f": three decimals, right-aligned in at least five characters.
char* put_fixed(char* p, float value) {
  std::uint64_t n;
  if (thousandths_of(value, n)) {
    // At least "0.000": five characters, no padding.
    if (std::signbit(value)) *p++ = '-';
    const std::uint32_t whole = std::uint32_t(n / 1000), part = std::uint32_t(n % 1000);
    if (whole < 1000) {
      std::memcpy(p, kDigits.spaced[whole], 4);
      p += kDigits.spaced_length[whole] - 1;
    } else if (whole < 1000000) {
      const std::uint32_t high = whole / 1000;
      std::memcpy(p, kDigits.spaced[high], 4);
      p += kDigits.spaced_length[high] - 1;
      std::memcpy(p, kDigits.padded[whole % 1000], 4);
      p += 3;
    } else {
      p = std::to_chars(p, p + 10, whole).ptr;
    }
    *p++ = '.';
    std::memcpy(p, kDigits.padded[part], 4);
    return p + 3;
  }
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

// Formats record `k` at `q`, which has room for kMaxRecord bytes; returns
// the end of its text.
char* put_record(char* q, const Tarn::Keypoint& k) {
  const float s = scaling_rate(char(k.octave));
  q = put_fixed(q, k.y * s);
  *q++ = ' ';
  q = put_fixed(q, k.x * s);
  *q++ = ' ';
  q = put_fixed(q, k.sigma * s);
  *q++ = ' ';
  q = put_fixed(q, k.angle * s);
  *q++ = '\n';
  // The products and conversions first, in one pass the compiler can do in
  // vectors (the same IEEE product and truncation per value).
  int values[128];
  for (int j = 0; j < 128; ++j) values[j] = int(512.0f * k.descriptor[j]);
  for (int j = 0; j < 128; ++j) {
    const unsigned u = unsigned(values[j]);
    if (u < 1000) {
      std::memcpy(q, kDigits.spaced[u], 4);
      q += kDigits.spaced_length[u];
    } else {
      q = std::to_chars(q, q + kMaxInt, values[j]).ptr;
      *q++ = ' ';
    }
  }
  *q++ = '\n';
  return q;
}

// Appends the text of `count` records to `text`.
void append_records(std::string& text, const Tarn::Keypoint* records, int count) {
  char scratch[kMaxRecord];
  for (int i = 0; i < count; ++i) {
    const char* const end = put_record(scratch, records[i]);
    text.append(scratch, std::size_t(end - scratch));
  }
}

// Records per piece of a stream: a piece of typical records takes about
// 120 KB, the most a piece can take about 450 KB.
constexpr int kPieceRecords = 256;

}  // namespace

std::string render_keys(const Tarn::Keypoint* records, int count) {
  return render_keys(records, count, nullptr);
}

std::string render_keys(const Tarn::Keypoint* records, int count, Fen::Workers* team) {
  std::string text;
  text.reserve(16 + std::size_t(std::max(count, 0)) * kTypicalRecord);
  if (team && team->size() > 1) {
    stream_keys(records, count, team, [&text](const char* data, std::size_t length) {
      text.append(data, length);
      return true;
    });
    return text;
  }
  text += std::to_string(count) + " 128\n";
  append_records(text, records, count);
  return text;
}

bool stream_keys(const Tarn::Keypoint* records, int count, Fen::Workers* team,
                 const KeyTextSink& sink) {
  const std::string header = std::to_string(count) + " 128\n";
  const int pieces = count > 0 ? (count + kPieceRecords - 1) / kPieceRecords : 0;
  // Piece p: the header before the first, then records [p, p + 1) * kPieceRecords.
  const auto format = [&](std::string& piece, int p) {
    piece.assign(p == 0 ? header : std::string());
    const int first = p * kPieceRecords, n = std::min(count - first, kPieceRecords);
    piece.reserve(piece.size() + std::size_t(n) * kTypicalRecord);
    append_records(piece, records + first, n);
  };
  const int members = team ? team->size() : 1;
  if (pieces == 0) return sink(header.data(), header.size());
  if (members <= 1 || pieces == 1) {
    std::string piece;
    for (int p = 0; p < pieces; ++p) {
      format(piece, p);
      if (!sink(piece.data(), piece.size())) return false;
    }
    return true;
  }
  // Rounds of one piece per member, in two sets of buffers: while a round
  // is formatted into one set, one task of the same run hands the previous
  // round in the other set to the sink, in order.
  const int per_round = members;
  const int rounds = (pieces + per_round - 1) / per_round;
  std::vector<std::string> buffers(2 * std::size_t(per_round));
  const auto buffer = [&](int p) -> std::string& {
    return buffers[std::size_t(p / per_round % 2 * per_round + p % per_round)];
  };
  bool taken = true;  // used by one task of a run at a time, and after the runs
  const auto hand_on = [&](int round) {
    const int end = std::min(pieces, (round + 1) * per_round);
    for (int p = round * per_round; p < end && taken; ++p)
      taken = sink(buffer(p).data(), buffer(p).size());
  };
  for (int r = 0; r < rounds && taken; ++r) {
    const int first = r * per_round, n = std::min(per_round, pieces - first);
    const int lead = r > 0 ? 1 : 0;  // the task that hands on round r - 1
    team->run(n + lead, [&](int task, int) {
      if (task < lead)
        hand_on(r - 1);
      else
        format(buffer(first + task - lead), first + task - lead);
    });
  }
  if (taken) hand_on(rounds - 1);
  return taken;
}
