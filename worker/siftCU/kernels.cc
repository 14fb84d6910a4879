// The GPU engine's kernels and device functions.
//
// Every rounding step is written out (float or double, fused multiply-adds
// where they are meant) because the device code is compiled without
// contraction and the key points that survive depend on these bits.
#include "worker/siftCU/kernels.h"

#include <math.h>

#include "common/solve3.h"

namespace Tarn {

namespace {

__device__ __forceinline__ int imin(int a, int b) { return a < b ? a : b; }
__device__ __forceinline__ int imax(int a, int b) { return a > b ? a : b; }

constexpr int kBins = 36;
// This counts the orientation stored in the key itself, so one key adds at most two further
// records.
constexpr int kMaxOrientations = 3;
constexpr int kSmoothingPasses = 6;

}  // namespace

// Reduces an angle to one turn. A tiny negative x, such as -1e-20, rounds to kTwoPi itself when
// the period is added, so callers must cope with the upper end as well.
__host__ __device__ double Mod_PI2(double x) {
  // Within one period of [0, 2pi) the remainder is x itself or x - 2pi, an
  // exact subtraction, so the common cases need no fmod and give its bits.
  if (x >= 0) {
    if (x < kTwoPi) return x;
    if (x < 2 * kTwoPi) return x - kTwoPi;
    return fmod(x, kTwoPi);
  }
  if (x > -kTwoPi) return x + kTwoPi;
  return fmod(x, kTwoPi) + kTwoPi;
}

// The range includes `last`. The small term in the divisor keeps an all-zero histogram at zero
// instead of dividing by zero. Clamping at 0.2 limits the weight of single strong gradients but
// shortens the vector, which second_normalize_histogram then corrects.
__host__ __device__ void first_normalize_histogram(float* first, float* last) {
  float sum = 0;
  for (float* d = first; d <= last; ++d) sum += *d * *d;
  float norm = sqrtf(sum);
  for (float* d = first; d <= last; ++d) {
    *d = *d / (norm + 1e-6f);
    if (*d > 0.2f) *d = 0.2f;
  }
}

__host__ __device__ void second_normalize_histogram(float* first, float* last) {
  float sum = 0;
  for (float* d = first; d <= last; ++d) sum += *d * *d;
  float norm = sqrtf(sum);
  for (float* d = first; d <= last; ++d) *d = *d / (norm + 1e-6f);
}

// Doubles an image in both directions: each thread handles one source pixel and writes the 2x2
// outputs that start at it. Blocks must be 16x16 threads, because the pixel position is computed
// from that size.
__global__ void up_sample(float* destination, float* source, int source_pitch,
                          int destination_pitch, int width, int height) {
  // The seventeenth row and column hold the first samples of the neighbouring tiles, which the
  // threads on the tile's far edges need for interpolation.
  __shared__ float block[17][17];
  const int tx = threadIdx.x, ty = threadIdx.y;
  const int x = blockIdx.x * 16 + tx, y = blockIdx.y * 16 + ty;
  const bool inside = x < width && y < height;
  const bool last_column = x == width - 1, last_row = y == height - 1;
  float v = 0;
  if (inside) {
    v = source[y * source_pitch + x];
    block[ty][tx] = v;
    if (tx == 15 && !last_column) block[ty][16] = source[y * source_pitch + x + 1];
    if (ty == 15 && !last_row) block[16][tx] = source[(y + 1) * source_pitch + x];
    if (tx == 15 && ty == 15 && !last_column && !last_row)
      block[16][16] = source[(y + 1) * source_pitch + x + 1];
  }
  // Threads read cells written by their neighbours, so the whole tile must be loaded first.
  // Threads outside the image return only after this point, since the barrier is for the entire
  // block.
  __syncthreads();
  if (!inside) return;
  float* top = destination + (2 * y) * destination_pitch + 2 * x;
  float* bottom = top + destination_pitch;
  // The last column and row have no further neighbour, so the other branches repeat the edge value
  // there.
  if (!last_column && !last_row) {
    const float right = block[ty][tx + 1], down = block[ty + 1][tx];
    const float diagonal = block[ty + 1][tx + 1];
    top[0] = v;
    top[1] = (v + right) * 0.5f;
    bottom[0] = (v + down) * 0.5f;
    // For v = 1, right = 3, down = 5 and diagonal = 7 the four outputs are 1, 2, 3 and 4. The
    // order of the additions fixes the rounding.
    bottom[1] = ((v + right) + down + diagonal) * 0.25f;
  } else if (last_column && !last_row) {
    const float down = block[ty + 1][tx];
    top[0] = v;
    top[1] = v;
    bottom[0] = (v + down) * 0.5f;
    bottom[1] = (v + down) * 0.5f;
  } else if (last_row && !last_column) {
    const float right = block[ty][tx + 1];
    top[0] = v;
    top[1] = (v + right) * 0.5f;
    bottom[0] = v;
    bottom[1] = (v + right) * 0.5f;
  } else {
    top[0] = top[1] = bottom[0] = bottom[1] = v;
  }
}

// Keeps every second pixel of every second row without filtering. Width and height are those of
// the destination: pixel (3, 2) with a source pitch of 100 reads index 2 * 203 = 406, which is
// column 6 of row 4.
__global__ void down_sample(float* destination, float* source, int destination_pitch,
                            int source_pitch, int width, int height) {
  const int x = blockIdx.x * 16 + threadIdx.x, y = blockIdx.y * 16 + threadIdx.y;
  if (x < width && y < height)
    destination[y * destination_pitch + x] = source[2 * (y * source_pitch + x)];
}

// Blurs along the rows only and writes the result transposed, source row r becoming destination
// column r. A second call on that result therefore blurs the other direction and restores the
// layout.
SIFT_HOST_FMA __global__ void gaussian_blur(float* destination, const float* source,
                                            int source_pitch, int destination_pitch, int row_length,
                                            int row_count, int run_length, int rows_per_block,
                                            int record, const float* table) {
  // Entry 0 is the radius and the 2r + 1 taps follow, so the radius can be at most 24.
  __shared__ float kernel[50];
  // Holds the block's rows without padding, so rows_per_block * row_length must not exceed 3200;
  // rows of 640 samples allow five.
  __shared__ float block[3200];
  const int t = threadIdx.x;
  const int w = row_length;
  const int first_row = blockIdx.x * rows_per_block;
  if (t < 50) kernel[t] = table[record * 50 + t];
  // Each thread owns a run of consecutive samples that may cross row ends. With rows of 100 and
  // runs of 16, thread 7 covers 112 to 127 and starts at row 1, column 12.
  const int begin = t * run_length;
  const int end = imin(begin + run_length, rows_per_block * w);
  for (int i = begin, row = first_row + begin / w, column = begin % w; i < end; ++i) {
    if (row < row_count) block[i] = source[row * source_pitch + column];
    if (++column == w) {
      column = 0;
      ++row;
    }
  }
  // The taps and the samples under them were loaded by other threads, so nothing may be summed
  // before all have arrived here.
  __syncthreads();
  if (begin >= end || first_row + begin / w >= row_count) return;
  const int r = (int)kernel[0];
  const float* taps = kernel + 1;  // taps[m + r] weighs offset m
  int row_in_tile = begin / w, column = begin % w;
  for (int i = begin; i < end;) {
    const int row = first_row + row_in_tile;
    if (row >= row_count) break;
    const int rs = row_in_tile * w, re = rs + w;
    // All four windows must lie inside the current row and all four outputs inside this thread's
    // run. For a row at 0 to 99 and radius 4, a group can start from i = 4 up to i = 92, whose
    // last tap reads sample 99.
    if (i + 3 < end && i - r >= rs && i + 3 + r < re) {
      // Four outputs away from the row's ends, each summed in its own
      // order as below, side by side.
      const float* centre = block + i;
      float o0 = 0, o1 = 0, o2 = 0, o3 = 0;
      for (int m = -r; m <= r; ++m) {
        const float t = taps[m + r];
        o0 = fmaf(t, centre[m], o0);
        o1 = fmaf(t, centre[m + 1], o1);
        o2 = fmaf(t, centre[m + 2], o2);
        o3 = fmaf(t, centre[m + 3], o3);
      }
      // In the transposed output, neighbouring source columns lie one destination pitch apart.
      float* out = destination + column * destination_pitch + row;
      out[0] = o0;
      out[destination_pitch] = o1;
      out[2 * destination_pitch] = o2;
      out[3 * destination_pitch] = o3;
      i += 4;
      column += 4;
      if (column == w) {  // only with a radius of 0
        column = 0;
        ++row_in_tile;
      }
      continue;
    }
    float out = 0;
    if (i - r >= rs && i + r < re) {
      // Away from the row's ends no tap needs the edge repeated.
      const float* centre = block + i;
      for (int m = -r; m <= r; ++m) out = fmaf(taps[m + r], centre[m], out);
    } else {
      for (int m = -r; m <= r; ++m) {
        // Taps beyond the row's ends use its first or last sample, never the adjacent row in the
        // tile. In a row starting at 100, i = 101 with m = -3 gives 98, which is raised to 100.
        const int j = imin(imax(i + m, rs), re - 1);
        out = fmaf(taps[m + r], block[j], out);
      }
    }
    destination[column * destination_pitch + row] = out;
    ++i;
    if (++column == w) {
      column = 0;
      ++row_in_tile;
    }
  }
}

// Subtracts each level from the next one up. For `levels` = 3 it writes five differences and reads
// six source levels, stored level_size floats apart.
__global__ void DOG_calcuculation(float* destination, float* source, int level_size, int pitch,
                                  int width, int height, int levels) {
  const int x = blockIdx.x * 16 + threadIdx.x, y = blockIdx.y * 16 + threadIdx.y;
  if (x >= width || y >= height) return;
  const int i = y * pitch + x;
  for (int l = 0; l <= levels + 1; ++l)
    destination[l * level_size + i] = source[(l + 1) * level_size + i] - source[l * level_size + i];
}

// Tests the middle one of three consecutive difference levels; `dog` points to the lowest.
// Candidates are stored in the order in which threads reach the counter, so their order can vary
// between runs.
__global__ void extrema_detectionD(const float* dog, Extrema* candidates, int16_t pitch,
                                   int16_t width, int16_t height, int8_t octave, int8_t pass,
                                   int* counter, int capacity) {
  const int16_t x = (int16_t)(blockIdx.x * 16 + threadIdx.x);
  const int16_t y = (int16_t)(blockIdx.y * 16 + threadIdx.y);
  // The outermost pixels are skipped because the test reads one pixel in each direction.
  if (x < 1 || x > width - 2 || y < 1 || y > height - 2) return;
  const int L = pitch * height;
  const float* centre = dog + L + y * pitch + x;
  const float v = *centre;
  bool minimum = true, maximum = true;
  for (int level = -1; level <= 1; ++level) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        if (level == 0 && dy == 0 && dx == 0) continue;
        const float u = centre[level * L + dy * pitch + dx];
        // Both comparisons are strict, so a pixel equal to any neighbour is no extremum, and a NaN
        // rules out both cases.
        minimum = minimum && v < u;
        maximum = maximum && v > u;
        if (!minimum && !maximum) return;  // neither can hold any more
      }
    }
  }
  // The counter keeps rising when the region is full. Its excess over the capacity is the number
  // dropped, and it must be capped before it serves as a count of stored records.
  const int i = atomicAdd(counter, 1);
  if (i >= capacity) return;  // the region is full: the surplus is dropped
  Extrema e;
  e.column = x;
  e.row = y;
  e.level = pass;
  e.octave = octave;
  candidates[i] = e;
}

