// GPU driver of slot 0: parses the prefetched image, checks it against the
// engine's limits, runs the engine's three stages and hands back the key text.
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "common/log.h"
#include "image/pgm.h"
#include "worker/gpu_driver.h"
#include "worker/siftCU/sift.h"

namespace {

// The octave count, the limit check and creation() take their settings from here; if one of them
// got other values, the check would cover a different run from the one made.
constexpr int kFirstOctave = -1;
constexpr int kLevels = 3;
constexpr float kBaseSigma = 1.6f;
constexpr float kNominalSigma = 0.5f;

}  // namespace

// The reset comes before the constructor, which allocates the device stores. Returns null on
// failure; otherwise the caller owns the engine.
Tarn::sift* gpu_slot_setup() {
  std::string error;
  if (!Tarn::sift::reset_device(error)) {
    log("GPU device reset failed: " + error, olog);
    return nullptr;
  }
  auto* engine = new Tarn::sift();
  if (engine->device_failed()) {
    log("GPU engine could not allocate its device stores: " + engine->device_error(), olog);
    delete engine;
    return nullptr;
  }
  return engine;
}

// Ownership of `file` depends on the result: it is freed here on `failed` and `done`, but on
// `not_taken` it stays with the caller, who can still use the bytes.
gpu_job gpu_slot_job(char* file, uint32_t length, Tarn::sift& engine, const std::string& image_name,
                     std::string& key_text, std::string& refusal) {
  key_text.clear();
  refusal.clear();
  Tarn::pgm_image image{};
  Tarn::pgm_status why = Tarn::pgm_status::not_pgm;
  // A null `file` counts as a failed load; `why` then keeps its initial not_pgm for the log.
  const int loaded = file != nullptr ? Tarn::load_image(image, file, length, &why) : 1;
  if (loaded != 0) {
    std::free(file);
    log("GPU slot could not parse image " + image_name + ": " + Tarn::pgm_status_text(why), olog);
    return gpu_job::failed;
  }
  std::unique_ptr<float[]> samples(image.data);
  // For 1024x768, floor(log2(768)) is 9, so the count is 9 + 1 - 4 = 6.
  const int octaves = Tarn::sift::octave_count_for(image.width, image.height, kFirstOctave);
  if (const char* broken =
          Tarn::sift::limit_broken(image.width, image.height, octaves, kLevels, kFirstOctave)) {
    refusal =
        "(" + std::to_string(image.width) + "x" + std::to_string(image.height) + "): " + broken;
    return gpu_job::not_taken;
  }
  std::free(file);
  engine.creation(samples.get(), image.width, image.height, kBaseSigma, kNominalSigma, octaves,
                  kLevels, kFirstOctave);
  // The later stages run without the host samples, so they are released before the long work.
  samples.reset();
  engine.gss_calculation();
  engine.keypoint_extraction();
  engine.keypoint_descriptor(key_text);
  // One check after all stages is enough: the engine keeps its first error and does no further
  // device work. Clearing the text keeps partial keys from the caller.
  if (engine.device_failed()) {
    log("GPU device error on image " + image_name + ": " + engine.device_error(), olog);
    key_text.clear();
    return gpu_job::failed;
  }
  // The engine's key regions have fixed sizes: what overflows them is lost.
  if (engine.dropped_candidates > 0 || engine.dropped_orientations > 0)
    log("GPU slot dropped " + std::to_string(engine.dropped_candidates) + " candidates and " +
            std::to_string(engine.dropped_orientations) + " orientations of image " + image_name +
            ": key regions full",
        olog);
  return gpu_job::done;
}

// Frees `file` in the one case gpu_slot_job() leaves it, so the buffer is consumed whatever the
// result.
bool siftCU(char* file, uint32_t length, Tarn::sift& engine, const std::string& image_name,
            std::string& key_text) {
  std::string refusal;
  const gpu_job got = gpu_slot_job(file, length, engine, image_name, key_text, refusal);
  if (got == gpu_job::not_taken) {
    std::free(file);
    log("GPU slot rejects image " + image_name + " " + refusal, olog);
  }
  return got == gpu_job::done;
}
