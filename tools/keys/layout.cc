// Key layouts: both are read as lines of blank-separated words; the layout
// fixes how many words each line of a key point holds.
#include "tools/keys/layout.h"

#include <cstdlib>
#include <vector>

namespace keyfiles {

namespace {

constexpr int kDescriptorValues = 128;
// Words per line of one key point: the position line, then descriptors.
const std::vector<int>& line_words(layout l) {
  static const std::vector<int> worker{4, 128};
  static const std::vector<int> classic{4, 20, 20, 20, 20, 20, 20, 8};
  return l == layout::worker ? worker : classic;
}

// Splits `text` into lines (each ended by '\n') of words; false when the
// text does not end with a line end.
bool split(const std::string& text, std::vector<std::vector<std::string>>& lines) {
  if (text.empty() || text.back() != '\n') return false;
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      if (c == '\n') {
        lines.push_back(std::move(words));
        words.clear();
      }
    } else {
      word += c;
    }
  }
  return true;
}

// The number of key points of a header line, or -1.
long header_count(const std::vector<std::string>& header) {
  if (header.size() != 2 || header[1] != "128" || header[0].empty()) return -1;
  char* end = nullptr;
  const long n = std::strtol(header[0].c_str(), &end, 10);
  if (*end != '\0' || n < 0 || header[0][0] == '-' || header[0][0] == '+') return -1;
  return n;
}

bool check(const std::vector<std::vector<std::string>>& lines, layout l) {
  if (lines.empty()) return false;
  const long n = header_count(lines[0]);
  const std::vector<int>& per = line_words(l);
  if (n < 0 || lines.size() != 1 + size_t(n) * per.size()) return false;
  for (size_t i = 1; i < lines.size(); ++i)
    if (lines[i].size() != size_t(per[(i - 1) % per.size()])) return false;
  return true;
}

}  // namespace

bool parse_layout(const std::string& name, layout& out) {
  if (name == "worker")
    out = layout::worker;
  else if (name == "classic")
    out = layout::classic;
  else
    return false;
  return true;
}

bool complete(const std::string& text, layout l) {
  std::vector<std::vector<std::string>> lines;
  return split(text, lines) && check(lines, l);
}

bool to_classic(const std::string& worker_text, std::string& out) {
  std::vector<std::vector<std::string>> lines;
  if (!split(worker_text, lines) || !check(lines, layout::worker)) return false;
  std::string text = lines[0][0] + " 128\n";
  text.reserve(worker_text.size() + worker_text.size() / 64);
  const std::vector<int>& per = line_words(layout::classic);
  for (size_t k = 1; k + 1 < lines.size(); k += 2) {
    const std::vector<std::string>& pos = lines[k];
    text += pos[0] + ' ' + pos[1] + ' ' + pos[2] + ' ' + pos[3] + '\n';
    const std::vector<std::string>& d = lines[k + 1];
    size_t at = 0;
    for (size_t line = 1; line < per.size(); ++line) {
      for (int j = 0; j < per[line]; ++j, ++at) {
        if (j) text += ' ';
        text += d[at];
      }
      text += '\n';
    }
    static_assert(kDescriptorValues == 6 * 20 + 8, "seven lines hold one descriptor");
  }
  out = std::move(text);
  return true;
}

bool relayout(const std::string& worker_text, layout l, std::string& out) {
  if (l == layout::classic) return to_classic(worker_text, out);
  out = worker_text;
  return true;
}

}  // namespace keyfiles
