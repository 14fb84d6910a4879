// PGM loaders: one table of files through both loaders (path and memory),
// with the result, the failure message, the stored fields and a few samples.
#include "image/pgm.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

// Feeds small PGM files built in code, and a few photos from disk, to the two overloads of
// Tarn::load_image, one given a path and one a buffer with its length. load() is the common route:
// it sets a record to kBefore, turns on Tarn::verbose, captures stdout and returns the results as
// an outcome. The table test joins cases() to kReasons by case name, so a new failing case needs
// an entry in both. Tarn::verbose is shared by the tests and must go back to 0, because the quiet
// test counts on finding it so. Samples from a successful load belong to the test, which frees
// them with delete[].
enum class via { path, memory };

// Anything but path reads as memory, here and in load(), so a third enumerator would need its own
// branch in both.
const char* name_of(via v) { return v == via::path ? "path" : "memory"; }

// Nothing is freed when this goes out of scope. After a success the caller must delete[]
// image.data; after a failure that pointer still leads to marker_sample, which is not on the heap
// and must not be freed.
struct outcome {
  // 0 for a loaded file, 1 for a refused one.
  int result;
  std::string message;  // what a failing loader prints under verbose
  Tarn::pgm_image image;
  Tarn::pgm_status why;  // the reason the loader reports
};

// Its address gives kBefore a data pointer that is not null and that no allocation can return, so
// a failed load that clears or replaces the pointer shows up in the byte comparison. The value
// itself does not matter.
float marker_sample;
// What the record holds before each load; a failed load must leave it so.
const Tarn::pgm_image kBefore{&marker_sample, 11, 12, 13, 14, 15, 16};

// Loads `file` through one loader with verbose on, the memory loader reading
// from an allocation of exactly the file's length.
outcome load(via v, const std::string& file, harness::TempDir& dir) {
  // The result and the reason start out as success, so a failing load passes its checks only if
  // the loader sets both itself.
  outcome o{0, "", kBefore, Tarn::pgm_status::ok};
  Tarn::verbose = 1;
  // GoogleTest allows one stdout capture at a time, so load() must not be called while a test has
  // its own capture open.
  testing::internal::CaptureStdout();
  if (v == via::path) {
    const std::string path = dir / "in.pgm";
    // Path loads in one directory share this name, so each case relies on the write replacing the
    // previous case's file.
    harness::write_file(path, file);
    o.result = Tarn::load_image(path, o.image, &o.why);
  } else {
    // A std::string keeps a terminating zero after its contents, which would hide a read one byte
    // too far; this array ends at the last byte of the file. For an empty file new char[0] still
    // gives a pointer that is not null, and the copy of zero bytes does nothing.
    std::unique_ptr<char[]> bytes(new char[file.size()]);
    std::memcpy(bytes.get(), file.data(), file.size());
    o.result = Tarn::load_image(o.image, bytes.get(), file.size(), &o.why);
  }
  o.message = testing::internal::GetCapturedStdout();
  // Later tests expect silence unless they turn this on themselves.
  Tarn::verbose = 0;
  return o;
}

// Building from numbers keeps zero bytes, where a string made from a literal would end at the
// first one. 255 becomes the byte 0xff whether or not char is signed.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(char(v));
  return s;
}

// The texts are compared whole, so a loader that adds a prefix or a line end fails. They are
// coarser than the reasons: a file that ends too early is st::truncated in both places, but prints
// kHeader for "P5\n2" and kLoading for a raster one byte short.
const char kNotPgm[] = "Image is not in PGM format";
const char kNot8Bit[] = "Only 8-bit PGM files are supported";
const char kHeader[] = "PGM header reading error";
const char kLoading[] = "File loading error";

