// The describing step: orientations and descriptors of every detected key
// point, in detection order.
#include "siftCPU/siftCPU.h"

namespace Fen {

void Sift::describeKeypoints(std::vector<Described>& out) {
  out.clear();
  for (auto it = keypoints.begin(); it != keypoints.end(); ++it) {
    float_t angles[4];
    const int n = computeKeypointOrientations(angles, *it);
    for (int a = 0; a < n; ++a) {
      out.emplace_back();
      Described& d = out.back();
      d.keypoint = *it;
      d.angle = angles[a];
      computeKeypointDescriptor(d.descriptor, *it, angles[a]);
    }
  }
}

}  // namespace Fen
