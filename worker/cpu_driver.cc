// Placeholder until the CPU engine lands: parses nothing, finds nothing.
#include "worker/cpu_driver.h"

#include <cstdlib>

Tarn::Keypoint* siftCPU(char* file, uint32_t, int& count, int) {
  std::free(file);
  count = 0;
  return nullptr;
}
