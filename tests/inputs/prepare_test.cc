// Input preparation: every format in, the grey PGM the worker reads out,
// with the documented grey weights, depth scaling, alpha and orientation;
// PGMs the worker already reads go on byte for byte; refusals name the file
// and the decoder's reason. Fixtures are a few dozen pixels, written here
// with libvips or by hand.
#include <gtest/gtest.h>

#include <vips/vips8>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/pgm.h"
#include "tests/inputs/vips_encode.h"
#include "tests/support/harness.h"
#include "tools/prepare/prepare.h"

namespace {

// Builds small images in many encodings, runs them through prepare::prepare_bytes or
// prepare::prepare_file, and compares the PGM in the resulting image_t with values worked out
// separately in integer arithmetic. A PGM comes out in one of three ways: unchanged, with its
// header rewritten ahead of its own samples, or as a plain P5 file whose raster raster_of() cuts
// out. The pattern functions supply both the pixels and the expected greys, so a change to one
// must be carried into the other. Larger decoded files are checked against plain_conversion().
// Direct libvips calls need prepare::start_decoder() first.
constexpr int kW = 24, kH = 16;

// A grey pattern with every value class: dark, bright, mid.
int grey_at(int x, int y) { return (x * 11 + y * 7) % 256; }

// The file of `img` in the format and with the options `suffix` names,
// with an EXIF orientation when one is given.
std::string encoded(vips::VImage img, const char* suffix, int orientation = 0) {
  // A VImage is a shared handle, so the orientation is set on a copy to leave the caller's image
  // as it was.
  img = img.copy();
  // 0 stands for no orientation at all; EXIF values run from 1 to 8.
  if (orientation) img.set("orientation", orientation);
  return vips_file(img, suffix);
}

// One encoded file of a libvips image with `bands` bands of `T`.
template <typename T>
std::string encode(const std::vector<T>& px, int bands, VipsBandFormat f, const char* suffix) {
  // Make sure libvips is running before the first direct use.
  prepare::start_decoder();
  // libvips does not copy these pixels, so px must stay alive until encoded() has written the
  // file.
  vips::VImage img = vips::VImage::new_from_memory(const_cast<T*>(px.data()), px.size() * sizeof(T),
                                                   kW, kH, bands, f);
  // Pixels taken from memory carry no colour meaning, so it is set here. The 16-bit kinds matter
  // most: the PNG saver picks its depth from them, and the 16-bit cases would otherwise not test
  // 16-bit files. 8-bit grey is left as it is.
  if (bands >= 3)
    img = img.copy(vips::VImage::option()->set("interpretation", f == VIPS_FORMAT_USHORT
                                                                     ? VIPS_INTERPRETATION_RGB16
                                                                     : VIPS_INTERPRETATION_sRGB));
  else if (f == VIPS_FORMAT_USHORT)
    img = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
  return encoded(img, suffix);
}

std::vector<uint8_t> grey8() {
  std::vector<uint8_t> v;
  // Row by row, so pixel (x, y) is at y * kW + x, the index the expected values use.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) v.push_back(uint8_t(grey_at(x, y)));
  return v;
}

// 16-bit samples whose low byte matters for rounding.
std::vector<uint16_t> grey16() {
  std::vector<uint16_t> v;
  // 257 is 65535 / 255, so grey * 257 is the exact 16-bit form of a grey, and the added 0, 60 or
  // 120 stays below half a step. At (20, 0) the sample is 220 * 257 + 120 = 56660: rounding gives
  // 220, but taking the high byte gives 221. At (20, 5) the sum 65655 wraps to 119, so expected
  // values must come from this vector and not from grey_at().
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) v.push_back(uint16_t(grey_at(x, y) * 257 + (x % 3) * 60));
  return v;
}

// Three different bands, so swapped channels change the grey. x * 10 reaches 230 and y * 15
// reaches 225, so neither wraps. The from_rgb lambda repeats these formulas and must change with
// them.
std::vector<uint8_t> rgb8() {
  std::vector<uint8_t> v;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      v.push_back(uint8_t(x * 10));
      v.push_back(uint8_t(y * 15));
      v.push_back(uint8_t(grey_at(x, y)));
    }
  return v;
}

