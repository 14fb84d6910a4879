// The key text the worker's CPU slots write for a PGM file, made in the
// test's own process through the same driver and key text: what a key file
// from a real worker is compared with.
#pragma once

#include <cstdlib>
#include <string>

#include "extract/cpu_driver.h"
#include "extract/keytext.h"
#include "tests/support/harness.h"

namespace worker_test {

// "" when the driver refuses the file. `controls` as for siftCPU.
inline std::string cpu_keys(const std::string& pgm, const cpu_controls* controls = nullptr) {
  int count = 0;
  Tarn::Keypoint* r = siftCPU(harness::malloc_copy(pgm), (uint32_t)pgm.size(), count, 0,
                              position_line::quiet, nullptr, nullptr, controls);
  if (r == nullptr) return "";
  std::string text = render_keys(r, count);
  std::free(r);
  return text;
}

}  // namespace worker_test
