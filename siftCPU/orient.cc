// Orientation assignment: the gradient histogram of a key point's window
// and its peaks. The plain form of the algorithm, one window sample at a
// time, is Fen::Reference::orientations (reference/reference.cc); the
// histogram and its smoothing are the chosen instruction set's kernels
// (simd/kernels.h: the plain loops in simd/plain.cc, the vector bodies in
// simd/orient_lanes.cc), one call per key point.
#include <algorithm>
#include <cmath>

#include "siftCPU/siftCPU.h"
#include "siftCPU/simd/simd.h"

namespace Fen {

Sift::Window Sift::orientationWindow(const Setup& st) const {
  const float_t sigmaw = float_t(1.5) * st.sk;
  return window(st, int(std::floor(3.0 * double(sigmaw))));
}

int Sift::computeKeypointOrientations(float_t angles[4], Keypoint keypoint) {
  return orientations(angles, keypoint);
}

// The kernels keep their window samples on the stack, so the orientations
// need no scratch of the thread's.
int Sift::orientations(float_t angles[4], const Keypoint& keypoint) {
  Setup st;
  if (!setup(keypoint, st)) return 0;
  const int w = st.w, xi = st.xi, yi = st.yi;
  const float_t sigmaw = float_t(1.5) * st.sk;
  const int R = int(std::floor(3.0 * double(sigmaw)));
  const Window win = orientationWindow(st);
  ensureGradient(st, win);

  constexpr int nbins = Detail::kOrientationBins;
  float_t hist[nbins];
  const Detail::OrientationWindow disc{gradientLevel(st),
                                       getLevel(st.o, st.si),
                                       w,
                                       xi,
                                       yi,
                                       win.u0,
                                       win.u1,
                                       win.v0,
                                       win.v1,
                                       st.xk,
                                       st.yk,
                                       (sigmaw + sigmaw) * sigmaw,
                                       double(R * R) + 0.5,
                                       !fieldUnshared()};
  const Detail::Kernels& kernels = Detail::kernels();
  kernels.orientationHistogram(disc, hist);
  kernels.smoothHistogram(hist);

  float_t maxh = 0;
  for (int i = 0; i < nbins; ++i) maxh = std::max(maxh, hist[i]);

  int n = 0;
  for (int i = 0; i < nbins; ++i) {
    const float_t c = hist[i];
    const float_t l = hist[(i + nbins - 1) % nbins];
    const float_t r = hist[(i + 1) % nbins];
    if (double(c) > 0.8 * double(maxh) && c > l && c > r) {
      const float_t di = float_t(-0.5 * double(r - l) / double((r + l) - 2 * c));
      const float_t th =
          float_t(Detail::twoPiDouble * (double(float_t(i) + di) + 0.5) / double(nbins));
      angles[n++] = th;
      if (n == 4) break;
    }
  }
  return n;
}

}  // namespace Fen
