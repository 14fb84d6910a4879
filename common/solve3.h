// The 3 x 3 solve of both engines' key-point refinement: Gaussian
// elimination with partial pivoting, in float. Compiles as host and as device
// code; pure, safe from any thread.
#pragma once

#ifdef __CUDACC__
#define SOLVE3_FUNCTION __host__ __device__ inline
#else
#define SOLVE3_FUNCTION inline
#endif

// Solves a * x = b in place: on return b holds x and a is overwritten. For
// column j = 0, 1, 2 the pivot is the row i >= j with the largest |a[i][j]|
// (a later row only when strictly larger); a pivot below 1e-10 in magnitude
// makes the system singular, and then b is set to 0 and false returned.
// Otherwise row j (from column j on) and b[j] are divided by the signed pivot
// and row j is subtracted from the rows below; back substitution then runs
// from row 2 up. The comparison with 1e-10f equals the one with the double
// 1e-10 for every float: 1e-10f lies above 1e-10 and the float below it lies
// below.
SOLVE3_FUNCTION bool solve3(float a[3][3], float b[3]) {
  for (int j = 0; j < 3; ++j) {
    float pivot = 0;
    float largest = 0;
    int row = j;
    for (int i = j; i < 3; ++i) {
      const float v = a[i][j];
      const float m = v < 0 ? -v : v;
      if (m > largest) {
        pivot = v;
        largest = m;
        row = i;
      }
    }
    if (largest < 1e-10f) {
      b[0] = b[1] = b[2] = 0;
      return false;
    }
    for (int c = j; c < 3; ++c) {
      const float t = a[row][c];
      a[row][c] = a[j][c];
      a[j][c] = t / pivot;
    }
    const float t = b[row];
    b[row] = b[j];
    b[j] = t / pivot;
    for (int i = j + 1; i < 3; ++i) {
      const float f = a[i][j];
      for (int c = j; c < 3; ++c) a[i][c] -= f * a[j][c];
      b[i] -= f * b[j];
    }
  }
  for (int i = 2; i > 0; --i)
    for (int r = i - 1; r >= 0; --r) b[r] -= a[r][i] * b[i];
  return true;
}

#undef SOLVE3_FUNCTION
