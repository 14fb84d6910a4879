// The describing step: orientations and descriptors of every detected key
// point, in detection order, spread over the engine's team.
//
// Key points come grouped by octave, and within an octave by level, row and
// column. For each octave's run, chunks of consecutive key points of about
// equal work run in parallel, each key point's orientations followed by its
// descriptors while the window's samples are in the cache. The windows mark
// the gradient tiles they read and compute the samples on first read, with
// the same bits whichever thread computes them. On a team, each chunk first
// claims the tiles its windows can read; the few tiles that more than one
// chunk claims (where bands of key points meet) are computed in full before
// the windows run, so that every other tile is read and written by one
// chunk alone and the windows take the one-thread path: vector loads and
// stores on the field, no atomic per sample. Each chunk's records go to its
// own part, and the parts are joined in detection order: the output does
// not depend on the team's size or on scheduling.
#include <algorithm>

#include "siftCPU/siftCPU.h"
#include "siftCPU/workers.h"

namespace Fen {

namespace {
// Chunks per team member: enough for the members to even out their loads,
// few enough that the tiles read by more than one chunk (computed in full
// up front) stay few.
constexpr std::size_t kChunksPerThread = 4;
}  // namespace

// A key point's windows hold about sk^2 times a few hundred samples (the
// descriptor's grid 225 sk^2 for each orientation, the orientation disc
// 64 sk^2); its fixed costs weigh about as much as a window of sk = 1.
void Sift::splitRun(const Keypoint* run, std::size_t n, std::size_t chunks,
                    std::vector<std::size_t>& starts) const {
  std::vector<double> sum(n + 1);
  sum[0] = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Setup st;
    const double weight = setup(run[i], st) ? 1.0 + double(st.sk) * double(st.sk) : 1.0;
    sum[i + 1] = sum[i] + weight;
  }
  starts.assign(chunks + 1, n);
  starts[0] = 0;
  std::size_t i = 0;
  for (std::size_t c = 1; c < chunks; ++c) {
    const double target = sum[n] * double(c) / double(chunks);
    // At least one key point a chunk, and room for one in each chunk after.
    i = std::max(i + 1,
                 std::size_t(std::lower_bound(sum.begin() + 1, sum.end(), target) - sum.begin()));
    i = std::min(i, n - (chunks - c));
    starts[c] = i;
  }
}

void Sift::describeKeypoints(std::vector<Described>& out) {
  out.clear();
  const std::size_t team = workers ? std::size_t(workers->size()) : 1;
  if (scratch.size() < team) scratch.resize(team);
  out.reserve(keypoints.size() + keypoints.size() / 4);  // about 1.2 records a key point
  std::vector<std::vector<Described>> parts;
  std::vector<std::size_t> starts;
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
        const int count = orientations(angles, run[i]);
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
      splitRun(run, n, chunks, starts);
      auto first = [&](int c) { return starts[std::size_t(c)]; };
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
        std::vector<Described>& part = parts[std::size_t(c)];
        part.reserve((first(c + 1) - first(c)) * 5 / 4 + 4);  // about 1.2 records a key point
        describe(first(c), first(c + 1), thread, part);
      });
      // Each part goes back as soon as it is joined, so that the parts and
      // the whole output are not all held at once.
      for (auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
        std::vector<Described>().swap(part);
      }
    }
    b = e;
  }
}

}  // namespace Fen