// Rounds to the nearest whole number, halves upwards when b is even: round_div(7, 2) is (7 + 1) /
// 2 = 4. The arguments are unsigned, so it does not suit negative values.
int round_div(uint64_t a, uint64_t b) { return int((a + b / 2) / b); }
// The weights add up to 1000, so equal channels keep their value: white stays 255.
int luma(int r, int g, int b) { return round_div(299u * r + 587u * g + 114u * b, 1000); }

// Ends in exactly one line end. In the binary formats the raster starts right after it, and one
// more byte would be read as a sample.
std::string pnm_header(const char* magic, int maxval) {
  return std::string(magic) + "\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n" +
         std::to_string(maxval) + "\n";
}

// The raster of a canonical result; empty when the header is not canonical.
std::string raster_of(const prepare::image_t& im) {
  const std::string head =
      "P5\n" + std::to_string(im.width) + " " + std::to_string(im.height) + "\n255\n";
  // The header is rebuilt from the width and height fields, so a file that disagrees with its own
  // fields also gives an empty raster, and the callers' size check then fails.
  if (im.pgm.compare(0, head.size(), head) != 0) return "";
  return im.pgm.substr(head.size());
}

// The test asks in a fixed order: passes_through compares the whole file, a maximum value in
// comment_dropped_maxval compares with without_comment(), and otherwise the decoded pixels are
// checked. expected is used in the last of these only.
struct format_case {
  const char* what;
  // A function and not a string, so libvips encodes a file when its case runs and not while the
  // table is built.
  std::function<std::string()> file;
  std::function<int(int, int)> expected;  // -1: lossy, only checked loosely
  bool passes_through;
  // A P2 file that the worker reads but for its comment goes on with its
  // header written without it and its own raster: the maximum value there.
  int comment_dropped_maxval = 0;
};

// A P2 file of the cases below as written without its comment: the header
// "P2\n<w> <h>\n<maxval>\n" and the file's own raster.
std::string without_comment(const std::string& file, int maxval) {
  // The first match ends the header because neither the comment nor the size line contains the
  // maximum value on a line of its own. Spacing in the size line is made plain as well: "24   16"
  // comes out as "24 16".
  const std::string end_of_header = "\n" + std::to_string(maxval) + "\n";
  const size_t raster = file.find(end_of_header) + end_of_header.size();
  return "P2\n" + std::to_string(kW) + " " + std::to_string(kH) + end_of_header +
         file.substr(raster);
}

