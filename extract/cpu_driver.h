// CPU driver of the algorithm managers: one in-memory PGM file in, key
// records out.
//
// Runs one CPU engine object on the calling thread (kept by that thread from
// image to image); takes no locks and starts no threads. Safe to call from
// several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/keypoint.h"
#include "image/pgm.h"

// Parses the PGM file of `length` bytes at `file` (which the driver takes
// over and releases with free()), runs the CPU engine with the worker's
// parameters and returns `count` key records allocated with malloc() (the
// caller releases them with free()), or nullptr when the image could not be
// parsed. An image without key points gives count 0 and a non-null result.
// `position` is the job's ring position; with position_line::print it is
// printed on the console ("pro = ") once the key records are ready. The CPU
// build prints it, the GPU build keeps its CPU slots quiet.
// When `why` is given, a failure is explained there: the loader's reason for
// refusing the file, or the memory the image would need. `team` as for
// extract_keys below.
namespace Fen {
class Workers;
}
enum class position_line { print, quiet };
struct cpu_controls;
// With `controls` (null: the defaults) the detection runs with their
// thresholds and the records are capped as keep_strongest does.
Tarn::Keypoint* siftCPU(char* file, uint32_t length, int& count, int position,
                        position_line line = position_line::print, std::string* why = nullptr,
                        Fen::Workers* team = nullptr, const cpu_controls* controls = nullptr);

// Wall-clock milliseconds of the engine's stages in one extract_keys call.
struct cpu_stage_times {
  double scale_space = 0;  // engine construction: the Gaussian scale space
  double detection = 0;    // DoG, extrema and refinement
  double descriptors = 0;  // orientations, descriptors and the key records
};

// The detection's contrast and edge thresholds; the defaults are the CPU
// slots' (0.04 / 3 levels / 2, formed in float, and 10).
struct detection_thresholds {
  float peak = 0.04f / 3.0f / 2.0f;
  float edge = 10.0f;
};

// What a caller may change in an extraction: the detection's thresholds and
// a cap on the number of key records. The defaults change nothing: the
// records are the CPU slots' own.
struct cpu_controls {
  detection_thresholds thresholds;
  int max_features = 0;  // keep the strongest N records; 0 keeps all
  bool is_default() const {
    const detection_thresholds d;
    return thresholds.peak == d.peak && thresholds.edge == d.edge && max_features <= 0;
  }
};

// The indices of the `keep` largest responses (ties to the lower index), in
// ascending order; all indices when keep is 0 or not below the count.
std::vector<int> strongest(const std::vector<float>& responses, int keep);

// Keeps the `keep` records (of `count`) with the largest responses, ties to
// the earlier one, in their order, and their responses beside them; keep 0
// keeps all.
void keep_strongest(Tarn::Keypoint* records, int& count, std::vector<float>& responses, int keep);

// The non-printing core of siftCPU: runs the engine on a loaded image with
// the worker's parameters and returns `count` key records allocated with
// malloc() (never nullptr, also for 0 records). Takes over image.data: it is
// released (delete[]) as soon as the scale space is built and set to
// nullptr. Fills `times` when it is not null. With a `team` the engine's
// parallel steps run on it (the records are the same bits); without one
// everything runs on the calling thread.
//
// Each calling thread keeps its engine, with its buffers, for its next
// image: images of one size then cost no allocation and no page faults. An
// allocation failure drops the thread's engine and raises std::bad_alloc.
Tarn::Keypoint* extract_keys(Tarn::pgm_image& image, int& count, cpu_stage_times* times = nullptr,
                             Fen::Workers* team = nullptr);

// Memory the process may still take, in bytes: address space (under
// RLIMIT_AS and RLIMIT_DATA) and physical memory (the cgroup's memory.max
// and the system's available memory). UINT64_MAX where there is no limit.
struct memory_room {
  uint64_t address_space = UINT64_MAX;
  uint64_t physical = UINT64_MAX;
  const char* address_limit = "";   // which limit sets address_space
  const char* physical_limit = "";  // which limit sets physical
};
memory_room current_memory_room();

// What the CPU engine allocates for a width x height image with the CPU
// slots' parameters, with the image's samples that are held while its scale
// space is built: all its arrays (address space), and the part it writes
// (physical memory: nearly all of it).
struct engine_bytes {
  uint64_t address_space;
  uint64_t physical;
};
engine_bytes cpu_engine_bytes(int width, int height);

// extract_keys for an image whose scale space fits in `room` (the current
// room when null): an image that does not fit is refused before anything is
// allocated, and an allocation that fails during the run ends the run. Both
// return nullptr with `why` naming the size and the memory; the image's
// samples are released either way. The engine the calling thread keeps from
// earlier images is given up first when the image would not fit beside it.
// `team` as for extract_keys.
Tarn::Keypoint* extract_keys_in_memory(Tarn::pgm_image& image, int& count, std::string& why,
                                       cpu_stage_times* times = nullptr,
                                       const memory_room* room = nullptr,
                                       Fen::Workers* team = nullptr);

// extract_keys_in_memory with the detection's thresholds chosen by the
// caller; when `responses` is given it receives each record's response (the
// key point's |DoG contrast| at its refined extremum), `count` of them.
Tarn::Keypoint* extract_keys_in_memory(Tarn::pgm_image& image, int& count, std::string& why,
                                       const detection_thresholds& thresholds,
                                       std::vector<float>* responses,
                                       cpu_stage_times* times = nullptr,
                                       Fen::Workers* team = nullptr);

// Hands the engine the calling thread keeps to a thread of its own that
// frees it, so that its memory goes back to the system while the caller
// goes on (a program after its last image; the process may end before the
// freeing does). The thread's next image gets a new engine.
void release_kept_engine_aside();

// The number of octaves the CPU slots use for a width x height image:
// floor(log2(min(width, height))) + 1 - 3 in double precision, at least 1.
int cpu_octave_count(int width, int height);
