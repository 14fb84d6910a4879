// The engine's own PGM stream codec: read an 8-bit grey PGM (plain or binary
// samples) into floats in [0, 1]; write floats as 8-bit or 16-bit binary PGM,
// and a DoG level (shifted by +1) for inspection.
//
// extractPgm throws Fen::Exception on malformed input and then stores nothing;
// on success the caller owns buffer.data (release with delete[]). The writers
// report nothing; stream errors stay in the stream's state. Pure functions on
// the given streams; safe from any thread.
#pragma once

#include <istream>
#include <ostream>

#include "siftCPU/siftCPU.h"

namespace Fen {

struct PgmBuffer {
  int width = 0;
  int height = 0;
  pixel_t* data = nullptr;
};

std::istream& extractPgm(std::istream& in, PgmBuffer& buffer);
std::ostream& insertPgm(std::ostream& out, const pixel_t* data, int width, int height);
std::ostream& save(std::ostream& out, const pixel_t* data, int width, int height);
// Adds 1 to each of the width * height samples of `data` in place, then
// writes them as 16-bit samples scaled by 32767.
std::ostream& saveDOG(std::ostream& out, pixel_t* data, int width, int height);

namespace Detail {
// Extracting `cmnt` skips white space and then one comment line, if the
// next character is '#'.
struct _cmnt {};
extern const _cmnt cmnt;
std::istream& operator>>(std::istream& in, const _cmnt& manipulator);
}  // namespace Detail

}  // namespace Fen