TEST(Prepare, EveryFormatGivesTheGreyImageTheWorkerReads) {
  const auto g = [](int x, int y) { return grey_at(x, y); };
  // Maps 0..65535 onto 0..255 with rounding. The whole vector is rebuilt for each pixel, which is
  // cheap at 384 samples.
  const auto from16 = [](int x, int y) {
    return round_div(uint64_t(grey16()[y * kW + x]) * 255, 65535);
  };
  const auto from_rgb = [](int x, int y) { return luma(x * 10, y * 15, grey_at(x, y)); };
  // The JPEG cases have no exact expectation because the codec is lossy.
  const format_case cases[] = {
      {"PNG grey", [] { return encode(grey8(), 1, VIPS_FORMAT_UCHAR, ".png"); }, g, false},
      {"PNG 16-bit grey", [] { return encode(grey16(), 1, VIPS_FORMAT_USHORT, ".png"); }, from16,
       false},
      {"PNG colour", [] { return encode(rgb8(), 3, VIPS_FORMAT_UCHAR, ".png"); }, from_rgb, false},
      {"TIFF 16-bit grey", [] { return encode(grey16(), 1, VIPS_FORMAT_USHORT, ".tif"); }, from16,
       false},
      {"TIFF colour", [] { return encode(rgb8(), 3, VIPS_FORMAT_UCHAR, ".tif"); }, from_rgb, false},
      {"WebP lossless colour",
       [] { return encode(rgb8(), 3, VIPS_FORMAT_UCHAR, ".webp[lossless]"); }, from_rgb, false},
      {"JPEG colour", [] { return encode(rgb8(), 3, VIPS_FORMAT_UCHAR, ".jpg[Q=95]"); }, nullptr,
       false},
      {"JPEG grey", [] { return encode(grey8(), 1, VIPS_FORMAT_UCHAR, ".jpg[Q=95]"); }, nullptr,
       false},
      {"P5 plain",
       [] {
         auto v = grey8();
         return pnm_header("P5", 255) + std::string(v.begin(), v.end());
       },
       g, true},
      {"P5 with an editor's comment",
       [] {
         // The worker's in-memory loader takes one word as a comment and would read the next as
         // the width, so this file cannot go on unchanged.
         auto v = grey8();
         return "P5\n# CREATOR: GIMP PNM Filter Version 1.1\n" + std::to_string(kW) + " " +
                std::to_string(kH) + "\n255\n" + std::string(v.begin(), v.end());
       },
       g, false},
      {"P5 with tile tags",
       [] {
         // Tile tags are one-word comments that the loader reads itself. Passing the file on
         // untouched keeps them; a plain header would lose the tile's place.
         auto v = grey8();
         return "P5\n#0#2Z\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n#1#3Z\n255\n" +
                std::string(v.begin(), v.end());
       },
       g, true},
      {"P2 free-form with a comment",
       [] {
         std::string s = "P2\n# written by hand\n" + std::to_string(kW) + "   " +
                         std::to_string(kH) + "\n255\n";
         // Multiples of 5 are followed by a line end and other samples by a space, so lines have
         // uneven lengths and a reader that expects one row per line fails. The result must keep
         // this spacing too, as the raster is compared as text.
         for (uint8_t b : grey8()) s += std::to_string(b) + ((b % 5) ? " " : "\n");
         return s;
       },
       g, false, 255},
      {"P2 without comments",
       [] {
         std::string s = pnm_header("P2", 255);
         for (uint8_t b : grey8()) s += std::to_string(b) + " ";
         return s;
       },
       g, true},
      {"P2 maximum value 15 with a comment",
       [] {
         std::string s =
             "P2\n# four bits\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n15\n";
         // Samples must not exceed the maximum value in the header, hence the remainder by 16. The
         // output keeps that maximum and these numbers; they are not scaled to 255.
         for (uint8_t b : grey8()) s += std::to_string(b % 16) + " ";
         return s;
       },
       [](int x, int y) { return round_div(uint64_t(grey_at(x, y) % 16) * 255, 15); }, false, 15},
      {"P5 16-bit",
       [] {
         std::string s = pnm_header("P5", 65535);
         // Above a maximum value of 255 a binary sample takes two bytes, the high one first.
         for (uint16_t v : grey16()) s += {char(v >> 8), char(v & 0xff)};
         return s;
       },
       from16, false},
      {"P5 maximum value 1000",
       [] {
         std::string s = pnm_header("P5", 1000);
         for (uint8_t b : grey8()) {
           // Truncates, and the expectation below repeats the same division before scaling back.
           // For b = 128 this is 501, stored as the bytes 1 and 245, and 501 * 255 / 1000 =
           // 127.755 rounds to 128.
           int v = b * 1000 / 255;
           s += {char(v >> 8), char(v & 0xff)};
         }
         return s;
       },
       [](int x, int y) { return round_div(uint64_t(grey_at(x, y) * 1000 / 255) * 255, 1000); },
       false},
      {"P6 colour",
       [] {
         auto v = rgb8();
         return pnm_header("P6", 255) + std::string(v.begin(), v.end());
       },
       from_rgb, false},
      {"P3 colour",
       [] {
         std::string s = pnm_header("P3", 255);
         for (uint8_t b : rgb8()) s += std::to_string(b) + "\n";
         return s;
       },
       from_rgb, false},
      {"P4 bitmap",
       [] {
         // A bitmap header has no maximum value. Rows are packed eight pixels to a byte, the
         // leftmost in the highest bit; a width of 24 fills three bytes exactly, so there are no
         // padding bits.
         std::string s = "P4\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n";
         for (int y = 0; y < kH; ++y)
           for (int xb = 0; xb < kW / 8; ++xb) s += char(y % 2 ? 0xF0 : 0x0F);  // 1 is black
         return s;
       },
       [](int x, int y) { return ((y % 2 ? 0xF0 : 0x0F) >> (7 - x % 8)) & 1 ? 0 : 255; }, false},
      {"P1 bitmap",
       [] {
         // In the text form of a bitmap, too, 1 is black, so the expected grey is 0 where a 1 is
         // written.
         std::string s =
             "P1\n# plain bits\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n";
         for (int y = 0; y < kH; ++y)
           for (int x = 0; x < kW; ++x) s += (x + y) % 3 == 0 ? "1 " : "0 ";
         return s;
       },
       [](int x, int y) { return (x + y) % 3 == 0 ? 0 : 255; }, false},
      {"PAM grey",
       [] {
         // This header is made of named lines closed by ENDHDR, and the raster starts after that
         // line's end.
         auto v = grey8();
         return "P7\nWIDTH " + std::to_string(kW) + "\nHEIGHT " + std::to_string(kH) +
                "\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n" +
                std::string(v.begin(), v.end());
       },
       g, false},
      {"PAM colour",
       [] {
         auto v = rgb8();
         return "P7\nWIDTH " + std::to_string(kW) + "\nHEIGHT " + std::to_string(kH) +
                "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + std::string(v.begin(), v.end());
       },
       from_rgb, false},
  };
  for (const format_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = c.file();
    prepare::image_t im;
    std::string error;
    // Without a result the checks below have nothing to look at, so a refusal ends the test and
    // prints the reason.
    ASSERT_TRUE(prepare::prepare_bytes(file, "in", im, error)) << error;
    EXPECT_EQ(im.width, kW);
    EXPECT_EQ(im.height, kH);
    EXPECT_EQ(im.passed_through, c.passes_through);
    if (c.passes_through) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole binary files.
      EXPECT_TRUE(im.pgm == file) << "a PGM the worker reads goes on byte for byte";
    } else if (c.comment_dropped_maxval != 0) {
      EXPECT_TRUE(im.pgm == without_comment(file, c.comment_dropped_maxval))
          << "the file without its comment";
    } else {
      const std::string r = raster_of(im);
      // Must hold before the pixels are indexed; raster_of() gives an empty string for a header it
      // does not accept.
      ASSERT_EQ(r.size(), size_t(kW * kH)) << "canonical P5 header and raster";
      int worst = 0;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          // char may be signed, and a grey of 200 would then read as -56.
          const int got = static_cast<unsigned char>(r[y * kW + x]);
          if (c.expected) {
            ASSERT_EQ(got, c.expected(x, y)) << "pixel " << x << "," << y;
          } else {
            worst = std::max(worst, std::abs(got - grey_at(x, y)));
          }
        }
      // The bound of 12 allows for JPEG loss. It is applied to the grey JPEG alone, since
      // grey_at() is just the blue band of the colour one and says nothing about its grey.
      if (!c.expected && std::string(c.what) == "JPEG grey") {
        EXPECT_LE(worst, 12);
      }
    }
    // Whatever comes out, the worker's in-memory loader reads it.
    std::vector<char> copy(im.pgm.begin(), im.pgm.end());
    Tarn::pgm_image loaded{};
    // Files passed through and rewritten P2 files take this step as well, so it checks that the
    // loader accepts whichever form came out.
    ASSERT_EQ(Tarn::load_image(loaded, copy.data(), copy.size()), 0);
    EXPECT_EQ(loaded.width, kW);
    delete[] loaded.data;
  }
}