namespace {

constexpr int kMaxEvaluations = 5;

}  // namespace

// Refines each candidate by fitting a quadratic to the surrounding differences, moving to a
// neighbouring pixel while the fitted extremum lies too far away, and stores those that pass the
// contrast, edge and range tests. B, C and A are the levels below, at and above the candidate.
__global__ void keypoint_localizationD(const float* dog, Keypoint* keys, const Extrema* candidates,
                                       int16_t pitch, int16_t width, int16_t height, int* counter,
                                       const int* count) {
  const int16_t k = (int16_t)(blockIdx.x * 256 + threadIdx.x);
  if (k >= *count) return;
  const Extrema e = candidates[k];
  const int p = pitch, w = width, h = height;
  const int L = pitch * height;
  const float* B = dog;
  const float* C = dog + L;
  const float* A = dog + 2 * L;
#define SIFT_AT(level, xx, yy) (level)[(yy)*p + (xx)]
  int x = e.column, y = e.row, dx = 0, dy = 0;
  float D = 0, Dx = 0, Dy = 0, Ds = 0, Dxx = 0, Dyy = 0, Dss = 0, Dxy = 0;
  float delta[3] = {0, 0, 0};
  for (int evaluations = 0;;) {
    // If the fifth evaluation still asks for a move, it is not made, so the derivatives and
    // offsets used below still belong to x and y.
    if (evaluations == kMaxEvaluations) {
      D = SIFT_AT(C, x, y);
      break;
    }
    x += dx;
    y += dy;
    D = SIFT_AT(C, x, y);
    Dx = (SIFT_AT(C, x + 1, y) - SIFT_AT(C, x - 1, y)) * 0.5f;
    Dy = (SIFT_AT(C, x, y + 1) - SIFT_AT(C, x, y - 1)) * 0.5f;
    Ds = (SIFT_AT(A, x, y) - SIFT_AT(B, x, y)) * 0.5f;
    // The neighbours are added in float, then the subtraction runs in double and rounds once to
    // float. Changing either precision can change which keys survive.
    Dxx = (float)((double)(SIFT_AT(C, x + 1, y) + SIFT_AT(C, x - 1, y)) - 2.0 * (double)D);
    Dyy = (float)((double)(SIFT_AT(C, x, y + 1) + SIFT_AT(C, x, y - 1)) - 2.0 * (double)D);
    Dss = (float)((double)(SIFT_AT(A, x, y) + SIFT_AT(B, x, y)) - 2.0 * (double)D);
    Dxy = ((SIFT_AT(C, x + 1, y + 1) + SIFT_AT(C, x - 1, y - 1)) - SIFT_AT(C, x - 1, y + 1) -
           SIFT_AT(C, x + 1, y - 1)) *
          0.25f;
    const float Dxs = ((SIFT_AT(A, x + 1, y) + SIFT_AT(B, x - 1, y)) - SIFT_AT(A, x - 1, y) -
                       SIFT_AT(B, x + 1, y)) *
                      0.25f;
    const float Dys = ((SIFT_AT(A, x, y + 1) + SIFT_AT(B, x, y - 1)) - SIFT_AT(A, x, y - 1) -
                       SIFT_AT(B, x, y + 1)) *
                      0.25f;
    // Solves Hessian * offset = -gradient for the extremum of the quadratic; the solution is read
    // back from b.
    float a[3][3] = {{Dxx, Dxy, Dxs}, {Dxy, Dyy, Dys}, {Dxs, Dys, Dss}};
    float b[3] = {-Dx, -Dy, -Ds};
    solve3(a, b);
    delta[0] = b[0];
    delta[1] = b[1];
    delta[2] = b[2];
    // A step needs an offset beyond 0.6 and must leave a one-pixel margin for the derivatives: at
    // a width of 100, x = 97 may move to 98, but 98 stays. The level never changes, however large
    // delta[2] is.
    dx = ((double)delta[0] > 0.6 && x < w - 2) ? 1 : ((double)delta[0] < -0.6 && x > 1) ? -1 : 0;
    dy = ((double)delta[1] > 0.6 && y < h - 2) ? 1 : ((double)delta[1] < -0.6 && y > 1) ? -1 : 0;
    ++evaluations;
    if (dx == 0 && dy == 0) break;
  }
#undef SIFT_AT
  float dot = Dy * delta[1];
  dot = fmaf(Dx, delta[0], dot);
  dot = fmaf(Ds, delta[2], dot);
  // The value of the quadratic at its extremum is the centre value plus half of gradient times
  // offset.
  const float contrast = (float)(0.5 * (double)dot + (double)D);
  const float trace = Dxx + Dyy;
  // Squared trace over determinant grows with the ratio of the two curvatures. A ratio of 10 gives
  // 11 * 11 / 10 = 12.1, so the limit below removes edge-like points, while curvatures of opposite
  // sign give a negative score.
  const float score = trace * trace / (Dxx * Dyy - Dxy * Dxy);
  const float xr = x + delta[0], yr = y + delta[1], sr = e.level + delta[2];
  // The tests are written as negated comparisons so that a NaN, for example from 0 / 0 in the
  // score, is rejected as well.
  if (!(fabsf(contrast) > 0.00666f) || !(score < 12.1f) || !(score >= 0)) return;
  if (!(fabsf(delta[0]) < 1.5f) || !(fabsf(delta[1]) < 1.5f) || !(fabsf(delta[2]) < 1.5f)) return;
  if (!(xr >= 0 && xr <= w - 1) || !(yr >= 0 && yr <= h - 1) || !(sr >= 0 && sr < 5.0f)) return;
  // A candidate yields at most one key, so `keys` needs room for as many records as there are
  // candidates. Sigma, angle and descriptor remain unset until the later kernels fill them.
  const int i = atomicAdd(counter, 1);
  Keypoint* key = keys + i;
  key->column = (int16_t)x;
  key->row = (int16_t)y;
  key->level = e.level;
  key->octave = e.octave;
  key->padding[0] = key->padding[1] = 0;
  key->x = xr;
  key->y = yr;
  key->scale_level = sr;
}

