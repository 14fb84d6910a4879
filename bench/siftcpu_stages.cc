// Per-stage and whole-driver timings of the CPU engine on the test photos,
// on one thread and on teams (the second argument, also the "threads"
// counter). Counters: key points and key records per image. Run with
//   bench_siftcpu --benchmark_filter=Stage
#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/replace_file.h"
#include "extract/cpu_driver.h"
#include "extract/keytext.h"
#include "image/pgm.h"
#include "siftCPU/siftCPU.h"
#include "siftCPU/workers.h"

namespace {

const char* const kPhotos[] = {"cliffs_640x480.pgm", "camera.pgm", "motorcycle.pgm", "cliffs.pgm"};

std::string path_of(int i) { return std::string(SIFT_SOURCE_DIR "/tests/data/") + kPhotos[i]; }

struct Photo {
  int width = 0, height = 0;
  std::vector<float> data;
  std::string file;
};

bool load(int i, Photo& p) {
  std::ifstream in(path_of(i), std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  p.file = s.str();
  Tarn::pgm_image im{};
  if (Tarn::load_image(path_of(i), im) != 0) return false;
  p.width = im.width;
  p.height = im.height;
  p.data.assign(im.data, im.data + std::size_t(im.width) * im.height);
  delete[] im.data;
  return true;
}

std::unique_ptr<Fen::Sift> engine(const Photo& p, Fen::Workers* team = nullptr) {
  return std::make_unique<Fen::Sift>(p.data.data(), p.width, p.height, 0.5f,
                                     float(1.6 * double(std::pow(2.0f, 1.0f / 3.0f))),
                                     cpu_octave_count(p.width, p.height), 3, -1, -1, 4, team);
}

// The cores this process may use.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// The team of range(1) threads (nullptr for one), labelled.
std::unique_ptr<Fen::Workers> team_of(benchmark::State& state) {
  const int n = int(state.range(1));
  state.counters["threads"] = n;
  return n > 1 ? std::make_unique<Fen::Workers>(n) : nullptr;
}

// Photo x threads: 1, 2, 4, 8 and every usable core.
void PhotosAndThreads(benchmark::internal::Benchmark* b) {
  std::vector<int> threads = {1, 2, 4, 8};
  const int all = usable_cores();
  threads.erase(std::remove_if(threads.begin(), threads.end(), [&](int t) { return t > all; }),
                threads.end());
  if (threads.back() != all) threads.push_back(all);
  for (int photo = 0; photo < 4; ++photo)
    for (int t : threads) b->Args({photo, t});
}

// Photo x (one thread, every usable core).
void PhotosOneAndAll(benchmark::internal::Benchmark* b) {
  for (int photo = 0; photo < 4; ++photo) {
    b->Args({photo, 1});
    if (usable_cores() > 1) b->Args({photo, usable_cores()});
  }
}

constexpr float kThreshold = 0.04f / 3.0f / 2.0f;

#define NEED_PHOTO(state, p)                  \
  Photo p;                                    \
  if (!load(int(state.range(0)), p)) {        \
    state.SkipWithError("test photo absent"); \
    return;                                   \
  }                                           \
  state.SetLabel(std::string(kPhotos[state.range(0)]))

// A fresh engine each time: allocation and page mapping included. Also
// reports the size of the engine's image-sized buffers.
void BM_StageScaleSpace(benchmark::State& state) {
  NEED_PHOTO(state, p);
  auto team = team_of(state);
  std::size_t floats = 0;
  for (auto _ : state) {
    auto s = engine(p, team.get());
    benchmark::DoNotOptimize(s->getLevel(-1, 0)[0]);
    floats = s->getBufferFloats();
  }
  state.counters["buffers_MiB"] = double(floats * sizeof(float)) / double(1 << 20);
}

// The scale space again in a kept engine: the worker slots' case.
void BM_StageScaleSpaceKept(benchmark::State& state) {
  NEED_PHOTO(state, p);
  auto team = team_of(state);
  auto s = engine(p, team.get());
  for (auto _ : state) {
    s->processImage(p.data.data(), p.width, p.height, cpu_octave_count(p.width, p.height));
    benchmark::DoNotOptimize(s->getLevel(-1, 0)[0]);
  }
}

void BM_StageDetection(benchmark::State& state) {
  NEED_PHOTO(state, p);
  auto team = team_of(state);
  auto s = engine(p, team.get());
  for (auto _ : state) s->detectKeypoints(kThreshold, 10.0f);
  state.counters["keypoints"] = double(s->keypointsEnd() - s->keypointsBegin());
}

// Times `pass` (which returns the records it made) over every key point;
// each pass starts from a fresh gradient field, as the describing step does.
template <class Pass>
void timeFromFreshField(benchmark::State& state, Fen::Sift& s, Pass pass) {
  int records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.detectKeypoints(kThreshold, 10.0f);  // drops the cached gradients
    state.ResumeTiming();
    records = pass();
  }
  state.counters["records"] = records;
}

void BM_StageDescriptors(benchmark::State& state) {
  NEED_PHOTO(state, p);
  auto s = engine(p);
  timeFromFreshField(state, *s, [&] {
    int records = 0;
    float angles[4], d[128];
    for (auto it = s->keypointsBegin(); it != s->keypointsEnd(); ++it) {
      const int n = s->computeKeypointOrientations(angles, *it);
      for (int a = 0; a < n; ++a) s->computeKeypointDescriptor(d, *it, angles[a]);
      records += n;
    }
    benchmark::DoNotOptimize(d[0]);
    return records;
  });
}

// The orientations of every key point on one thread, without descriptors.
void BM_StageOrientations(benchmark::State& state) {
  NEED_PHOTO(state, p);
  auto s = engine(p);
  timeFromFreshField(state, *s, [&] {
    int records = 0;
    float angles[4];
    for (auto it = s->keypointsBegin(); it != s->keypointsEnd(); ++it)
      records += s->computeKeypointOrientations(angles, *it);
    benchmark::DoNotOptimize(angles[0]);
    return records;
  });
}

// The whole CPU driver without its console line: parse the in-memory file,
// extract, build the records.
void BM_SiftCpu(benchmark::State& state) {
  NEED_PHOTO(state, p);
  auto team = team_of(state);
  int count = 0;
  for (auto _ : state) {
    Tarn::pgm_image im{};
    if (Tarn::load_image(im, p.file.data(), p.file.size()) != 0) {
      state.SkipWithError("photo does not parse");
      return;
    }
    Tarn::Keypoint* r = extract_keys(im, count, nullptr, team.get());
    std::free(r);
  }
  state.counters["records"] = count;
}

// One photo's key records.
std::unique_ptr<Tarn::Keypoint, void (*)(void*)> records_of(const Photo& p, int& count) {
  Tarn::pgm_image im{};
  im.width = p.width;
  im.height = p.height;
  im.data = new float[p.data.size()];
  std::copy(p.data.begin(), p.data.end(), im.data);
  return {extract_keys(im, count), std::free};
}

// The key text of one photo's records; compare with BM_SiftCpu.
void BM_KeyText(benchmark::State& state) {
  NEED_PHOTO(state, p);
  int count = 0;
  const auto r = records_of(p, count);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = render_keys(r.get(), count);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["records"] = count;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// The key file of one photo's records as sift-keys writes it: streamed in
// pieces formatted on the team into a new file in /tmp, put in place.
void BM_KeyFile(benchmark::State& state) {
  NEED_PHOTO(state, p);
  auto team = team_of(state);
  int count = 0;
  const auto r = records_of(p, count);
  char dir_template[] = "/tmp/bench_key_file.XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) {
    state.SkipWithError("cannot make a folder for the key file");
    return;
  }
  const std::string path = std::string(dir) + "/out.key";
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string error;
    bytes = 0;
    const bool written = write_whole_file(
        path,
        [&](const piece_writer& write) {
          return stream_keys(r.get(), count, team.get(), [&](const char* data, std::size_t n) {
            bytes += n;
            return write(data, n);
          });
        },
        error);
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
    if (!written) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  ::rmdir(dir);
  state.counters["records"] = count;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

}  // namespace

BENCHMARK(BM_StageScaleSpace)->Apply(PhotosOneAndAll)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageScaleSpaceKept)
    ->Apply(PhotosOneAndAll)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StageDetection)->Apply(PhotosOneAndAll)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageDescriptors)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageOrientations)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiftCpu)->Apply(PhotosAndThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyText)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyFile)->Apply(PhotosOneAndAll)->Unit(benchmark::kMillisecond)->UseRealTime();