// A straightforward conversion of a decoded file: libvips reads the whole
// image into memory at once, the orientation is applied, and each pixel is
// made grey with the documented weights and laid on white by its alpha.
std::string plain_conversion(const std::string& file) {
  prepare::start_decoder();
  vips::VImage img = vips::VImage::new_from_buffer(
      file, "", vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM));
  // Must come before the size is read: orientations 5 to 8 swap width and height.
  img = img.autorot();
  const int w = img.width(), h = img.height(), bands = img.bands();
  const bool wide = img.format() == VIPS_FORMAT_USHORT;
  const uint64_t full = wide ? 65535 : 255;
  size_t size = 0;
  // libvips hands over a buffer that the caller owns; it is released with g_free once the last
  // pixel is written.
  void* mem = img.write_to_memory(&size);
  // The index counts samples, not bytes, so the loop below is the same for both depths.
  const auto sample = [&](size_t i) -> uint64_t {
    return wide ? static_cast<const uint16_t*>(mem)[i] : static_cast<const uint8_t*>(mem)[i];
  };
  std::string out = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (size_t p = 0; p < size_t(w) * size_t(h); ++p) {
    const size_t i = p * size_t(bands);
    // Grey is made at the file's own depth and rounded there; the scaling to 8 bits comes last.
    // Each step rounds, so a different order could change a result by one, and the test compares
    // exact bytes.
    uint64_t y = bands >= 3
                     ? (299 * sample(i) + 587 * sample(i + 1) + 114 * sample(i + 2) + 500) / 1000
                     : sample(i);
    // Alpha comes after the colour bands, at index 3 for colour and 1 for grey. The check on the
    // next line is therefore true for 2 and 4 bands and false for 1 and 3.
    const int alpha = bands >= 3 ? 3 : 1;
    if (bands > alpha) {
      const uint64_t a = sample(i + size_t(alpha));
      // White is the full value, so a transparent pixel becomes full and an opaque one keeps its
      // grey. With y = 100 and alpha 128 at 8 bits: (12800 + 32385 + 127) / 255 = 177.
      y = (y * a + full * (full - a) + full / 2) / full;
    }
    // Leaves 8-bit values as they are, since full is 255. A 16-bit 32768 is 127.502 on the 8-bit
    // scale and becomes 128.
    out += char((y * 255 + full / 2) / full);
  }
  g_free(mem);
  return out;
}