// Rows are filled by position, so the order of the fields is part of the table. A failing row can
// stop after the failure text, since the fields behind it have defaults that are not looked at.
struct loader_case {
  // Also the key into kReasons, so the spelling must match there. Two rows may share a name, as
  // "comment of plain words" does, but if both fail they share one reason.
  const char* name;
  std::vector<via> loaders;
  std::string file;
  const char* failure;  // nullptr: loads
  // The first tag fills the row pair and the second the column pair: "#0#2Z" before the size and
  // "#1#3Z" after it give tile_row 0, tile_rows 2, tile_col 1, tile_cols 3. A place without a tag
  // gives -1 for its pair.
  int32_t width = 0, height = 0, tile_row = 0, tile_rows = 0, tile_col = 0, tile_cols = 0;
  // Index into the samples and the value expected there. An empty list leaves the samples
  // unchecked; an index must stay below width * height, as the test does not check it.
  std::vector<std::pair<size_t, float>> samples = {};
};

// The single-loader lists are for files with comments, where the two differ: the path loader takes
// a comment to the end of its line, the memory loader takes one word.
const std::vector<via> kBoth{via::path, via::memory};
const std::vector<via> kPathOnly{via::path};
const std::vector<via> kMemoryOnly{via::memory};

std::string tagged_640x480() {
  std::string raster(640 * 480, '\0');
  // The step 7 is odd, so the bytes run through all 256 values before they repeat, blanks, digits
  // and '#' among them. The second byte is already 10, a line feed, so a loader that skips blanks
  // too eagerly at the start of the raster shifts the samples. The last one is (307199 * 7 + 3) &
  // 0xff = 252.
  for (size_t i = 0; i < raster.size(); ++i) raster[i] = char((i * 7 + 3) & 0xff);
  return "P5\n#0#2Z\n640 480\n#1#3Z\n255\n" + raster;
}

