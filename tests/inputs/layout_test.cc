// Key layouts and the whole-file check, and the folder batch's naming rules.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/records.h"
#include "tools/keys/layout.h"
#include "tools/master/inputs.h"

namespace {

// A worker key text of `n` key points with distinct values.
std::string worker_text(int n) {
  std::string s = std::to_string(n) + " 128\n";
  for (int k = 0; k < n; ++k) {
    s += std::to_string(10 + k) + ".250 " + std::to_string(20 + k) + ".500 2.000 -1.500\n";
    // The factor 7 shares no divisor with 200, so the 128 values of one key point all differ and a
    // moved value shows. A space follows the last value too, before the line end.
    for (int j = 0; j < 128; ++j) s += std::to_string((j * 7 + k) % 200) + " ";
    s += "\n";
  }
  return s;
}

TEST(KeyLayout, ClassicRegroupsTheWorkersWords) {
  const std::string w = worker_text(2);
  std::string c;
  ASSERT_TRUE(keyfiles::to_classic(w, c));
  // Header, then per key point the position line and 7 descriptor lines.
  std::vector<std::string> lines;
  // at ends just past the last line end, so comparing it with c.size() finds an unfinished last
  // line, which this loop would not collect.
  size_t at = 0;
  for (size_t nl; (nl = c.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(c.substr(at, nl - at));
  ASSERT_EQ(at, c.size()) << "ends with a line end";
  ASSERT_EQ(lines.size(), 1u + 2 * 8);
  EXPECT_EQ(lines[0], "2 128");
  EXPECT_EQ(lines[1], "10.250 20.500 2.000 -1.500");
  EXPECT_EQ(lines[9], "11.250 21.500 2.000 -1.500");
  // Six lines of 20 and one of 8 make the 128 values.
  const size_t counts[] = {20, 20, 20, 20, 20, 20, 8};
  for (int k = 0; k < 2; ++k) {
    std::string joined;
    for (int l = 0; l < 7; ++l) {
      const std::string& line = lines[2 + k * 8 + l];
      EXPECT_EQ(line.front() != ' ' && line.back() != ' ', true) << line;
      size_t words = 1;
      for (char ch : line) words += ch == ' ';
      EXPECT_EQ(words, counts[l]) << "key " << k << " line " << l;
      joined += line + " ";
    }
    std::string want;
    for (int j = 0; j < 128; ++j) want += std::to_string((j * 7 + k) % 200) + " ";
    // The space added after each line restores the worker's spacing, so the comparison is
    // independent of where the lines break.
    EXPECT_EQ(joined, want) << "values in order";
  }
  EXPECT_TRUE(keyfiles::complete(c, keyfiles::layout::classic));
  // The same values in the other grouping must be refused: the check covers line structure, not
  // just the number of words.
  EXPECT_FALSE(keyfiles::complete(c, keyfiles::layout::worker));

  std::string empty;
  ASSERT_TRUE(keyfiles::to_classic("0 128\n", empty));
  EXPECT_EQ(empty, "0 128\n");
}

TEST(KeyLayout, WholeFileCheck) {
  const std::string w = worker_text(3);
  std::string dropped_value = w;
  // The last " 1" in the text begins the value 14, which follows a 7. Removing those two
  // characters turns "7 14" into "74", so the line has 127 values.
  dropped_value.erase(dropped_value.rfind(" 1"), 2);
  // The edited rows rely on w beginning with "3 128": substr(1) drops the count, and substr(5)
  // drops both words but keeps the line end.
  struct {
    const char* what;
    std::string text;
    bool whole;
  } cases[] = {
      {"whole", w, true},
      {"no key points", "0 128\n", true},
      {"cut short", w.substr(0, w.size() / 2), false},
      {"last line end missing", w.substr(0, w.size() - 1), false},
      {"one key point fewer than announced", "4" + w.substr(1), false},
      {"a value missing", dropped_value, false},
      {"extra line", w + "1 2 3 4\n", false},
      {"wrong length word", "3 64" + w.substr(5), false},
      {"negative count", "-1 128\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keyfiles::complete(c.text, keyfiles::layout::worker), c.whole) << c.what;
  // The converter has to refuse a cut text itself rather than regroup what is there.
  std::string out;
  EXPECT_FALSE(keyfiles::to_classic(w.substr(0, w.size() / 2), out));
}

TEST(FolderBatch, DepotNamesFitTheWireAndStayUnique) {
  std::set<std::string> seen;
  const char* names[] = {"a.jpg",
                         "a.png",
                         "IMG 0001.JPG",
                         "ünïcödé.png",
                         "a-very-long-file-name-of-a-holiday-photo-from-2019.jpeg",
                         ".hidden.png",
                         "noext"};
  size_t i = 0;
  for (const char* n : names)
    for (size_t index : {size_t{0}, size_t{7}, size_t{999999}, size_t{12345678}}) {
      // i runs from 0 to 27 and is added to 0, 70, 9999990 or 123456780, so no number repeats.
      // That has to keep a.jpg and a.png apart, whose names become equal once the extension is
      // replaced.
      const std::string d = master::depot_name(index * 10 + i, n, ".pgm");
      // The limit is in bytes, not characters, which matters for the name with accented letters.
      EXPECT_LE(d.size(), kFileNameBytes - 1) << d;
      EXPECT_TRUE(master::plain_file_name(d)) << d;
      EXPECT_EQ(d.find(' '), std::string::npos) << d;
      EXPECT_TRUE(seen.insert(d).second) << d;
      EXPECT_EQ(d.substr(d.size() - 4), ".pgm");
      ++i;
    }
  // The number is padded to six digits, the old extension gives way to the new one, and a space
  // becomes an underscore.
  EXPECT_EQ(master::depot_name(3, "scene1.pgm", ".key"), "000003-scene1.key");
  EXPECT_EQ(master::depot_name(3, "IMG 0001.JPG", ".pgm"), "000003-IMG_0001.pgm");
}

TEST(FolderBatch, WhatIsTakenAndWhy) {
  using master::entry_kind;
  // An empty reason means the entry is not skipped. The same folder gives a reason or none
  // depending on recursive, and fifo.png shows that the kind counts even when the extension is an
  // image's.
  struct {
    const char* rel;
    entry_kind kind;
    bool recursive;
    const char* why;
  } cases[] = {
      {"a.png", entry_kind::regular, false, ""},
      {"sub/UPPER.PGM", entry_kind::regular, true, ""},
      {"notes.txt", entry_kind::regular, false, "not an image (extension .txt)"},
      {"README", entry_kind::regular, false, "not an image (no extension)"},
      {"old/a.key", entry_kind::regular, true, "-"},
      {"sub", entry_kind::directory, false, "a folder (--recursive takes sub-folders)"},
      {"sub", entry_kind::directory, true, ""},
      {"link", entry_kind::link_to_directory, true, "a symbolic link to a folder (not followed)"},
      {"fifo.png", entry_kind::other, false, "not a regular file"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(master::skip_reason(c.rel, c.kind, c.recursive), c.why) << c.rel;
}

}  // namespace