// A photo-like test card of `w` x `h` pixels and `bands` bands: smooth
// gradients with sharp edges, so that a lossy codec has work on every row.
template <typename T>
vips::VImage test_card(int w, int h, int bands, VipsBandFormat f) {
  prepare::start_decoder();
  const uint64_t full = f == VIPS_FORMAT_USHORT ? 65535 : 255;
  std::vector<T> px;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int b = 0; b < bands; ++b) {
        // A diagonal ramp that wraps at 256, with 90 added in alternate blocks of 9 x 5 pixels.
        // The offset of 50 per band keeps the channels apart.
        const uint64_t v = ((x * 7 + y * 3 + b * 50) % 256 + ((x / 9 + y / 5) % 2) * 90) % 256;
        // v * full / 255 leaves 8-bit values alone and multiplies them by 257 for 16-bit. A fourth
        // band is alpha: opaque in every fourth column and at most half opaque elsewhere. With two
        // bands the second is alpha too, but is filled like an ordinary band.
        px.push_back(T(b == 3 ? (x % 4 == 0 ? full : v * full / 255 / 2) : v * full / 255));
      }
  vips::VImage img =
      vips::VImage::new_from_memory(px.data(), px.size() * sizeof(T), w, h, bands, f);
  // Goes by the colour bands alone: 2 bands count as grey with alpha, 4 as colour with alpha.
  VipsInterpretation in =
      bands >= 3 ? (f == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)
                 : (f == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W);
  // A copy that owns its pixels: `px` goes at the return.
  return img.copy(vips::VImage::option()->set("interpretation", in)).copy_memory();
}

