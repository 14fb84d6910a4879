// The describing step: orientations and descriptors of every detected key
// point, in detection order, spread over the engine's team.
//
// Key points come grouped by octave. For each octave's run, chunks of
// consecutive key points run in parallel, each key point's orientations
// followed by its descriptors while the window's samples are in the cache.
// The windows mark the gradient tiles they read and compute the samples on
// first read, with the same bits whichever thread computes them; each
// chunk's records go to its own part, and the parts are joined in detection
// order: the output does not depend on the team's size or on scheduling.
#include <algorithm>

#include "siftCPU/siftCPU.h"
#include "siftCPU/workers.h"

namespace Fen {

namespace {
// Chunks per team member: enough for the members to even out their loads.
constexpr std::size_t kChunksPerThread = 16;
}  // namespace

void Sift::describeKeypoints(std::vector<Described>& out) {
  out.clear();
  const std::size_t team = workers ? std::size_t(workers->size()) : 1;
  if (scratch.size() < team) scratch.resize(team);
  out.reserve(keypoints.size() + keypoints.size() / 4);  // about 1.2 records a key point
  std::vector<std::vector<Described>> parts;
  for (std::size_t b = 0; b < keypoints.size();) {
    std::size_t e = b + 1;
    while (e < keypoints.size() && keypoints[e].octave == keypoints[b].octave) ++e;
    const Keypoint* const run = keypoints.data() + b;
    const std::size_t n = e - b;

    bool held = false;
    for (std::size_t i = 0; i < n; ++i) {
      Setup st;
      if (setup(run[i], st)) {
        startGradient(st.o);  // before the windows run in parallel
        held = true;
        break;
      }
    }

    // Each chunk of key points, in order, into its own part: orientations,
    // then the descriptor of each orientation while the window's samples
    // are still in the cache.
    auto describe = [&](std::size_t begin, std::size_t end, int thread,
                        std::vector<Described>& part) {
      Scratch& mine = scratch[std::size_t(thread)];
      for (std::size_t i = begin; i < end; ++i) {
        float_t angles[4];
        const int count = orientations(mine, angles, run[i]);
        for (int a = 0; a < count; ++a) {
          part.emplace_back();
          Described& d = part.back();
          d.keypoint = run[i];
          d.angle = angles[a];
          descriptor(mine, d.descriptor, run[i], angles[a]);
        }
      }
    };
    if (team == 1) {
      describe(0, n, 0, out);
    } else {
      const std::size_t chunks = std::min(n, team * kChunksPerThread);
      auto first = [&](int c) { return n * std::size_t(c) / chunks; };
      // The chunks' windows read the field's tiles apart, or read tiles
      // computed in full beforehand: each window takes the one-thread path.
      if (held) {
        gradientOwners.assign(gradientTiles.size(), 0);
        workers->run(int(chunks), [&](int c, int) {
          for (std::size_t i = first(c); i < first(c + 1); ++i) claimGradient(run[i], c);
        });
        fillSharedGradient();
      }
      struct Claimed {
        bool& flag;
        ~Claimed() { flag = false; }
      } claimed{gradientClaimed};
      gradientClaimed = held;
      parts.assign(chunks, {});
      workers->run(int(chunks), [&](int c, int thread) {
        describe(first(c), first(c + 1), thread, parts[std::size_t(c)]);
      });
      for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    }
    b = e;
  }
}

}  // namespace Fen
