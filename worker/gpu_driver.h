// GPU driver of slot 0 in the GPU build (worker-gpu, worker-cuda).
//
// Used only by the algorithm manager of slot 0, which alone talks to the
// device and owns the engine object; nothing here is locked.
#pragma once

#include <cstdint>
#include <string>

namespace Tarn {
class sift;
}

// Slot 0's set-up: resets the device and constructs the process's one GPU
// engine (its constructor allocates the device stores). Returns nullptr and
// logs when the device cannot be used.
Tarn::sift* gpu_slot_setup();

// What became of a job given to the GPU slot.
enum class gpu_job {
  done,       // key text produced
  failed,     // the image cannot be parsed, or a device call failed
  not_taken,  // the image is beyond the engine's limits; the file is the caller's again
};

// Runs one job on the GPU engine, as siftCU below, except that an image
// beyond the engine's limits (its image store, its octaves) is not run and
// not logged: the result is not_taken, `file` is not released, and
// `refusal` names the image's size and the limit, so that the caller can run
// the image on a CPU slot instead.
gpu_job gpu_slot_job(char* file, uint32_t length, Tarn::sift& engine, const std::string& image_name,
                     std::string& key_text, std::string& refusal);

// Runs one job on the GPU engine. `file` is the prefetched PGM file of
// `length` bytes (taken over and released with free()). On success returns
// true with the job's key file text (the GPU engine's format) in `key_text`,
// for slot 0's key writer to deliver where the job's key reference says.
// Returns false (the job fails) when the image cannot be parsed, breaks the
// engine's limits, or a device call fails; each such case is logged.
bool siftCU(char* file, uint32_t length, Tarn::sift& engine, const std::string& image_name,
            std::string& key_text);