TEST(Prepare, DecodedFilesGiveTheBytesOfAPlainConversion) {
  // Sizes of several hundred rows, odd widths: the decoder's rows, strips
  // and chroma blocks all end inside the image somewhere.
  const struct {
    const char* what;
    int width, height, bands;
    bool wide;  // 16-bit samples
    const char* suffix;
    // EXIF orientation to store in the file, 0 for none.
    int orientation;
  } cases[] = {
      {"JPEG colour 4:2:0", 203, 301, 3, false, ".jpg[Q=90]", 0},
      {"JPEG colour 4:4:4", 97, 130, 3, false, ".jpg[Q=80,subsample-mode=off]", 0},
      {"JPEG grey", 150, 257, 1, false, ".jpg[Q=90]", 0},
      {"JPEG turned a quarter (orientation 6)", 203, 141, 3, false, ".jpg[Q=90]", 6},
      {"JPEG turned over (orientation 3)", 61, 199, 3, false, ".jpg", 3},
      {"JPEG mirrored and turned (orientation 5)", 64, 150, 1, false, ".jpg", 5},
      {"PNG colour with alpha", 131, 170, 4, false, ".png", 0},
      {"PNG interlaced colour", 77, 140, 3, false, ".png[interlace]", 0},
      {"PNG 16-bit colour", 90, 133, 3, true, ".png", 0},
      {"PNG 16-bit grey with alpha", 45, 140, 2, true, ".png", 0},
      {"TIFF colour in tiles", 150, 180, 3, false, ".tif[tile,tile-width=32,tile-height=32]", 0},
      {"TIFF grey, JPEG-compressed", 99, 150, 1, false, ".tif[compression=jpeg]", 0},
      {"WebP lossy colour", 120, 140, 3, false, ".webp[Q=70]", 0},
  };
  harness::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const vips::VImage card =
        c.wide ? test_card<uint16_t>(c.width, c.height, c.bands, VIPS_FORMAT_USHORT)
               : test_card<uint8_t>(c.width, c.height, c.bands, VIPS_FORMAT_UCHAR);
    const std::string file = encoded(card, c.suffix, c.orientation);
    // The reference decodes the encoded file and not the card, so a lossy codec's errors are the
    // same on both sides and even JPEG and lossy WebP can be compared byte for byte.
    const std::string want = plain_conversion(file);
    prepare::image_t im;
    std::string error;
    ASSERT_TRUE(prepare::prepare_bytes(file, "in", im, error)) << error;
    EXPECT_FALSE(im.passed_through);
    EXPECT_TRUE(im.pgm == want) << "from memory";
    // The same file read from disk, as the batch's helpers read it.
    const std::string path = dir / "in.img";
    harness::write_file(path, file);
    // A fresh result, so nothing left over from the in-memory run can make this comparison pass.
    prepare::image_t from_file;
    ASSERT_TRUE(prepare::prepare_file(path, from_file, error)) << error;
    EXPECT_TRUE(from_file.pgm == want) << "from the file";
    EXPECT_EQ(from_file.width, im.width);
    EXPECT_EQ(from_file.height, im.height);
  }
}