// Stores magnitude and direction as adjacent floats, so a gradient row is twice the pitch in
// floats. The one-pixel border is not written, and the kernels that read the gradient keep away
// from it.
__global__ void calculate_gradianD(float* gradient, const float* level, int16_t pitch,
                                   int16_t width, int16_t height) {
  const int x = blockIdx.x * 16 + threadIdx.x, y = blockIdx.y * 16 + threadIdx.y;
  if (x < 1 || x > width - 2 || y < 1 || y > height - 2) return;
  const int p = pitch;
  const int i = y * p + x;
  const float gx = (level[i + 1] - level[i - 1]) * 0.5f;
  const float gy = (level[i + p] - level[i - p]) * 0.5f;
  gradient[2 * i] = sqrtf(gx * gx + gy * gy);
  // atan2f returns -pi to pi; adding a turn before the reduction makes the argument positive. A
  // gradient pointing along -y gives -pi/2 + 2pi, about 4.712.
  gradient[2 * i + 1] = (float)Mod_PI2((double)atan2f(gy, gx) + kTwoPi);
}

// Gives each key its sigma and main direction, and appends a copy of the key for each further
// direction. `append` must be a separate counter from `count` and start at a free index, otherwise
// threads could pick up records that are still being written.
__global__ void keypoint_orientations(const float* gradient, Keypoint* keys, int row_length,
                                      int16_t width, int16_t height, const int* count, int* append,
                                      float sigma_k, float scale, int capacity) {
  const int k = blockIdx.x * blockDim.x + threadIdx.x;
  if (k >= *count) return;
  Keypoint* key = keys + k;
  const float sigma = powf(2.0f, key->octave + key->scale_level / 3.0f) * sigma_k / scale;
  key->sigma = sigma;
  key->angle = 0;  // kept when no orientation qualifies
  const float kx = key->x, ky = key->y;
  const int xi = (int)(kx + 0.5), yi = (int)(ky + 0.5);
  const float sigma_w = 1.5f * sigma;
  // The window reaches three standard deviations of the weight: sigma = 2 gives sigma_w = 3 and W
  // = 9, and the test below cuts the square to a circle.
  const int W = (int)(3.0f * sigma_w);
  float hist[kBins];
  for (int b = 0; b < kBins; ++b) hist[b] = 0;
  // These limits, with the loops' starting values, keep the window off the border that
  // calculate_gradianD leaves unwritten.
  const int ys_end = imin(W, height - 2 - yi), xs_end = imin(W, width - 2 - xi);
  for (int ys = imax(-W, 1 - yi); ys <= ys_end; ++ys) {
    for (int xs = imax(-W, 1 - xi); xs <= xs_end; ++xs) {
      const float dx = (float)(xi + xs) - kx, dy = (float)(yi + ys) - ky;
      const float r2 = dx * dx + dy * dy;
      if ((double)r2 >= (double)(W * W) + 0.5) continue;
      const float weight = __expf(-r2 / (2.0f * sigma_w * sigma_w));
      const float* g = gradient + (yi + ys) * row_length + 2 * (xi + xs);
      // Each bin spans 10 degrees; a direction of 1 radian gives 5.73 and falls into bin 5.
      int bin = (int)((double)(g[1] * 36.0f) / kTwoPi);
      if (bin >= kBins) bin = 0;  // a direction that rounds up to 2*pi
      hist[bin] += g[0] * weight;
    }
  }
  // Each pass averages three neighbouring bins around the circle, reading from a copy so that
  // values already smoothed do not feed into the next bin.
  for (int pass = 0; pass < kSmoothingPasses; ++pass) {
    float previous[kBins];
    for (int b = 0; b < kBins; ++b) previous[b] = hist[b];
    for (int b = 0; b < kBins; ++b)
      hist[b] =
          ((previous[(b + kBins - 1) % kBins] + previous[b]) + previous[(b + 1) % kBins]) / 3.0f;
  }
  float m = -10;
  for (int b = 0; b < kBins; ++b)
    if (hist[b] > m) m = hist[b];
  int found = 0;
  for (int i = 0; i < kBins && found < kMaxOrientations; ++i) {
    const float v = hist[i], a = hist[(i + kBins - 1) % kBins], c = hist[(i + 1) % kBins];
    // A peak must exceed both neighbours and 80 percent of the maximum. Peaks are taken in bin
    // order, not by height, and an empty histogram has none, so the angle stays 0.
    if (!((double)v > 0.8 * (double)m && v > a && v > c)) continue;
    // Fits a parabola through the three bins. With a = 6, v = 10 and c = 8 the offset is -0.5 * 2
    // / -6 = 0.167; the half added below refers to the bin's centre, so bin 9 yields about 96.7
    // degrees.
    const float di = (float)(-0.5 * (double)(c - a) / (double)((c + a) - 2.0f * v));
    const float theta = (float)(((double)((float)i + di) + 0.5) * kTwoPi / 36.0);
    if (found == 0) {
      key->angle = theta;
    } else {
      const int j = atomicAdd(append, 1);
      if (j < capacity) {  // past the region's capacity the orientation is dropped
        Keypoint* extra = keys + j;
        extra->column = key->column;
        extra->row = key->row;
        extra->level = key->level;
        extra->octave = key->octave;
        extra->padding[0] = extra->padding[1] = 0;
        extra->x = kx;
        extra->y = ky;
        extra->scale_level = key->scale_level;
        extra->sigma = sigma;
        extra->angle = theta;
      }
    }
    ++found;
  }
}

