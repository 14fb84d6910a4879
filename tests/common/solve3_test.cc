// The 3 x 3 solve that both engines' refinement uses: pivoting, the singular
// cut-off at 1e-10, and the zero offset it gives for a singular system.
#include <gtest/gtest.h>

#include "common/solve3.h"

TEST(Solve3, SolvesPivotsAndCutsOffSingularSystems) {
  struct {
    const char* what;
    float a[3][3];
    float b[3];
    bool solved;
    float x[3];
  } cases[] = {
      {"identity", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {3, -2, 5}, true, {3, -2, 5}},
      // A zero first pivot: the rows must be exchanged.
      {"needs exchanges", {{0, 1, 0}, {1, 0, 0}, {0, 0, 2}}, {1, 2, 4}, true, {2, 1, 2}},
      // A x = b for x = (1, 2, -1).
      {"symmetric", {{4, 1, 2}, {1, 3, 0}, {2, 0, 5}}, {4, 7, -3}, true, {1, 2, -1}},
      // The largest entry of a column is taken, not the first non-zero one.
      {"largest pivot",
       {{1e-3f, 1, 0}, {1, 1, 0}, {0, 0, 1}},
       {1, 2, 3},
       true,
       {1.001001f, 0.998999f, 3}},
      {"zero column", {{0, 1, 2}, {0, 3, 4}, {0, 5, 6}}, {1, 2, 3}, false, {0, 0, 0}},
      {"pivot below 1e-10", {{5e-11f, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1, 2, 3}, false, {0, 0, 0}},
      {"pivot at 1e-10", {{1e-10f, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1e-10f, 2, 3}, true, {1, 2, 3}},
      {"singular later", {{1, 2, 3}, {2, 4, 6}, {0, 0, 1}}, {1, 2, 3}, false, {0, 0, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    float b[3] = {c.b[0], c.b[1], c.b[2]};
    EXPECT_EQ(solve3(c.a, b), c.solved);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(b[i], c.x[i], 1e-5f) << "x" << i;
  }
}
