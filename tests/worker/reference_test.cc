// The key text of every test photo, byte for byte: each photo's text is
// held as its length and 64-bit FNV-1a digest, taken from the key files that
// the engine wrote before it ran on threads or kept its buffers. The photos
// run one after another on one thread, so the driver's kept engine meets
// every change of size and octave count and a repeat of the same size, on
// one thread and on teams of several.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "extract/cpu_driver.h"
#include "extract/keytext.h"
#include "image/pgm.h"
#include "siftCPU/workers.h"

namespace {

std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

struct Reference {
  const char* photo;
  int threads;  // 1: no team
  std::uint64_t digest;
  std::size_t bytes;
};

const Reference kReferences[] = {
    {"camera_64x48.pgm", 1, 0xac0234be8c9c4545ull, 9363},
    {"camera.pgm", 1, 0x9793594944352a6eull, 468374},
    {"camera.pgm", 4, 0x9793594944352a6eull, 468374},  // same size, kept buffers
    {"camera_7x5.pgm", 3, 0x533ea6fe2048fda1ull, 325},
    {"cliffs.pgm", 4, 0x152090f34c59efe2ull, 9654109},
    {"camera_16x16.pgm", 2, 0xe1194a03325a62e0ull, 1316},
    {"cliffs_640x480.pgm", 1, 0xd1173267fc2a82c1ull, 1296435},
    {"motorcycle.pgm", 3, 0x4c0d1086039db70dull, 1355200},
};

}  // namespace

TEST(ReferenceKeys, EveryPhotoGivesItsReferenceText) {
  for (const Reference& r : kReferences) {
    SCOPED_TRACE(std::string(r.photo) + " on " + std::to_string(r.threads) + " threads");
    Tarn::pgm_image image{};
    ASSERT_EQ(Tarn::load_image(std::string(SIFT_SOURCE_DIR "/tests/data/") + r.photo, image), 0)
        << "test photo missing or unreadable";
    std::unique_ptr<Fen::Workers> team;
    if (r.threads > 1) team = std::make_unique<Fen::Workers>(r.threads);
    int count = 0;
    std::unique_ptr<Tarn::Keypoint, void (*)(void*)> keys(
        extract_keys(image, count, nullptr, team.get()), std::free);
    const std::string text = render_keys(keys.get(), count);
    EXPECT_EQ(text.size(), r.bytes);
    EXPECT_EQ(fnv1a(text), r.digest);
  }
}
