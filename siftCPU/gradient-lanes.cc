// Gradient magnitudes and angles of many samples at once, in the widest
// vectors the CPU offers (chosen at run time), with the same bits as one
// sample at a time.
//
// The angle is atan2f(gy, gx) + 2 pi brought into [0, 2 pi). The C library's
// atan2f evaluates, for finite non-zero arguments whose ratio is neither
// tiny nor huge, a fixed sequence of float operations: |gy / gx| is reduced
// to one of five ranges, a polynomial of degree 11 in that argument is
// summed in two halves, a table value is added and the quadrant fixed. Each
// lane performs that sequence; lanes outside it (zeros, infinities, NaNs,
// ratio exponents beyond +-20, ratios below 2^-29) take the library call,
// one at a time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "siftCPU/gradient-lanes.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstdint>
#include <cstring>

#include "siftCPU/siftCPU.h"

HWY_BEFORE_NAMESPACE();
namespace Fen {
namespace Detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One vector of samples from gx, gy into mag, ang; lanes whose arguments
// fall outside the vector sequence are redone one at a time.
template <class D>
HWY_INLINE void gradientVector(D d, const float* gx, const float* gy, float* mag, float* ang) {
  const hn::RebindToSigned<D> di;
  using VI = hn::Vec<decltype(di)>;
  const auto x = hn::LoadU(d, gx);
  const auto y = hn::LoadU(d, gy);
  hn::StoreU(hn::Sqrt(hn::Add(hn::Mul(x, x), hn::Mul(y, y))), d, mag);

  const VI hx = hn::BitCast(di, x), hy = hn::BitCast(di, y);
  const VI absMask = hn::Set(di, 0x7fffffff);
  const VI ix = hn::And(hx, absMask), iy = hn::And(hy, absMask);
  const VI k = hn::ShiftRight<23>(hn::Sub(iy, ix));
  const auto t = hn::Abs(hn::Div(y, x));
  const VI it = hn::BitCast(di, t);
  const VI inf = hn::Set(di, 0x7f800000);
  const VI zero = hn::Zero(di);
  auto ok = hn::And(hn::Lt(ix, inf), hn::Lt(iy, inf));
  ok = hn::And(ok, hn::And(hn::Ne(ix, zero), hn::Ne(iy, zero)));
  ok = hn::And(ok, hn::Ne(hx, hn::Set(di, 0x3f800000)));  // gx = 1 takes another path
  ok = hn::And(ok, hn::And(hn::Gt(k, hn::Set(di, -21)), hn::Lt(k, hn::Set(di, 21))));
  ok = hn::And(ok, hn::And(hn::Gt(it, hn::Set(di, 0x30ffffff)), hn::Lt(it, hn::Set(di, 0x4c000000))));

  // The reduced argument a = num / den and the table entries of its range.
  const auto one = hn::Set(d, 1.0f);
  const auto small = hn::RebindMask(d, hn::Lt(it, hn::Set(di, 0x3ee00000)));   // < 0.4375
  const auto r0 = hn::RebindMask(d, hn::Lt(it, hn::Set(di, 0x3f300000)));      // < 0.6875
  const auto r1 = hn::RebindMask(d, hn::Lt(it, hn::Set(di, 0x3f980000)));      // < 1.1875
  const auto r2 = hn::RebindMask(d, hn::Lt(it, hn::Set(di, 0x401c0000)));      // < 2.4375
  auto num = hn::Set(d, -1.0f), den = t;
  auto hi = hn::Set(d, 1.5707962513e+00f), lo = hn::Set(d, 7.5497894159e-08f);
  num = hn::IfThenElse(r2, hn::Sub(t, hn::Set(d, 1.5f)), num);
  den = hn::IfThenElse(r2, hn::Add(one, hn::Mul(hn::Set(d, 1.5f), t)), den);
  hi = hn::IfThenElse(r2, hn::Set(d, 9.8279368877e-01f), hi);
  lo = hn::IfThenElse(r2, hn::Set(d, 3.4473217170e-08f), lo);
  num = hn::IfThenElse(r1, hn::Sub(t, one), num);
  den = hn::IfThenElse(r1, hn::Add(t, one), den);
  hi = hn::IfThenElse(r1, hn::Set(d, 7.8539812565e-01f), hi);
  lo = hn::IfThenElse(r1, hn::Set(d, 3.7748947079e-08f), lo);
  const auto two = hn::Set(d, 2.0f);
  num = hn::IfThenElse(r0, hn::Sub(hn::Mul(two, t), one), num);
  den = hn::IfThenElse(r0, hn::Add(two, t), den);
  hi = hn::IfThenElse(r0, hn::Set(d, 4.6364760399e-01f), hi);
  lo = hn::IfThenElse(r0, hn::Set(d, 5.0121582440e-09f), lo);
  num = hn::IfThenElse(small, t, num);
  den = hn::IfThenElse(small, one, den);  // t / 1 is t
  const auto a = hn::Div(num, den);

  const auto z = hn::Mul(a, a);
  const auto w = hn::Mul(z, z);
  auto p1 = hn::Set(d, 1.6285819933e-02f);
  p1 = hn::Add(hn::Set(d, 4.9768779427e-02f), hn::Mul(w, p1));
  p1 = hn::Add(hn::Set(d, 6.6610731184e-02f), hn::Mul(w, p1));
  p1 = hn::Add(hn::Set(d, 9.0908870101e-02f), hn::Mul(w, p1));
  p1 = hn::Add(hn::Set(d, 1.4285714924e-01f), hn::Mul(w, p1));
  p1 = hn::Add(hn::Set(d, 3.3333334327e-01f), hn::Mul(w, p1));
  const auto s1 = hn::Mul(z, p1);
  auto p2 = hn::Set(d, -3.6531571299e-02f);
  p2 = hn::Add(hn::Set(d, -5.8335702866e-02f), hn::Mul(w, p2));
  p2 = hn::Add(hn::Set(d, -7.6918758452e-02f), hn::Mul(w, p2));
  p2 = hn::Add(hn::Set(d, -1.1111110449e-01f), hn::Mul(w, p2));
  p2 = hn::Add(hn::Set(d, -2.0000000298e-01f), hn::Mul(w, p2));
  const auto s2 = hn::Mul(w, p2);
  const auto as = hn::Mul(a, hn::Add(s1, s2));
  const auto viaTable = hn::Sub(hi, hn::Sub(hn::Sub(as, lo), a));
  const auto e = hn::IfThenElse(small, hn::Sub(a, as), viaTable);  // atan(|gy / gx|)

  // Quadrants: gx < 0 gives pi - (e - pi_lo), then the sign of gy.
  const auto pi = hn::Set(d, 3.1415927410e+00f);
  const auto piLo = hn::Set(d, -8.7422776573e-08f);
  const auto negX = hn::RebindMask(d, hn::Lt(hx, zero));
  const auto negY = hn::RebindMask(d, hn::Lt(hy, zero));
  const auto left = hn::IfThenElse(negY, hn::Sub(hn::Sub(e, piLo), pi), hn::Sub(pi, hn::Sub(e, piLo)));
  const auto right = hn::IfThenElse(negY, hn::Neg(e), e);
  const auto angle = hn::IfThenElse(negX, left, right);

  // fast_mod_2pi(angle + 2 pi) where the sum lies in [0, 2 * 2 pi).
  const auto twoPi = hn::Set(d, twoPiFloat);
  const auto sum = hn::Add(angle, twoPi);
  hn::StoreU(hn::IfThenElse(hn::Lt(sum, twoPi), sum, hn::Sub(sum, twoPi)), d, ang);

  if (!hn::AllTrue(di, ok)) {
    alignas(64) int32_t fine[hn::MaxLanes(di)];
    hn::Store(hn::IfThenElseZero(ok, hn::Set(di, 1)), di, fine);
    for (std::size_t l = 0; l < hn::Lanes(d); ++l)
      if (!fine[l]) gradientSamplesPlain(gx + l, gy + l, mag + l, ang + l, 1);
  }
}

// Returns the instruction set it was compiled for.
int64_t GradientSamples(const float* gx, const float* gy, float* mag, float* ang, int n) {
  const hn::ScalableTag<float> d;
  const int lanes = int(hn::Lanes(d));
  int i = 0;
  for (; i + lanes <= n; i += lanes) gradientVector(d, gx + i, gy + i, mag + i, ang + i);
  if (i < n) {
    // The last partial vector through padded copies (1 is a harmless value).
    alignas(64) float x[hn::MaxLanes(d)], y[hn::MaxLanes(d)], m[hn::MaxLanes(d)],
        a[hn::MaxLanes(d)];
    for (int l = 0; l < lanes; ++l) {
      x[l] = i + l < n ? gx[i + l] : 1.0f;
      y[l] = i + l < n ? gy[i + l] : 1.0f;
    }
    gradientVector(d, x, y, m, a);
    for (int l = 0; i + l < n; ++l) {
      mag[i + l] = m[l];
      ang[i + l] = a[l];
    }
  }
  return HWY_TARGET;
}

}  // namespace HWY_NAMESPACE
}  // namespace Detail
}  // namespace Fen
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Fen {
namespace Detail {

namespace {

// The compiled instruction sets, best first, with the CPU features each one
// needs (the compiler's own checks, which include the operating system's
// support for the wider registers). The choice is made here rather than by
// the vector library's run-time part, so that the engine links no library
// beyond the C and C++ ones.
typedef int64_t (*GradientFn)(const float*, const float*, float*, float*, int);
struct GradientTarget {
  int64_t target;
  GradientFn fn;
  bool (*usable)();
};

const GradientTarget kGradientTargets[] = {
#if HWY_TARGETS & HWY_AVX3
    {HWY_AVX3, &N_AVX3::GradientSamples,
     [] {
       return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
              __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
     }},
#endif
#if HWY_TARGETS & HWY_AVX2
    {HWY_AVX2, &N_AVX2::GradientSamples,
     [] {
       return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
              __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
              __builtin_cpu_supports("f16c");
     }},
#endif
#if HWY_TARGETS & HWY_SSE4
    {HWY_SSE4, &N_SSE4::GradientSamples,
     [] {
       return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("ssse3") &&
              __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
     }},
#endif
#if HWY_TARGETS & HWY_SSSE3
    {HWY_SSSE3, &N_SSSE3::GradientSamples, [] { return bool(__builtin_cpu_supports("ssse3")); }},
#endif
#if HWY_TARGETS & HWY_EMU128
    {HWY_EMU128, &N_EMU128::GradientSamples, [] { return true; }},
#endif
#if HWY_TARGETS & HWY_SCALAR
    {HWY_SCALAR, &N_SCALAR::GradientSamples, [] { return true; }},
#endif
};

GradientFn bestGradient() {
  for (const GradientTarget& t : kGradientTargets)
    if (t.usable()) return t.fn;
  return nullptr;
}

}  // namespace

void gradientSamplesPlain(const float_t* gx, const float_t* gy, float_t* mag, float_t* ang, int n) {
  for (int i = 0; i < n; ++i) {
    const float_t Gx = gx[i], Gy = gy[i];
    mag[i] = fast_sqrt(Gx * Gx + Gy * Gy);
    ang[i] = fast_mod_2pi(fast_atan2(Gy, Gx) + Detail::twoPiFloat);
  }
}

void gradientSamples(const float_t* gx, const float_t* gy, float_t* mag, float_t* ang, int n) {
  static const GradientFn best = bestGradient();
  if (best) {
    best(gx, gy, mag, ang, n);
  } else {
    gradientSamplesPlain(gx, gy, mag, ang, n);
  }
}

std::vector<long long> gradientTargets() {
  std::vector<long long> out;
  for (const GradientTarget& t : kGradientTargets)
    if (t.usable()) out.push_back(t.target);
  return out;
}

long long gradientSamplesOn(long long target, const float_t* gx, const float_t* gy, float_t* mag,
                            float_t* ang, int n) {
  for (const GradientTarget& t : kGradientTargets)
    if (t.target == target && t.usable()) return t.fn(gx, gy, mag, ang, n);
  return 0;
}

}  // namespace Detail
}  // namespace Fen
#endif