TEST(Prepare, OddPgmHeadersGoOnOrAreRewritten) {
  // Grey PGMs whose headers the netpbm reader and the worker's in-memory
  // loader may read differently. `as_is`: the worker's loader reads the
  // file's own samples, so the file goes on byte for byte; `rewritten`: a
  // plain header ahead of the samples; `refused`.
  enum outcome { as_is, rewritten, refused };
  // Starts with a zero byte, as grey_at(0, 0) is 0. Rows that use raster.substr(1) drop that byte:
  // in the row with two blanks the second line end takes its place as the first sample, so the
  // raster still has its full length.
  std::string raster;
  for (uint8_t b : grey8()) raster += char(b);
  const std::string size = std::to_string(kW) + " " + std::to_string(kH);
  const std::string plain = "P5\n" + size + "\n255\n" + raster;
  const struct {
    const char* what;
    std::string file;
    outcome want;
  } cases[] = {
      {"plain", plain, as_is},
      {"one line, spaces", "P5 " + size + " 255 " + raster, as_is},
      {"tabs and line ends of two bytes",
       "P5\r\n" + std::to_string(kW) + "\t" + std::to_string(kH) + "\r\n255\n" + raster, as_is},
      {"leading zeros",
       "P5\n0" + std::to_string(kW) + " 00" + std::to_string(kH) + "\n0255\n" + raster, as_is},
      {"signs", "P5\n+" + size + "\n+255\n" + raster, as_is},
      {"a comment word", "P5\n#c\n" + size + "\n255\n" + raster, as_is},
      {"maximum value 254", "P5\n" + size + "\n254\n" + raster, as_is},
      {"a byte after the raster", plain + "x", as_is},
      {"two blanks before the raster", "P5\n" + size + "\n255\n\n" + raster.substr(1), as_is},
      // The loader reads no word this long: the header is written anew.
      {"a width of 2000 digits", "P5\n" + std::string(2000, '0') + size + "\n255\n" + raster,
       rewritten},
      // The loader passes over the byte after "P5" and reads a width of 4.
      {"no blank after the magic number", "P5" + size + "\n255\n" + raster.substr(1) + "y",
       rewritten},
      {"short raster", "P5\n" + size + "\n255\n" + raster.substr(1), refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    prepare::image_t im;
    std::string error;
    const bool ok = prepare::prepare_bytes(c.file, "in.pgm", im, error);
    // A refused row must give false and the other two kinds true.
    ASSERT_EQ(ok, c.want != refused) << error;
    if (!ok) continue;
    EXPECT_EQ(im.passed_through, c.want == as_is);
    EXPECT_EQ(im.width, kW);
    EXPECT_EQ(im.height, kH);
    if (c.want == as_is) {
      EXPECT_TRUE(im.pgm == c.file);
    } else {
      // Taken from the end of the file because the row without a blank after the magic number has
      // the pattern moved by one byte with a "y" behind it; comparing with raster would be wrong
      // there.
      const std::string samples =
          c.file.substr(c.file.size() - raster.size());  // the file's own samples
      EXPECT_TRUE(im.pgm == "P5\n" + size + "\n255\n" + samples);
    }
  }
}

TEST(Prepare, AlphaIsLaidOnWhite) {
  // Grey with alpha: opaque, transparent, half.
  std::vector<uint8_t> px;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      px.push_back(uint8_t(grey_at(x, y)));
      // Opaque, transparent and half by column, so the three kinds of pixel lie side by side in
      // each row.
      px.push_back(uint8_t(x % 3 == 0 ? 255 : x % 3 == 1 ? 0 : 128));
    }
  prepare::image_t im;
  std::string error;
  ASSERT_TRUE(prepare::prepare_bytes(encode(px, 2, VIPS_FORMAT_UCHAR, ".png"), "a.png", im, error))
      << error;
  const std::string r = raster_of(im);
  ASSERT_EQ(r.size(), size_t(kW * kH));
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const int a = x % 3 == 0 ? 255 : x % 3 == 1 ? 0 : 128;
      // At (2, 0) the grey is 22 and the alpha 128: 22 * 128 + 255 * 127 = 35201, and divided by
      // 255 this rounds to 138.
      const int want = round_div(uint64_t(grey_at(x, y)) * a + 255u * (255 - a), 255);
      ASSERT_EQ(static_cast<unsigned char>(r[y * kW + x]), want) << x << "," << y;
    }
}

TEST(Prepare, ColourWeightsAreTheDocumentedOnes) {
  struct {
    uint8_t r, g, b;
    int grey;
  } cases[] = {
      {255, 0, 0, 76}, {0, 255, 0, 150}, {0, 0, 255, 29}, {255, 255, 255, 255}, {0, 0, 0, 0},
  };
  // A single pixel of full red gives 255 * 0.299 = 76.245, so 76; green gives 149.685, so 150,
  // which truncation would make 149; blue gives 29.07, so 29.
  for (const auto& c : cases) {
    std::string ppm = "P6\n1 1\n255\n";
    ppm += {char(c.r), char(c.g), char(c.b)};
    prepare::image_t im;
    std::string error;
    ASSERT_TRUE(prepare::prepare_bytes(ppm, "c.ppm", im, error)) << error;
    // at(0) throws on an empty raster, so a header that is not canonical fails the test instead of
    // reading past the end.
    EXPECT_EQ(static_cast<unsigned char>(raster_of(im).at(0)), c.grey)
        << int(c.r) << " " << int(c.g) << " " << int(c.b);
  }
}