// Builds a histogram of 4x4 spatial cells with 8 directions each, in a frame turned to the key's
// angle. It reads the sigma and angle that keypoint_orientations stores, so it must run after that
// kernel.
SIFT_HOST_FMA __global__ void keypoint_descriptorD(const float* gradient, Keypoint* keys,
                                                   int row_length, int16_t width, int16_t height,
                                                   const int* count) {
  const int k = blockIdx.x * blockDim.x + threadIdx.x;
  if (k >= *count) return;
  Keypoint* key = keys + k;
  const float kx = key->x, ky = key->y;
  const int xi = (int)(kx + 0.5), yi = (int)(ky + 0.5);
  const float theta = key->angle;
  const float st = __sinf(theta), ct = __cosf(theta);
  const float sbp = 3.0f * key->sigma;
  // Half the diagonal of a square five cells wide, enough for the four cells and half a cell of
  // interpolation on each side at any rotation. Sigma = 2 makes a cell 6 pixels wide and W = 21.
  const int W = (int)floorf((float)fma(1.4142135623730951 * (double)sbp * 5.0, 0.5, 0.5));
  float* d = key->descriptor;
  for (int i = 0; i < 128; ++i) d[i] = 0;
  const int dys_end = imin(W, height - 2 - yi), dxs_end = imin(W, width - 2 - xi);
  for (int dys = imax(-W, 1 - yi); dys <= dys_end; ++dys) {
    for (int dxs = imax(-W, 1 - xi); dxs <= dxs_end; ++dxs) {
      const float* g = gradient + (yi + dys) * row_length + 2 * (xi + dxs);
      const float magnitude = g[0];
      const float angle = (float)Mod_PI2((double)(theta - g[1]));
      const float dx = (float)(xi + dxs) - kx, dy = (float)(yi + dys) - ky;
      // Rotates the pixel's offset into the key's frame and measures it in cells.
      const float nx = (ct * dx + st * dy) / sbp;
      const float ny = (-st * dx + ct * dy) / sbp;
      const float nt = (float)((double)(angle * 8.0f) / kTwoPi);
      const float wgt = __expf(-(nx * nx + ny * ny) * 0.125f);
      // Finds the lower of the two cell centres around the sample. For nx = 0.7, bx is 0 and fx is
      // 0.2, so cells 0 and 1 receive shares of 0.8 and 0.2.
      const int bx = (int)floorf(nx - 0.5f), by = (int)floorf(ny - 0.5f);
      const int bt = (int)floorf(nt);
      const float fx = (float)((double)nx - ((double)bx + 0.5));
      const float fy = (float)((double)ny - ((double)by + 0.5));
      const float ft = nt - (float)bt;
      for (int dbx = 0; dbx < 2; ++dbx) {
        for (int dby = 0; dby < 2; ++dby) {
          for (int dbt = 0; dbt < 2; ++dbt) {
            const int cx = bx + dbx, cy = by + dby;
            // Only cells -2 to 1 exist on each axis; a share that falls outside them is dropped.
            if (cx < -2 || cx > 1 || cy < -2 || cy > 1) continue;
            // Directions wrap around: nt = 7.6 gives 0.4 to bin 7 and 0.6 to bin 0. An angle
            // rounded up to a full turn also lands in bin 0.
            const int ct_bin = ((bt + dbt) % 8 + 8) % 8;
            float* bin = d + 32 * (cy + 2) + 8 * (cx + 2) + ct_bin;
            const float partial =
                wgt * magnitude * fabsf((float)(1 - dbx) - fx) * fabsf((float)(1 - dby) - fy);
            *bin = fmaf(partial, fabsf((float)(1 - dbt) - ft), *bin);
          }
        }
      }
    }
  }
  // The clamp in the first call works on unit-length values, and the second call restores the
  // length it took away, so the order matters.
  first_normalize_histogram(d, d + 127);
  second_normalize_histogram(d, d + 127);
}

}  // namespace Tarn