// Several rows sit right at a limit. 16384 x 16384 is 2^28 = 268435456 samples and passes the size
// check, while 65536 x 4097 is 268500992, which is 65536 more, and is refused. For the memory
// loader a comment word counts its '#': '#' and 1022 letters load, '#' and 1023 letters do not.
std::vector<loader_case> cases() {
  // Divided by 255 these give 0, 0.2, 0.4 and 1, so the expected samples can be written as short
  // decimals.
  const std::string four = bytes({0, 51, 102, 255});
  return {
      {"tags at both tag positions",
       kBoth,
       tagged_640x480(),
       nullptr,
       640,
       480,
       0,
       2,
       1,
       3,
       {{0, 3 / 255.0f}, {1, 10 / 255.0f}, {307199, float((307199 * 7 + 3) & 0xff) / 255.0f}}},
      {"no comments: tags -1",
       kBoth,
       "P5\n2 2\n255\n" + four,
       nullptr,
       2,
       2,
       -1,
       -1,
       -1,
       -1,
       {{0, 0.0f}, {1, 0.2f}, {2, 0.4f}, {3, 1.0f}}},
      {"first tag only", kBoth, "P5\n#4#5Z\n2 2\n255\n" + four, nullptr, 2, 2, 4, 5, -1, -1, {}},
      {"second tag only", kBoth, "P5\n2 2\n#6#7Z\n255\n" + four, nullptr, 2, 2, -1, -1, 6, 7, {}},
      {"tag without final Z is skipped",
       kBoth,
       "P5\n#0#2\n2 2\n255\n" + four,
       nullptr,
       2,
       2,
       -1,
       -1,
       -1,
       -1,
       {}},
      {"one-word comment is skipped",
       kBoth,
       "P5\n#note\n2 2\n#more\n255\n" + four,
       nullptr,
       2,
       2,
       -1,
       -1,
       -1,
       -1,
       {}},
      {"tag between width and height is never taken",
       kBoth,
       "P5\n2\n#1#2Z\n2\n255\n" + four,
       nullptr,
       2,
       2,
       -1,
       -1,
       -1,
       -1,
       {}},
      {"comment of plain words",
       kPathOnly,
       "P5\n# made by hand\n2 2\n255\n" + four,
       nullptr,
       2,
       2,
       -1,
       -1,
       -1,
       -1,
       {}},
      // In memory a comment is one word: the next word is taken for the width.
      {"comment of plain words", kMemoryOnly, "P5\n# made by hand\n2 2\n255\n" + four, kHeader},
      {"maximum value 255",
       kBoth,
       "P5\n1 1\n255\n" + bytes({255}),
       nullptr,
       1,
       1,
       -1,
       -1,
       -1,
       -1,
       {{0, 1.0f}}},
      {"maximum value 256", kBoth, "P5\n1 1\n256\n" + bytes({255}), kNot8Bit},
      {"binary scale is 255 whatever the maximum",
       kBoth,
       "P5\n1 1\n100\n" + bytes({100}),
       nullptr,
       1,
       1,
       -1,
       -1,
       -1,
       -1,
       {{0, 100 / 255.0f}}},
      {"text scale is the maximum value",
       kBoth,
       "P2\n1 1\n100\n100\n",
       nullptr,
       1,
       1,
       -1,
       -1,
       -1,
       -1,
       {{0, 1.0f}}},
      {"text raster",
       kBoth,
       "P2\n2 1\n4\n0 4\n",
       nullptr,
       2,
       1,
       -1,
       -1,
       -1,
       -1,
       {{0, 0.0f}, {1, 1.0f}}},
      {"text raster, free-form spacing",
       kBoth,
       "P2\n3 1\n255\n 51\n\n\t102   255",
       nullptr,
       3,
       1,
       -1,
       -1,
       -1,
       -1,
       {{0, 0.2f}, {1, 0.4f}, {2, 1.0f}}},
      {"binary raster one byte short", kBoth, "P5\n2 2\n255\n" + four.substr(0, 3), kLoading},
      {"text raster one sample short", kBoth, "P2\n2 2\n255\n1 2 3\n", kLoading},
      {"text sample that is no number", kBoth, "P2\n2 1\n255\n1 x\n", kLoading},
      {"magic P6", kBoth, "P6\n1 1\n255\nxyz", kNotPgm},
      {"magic Q5", kBoth, "Q5\n1 1\n255\nx", kNotPgm},
      {"empty file", kBoth, "", kNotPgm},
      {"header cut short", kBoth, "P5\n2", kHeader},
      {"width that is no number", kBoth, "P5\nx 2\n255\n" + four, kHeader},
      {"width beyond int", kBoth, "P5\n99999999999 1\n255\n" + four, kHeader},
      {"width 4000000000", kBoth, "P5\n4000000000 1\n255\n" + four, kHeader},
      {"width -5", kBoth, "P5\n-5 1\n255\n" + four, kHeader},
      {"maximum value beyond int", kBoth, "P5\n2 2\n99999999999\n" + four, kNot8Bit},
      // Two comments in one place, in each of the places and in both
      // forms, are refused as such (never read as another image).
      {"two comment lines after the magic", kPathOnly, "P5\n# a\n# b\n2 2\n255\n" + four, kHeader},
      // In memory "a" is taken for the width.
      {"two comment lines after the magic, in memory", kMemoryOnly,
       "P5\n# a\n# b\n2 2\n255\n" + four, kHeader},
      {"two comment words after the magic", kBoth, "P5\n#c1\n#c2\n2 2\n255\n" + four, kHeader},
      {"two comments after the width", kBoth, "P2\n2\n#c1\n#c2\n2\n4\n0 1 2 3\n", kHeader},
      {"two comments after the height", kBoth, "P5\n2 2\n#c1\n#c2\n255\n" + four, kHeader},
      {"GIMP header and one more comment", kPathOnly,
       "P5\n# CREATOR: GIMP PNM Filter Version 1.1\n#c2\n2 2\n255\n" + four, kHeader},

      {"zero width", kBoth, "P5\n0 2\n255\n" + four, kHeader},
      {"negative height", kBoth, "P5\n2 -2\n255\n" + four, kHeader},
      {"width x height beyond the limit", kBoth, "P5\n65536 4097\n255\n" + four, kHeader},
      // 2^28 samples pass the limit; the short raster is found before the
      // gigabyte for the samples would be allocated.
      {"largest size, raster missing", kBoth, "P5\n16384 16384\n255\n" + four, kLoading},
      {"comment line of 1024 characters", kPathOnly,
       "P5\n#" + std::string(1024, 'c') + "\n2 2\n255\n" + four, kHeader},
      {"comment word of 1024 characters", kMemoryOnly,
       "P5\n#" + std::string(1023, 'c') + "\n2 2\n255\n" + four, kHeader},
      // No scale for the samples: refused, not turned into infinities.
      {"maximum value 0, text", kBoth, "P2\n1 1\n0\n0\n", kHeader},
      {"maximum value 0, binary", kBoth, "P5\n1 1\n0\n" + bytes({0}), kHeader},
      {"negative maximum value", kBoth, "P5\n1 1\n-5\n" + bytes({0}), kHeader},
      {"text sample above the maximum value", kBoth, "P2\n2 1\n4\n0 5\n", kLoading},
      {"negative text sample", kBoth, "P2\n2 1\n4\n-1 4\n", kLoading},
      {"comment line of 1023 characters",
       kBoth,
       "P5\n#" + std::string(1022, 'c') + "\n2 2\n255\n" + four,
       nullptr,
       2,
       2,
       -1,
       -1,
       -1,
       -1,
       {}},
  };
}

