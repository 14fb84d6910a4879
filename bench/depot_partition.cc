// Partition of a 1920x1080 photo: load, cut into tiles and write every tile
// file, as one partition request does.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "depot/tiles.h"

namespace {

// Copies the photo once into a fresh temporary directory, then repeatedly cuts that copy into
// tiles beside it, so later iterations write to the same tile paths. The benchmark argument is the
// extent handed to cut_into_tiles, and the count it reports back feeds both the counter and the
// clean-up.
void BM_DepotPartition1080p(benchmark::State& state) {
  const std::string source = SIFT_SOURCE_DIR "/tests/data/cliffs.pgm";
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    state.SkipWithError("test photo not available");
    return;
  }
  char tmpl[] = "/tmp/bench-part-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  std::string prefix = std::string(tmpl) + "/";
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::ofstream(prefix + "cliffs.pgm", std::ios::binary) << bytes.str();

  const int extent = static_cast<int>(state.range(0));
  int count = 0;
  for (auto _ : state) {
    if (cut_into_tiles(prefix + "cliffs.pgm", prefix, "cliffs.pgm", extent, count) !=
        tile_result::ok)
      state.SkipWithError("partition failed");
  }
  state.counters["tiles"] = count;
  // The tiles and the copied photo go first, because rmdir removes only an empty directory.
  for (int k = 0; k < count; k++) std::remove(tile_path(prefix, k, "cliffs.pgm").c_str());
  std::remove((prefix + "cliffs.pgm").c_str());
  ::rmdir(tmpl);
}

}  // namespace

BENCHMARK(BM_DepotPartition1080p)->Arg(100000)->Arg(518400)->Unit(benchmark::kMillisecond);
