// The engine's assertions stay on even where NDEBUG switches off <cassert>.
#define NDEBUG 1

#include <gtest/gtest.h>

#include "fixtures.h"
#include "siftCPU/sift-convCPU.h"

TEST(EngineAssertionsDeathTest, StayActiveWithNdebug) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fixtures::Image im = fixtures::random_image(16, 16, 1);
  auto s = fixtures::worker_sift(im);  // octaves -1 .. 0
  // The diagnostic names the header the function is in, the function and
  // the expression.
  EXPECT_DEATH(s->getOctaveWidth(1),
               "siftCPU/siftCPU.h:[0-9]+: int Fen::Sift::getOctaveWidth\\(int\\) const.*"
               "omin <= o && o < omin \\+ O");
  EXPECT_DEATH(s->getOctaveHeight(-2),
               "int Fen::Sift::getOctaveHeight\\(int\\) const.*omin <= o && o < omin \\+ O");
  EXPECT_DEATH(s->getLevel(0, 5), "Fen::Sift::getLevel\\(int, int\\).*smin <= s && s <= smax");
  EXPECT_DEATH(Fen::fast_expn(-1.0f),
               "siftCPU/siftCPU.h:[0-9]+: Fen::float_t Fen::fast_expn\\((Fen::)?float_t\\).*"
               "Fen::float_t\\(0\\) <= x && x <= "
               "Detail::expnTableMax");
  EXPECT_DEATH(Fen::fast_expn(26.0f), "Detail::expnTableMax");
}