// The reason each failing case of the table is refused for, both loaders.
using st = Tarn::pgm_status;
// The lookup is by name alone, without the loader. Reasons tell apart what the messages do not: a
// width of -5 and a width of 4000000000 both print kHeader, but one is bad_dimensions and the
// other too_large. An entry that no case uses goes unnoticed.
const std::map<std::string, Tarn::pgm_status> kReasons = {
    {"comment of plain words", st::header_error},
    {"maximum value 256", st::sixteen_bit},
    {"binary raster one byte short", st::truncated},
    {"text raster one sample short", st::truncated},
    {"text sample that is no number", st::bad_sample},
    {"magic P6", st::not_pgm},
    {"magic Q5", st::not_pgm},
    {"empty file", st::not_pgm},
    {"header cut short", st::truncated},
    {"width that is no number", st::header_error},
    {"width beyond int", st::too_large},
    {"width 4000000000", st::too_large},
    {"width -5", st::bad_dimensions},
    {"maximum value beyond int", st::sixteen_bit},
    {"two comment lines after the magic", st::misplaced_comment},
    {"two comment lines after the magic, in memory", st::header_error},
    {"two comment words after the magic", st::misplaced_comment},
    {"two comments after the width", st::misplaced_comment},
    {"two comments after the height", st::misplaced_comment},
    {"GIMP header and one more comment", st::misplaced_comment},

    {"zero width", st::bad_dimensions},
    {"negative height", st::bad_dimensions},
    {"width x height beyond the limit", st::too_large},
    {"largest size, raster missing", st::truncated},
    {"comment line of 1024 characters", st::header_error},
    {"comment word of 1024 characters", st::header_error},
    {"maximum value 0, text", st::bad_maxval},
    {"maximum value 0, binary", st::bad_maxval},
    {"negative maximum value", st::bad_maxval},
    {"text sample above the maximum value", st::bad_sample},
    {"negative text sample", st::bad_sample},
};

TEST(Loaders, EveryReasonHasItsOwnText) {
  std::set<std::string> texts;
  // Walks the enumerators as integers, so they must follow one another without gaps and
  // misplaced_comment must stay the last; a reason added behind it would not be tested.
  for (int i = int(st::not_pgm); i <= int(st::misplaced_comment); ++i) {
    std::string t = Tarn::pgm_status_text(st(i));
    EXPECT_FALSE(t.empty()) << i;
    texts.insert(t);
  }
  // The set drops repeated texts, so two reasons with the same words make it smaller. The last
  // value equals the number of reasons because ok is 0 and not_pgm is 1.
  EXPECT_EQ(texts.size(), size_t(int(st::misplaced_comment)));
  EXPECT_STREQ(Tarn::pgm_status_text(st::ok), "");
}

