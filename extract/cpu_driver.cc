// CPU driver: in-memory PGM file -> CPU engine -> key records.
#include "extract/cpu_driver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "siftCPU/siftCPU.h"

namespace {

// The CPU slots' engine parameters.
constexpr int kFirstOctave = -1;
constexpr int kLevelsPerOctave = 3;
constexpr int kSmin = -1;
constexpr int kSmax = kLevelsPerOctave + 1;
constexpr float kNominalSigma = 0.5f;

// 1.6 * 2^(1/3): the cube root of 2 as a float, the product in double.
float base_sigma() { return float(1.6 * double(std::pow(2.0f, 1.0f / 3.0f))); }

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

Tarn::Keypoint* malloc_records(std::size_t n) {
  void* p = std::malloc(std::max<std::size_t>(n, 1) * sizeof(Tarn::Keypoint));
  if (!p) throw std::bad_alloc();
  return static_cast<Tarn::Keypoint*>(p);
}

}  // namespace

int cpu_octave_count(int width, int height) {
  const double m = double(std::min(width, height));
  const int o = int(std::floor(std::log2(m)) - kFirstOctave - 3);
  return std::max(o, 1);
}

namespace {

// The calling thread's engine, kept with its buffers from image to image.
thread_local std::unique_ptr<Fen::Sift> kept_engine;

// Gives up the thread's engine with all its memory.
void drop_kept_engine() { kept_engine.reset(); }

}  // namespace

void release_kept_engine_aside() {
  if (!kept_engine) return;
  Fen::Sift* engine = kept_engine.release();
  try {
    std::thread([engine] { delete engine; }).detach();
  } catch (const std::system_error&) {
    delete engine;  // no thread to be had: freed here
  }
}

namespace {

// The scale space of `samples` in the thread's engine, made on first use.
Fen::Sift& build_scale_space(const float* samples, int width, int height, Fen::Workers* team) {
  const int octaves = cpu_octave_count(width, height);
  if (!kept_engine) {
    kept_engine =
        std::make_unique<Fen::Sift>(samples, width, height, kNominalSigma, base_sigma(), octaves,
                                    kLevelsPerOctave, kFirstOctave, kSmin, kSmax, team);
  } else {
    kept_engine->setWorkers(team);
    kept_engine->processImage(samples, width, height, octaves);
  }
  return *kept_engine;
}

}  // namespace

namespace {

Tarn::Keypoint* run_engine(Tarn::pgm_image& image, int& count, cpu_stage_times* times,
                           Fen::Workers* team, const detection_thresholds& thresholds,
                           std::vector<float>* responses) {
  using clock = std::chrono::steady_clock;
  std::unique_ptr<float[]> samples(image.data);
  image.data = nullptr;
  try {
    auto t0 = clock::now();
    Fen::Sift& sift = build_scale_space(samples.get(), image.width, image.height, team);
    // The engine holds its own copies of the samples.
    samples.reset();
    if (times) times->scale_space = ms_since(t0);

    t0 = clock::now();
    sift.detectKeypoints(thresholds.peak, thresholds.edge);
    if (times) times->detection = ms_since(t0);

    t0 = clock::now();
    // The list is the call's own: kept from image to image it would sit
    // beside the records and the key text made from them, at the run's
    // peak, and filling it again costs only its page faults.
    std::vector<Fen::Sift::Described> described;
    // Room for about 1.25 orientations per key point (photos give 1.15 to
    // 1.2), so the list rarely grows while it is filled.
    const std::size_t points = std::size_t(sift.keypointsEnd() - sift.keypointsBegin());
    described.reserve(points + points / 4);
    sift.describeKeypoints(described);
    sift.setWorkers(nullptr);  // the team need not outlive this call
    const std::size_t n = described.size();
    Tarn::Keypoint* out = malloc_records(n);
    for (std::size_t i = 0; i < n; ++i) {
      Tarn::Keypoint& r = out[i];
      std::memset(&r, 0, sizeof r);
      r.x = described[i].keypoint.x;
      r.y = described[i].keypoint.y;
      r.sigma = described[i].keypoint.sigma;
      r.angle = described[i].angle;
      std::memcpy(r.descriptor, described[i].descriptor, sizeof r.descriptor);
    }
    if (responses) {
      responses->resize(n);
      for (std::size_t i = 0; i < n; ++i) (*responses)[i] = described[i].keypoint.response;
    }
    if (times) times->descriptors = ms_since(t0);
    count = int(n);
    return out;
  } catch (...) {
    // A failed image leaves nothing of its size behind: the engine's memory
    // goes back before the failure is reported.
    drop_kept_engine();
    throw;
  }
}

}  // namespace

