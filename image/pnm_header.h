// The one reader of netpbm headers ("P1" to "P6", their sizes and maximum
// value), for every program that reads one: the worker's two PGM loaders and
// the tools' input preparation.
//
// The worker's loaders have always taken two slightly different header forms
// (one comment line, or one comment word, at each of three places) and keep
// taking exactly those, with the same tile tags; the tools take the netpbm
// family's own form, any number of comments. All three are read here, so
// that a header is understood the same way wherever it is read, and a form
// outside the chosen one is refused with its reason, never read as another
// image.
//
// Pure functions of the bytes read; safe from any thread on its own stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <streambuf>

#include "image/pgm.h"

namespace Tarn {

enum class pnm_syntax {
  // The worker's path loader: P2 or P5, white space allowed before and
  // inside the magic number; at most one comment ("#" and the rest of its
  // line, at most 1023 characters) after the magic number, after the width
  // and after the height; decimal numbers with an optional sign; any one byte
  // after the maximum value ends the header. The first and third comments
  // may be tile tags ("<a>#<b>Z").
  comment_lines,
  // The worker's in-memory loader: "P2" or "P5" as bytes 0 and 1, byte 2
  // passed over whatever it is; then words, runs of at most 1023 non-blank
  // bytes: at most one comment word ("#..." without blanks) at each of the
  // three places, numbers read from a word's leading digits (a sign allowed;
  // the rest of the word is passed over), one byte after the maximum value's
  // word. The first and third comment words may be tile tags ("#<a>#<b>Z").
  comment_words,
  // The netpbm family's own: "P1" to "P6" as bytes 0 and 1, then the width,
  // the height and (except P1 and P4) the maximum value as unsigned decimal
  // numbers, separated by white space in which any number of comments ("#"
  // to the end of the line) may stand, and one white-space byte before the
  // raster. No tags.
  netpbm,
};

struct pnm_header {
  char kind = 0;  // the magic number's digit, '1' to '6'
  // As written; numbers beyond 32 bits are refused before they are stored.
  int64_t width = 0, height = 0;
  int64_t maxval = 1;                     // 1 for P1 and P4, which have none
  int32_t tile_row = -1, tile_rows = -1;  // first tag; -1 without one
  int32_t tile_col = -1, tile_cols = -1;  // second tag; -1 without one
  uint64_t raster = 0;                    // bytes read up to the raster's first byte
};

// Reads a header of the given form from `in`, leaving `in` at the raster's
// first byte, and returns ok. Otherwise returns the reason, `in` at an
// unspecified place: not_pgm (no magic number of the form), header_error
// (a field that is no number, a comment line too long), misplaced_comment
// (a comment where the form has room for none), truncated (the input ends
// within the header), too_large (a width or height beyond 31 bits),
// bad_dimensions (one with a minus sign beyond 31 bits), sixteen_bit (the
// loaders' forms: a maximum value above 255). Sizes and maximum values
// within range are the caller's to judge (see check_pnm_header).
pgm_status read_pnm_header(std::streambuf& in, pnm_syntax syntax, pnm_header& header);

// The same over the `length` bytes at `bytes`; nothing beyond them is read,
// and header.raster is the raster's offset in them.
pgm_status read_pnm_header(const char* bytes, size_t length, pnm_syntax syntax, pnm_header& header);

// The worker's judgement of a read header: bad_dimensions (width or height
// 0 or below), too_large (more than kMaxPixels samples), bad_maxval (maximum
// value 0 or below), or ok.
pgm_status check_pnm_header(const pnm_header& header);

}  // namespace Tarn