TEST(Loaders, TableOfFiles) {
  harness::TempDir dir;
  for (const loader_case& c : cases()) {
    for (via v : c.loaders) {
      SCOPED_TRACE(std::string(c.name) + " (" + name_of(v) + " loader)");
      outcome o = load(v, c.file, dir);
      if (c.failure != nullptr) {
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.message, c.failure);
        auto reason = kReasons.find(c.name);
        // This has to stop the test, because the next line dereferences the iterator.
        ASSERT_NE(reason, kReasons.end()) << "no reason listed";
        EXPECT_EQ(o.why, reason->second) << Tarn::pgm_status_text(o.why);
        // Comparing the raw bytes covers the data pointer and the six numbers at once.
        EXPECT_EQ(std::memcmp(&o.image, &kBefore, sizeof kBefore), 0) << "record changed";
        // Skips the delete[] below: the record still points at marker_sample.
        continue;
      }
      // Going on after a failed load would index and free marker_sample, so this stops the test.
      ASSERT_EQ(o.result, 0) << o.message;
      // A successful load prints nothing, even under verbose.
      EXPECT_EQ(o.message, "");
      EXPECT_EQ(o.why, Tarn::pgm_status::ok);
      EXPECT_EQ(o.image.width, c.width);
      EXPECT_EQ(o.image.height, c.height);
      EXPECT_EQ(o.image.tile_row, c.tile_row);
      EXPECT_EQ(o.image.tile_rows, c.tile_rows);
      EXPECT_EQ(o.image.tile_col, c.tile_col);
      EXPECT_EQ(o.image.tile_cols, c.tile_cols);
      for (auto [index, value] : c.samples) EXPECT_FLOAT_EQ(o.image.data[index], value) << index;
      delete[] o.image.data;
    }
  }
}

TEST(Loaders, MissingPathIsNotPgm) {
  harness::TempDir dir;
  Tarn::pgm_image image = kBefore;
  Tarn::verbose = 1;
  testing::internal::CaptureStdout();
  // Called without the third argument, so the reason is optional. A file that cannot be opened
  // gives the same message as a wrong magic number.
  EXPECT_EQ(Tarn::load_image(dir / "absent.pgm", image), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kNotPgm);
  // The checks above are EXPECT, not ASSERT, so a failure still reaches this reset.
  Tarn::verbose = 0;
  EXPECT_EQ(std::memcmp(&image, &kBefore, sizeof kBefore), 0);
}