Tarn::Keypoint* extract_keys(Tarn::pgm_image& image, int& count, cpu_stage_times* times,
                             Fen::Workers* team) {
  return run_engine(image, count, times, team, detection_thresholds{}, nullptr);
}

memory_room current_memory_room() {
  memory_room room;
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  // Pages of the whole address space and of the data (and stack) mappings.
  uint64_t size_pages = 0, data_pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    if (std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text, &lib,
                    &data) == 6) {
      size_pages = size;
      data_pages = data;
    }
    std::fclose(f);
  }
  auto left = [](uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; };
  auto take = [](uint64_t& room_of, const char*& name_of, uint64_t value, const char* name) {
    if (value < room_of) {
      room_of = value;
      name_of = name;
    }
  };
  rlimit r{};
  if (getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    take(room.address_space, room.address_limit, left(r.rlim_cur, size_pages * page),
         "address space limit");
  if (getrlimit(RLIMIT_DATA, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    take(room.address_space, room.address_limit, left(r.rlim_cur, data_pages * page),
         "data size limit");

  // The cgroup (version 2) the process runs in, else the root of the mount.
  std::string group;
  if (FILE* f = std::fopen("/proc/self/cgroup", "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "0::", 3) == 0) {
        group = line + 3;
        while (!group.empty() && (group.back() == '\n' || group.back() == '/')) group.pop_back();
      }
    std::fclose(f);
  }
  auto read_number = [](const std::string& path, uint64_t& out) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    unsigned long long v = 0;
    const bool ok = std::fscanf(f, "%llu", &v) == 1;  // "max" reads as no number
    std::fclose(f);
    if (ok) out = v;
    return ok;
  };
  for (const std::string& dir : {"/sys/fs/cgroup" + group, std::string("/sys/fs/cgroup")}) {
    uint64_t max = 0, current = 0;
    if (read_number(dir + "/memory.max", max)) {
      read_number(dir + "/memory.current", current);
      take(room.physical, room.physical_limit, left(max, current), "cgroup memory limit");
      break;
    }
  }
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
        take(room.physical, room.physical_limit, uint64_t(kib) * 1024, "available memory");
        break;
      }
    std::fclose(f);
  }
  return room;
}

engine_bytes cpu_engine_bytes(int width, int height) {
  // The engine's one array of image-sized buffers, laid out as the engine
  // lays it out, which nearly every sample of is written while the scale
  // space is built or the first octave described.
  const uint64_t arena = Fen::Sift::bufferFloatsFor(width, height, cpu_octave_count(width, height),
                                                    kFirstOctave, kSmin, kSmax);
  const uint64_t image = uint64_t(width) * uint64_t(height);
  // Besides: the key points and their described records (a few per cent
  // of the array for photos), the team's scratch where the array's free
  // room does not hold it, and the threads' stacks.
  const uint64_t besides = arena / 16 + (uint64_t(64) << 20) / sizeof(float);
  const uint64_t bytes = sizeof(float) * (arena + image + besides);
  return {bytes, bytes};
}

