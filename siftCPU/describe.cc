// The describing step: orientations and descriptors of every detected key
// point, in detection order, spread over the engine's team.
//
// Key points come grouped by octave. For each octave's run the gradient
// tiles under all orientation windows are marked first (their samples
// cleared in parallel), then the orientations run in parallel, key point by
// key point; then the same for the descriptor windows and the descriptors,
// record by record. The windows compute the gradient samples they read on
// first read, with the same bits whichever thread computes them, each
// result lands in its own slot, and the slots are in detection order: the
// output does not depend on the team's size or on scheduling.
#include <algorithm>

#include "siftCPU/siftCPU.h"
#include "siftCPU/workers.h"

namespace Fen {

namespace {
// Chunks per team member: enough for the members to even out their loads.
constexpr std::size_t kChunksPerThread = 16;
}  // namespace

void Sift::spread(std::size_t n, const std::function<void(std::size_t, std::size_t, int)>& body) {
  if (n == 0) return;
  const int team = workers ? workers->size() : 1;
  if (team == 1) {
    body(0, n, 0);
    return;
  }
  const std::size_t chunks = std::min(n, std::size_t(team) * kChunksPerThread);
  workers->run(int(chunks), [&](int c, int thread) {
    body(n * std::size_t(c) / chunks, n * std::size_t(c + 1) / chunks, thread);
  });
}

void Sift::describeKeypoints(std::vector<Described>& out) {
  out.clear();
  const std::size_t team = workers ? std::size_t(workers->size()) : 1;
  if (scratch.size() < team) scratch.resize(team);
  std::vector<int> fresh;
  std::vector<float_t> angles;
  std::vector<int> counts;
  for (std::size_t b = 0; b < keypoints.size();) {
    std::size_t e = b + 1;
    while (e < keypoints.size() && keypoints[e].octave == keypoints[b].octave) ++e;
    const Keypoint* const run = keypoints.data() + b;
    const std::size_t n = e - b;

    // Orientations.
    fresh.clear();
    for (std::size_t i = 0; i < n; ++i) {
      Setup st;
      if (setup(run[i], st)) touchGradient(st, orientationWindow(st), fresh);
    }
    clearTiles(fresh);
    angles.resize(4 * n);
    counts.resize(n);
    spread(n, [&](std::size_t begin, std::size_t end, int thread) {
      for (std::size_t i = begin; i < end; ++i)
        counts[i] = orientations(scratch[std::size_t(thread)], &angles[4 * i], run[i]);
    });

    // Descriptors, one per (key point, orientation).
    const std::size_t first = out.size();
    for (std::size_t i = 0; i < n; ++i) {
      for (int a = 0; a < counts[i]; ++a) {
        out.emplace_back();
        out.back().keypoint = run[i];
        out.back().angle = angles[4 * i + std::size_t(a)];
      }
    }
    const std::size_t records = out.size() - first;
    Described* const rec = out.data() + first;
    fresh.clear();
    for (std::size_t r = 0; r < records; ++r) {
      Setup st;
      if (setup(rec[r].keypoint, st))
        touchGradient(st, descriptorFrame(st, rec[r].angle).bounds, fresh);
    }
    clearTiles(fresh);
    spread(records, [&](std::size_t begin, std::size_t end, int thread) {
      for (std::size_t r = begin; r < end; ++r)
        descriptor(scratch[std::size_t(thread)], rec[r].descriptor, rec[r].keypoint, rec[r].angle);
    });
    b = e;
  }
}

}  // namespace Fen
