// The GPU engine's host side: the stores, the geometry, and the three stages
// that queue the kernels.
#include "worker/siftCU/sift.h"

#include <math.h>

#include <cassert>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <vector>

#include "worker/siftCU/device_api.h"
#include "worker/siftCU/kernels.h"

namespace Tarn {

namespace {

// This is the largest radius a filter record can hold. Its 2 * 23 + 1 = 47 weights fill slots 1 to
// 47, while radius 24 would run into slot 49, where the sum is kept.
constexpr int kMaxRadius = 23;

// Device allocation released at the end of a stage.
struct device_buffer {
  // Stays null until an allocation succeeds; cudaFree on null does nothing, so a stage may return
  // early. A copy would free the same pointer twice, so keep each buffer local to its stage.
  void* p = nullptr;
  ~device_buffer() { cudaFree(p); }
};

// Waits for the device to finish its queued work, so verbose runs also stall at each print. The
// status is only printed, not passed to note().
void print_error(const char* message) {
  std::cout << message << cudaGetErrorString(cudaDeviceSynchronize()) << "\n";
}

}  // namespace

bool sift::note(int e) {
  // The return value judges this call alone; an earlier failure shows only through ok().
  if (e != cudaSuccess && error_ == 0) error_ = e;
  return e == cudaSuccess;
}

std::string sift::device_error() const {
  return cudaGetErrorString(static_cast<cudaError_t>(error_));
}

bool sift::reset_device(std::string& error) {
  cudaError_t e = cudaDeviceReset();
  if (e != cudaSuccess) error = cudaGetErrorString(e);
  return e == cudaSuccess;
}

sift::sift() { creating_Repositories(); }

void sift::creating_Repositories() {
  note(cudaMalloc((void**)&image, kImageStoreBytes));
  if (verbose) std::cout << "\nGSS's allocation size = " << kGssStoreBytes << "\n";
  note(cudaMalloc((void**)&gss, kGssStoreBytes));
  if (verbose) print_error("GSS mem alloc error: ");
  note(cudaMalloc((void**)&temp, kTempStoreBytes));
  if (verbose) {
    print_error("Temp mem alloc error: ");
    std::cout << "\nTemp mem size = " << kTempStoreBytes << "\n";
  }
  note(cudaMalloc((void**)&keys, sizeof(Keypoint) * kKeyRecords));
  note(cudaGetLastError());
  // Each octave takes half of the records still left and splits them among three levels. Octave 0
  // gets starts 0, 5461 and 10922, octave 1 gets 16384, 19114 and 21844.
  for (int j = 0, prefix = 0; j < kMaxOctaves; ++j) {
    prefix += j == 0 ? 0 : (kKeyRecords >> j);
    const int part = (kKeyRecords - prefix) >> 1;
    for (int l = 0; l < 3; ++l) {
      region_start[j * 3 + l] = prefix + l * (part / 3);
      region_count[j * 3 + l] = 0;
    }
  }
}

sift::~sift() {
  cudaFree(image);
  cudaFree(temp);
  cudaFree(gss);
  cudaFree(keys);
}

// A region ends where the next one starts, so the remainder of the split falls to an octave's
// third region: 16384 - 10922 = 5462 for region 2. The last region runs to the end of the store,
// 32768 - 32426 = 342 records.
int sift::region_capacity(int r) const {
  return (r + 1 < kRegions ? region_start[r + 1] : kKeyRecords) - region_start[r];
}

// ---- geometry ----

uint16_t sift::octave_size(uint64_t n, int o) {
  // The cast truncates, so 1001 samples become 500 in octave 1, while octave -1 doubles them to
  // 2002. Results above 65535 would wrap, so the size must have passed limit_broken().
  if (o > 0) return (uint16_t)((1.0f / (float)(1 << o)) * (float)n);
  return (uint16_t)(n << -o);
}

// Row pitch in bytes, rounded up to steps of 256 bytes or 64 samples: 100 samples take 512 bytes.
// Kernels take pitches in samples, so callers divide by 4.
size_t sift::gpf(int n) { return n % 64 == 0 ? size_t(4) * n : (size_t(n) / 64 + 1) * 256; }

int sift::divide_up(int a, int b) {
  if (b == 1) return a;
  return a / b + (a % b != 0 ? 1 : 0);
}

// Whole rows of length a that fit into c samples, capped at the b rows that exist. Keep a within 1
// to c: a result of 0 would make blur_pass_shape() divide by zero.
int sift::bj_calculator(int a, int b, int c) { return c / a < b ? c / a : b; }

// Picks the fewest threads that leave each at most 13 samples of the tile. 1920 samples would be
// 15 each for 128 threads but are 10 for 192, giving {10, 192}; a full tile of 3200 gives {13,
// 256}.
std::pair<int, int> sift::tj_nt_calculator(int a, int b) {
  const int n = a * b;
  for (int t : {128, 192, 256})
    if (divide_up(n, t) <= 13) return {divide_up(n, t), t};
  // A string literal is never null, so the negation is false and the assert fires whenever it is
  // reached.
  assert(!"a blur tile holds at most 3200 samples");
  return {divide_up(n, 256), 256};
}

int sift::block_size(int n) { return n <= 32 ? 32 : n <= 64 ? 64 : 96; }

float sift::scaling_rate(int8_t o) { return o >= 0 ? (float)(1 << o) : 1.0f / (float)(1 << -o); }

size_t sift::sizeof_octave(int o) const {
  return size_t(octave_height(o)) * gpf(octave_width(o)) * (level_count + 3);
}

float* sift::pointer(int o, int s) const {
  size_t offset = 0;
  // Octaves lie back to back starting with first_octave, so level 0 of that octave is gss itself.
  // Offsets are in bytes because gpf() is, hence the char arithmetic below.
  for (int j = first_octave; j < o; ++j) offset += sizeof_octave(j);
  offset += size_t(s) * octave_height(o) * gpf(octave_width(o));
  return reinterpret_cast<float*>(reinterpret_cast<char*>(gss) + offset);
}

sift::blur_shape sift::blur_pass_shape(int row_length, int row_count) {
  blur_shape b;
  // For rows of 1000 samples and 700 rows, 3 rows fit a tile; its 3000 samples give 256 threads
  // with runs of 12, and 234 blocks, the last holding a single row.
  b.rows_per_block = bj_calculator(row_length, row_count, kTileSamples);
  auto [n, t] = tj_nt_calculator(row_length, b.rows_per_block);
  b.run_length = n;
  b.threads = t;
  b.blocks = divide_up(row_count, b.rows_per_block);
  return b;
}

int sift::octave_count_for(int width, int height, int first_octave) {
  const int smaller = width < height ? width : height;
  // A 1600 x 1200 image has floor(log2(1200)) = 10, which gives 6 octaves when starting at octave
  // 0 and 7 when starting at -1.
  const int o = (int)(floorf(log2f((float)smaller)) - (float)first_octave - 4.0f);
  return o > 2 ? o : 2;
}

const char* sift::limit_broken(int width, int height, int octave_count, int level_count,
                               int first_octave) {
  if (width < 1 || height < 1) return "empty image";
  // The region table is laid out for three levels per octave, 7 * 3 = 21 regions, and the stages
  // index it by that stride.
  if (level_count != 3) return "levels per octave other than 3";
  if (first_octave < -1 || first_octave > 1) return "first octave outside -1 ... 1";
  if (octave_count < 1 || octave_count > kMaxOctaves) return "more than 7 octaves";
  if (width > 0xFFFF || height > 0xFFFF || gpf(width) * size_t(height) > kImageStoreBytes)
    return "image larger than the image store";
  size_t gss_bytes = 0, temp_bytes = 0;
  for (int o = first_octave; o < first_octave + octave_count; ++o) {
    // Upsampled sizes are computed in 64 bits because octave_size() returns 16: a width of 33000
    // doubles to 66000, which would wrap to 464 and slip under the tile limit.
    const uint64_t w = o > 0 ? octave_size(width, o) : uint64_t(width) << -o;
    const uint64_t h = o > 0 ? octave_size(height, o) : uint64_t(height) << -o;
    if (w > kTileSamples || h > kTileSamples) return "octave wider or higher than 3200";
    if (w < 1 || h < 1) return "octave of no samples";
    const size_t level = gpf((int)w) * h;
    gss_bytes += level * (level_count + 3);
    // Scratch: the transposed blur pass, the DoG stack, the gradient stack.
    const size_t uses[3] = {gpf((int)h) * w, level * (level_count + 2), 2 * level * level_count};
    // The three uses occupy temp one after another, so the largest counts, not the sum. With three
    // levels the gradients need 6 level sizes against 5 for the DoG stack.
    for (size_t u : uses) temp_bytes = u > temp_bytes ? u : temp_bytes;
  }
  if (gss_bytes > kGssStoreBytes) return "scale space larger than its store";
  if (temp_bytes > kTempStoreBytes) return "scratch larger than its store";
  return nullptr;
}

std::vector<float> sift::filter_table(int S, float base, float nominal, int first, float k) {
  // Record 0 takes the base level from the blur already present (sa) to
  // sigma0; record i takes level i - 1 to level i.
  const float sa = (float)((double)nominal * pow(2.0, -first));
  const float sigma0_squared = base * base;
  std::vector<float> table(size_t(S + 3) * kFilterRecord, 0.0f);
  for (int i = 0; i < S + 3; ++i) {
    float sigma;
    if (i == 0) {
      // Variances of successive Gaussian blurs add, so the missing blur is the root of the
      // difference of squares. base must exceed sa, or sigma is not a positive number.
      sigma = sqrtf(sigma0_squared - sa * sa);
    } else {
      float ki = 1, kp = 1;
      for (int m = 0; m < i; ++m) ki *= k;
      for (int m = 0; m < i - 1; ++m) kp *= k;
      // With base 1.6 and k 1.259921, record 1 goes from 1.6 to about 2.016, so sigma is about
      // 1.23, the radius 5, and the weights fill slots 1 to 11.
      sigma = sqrtf(powf(ki * base, 2) - powf(kp * base, 2));
    }
    const int r = (int)ceilf(4 * sigma);
    assert(r <= kMaxRadius);
    float* rec = &table[size_t(i) * kFilterRecord];
    rec[0] = (float)r;
    rec[49] = 0;
    for (int m = 0; m <= 2 * r; ++m) {
      const float weight = expf(((float)(m - r) * -0.5f) * (float)(m - r) / (sigma * sigma));
      rec[m + 1] = weight;
      rec[49] += weight;
    }
    // Dividing by the sum makes the weights add up to 1, so a flat area keeps its value through
    // the blur.
    for (int m = 0; m <= 2 * r; ++m) rec[m + 1] /= rec[49];
  }
  return table;
}

std::string sift::key_text(const Keypoint* records, size_t count) {
  std::ostringstream out;
  out << count << " 128\n";
  std::string line;
  for (size_t i = 0; i < count; ++i) {
    const Keypoint& k = records[i];
    const float s = scaling_rate(k.octave);
    out << k.y * s << ' ' << k.x * s << ' ' << k.sigma * s << ' ' << k.angle << '\n';
    line.clear();
    char value[16];
    for (float d : k.descriptor) {
      // The cast truncates: 0.1 becomes 51. The buffer has room for the space, any 32-bit int and
      // the terminator.
      std::snprintf(value, sizeof value, " %d", (int)(512.0f * d));
      line += value;
    }
    line += '\n';
    out << line;
  }
  return out.str();
}

// ---- stages ----

void sift::creation(const float* samples, int w, int h, float base, float nominal, int octaves,
                    int levels, int first) {
  error_ = 0;
  // Reading the last error also clears it, so a leftover from earlier work is not charged to this
  // image.
  cudaGetLastError();
  // The caller must have checked limit_broken() already: the stages rely on its limits, and a
  // build with NDEBUG drops this assert.
  assert(limit_broken(w, h, octaves, levels, first) == nullptr);
  width = w;
  height = h;
  base_sigma = base;
  nominal_sigma = nominal;
  octave_count = (uint16_t)octaves;
  level_count = (uint16_t)levels;
  first_octave = (int16_t)first;
  level_ratio = levels == 3 ? 1.259921f : powf(2.0f, 1.0f / (float)levels);
  pitch = gpf(w);
  // The stores are allocated only in the constructor, and error_ was just cleared, so a failed
  // allocation has to be recorded again for every image; otherwise the stages would run on null
  // stores.
  if (image == nullptr || gss == nullptr || temp == nullptr || keys == nullptr) {
    note(cudaErrorMemoryAllocation);
    return;
  }
  if (verbose) {
    print_error("Image mem alloc error: ");
    std::cout << "\npitch = " << pitch << "\n";
  }
  // The input rows are packed at 4 * w bytes, while the store pads each row to pitch.
  note(
      cudaMemcpy2D(image, pitch, samples, size_t(4) * w, size_t(4) * w, h, cudaMemcpyHostToDevice));
  if (verbose) print_error("Image c to device error: ");
  note(cudaGetLastError());
}

// Runs the row filter twice, each pass transposing its output, so the second restores the
// orientation. The whole level passes through temp, which allows from == to but destroys whatever
// temp held.
void sift::blur(int o, int from, int to, int record, const float* table) {
  const int w = octave_width(o), h = octave_height(o);
  const int p = (int)(gpf(w) / 4), tp = (int)(gpf(h) / 4);
  const blur_shape rows = blur_pass_shape(w, h);
  SIFT_LAUNCH(gaussian_blur, dim3(rows.blocks), dim3(rows.threads), 0, temp, pointer(o, from), p,
              tp, w, h, rows.run_length, rows.rows_per_block, record, table);
  note(cudaGetLastError());
  const blur_shape columns = blur_pass_shape(h, w);
  SIFT_LAUNCH(gaussian_blur, dim3(columns.blocks), dim3(columns.threads), 0, pointer(o, to), temp,
              tp, p, h, w, columns.run_length, columns.rows_per_block, record, table);
  note(cudaGetLastError());
}

void sift::gss_calculation() {
  if (!ok()) return;
  const int S = level_count;
  const dim3 block(16, 16);
  // Covers the padded source row: pitch / 4 is a multiple of 64, so dividing by 16 leaves no
  // remainder. 100 samples give 128 / 16 = 8 blocks.
  const dim3 base_grid((unsigned)(pitch / 4 / 16), (unsigned)divide_up((int)height, 16));
  if (verbose)
    std::cout << "\nO = " << octave_count << ".= " << S << "  w = " << width << "  h = " << height
              << "  si = " << base_sigma << "  om = " << first_octave << "\n";

  if (first_octave == -1) {
    SIFT_LAUNCH(up_sample, base_grid, block, 0, pointer(-1, 0), image,
                (int)(gpf(octave_width(0)) / 4), (int)(gpf(octave_width(-1)) / 4),
                (int)octave_width(0), (int)octave_height(0));
  } else if (first_octave == 0) {
    // A flat copy suffices, since the image store and octave 0 use the same row pitch.
    note(cudaMemcpy(pointer(0, 0), image, gpf(octave_width(0)) * octave_height(0),
                    cudaMemcpyDeviceToDevice));
  } else {
    SIFT_LAUNCH(down_sample, base_grid, block, 0, pointer(1, 0), image,
                (int)(gpf(octave_width(1)) / 4), (int)(gpf(octave_width(0)) / 4),
                (int)octave_width(1), (int)octave_height(1));
  }
  if (verbose) print_error("Image copy to GSS error: ");
  if (!note(cudaGetLastError())) return;

  const std::vector<float> table =
      filter_table(S, base_sigma, nominal_sigma, first_octave, level_ratio);
  device_buffer filters;
  if (!note(cudaMalloc(&filters.p, table.size() * sizeof(float)))) return;
  if (!note(cudaMemcpy(filters.p, table.data(), table.size() * sizeof(float),
                       cudaMemcpyHostToDevice)))
    return;
  const float* device_table = static_cast<const float*>(filters.p);

  // Octaves must go in ascending order, because each later one is seeded from the one before.
  for (int o = first_octave; o < first_octave + octave_count; ++o) {
    const int w = octave_width(o), h = octave_height(o), p = (int)(gpf(w) / 4);
    for (int s = 0; s <= S + 2; ++s) {
      if (o == first_octave) {
        // Level 0 is blurred in place, turning the raw image into the base level; every other
        // level is blurred from its predecessor with the record of its own number.
        blur(o, s == 0 ? 0 : s - 1, s, s, device_table);
      } else if (s <= 2) {
        cudaStream_t stream;
        if (!note(cudaStreamCreate(&stream))) return;
        // Level S of the previous octave has twice the base blur, so at half the sampling it
        // equals level 0 here. Levels S to S + 2 thus supply levels 0 to 2 without blurring.
        SIFT_LAUNCH(down_sample, dim3(divide_up(w, 16), divide_up(h, 16)), block, stream,
                    pointer(o, s), pointer(o - 1, S + s), p, (int)(gpf(octave_width(o - 1)) / 4), w,
                    h);
        note(cudaGetLastError());
        note(cudaStreamDestroy(stream));
      } else {
        blur(o, s - 1, s, s, device_table);
      }
      if (!ok()) return;
    }
  }
}

void sift::keypoint_extraction() {
  dropped_candidates = 0;
  if (!ok()) return;
  const int S = level_count;
  device_buffer candidates, counters;
  if (!note(cudaMalloc(&candidates.p, sizeof(Extrema) * kKeyRecords))) return;
  if (!note(cudaMalloc(&counters.p, 2 * sizeof(int)))) return;
  auto* store = static_cast<Extrema*>(candidates.p);
  // One allocation holds both counters: candidates in the first int, localised keys in the second.
  int* candidate_counter = static_cast<int*>(counters.p);
  int* key_counter = candidate_counter + 1;
  const int zero = 0;
  for (int o = first_octave; o < first_octave + octave_count; ++o) {
    const int w = octave_width(o), h = octave_height(o), p = (int)(gpf(w) / 4);
    // Samples per level, the stride between DoG levels in temp. The 3200 limit on octave sides
    // keeps both factors within int16_t.
    const int L = (int)(int16_t)p * (int)(int16_t)h;
    const dim3 grid(divide_up(w, 16), divide_up(h, 16)), block(16, 16);
    SIFT_LAUNCH(DOG_calcuculation, grid, block, 0, temp, pointer(o, 0), L, p, w, h, S);
    if (!note(cudaGetLastError())) return;
    for (int l = 0; l < S; ++l) {
      const int r = S * (o - first_octave) + l;
      const int capacity = region_capacity(r);
      if (!note(cudaMemcpy(candidate_counter, &zero, sizeof(int), cudaMemcpyHostToDevice))) return;
      // The pointer passed is DoG level l; the level searched is l + 1, so l = 2 reaches up to
      // level 4, the last of the S + 2. Candidates use the same region offsets as keys.
      SIFT_LAUNCH(extrema_detectionD, grid, block, 0, temp + size_t(l) * L, store + region_start[r],
                  (int16_t)p, (int16_t)w, (int16_t)h, (int8_t)o, (int8_t)l, candidate_counter,
                  capacity);
      if (!note(cudaGetLastError())) return;
      int n = 0;
      if (!note(cudaMemcpy(&n, candidate_counter, sizeof(int), cudaMemcpyDeviceToHost))) return;
      if (n > capacity) {
        // Only `capacity` candidates were stored: localise those.
        dropped_candidates += n - capacity;
        n = capacity;
        // Localisation takes its count from device memory, so the counter must be lowered too, or
        // it would read candidates that were never stored.
        if (!note(cudaMemcpy(candidate_counter, &n, sizeof(int), cudaMemcpyHostToDevice))) return;
      }
      if (!note(cudaMemcpy(key_counter, &zero, sizeof(int), cudaMemcpyHostToDevice))) return;
      // With no candidates nothing is launched, and the zeroed key counter is what reaches
      // region_count.
      if (n > 0) {
        SIFT_LAUNCH(keypoint_localizationD, dim3(divide_up(n, 256)), dim3(256), 0,
                    temp + size_t(l) * L, keys + region_start[r], store + region_start[r],
                    (int16_t)p, (int16_t)w, (int16_t)h, key_counter, (const int*)candidate_counter);
        if (!note(cudaGetLastError())) return;
      }
      if (!note(cudaMemcpy(&region_count[r], key_counter, sizeof(int), cudaMemcpyDeviceToHost)))
        return;
    }
  }
}

void sift::keypoint_descriptor(std::string& key_text) {
  // Cleared first, so a stage that stops on a device error leaves the text empty.
  key_text.clear();
  dropped_orientations = 0;
  if (!ok()) return;
  const int S = level_count;
  const float sigma_k = level_ratio * base_sigma;
  device_buffer counters;
  if (!note(cudaMalloc(&counters.p, 2 * sizeof(int)))) return;
  int* count = static_cast<int*>(counters.p);
  int* append = count + 1;
  std::vector<Keypoint> records;
  for (int o = first_octave; o < first_octave + octave_count; ++o) {
    const int w = octave_width(o), h = octave_height(o), p = (int)(gpf(w) / 4);
    const int L = (int)(int16_t)p * (int)(int16_t)h;
    const dim3 grid(divide_up(w, 16), divide_up(h, 16)), block(16, 16);
    for (int g = 0; g < S; ++g) {
      // Gradients hold two floats per sample, hence the stride of 2 * L and the row length 2 * p
      // below. Level g + 1 is the scale-space level paired with region g.
      SIFT_LAUNCH(calculate_gradianD, grid, block, 0, temp + size_t(2) * L * g, pointer(o, g + 1),
                  (int16_t)p, (int16_t)w, (int16_t)h);
      if (!note(cudaGetLastError())) return;
    }
    for (int l = 0; l < S; ++l) {
      const int r = S * (o - first_octave) + l;
      const int capacity = region_capacity(r);
      const int n = region_count[r];
      if (n == 0) continue;
      const float* gradient = temp + size_t(2) * L * l;
      Keypoint* region = keys + region_start[r];
      // count stays at n, the keys to process, while append starts there so that extra
      // orientations land behind them.
      const int start[2] = {n, n};
      if (!note(cudaMemcpy(count, start, sizeof(start), cudaMemcpyHostToDevice))) return;
      const int b = block_size(n);
      SIFT_LAUNCH(keypoint_orientations, dim3(divide_up(n, b)), dim3(b), 0, gradient, region, 2 * p,
                  (int16_t)w, (int16_t)h, (const int*)count, append, sigma_k,
                  scaling_rate((int8_t)o), capacity);
      if (!note(cudaGetLastError())) return;
      int total = 0;
      if (!note(cudaMemcpy(&total, append, sizeof(int), cudaMemcpyDeviceToHost))) return;
      if (total > capacity) {
        dropped_orientations += total - capacity;
        total = capacity;  // orientations past the region were dropped
        // The descriptor kernel reads its count from append, which may have run past the stored
        // records.
        if (!note(cudaMemcpy(append, &total, sizeof(int), cudaMemcpyHostToDevice))) return;
      }
      // The count now includes the appended records. Running this stage again without a new
      // extraction would treat them as fresh keypoints.
      region_count[r] = total;
      const int b2 = block_size(total);
      SIFT_LAUNCH(keypoint_descriptorD, dim3(divide_up(total, b2)), dim3(b2), 0, gradient, region,
                  2 * p, (int16_t)w, (int16_t)h, (const int*)append);
      if (!note(cudaGetLastError())) return;
      const size_t at = records.size();
      records.resize(at + total);
      if (!note(cudaMemcpy(records.data() + at, region, sizeof(Keypoint) * total,
                           cudaMemcpyDeviceToHost)))
        return;
    }
  }

  // The qualifier is needed because the parameter key_text hides the static member of the same
  // name.
  key_text = sift::key_text(records.data(), records.size());
}

}  // namespace Tarn