namespace {

std::string mib(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

}  // namespace

namespace {

Tarn::Keypoint* keys_in_room(Tarn::pgm_image& image, int& count, std::string& why,
                             cpu_stage_times* times, const memory_room* room, Fen::Workers* team,
                             const detection_thresholds& thresholds,
                             std::vector<float>* responses) {
  const std::string size = std::to_string(image.width) + "x" + std::to_string(image.height);
  const engine_bytes need = cpu_engine_bytes(image.width, image.height);
  memory_room here = room ? *room : current_memory_room();
  if (!room && kept_engine &&
      (need.address_space > here.address_space || need.physical > here.physical)) {
    // The kept engine's buffers count as used; without them it may fit.
    drop_kept_engine();
    here = current_memory_room();
  }
  std::string refusal;
  if (need.address_space > here.address_space)
    refusal = "image " + size + " needs " + mib(need.address_space) + " of address space, " +
              mib(here.address_space) + " left under the " + here.address_limit;
  else if (need.physical > here.physical)
    refusal = "image " + size + " needs " + mib(need.physical) + " of memory, " +
              mib(here.physical) + " left under the " + here.physical_limit;
  if (!refusal.empty()) {
    delete[] image.data;
    image.data = nullptr;
    why = refusal;
    return nullptr;
  }
  try {
    return run_engine(image, count, times, team, thresholds, responses);
  } catch (const std::bad_alloc&) {
    delete[] image.data;  // null once the engine has taken the samples
    image.data = nullptr;
    why =
        "image " + size + " ran out of memory in the engine (estimated " + mib(need.physical) + ")";
    return nullptr;
  }
}

}  // namespace

Tarn::Keypoint* extract_keys_in_memory(Tarn::pgm_image& image, int& count, std::string& why,
                                       cpu_stage_times* times, const memory_room* room,
                                       Fen::Workers* team) {
  return keys_in_room(image, count, why, times, room, team, detection_thresholds{}, nullptr);
}

Tarn::Keypoint* extract_keys_in_memory(Tarn::pgm_image& image, int& count, std::string& why,
                                       const detection_thresholds& thresholds,
                                       std::vector<float>* responses, cpu_stage_times* times,
                                       Fen::Workers* team) {
  return keys_in_room(image, count, why, times, nullptr, team, thresholds, responses);
}

std::vector<int> strongest(const std::vector<float>& responses, int keep) {
  std::vector<int> order(responses.size());
  std::iota(order.begin(), order.end(), 0);
  if (keep <= 0 || std::size_t(keep) >= order.size()) return order;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return responses[std::size_t(a)] > responses[std::size_t(b)];
  });
  order.resize(std::size_t(keep));
  std::sort(order.begin(), order.end());
  return order;
}

void keep_strongest(Tarn::Keypoint* records, int& count, std::vector<float>& responses, int keep) {
  if (keep <= 0 || count <= keep) return;
  const std::vector<int> kept = strongest(responses, keep);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    records[i] = records[kept[i]];
    responses[i] = responses[std::size_t(kept[i])];
  }
  count = int(kept.size());
  responses.resize(kept.size());
}

Tarn::Keypoint* siftCPU(char* file, uint32_t length, int& count, int position, position_line line,
                        std::string* why, Fen::Workers* team, const cpu_controls* controls) {
  Tarn::pgm_image image{};
  Tarn::pgm_status refused = Tarn::pgm_status::ok;
  const int failed = Tarn::load_image(image, file, length, &refused);
  std::free(file);
  if (failed) {
    if (why) *why = std::string("image refused: ") + Tarn::pgm_status_text(refused);
    return nullptr;
  }
  std::string reason;
  Tarn::Keypoint* records = nullptr;
  if (controls == nullptr || controls->is_default()) {
    records = extract_keys_in_memory(image, count, reason, nullptr, nullptr, team);
  } else {
    std::vector<float> responses;
    records = extract_keys_in_memory(image, count, reason, controls->thresholds, &responses,
                                     nullptr, team);
    try {
      if (records != nullptr) keep_strongest(records, count, responses, controls->max_features);
    } catch (const std::bad_alloc&) {
      std::free(records);
      records = nullptr;
      reason = "no memory to choose the strongest key points";
    }
  }
  if (records == nullptr) {
    if (why) *why = reason;
    return nullptr;
  }
  if (line == position_line::print) {
    std::printf("\npro = %d\n", position);
    std::fflush(stdout);  // one whole console line, visible at once
  }
  return records;
}