TEST(Loaders, QuietWithoutVerbose) {
  harness::TempDir dir;
  harness::write_file(dir / "bad.pgm", "P5\n1 1\n256\nx");
  Tarn::pgm_image image = kBefore;
  // One capture spans both loaders. Verbose is not touched here and must still be 0 from the tests
  // that ran earlier.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Tarn::load_image(dir / "bad.pgm", image), 1);
  char text[] = "P6";
  EXPECT_EQ(Tarn::load_image(image, text, 2), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Every prefix of a valid file fails cleanly in memory: the loader never
// reads past the length it is given (the allocation is exact, so ASan would
// see it) and never stores a partial image.
TEST(Loaders, EveryTruncationOfAMemoryBufferFails) {
  harness::TempDir dir;
  // Both files end exactly where the last sample does. The text file's last sample is the single
  // digit 6 with no line end after it: with "16" the prefix ending in "1" would hold six samples
  // and load, and so would a prefix that lost only a final line end.
  const std::string files[] = {"P5\n#0#2Z\n3 2\n#1#3Z\n255\n" + std::string(6, 'a'),
                               "P2\n#0#2Z\n3 2\n#1#3Z\n255\n1 2 3\n4 5 6"};
  for (const std::string& file : files) {
    for (size_t length = 0; length < file.size(); ++length) {
      SCOPED_TRACE(file.substr(0, length));
      outcome o = load(via::memory, file.substr(0, length), dir);
      EXPECT_EQ(o.result, 1);
      // kNot8Bit is left out on purpose: cutting "255" short leaves 2 or 25, both still 8-bit
      // maximum values, so the failure must be a missing part instead.
      EXPECT_TRUE(o.message == kNotPgm || o.message == kHeader || o.message == kLoading)
          << o.message;
      EXPECT_EQ(std::memcmp(&o.image, &kBefore, sizeof kBefore), 0);
    }
    // The uncut file has to load, or the prefixes might have failed for some reason other than
    // being cut.
    outcome whole = load(via::memory, file, dir);
    ASSERT_EQ(whole.result, 0) << whole.message;
    delete[] whole.image.data;
  }
}

// Tags come only from the file being loaded: an untagged file loaded into the
// record of a tagged one gets -1 in all four places.
TEST(Loaders, UntaggedFileAfterTaggedOne) {
  harness::TempDir dir;
  for (via v : kBoth) {
    SCOPED_TRACE(name_of(v));
    outcome tagged = load(v, "P5\n#1#2Z\n1 1\n#0#3Z\n255\nx", dir);
    ASSERT_EQ(tagged.result, 0);
    EXPECT_EQ(tagged.image.tile_rows, 2);
    delete[] tagged.image.data;
    // load() starts from kBefore, whose tag fields hold 13 to 16, so a -1 below was stored by this
    // load. A tag kept inside the loader from the file before would show up as 1, 2, 0 or 3.
    outcome plain = load(v, "P5\n1 1\n255\ny", dir);
    ASSERT_EQ(plain.result, 0);
    EXPECT_EQ(plain.image.tile_row, -1);
    EXPECT_EQ(plain.image.tile_rows, -1);
    EXPECT_EQ(plain.image.tile_col, -1);
    EXPECT_EQ(plain.image.tile_cols, -1);
    delete[] plain.image.data;
  }
}

TEST(Comment, ExtractorTakesOneLineOrPutsBack) {
  std::istringstream in("  #0#2Z\n640 #x");
  Tarn::_comment c;
  std::strcpy(c.text, "old");
  in >> c;
  // Leading blanks and the first '#' are dropped; the '#' inside the text stays.
  EXPECT_STREQ(c.text, "0#2Z");
  in >> c;  // "640" is no comment: put back, text untouched
  // Finding no comment must not set a fail bit, or the width could not be read next.
  EXPECT_TRUE(in.good());
  EXPECT_STREQ(c.text, "0#2Z");
  int width = 0;
  in >> width;
  // A digit lost while looking for '#' would make this 40.
  EXPECT_EQ(width, 640);
  in >> c;
  // A comment that ends with the input instead of a line end is still taken.
  EXPECT_STREQ(c.text, "x");
}

// The two loaders give bit-identical samples for the real photos.
TEST(Loaders, BothLoadersAgreeOnPhotos) {
  const std::string dir = SIFT_SOURCE_DIR "/tests/data";
  // Missing photos fail the test instead of skipping it.
  ASSERT_TRUE(harness::file_exists(dir + "/camera.pgm")) << "no test photos in " << dir;
  for (const char* name : {"camera.pgm", "camera_7x5.pgm", "cliffs_640x480.pgm"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    std::string file = harness::read_file(path);
    Tarn::pgm_image by_path = kBefore, in_memory = kBefore;
    ASSERT_EQ(Tarn::load_image(path, by_path), 0);
    ASSERT_EQ(Tarn::load_image(in_memory, &file[0], file.size()), 0);
    // The sizes must agree first, because the comparison below uses one length for both arrays.
    ASSERT_EQ(by_path.width, in_memory.width);
    ASSERT_EQ(by_path.height, in_memory.height);
    const size_t n = size_t(by_path.width) * size_t(by_path.height);
    EXPECT_EQ(std::memcmp(by_path.data, in_memory.data, n * sizeof(float)), 0);
    // The raster is the file's last n bytes; each sample is its byte / 255.
    const unsigned char* raster =
        reinterpret_cast<const unsigned char*>(file.data()) + file.size() - n;
    // The expected value is divided in double and then rounded to float, and the comparison is
    // exact, so a loader that rounds differently in the last bit fails here. Every 97th sample is
    // enough, as the two arrays are already known to be identical.
    for (size_t i = 0; i < n; i += 97) ASSERT_EQ(by_path.data[i], float(raster[i] / 255.0)) << i;
    delete[] by_path.data;
    delete[] in_memory.data;
  }
}

}  // namespace