TEST(Prepare, ExifOrientationIsApplied) {
  // Stored 32 x 16 with its left half white; orientation 6 shows it turned
  // a quarter clockwise: 16 x 32 with the white half on top.
  std::vector<uint8_t> px;
  const int w = 32, h = 16;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px.push_back(x < w / 2 ? 255 : 0);
  prepare::start_decoder();
  vips::VImage img =
      vips::VImage::new_from_memory(px.data(), px.size(), w, h, 1, VIPS_FORMAT_UCHAR);
  // Metadata is set on a copy, not on the image that wraps px directly.
  img = img.copy();
  img.set("orientation", 6);
  void* buf = nullptr;
  size_t len = 0;
  // libvips allocates the buffer; it is copied into a string before g_free releases it.
  img.write_to_buffer(".jpg[Q=95]", &buf, &len);
  const std::string jpeg(static_cast<const char*>(buf), len);
  g_free(buf);

  prepare::image_t im;
  std::string error;
  ASSERT_TRUE(prepare::prepare_bytes(jpeg, "turned.jpg", im, error)) << error;
  // Width and height change places: the stored 32 x 16 comes out as 16 x 32.
  ASSERT_EQ(im.width, h);
  ASSERT_EQ(im.height, w);
  const std::string r = raster_of(im);
  // A row of the turned image is h = 16 pixels long, so h is the stride here.
  const auto at = [&](int x, int y) { return static_cast<unsigned char>(r[y * h + x]); };
  // Both points lie well away from the edge at y = 16, and the limits leave room for JPEG loss. A
  // turn the other way would put the black half on top and fail both checks.
  EXPECT_GT(at(8, 4), 200);
  EXPECT_LT(at(8, 28), 50);
}

TEST(Prepare, RefusalsNameTheFileAndTheReason) {
  // Cut in half below, so the file is still recognised as a JPEG and the failure comes from
  // decoding it.
  std::string jpeg = encode(rgb8(), 3, VIPS_FORMAT_UCHAR, ".jpg");
  struct {
    const char* what;
    std::string bytes;
    // A part of the message. After "cannot decode: " come the decoder's own words, which are not
    // fixed here.
    const char* says;
  } cases[] = {
      {"text", "hello, world\n", "not an image in a format these tools read"},
      {"empty", "", "not an image in a format these tools read"},
      {"PDF", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n",
       "not an image in a format these tools read"},
      {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2), "cannot decode: "},
      {"short P5", "P5\n24 16\n255\nabc", "cannot decode: "},
      {"float samples", "Pf\n1 1\n-1.0\n\0\0\0\0", "samples of type float"},
      {"maximum value 0", "P2\n1 1\n0\n0\n", "maximum value 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    prepare::image_t im;
    std::string error;
    EXPECT_FALSE(prepare::prepare_bytes(c.bytes, "dir/x.img", im, error));
    // rfind with position 0 can match at the very start only, so this checks that the message
    // begins with the name as given, directory included.
    EXPECT_EQ(error.rfind("dir/x.img: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // A decoder may report several lines; the message has to stay on one.
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
  }
  prepare::image_t im;
  std::string error;
  // The name here comes from the path itself, and the reason is the system's text for a file that
  // does not exist.
  EXPECT_FALSE(prepare::prepare_file("/nonexistent/a.png", im, error));
  EXPECT_NE(error.find("/nonexistent/a.png: No such file"), std::string::npos) << error;
}

TEST(Prepare, ImageExtensionsInAnyCase) {
  // The last dot in the file name decides, so "x.png.bak" is no image. A bare "png" has no dot,
  // ".png" has nothing before it, and in "dir.png/x" the dot belongs to the directory.
  struct {
    const char* name;
    bool image;
  } cases[] = {
      {"a.png", true},     {"A.PNG", true},      {"b.JpG", true},      {"c.jpeg", true},
      {"d.tif", true},     {"e.TIFF", true},     {"f.webp", true},     {"g.pgm", true},
      {"UPPER.PGM", true}, {"h.ppm", true},      {"i.pbm", true},      {"j.pnm", true},
      {"k.pam", true},     {"l.key", false},     {"notes.txt", false}, {"png", false},
      {".png", false},     {"dir.png/x", false}, {"x.png.bak", false},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare::image_extension(c.name), c.image) << c.name;
}

}  // namespace
