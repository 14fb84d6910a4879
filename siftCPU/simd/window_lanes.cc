// Window-sample arithmetic many samples at once, in the widest vectors the
// CPU offers (chosen at run time), with the same bits as one sample at a
// time: gradient magnitudes and angles, and window weights e^-x.
//
// The gradient angle is atan2f(gy, gx) + 2 pi brought into [0, 2 pi). The C library's
// atan2f evaluates, for finite non-zero arguments whose ratio is neither
// tiny nor huge, a fixed sequence of float operations: |gy / gx| is reduced
// to one of five ranges, a polynomial of degree 11 in that argument is
// summed in two halves, a table value is added and the quadrant fixed. Each
// lane performs that sequence; lanes outside it (zeros, infinities, NaNs,
// ratio exponents beyond +-20, ratios below 2^-29) take the library call,
// one at a time.
//
// e^-x for 0 <= x <= 25 is the C library's expf(-x): in double, x / ln 2
// scaled by 32 is split into an integer k and a remainder r by adding and
// subtracting 1.5 * 2^52, 2^(k / 32) comes from a table of 32 powers and the
// integer's upper bits, 2^(r / 32) from a cubic, and the product is rounded
// to float once. Every float of that range has been compared with the
// library (with and without its fused multiply-adds, which give the same
// floats there); arguments outside it take the checked scalar function.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "siftCPU/simd/window_lanes.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "siftCPU/siftCPU.h"
#include "siftCPU/simd/kernels.h"

HWY_BEFORE_NAMESPACE();
namespace Fen {
namespace Detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// 1 / 2 pi split in two floats (the halves serve the sets with fused
// multiply-adds).
[[maybe_unused]] constexpr float kInverseTwoPiHigh = float(inverseTwoPiDouble);
[[maybe_unused]] constexpr float kInverseTwoPiLow =
    float(inverseTwoPiDouble - double(kInverseTwoPiHigh));
// 2 pi less its float, rounded to float.
constexpr float kTwoPiRest = float(twoPiDouble - double(twoPiFloat));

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
  ok = hn::And(ok,
               hn::And(hn::Gt(it, hn::Set(di, 0x30ffffff)), hn::Lt(it, hn::Set(di, 0x4c000000))));

  // The reduced argument a = num / den and the table entries of its range.
  const auto one = hn::Set(d, 1.0f);
  const auto small = hn::RebindMask(d, hn::Lt(it, hn::Set(di, 0x3ee00000)));  // < 0.4375
  const auto r0 = hn::RebindMask(d, hn::Lt(it, hn::Set(di, 0x3f300000)));     // < 0.6875
  const auto r1 = hn::RebindMask(d, hn::Lt(it, hn::Set(di, 0x3f980000)));     // < 1.1875
  const auto r2 = hn::RebindMask(d, hn::Lt(it, hn::Set(di, 0x401c0000)));     // < 2.4375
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
  const auto left =
      hn::IfThenElse(negY, hn::Sub(hn::Sub(e, piLo), pi), hn::Sub(pi, hn::Sub(e, piLo)));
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

// Field entries (magnitude, angle pairs) of k consecutive samples into
// mag and ang, computing those not yet computed (a negative magnitude) from
// the level row L and storing them in the field too. For one thread: the
// field is read and written with plain vector moves.
void GatherField(float* g, const float* L, int w, int k, float* mag, float* ang) {
  const hn::ScalableTag<float> d;
  const int lanes = int(hn::Lanes(d));
  const auto half = hn::Set(d, 0.5f);
  for (int j = 0; j < k; j += lanes) {
    const int rest = k - j;
    hn::Vec<decltype(d)> m, a;
    hn::LoadInterleaved2(d, g + 2 * j, m, a);
    auto need = hn::RebindMask(d, hn::Lt(hn::BitCast(hn::RebindToSigned<decltype(d)>(), m),
                                         hn::Zero(hn::RebindToSigned<decltype(d)>())));
    if (rest < lanes) need = hn::And(need, hn::FirstN(d, std::size_t(rest)));
    if (!hn::AllFalse(d, need)) {
      const float* const c = L + j;
      alignas(64) float gx[hn::MaxLanes(d)], gy[hn::MaxLanes(d)], gm[hn::MaxLanes(d)],
          ga[hn::MaxLanes(d)];
      hn::Store(hn::Mul(half, hn::Sub(hn::LoadU(d, c + 1), hn::LoadU(d, c - 1))), d, gx);
      hn::Store(hn::Mul(half, hn::Sub(hn::LoadU(d, c + w), hn::LoadU(d, c - w))), d, gy);
      gradientVector(d, gx, gy, gm, ga);
      m = hn::IfThenElse(need, hn::Load(d, gm), m);
      a = hn::IfThenElse(need, hn::Load(d, ga), a);
      if (rest >= lanes) {
        hn::StoreInterleaved2(m, a, d, g + 2 * j);
      } else {
        alignas(64) float mm[hn::MaxLanes(d)], aa[hn::MaxLanes(d)];
        hn::Store(m, d, mm);
        hn::Store(a, d, aa);
        for (int l = 0; l < rest; ++l) {
          g[2 * (j + l)] = mm[l];
          g[2 * (j + l) + 1] = aa[l];
        }
      }
    }
    hn::StoreU(m, d, mag + j);
    hn::StoreU(a, d, ang + j);
  }
}

void GradientSamples(const float* gx, const float* gy, float* mag, float* ang, int n) {
  const hn::ScalableTag<float> d;
  const int lanes = int(hn::Lanes(d));
  int i = 0;
  for (; i + lanes <= n; i += lanes) gradientVector(d, gx + i, gy + i, mag + i, ang + i);
  if (i < n) {
    // The last partial vector through padded copies, padded with values on
    // the vector path (gx = 1 is not).
    alignas(64) float x[hn::MaxLanes(d)], y[hn::MaxLanes(d)], m[hn::MaxLanes(d)],
        a[hn::MaxLanes(d)];
    for (int l = 0; l < lanes; ++l) {
      x[l] = i + l < n ? gx[i + l] : 0.5f;
      y[l] = i + l < n ? gy[i + l] : 0.5f;
    }
    gradientVector(d, x, y, m, a);
    for (int l = 0; i + l < n; ++l) {
      mag[i + l] = m[l];
      ang[i + l] = a[l];
    }
  }
}

#if HWY_TARGET != HWY_SCALAR
// The truncation of floats of magnitude below 2^31 to int32: ConvertTo
// less its fix of the lanes that overflow, which such floats never do.
template <class DI, class V>
HWY_INLINE hn::Vec<DI> truncateSmall(DI di, V v) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
  if constexpr (sizeof(V) == 16) {
    return hn::Vec<DI>{_mm_cvttps_epi32(v.raw)};
  }
#if HWY_TARGET <= HWY_AVX2
  if constexpr (sizeof(V) == 32) {
    return hn::Vec<DI>{_mm256_cvttps_epi32(v.raw)};
  }
#endif
#if HWY_TARGET <= HWY_AVX3
  if constexpr (sizeof(V) == 64) {
    return hn::Vec<DI>{_mm512_cvttps_epi32(v.raw)};
  }
#endif
#endif
  return hn::ConvertTo(di, v);
}

// The weights of one vector of descriptor samples: the orientation bins
// bt mod 8 and (bt + 1) mod 8, their weights t0, t1 and the spatial
// products b[2 ex + ey] = win * mag * wx[ex] * wy[ey] (see sampleCorners).
template <class DF>
struct SampleWeights {
  hn::Vec<hn::RebindToSigned<DF>> bin0, bin1;
  hn::Vec<DF> t0, t1, b00, b01, b10, b11;
};

// Whether x lies in (-2 pi, 2 * 2 pi), where fast_mod_2pi takes no
// library call.
template <class DF>
HWY_INLINE hn::Mask<DF> inShortcut(DF df, hn::Vec<DF> x) {
  const auto y = hn::Set(df, twoPiFloat);
  return hn::And(hn::Gt(x, hn::Neg(y)), hn::Lt(x, hn::Mul(hn::Set(df, 2.0f), y)));
}

// kShortcut: every lane is taken to be in the shortcut range, and whether
// it is goes into `seen` (the caller redoes the samples with kShortcut
// false where one is not: the library call would make a loop keep its
// pointers and constants in memory).
template <bool kShortcut, class DF>
HWY_INLINE SampleWeights<DF> weightVector(DF df, const SampleCornerArrays& a, float angle,
                                          std::size_t i, hn::Mask<DF>& seen) {
  const hn::RebindToSigned<DF> di;
  const hn::Half<DF> dh;
  const hn::Rebind<double, decltype(dh)> dd;
  const auto y = hn::Set(df, twoPiFloat);
  const auto x = hn::Sub(hn::Set(df, angle), hn::LoadU(df, a.ang + i));
  // fast_mod_2pi on its common range, lane by lane: x, x - 2 pi, or
  // float(double(x) + 2 pi) for negative x. The last in floats: s = x +
  // 2 pi (the float), its rounding error e exactly (|x| < 2 pi), then s +
  // (e + the rest of 2 pi); for every float of (-2 pi, 0] this gives the
  // float of the double sum (checked for each of them by the tests).
  const auto above = hn::IfThenElse(hn::Lt(x, y), x, hn::Sub(x, y));
  const auto s = hn::Add(x, y);
  const auto e = hn::Add(hn::Sub(y, s), x);
  const auto below = hn::Add(s, hn::Add(e, hn::Set(df, kTwoPiRest)));
  auto theta = hn::IfThenElse(hn::Ge(x, hn::Zero(df)), above, below);
  if constexpr (kShortcut) {
    seen = hn::And(seen, inShortcut(df, x));
  } else if (!hn::AllTrue(df, inShortcut(df, x))) {
    alignas(64) float t[hn::MaxLanes(df)], xs[hn::MaxLanes(df)];
    hn::Store(x, df, xs);
    hn::Store(theta, df, t);
    for (std::size_t l = 0; l < hn::Lanes(df); ++l)
      if (!(xs[l] > -twoPiFloat && xs[l] < 2 * twoPiFloat)) t[l] = fast_mod_2pi(xs[l]);
    theta = hn::Load(df, t);
  }
  // nt = float(double(8 theta) / 2 pi), bt = floor(nt), ft = nt - bt. The
  // quotient is the product by the reciprocal: theta lies in [0, 2 pi], and
  // for every float of [0, 8 * 2 pi] both round to the same float (checked
  // for each of them by the tests). nt lies in [0, 8]: its floor as a float
  // is bt's value, and the plain truncation needs no overflow fix.
  const auto t8 = hn::Mul(hn::Set(df, 8.0f), theta);
  const auto viaDouble = [&] {
    const auto inverse = hn::Set(dd, inverseTwoPiDouble);
    const auto lo = hn::DemoteTo(dh, hn::Mul(hn::PromoteTo(dd, hn::LowerHalf(dh, t8)), inverse));
    const auto hi = hn::DemoteTo(dh, hn::Mul(hn::PromoteTo(dd, hn::UpperHalf(dh, t8)), inverse));
    return hn::Combine(df, hi, lo);
  };
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
  // With fused multiply-adds, the product in floats: t8 * hi + (t8 * lo)
  // rounded once, hi + lo the reciprocal split in two floats. For t8 = 0
  // and every float of [2^-90, 8 * 2 pi] it is the float of the double
  // product (checked for each of them by the tests); other lanes, never
  // met, take the double product.
  auto nt =
      hn::MulAdd(t8, hn::Set(df, kInverseTwoPiHigh), hn::Mul(t8, hn::Set(df, kInverseTwoPiLow)));
  const auto fused = hn::Or(hn::Ge(t8, hn::Set(df, 0x1p-90f)), hn::Eq(t8, hn::Zero(df)));
  if (HWY_UNLIKELY(!hn::AllTrue(df, fused))) nt = hn::IfThenElse(fused, nt, viaDouble());
#else
  const auto nt = viaDouble();
#endif
  const auto fl = hn::Floor(nt);
  const auto bt = truncateSmall(di, fl);
  const auto ft = hn::Sub(nt, fl);
  SampleWeights<DF> r;
  r.t0 = hn::Abs(hn::Sub(hn::Set(df, 1.0f), ft));
  r.t1 = hn::Abs(ft);  // |0 - ft|, as for the row's weights
  // bt is never negative; "& 7" is the mod 8 of the orientation bin.
  const auto seven = hn::Set(di, 7);
  r.bin0 = hn::And(bt, seven);
  r.bin1 = hn::And(hn::Add(bt, hn::Set(di, 1)), seven);
  // win * mag * wx * wy, multiplied from the left.
  const auto wm = hn::Mul(hn::LoadU(df, a.win + i), hn::LoadU(df, a.mag + i));
  const auto a0 = hn::Mul(wm, hn::LoadU(df, a.wx0 + i));
  const auto a1 = hn::Mul(wm, hn::LoadU(df, a.wx1 + i));
  const auto wy0 = hn::LoadU(df, a.wy0 + i), wy1 = hn::LoadU(df, a.wy1 + i);
  r.b00 = hn::Mul(a0, wy0);
  r.b01 = hn::Mul(a0, wy1);
  r.b10 = hn::Mul(a1, wy0);
  r.b11 = hn::Mul(a1, wy1);
  return r;
}

// One vector of descriptor samples: orientation bins and weights, the
// offsets of their two bins in the padded grid and the eight corner
// weights (see sampleCorners).
template <class DF>
HWY_INLINE void cornerVector(DF df, const SampleCornerArrays& a, float angle, std::size_t i) {
  const hn::RebindToSigned<DF> di;
  auto seen = hn::FirstN(df, hn::Lanes(df));
  const SampleWeights<DF> w = weightVector<false>(df, a, angle, i, seen);
  const auto cell = hn::LoadU(di, a.cell + i);
  hn::StoreU(hn::Add(cell, w.bin0), di, a.off0 + i);
  hn::StoreU(hn::Add(cell, w.bin1), di, a.off1 + i);
  // The corner weights: b * wt.
  const auto t0 = w.t0, t1 = w.t1;
  const auto b00 = w.b00, b01 = w.b01, b10 = w.b10, b11 = w.b11;
  hn::StoreU(hn::Mul(b00, t0), df, a.corner[0] + i);
  hn::StoreU(hn::Mul(b00, t1), df, a.corner[1] + i);
  hn::StoreU(hn::Mul(b01, t0), df, a.corner[2] + i);
  hn::StoreU(hn::Mul(b01, t1), df, a.corner[3] + i);
  hn::StoreU(hn::Mul(b10, t0), df, a.corner[4] + i);
  hn::StoreU(hn::Mul(b10, t1), df, a.corner[5] + i);
  hn::StoreU(hn::Mul(b11, t0), df, a.corner[6] + i);
  hn::StoreU(hn::Mul(b11, t1), df, a.corner[7] + i);
}

void RowGeometry(const RowGeometryArrays& r, int count, int x0, float xk, float dy, float ct,
                 float st, float c, int padRow) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const auto sdy = hn::Set(df, st * dy);
  const auto cdy = hn::Set(df, ct * dy);
  const auto vct = hn::Set(df, ct), nst = hn::Set(df, -st), vc = hn::Set(df, c);
  const auto half = hn::Set(df, 0.5f), one = hn::Set(df, 1.0f);
  const auto minusOne = hn::Set(di, -1);
  // The arrays' pointers in registers: the stores might otherwise alias r.
  float *const wx0 = r.wx0, *const wx1 = r.wx1, *const wy0 = r.wy0, *const wy1 = r.wy1,
               *const warg = r.warg;
  int* const cells = r.cell;
  const auto limit = hn::Set(df, 0x1p31f);
  for (int q = 0; q < count; q += int(hn::Lanes(df))) {
    const auto dx = hn::Sub(hn::ConvertTo(df, hn::Iota(di, x0 + q)), hn::Set(df, xk));
    const auto nx = hn::Div(hn::Add(hn::Mul(vct, dx), sdy), vc);
    const auto ny = hn::Div(hn::Add(hn::Mul(nst, dx), cdy), vc);
    const auto hx = hn::Sub(nx, half), hy = hn::Sub(ny, half);
    // The floors as integral floats: where |h| < 2^31 they have the value
    // of the int floor, which the truncation gives without its overflow
    // fix, and fx = nx - (bx + 1/2) takes them as they are. Other vectors
    // (NaNs, or beyond the int range; never a window's): the saturating
    // conversion, then one step down where it rounded up.
    const auto flx = hn::Floor(hx), fly = hn::Floor(hy);
    auto bx = truncateSmall(di, flx), by = truncateSmall(di, fly);
    auto fx = hn::Sub(nx, hn::Add(flx, half)), fy = hn::Sub(ny, hn::Add(fly, half));
    const auto small = hn::And(hn::Lt(hn::Abs(hx), limit), hn::Lt(hn::Abs(hy), limit));
    if (HWY_UNLIKELY(!hn::AllTrue(df, small))) {
      const auto tx = hn::ConvertTo(di, hx), ty = hn::ConvertTo(di, hy);
      bx = hn::IfThenElse(hn::RebindMask(di, hn::Gt(hn::ConvertTo(df, tx), hx)),
                          hn::Add(tx, minusOne), tx);
      by = hn::IfThenElse(hn::RebindMask(di, hn::Gt(hn::ConvertTo(df, ty), hy)),
                          hn::Add(ty, minusOne), ty);
      fx = hn::Sub(nx, hn::Add(hn::ConvertTo(df, bx), half));
      fy = hn::Sub(ny, hn::Add(hn::ConvertTo(df, by), half));
    }
    // |0 - f| is |f|: the difference is f or -f exactly (+0 for f = -0), a
    // NaN f stays that NaN.
    hn::StoreU(hn::Abs(hn::Sub(one, fx)), df, wx0 + q);
    hn::StoreU(hn::Abs(fx), df, wx1 + q);
    hn::StoreU(hn::Abs(hn::Sub(one, fy)), df, wy0 + q);
    hn::StoreU(hn::Abs(fy), df, wy1 + q);
    // x / 8 and x * 1/8 round the same real number.
    hn::StoreU(hn::Mul(hn::Add(hn::Mul(nx, nx), hn::Mul(ny, ny)), hn::Set(df, 0.125f)), df,
               warg + q);
    // -3 <= b <= 1 is b + 3 < 5 as unsigned (a wrapped sum is >= 2^31).
    const hn::RebindToUnsigned<decltype(df)> du;
    const auto three = hn::Set(di, 3);
    const auto cx = hn::Add(bx, three), cy = hn::Add(by, three);
    const auto five = hn::Set(du, 5);
    const auto inside = hn::RebindMask(
        di, hn::And(hn::Lt(hn::BitCast(du, cx), five), hn::Lt(hn::BitCast(du, cy), five)));
    const auto cell = hn::Add(hn::Mul(hn::Set(di, padRow), cy), hn::Mul(hn::Set(di, 8), cx));
    hn::StoreU(hn::IfThenElse(inside, cell, minusOne), di, cells + q);
  }
}

int CompactRow(const RowGeometryArrays& rowArrays, int n, const RowGeometryArrays& toArrays,
               int* index) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const int lanes = int(hn::Lanes(df));
  // Copies that no store can alias, so that their pointers stay in
  // registers.
  const RowGeometryArrays row = rowArrays, to = toArrays;
  std::size_t k = 0;
  for (int q = 0; q < n; q += lanes) {
    const auto cell = hn::LoadU(di, row.cell + q);
    const auto at = hn::Iota(di, q);
    const auto keep = hn::And(hn::Gt(cell, hn::Set(di, -1)), hn::Lt(at, hn::Set(di, n)));
    // Vectors wholly outside the grid add nothing, and vectors wholly
    // inside it (the middle of a row) go as they are.
    if (hn::AllFalse(di, keep)) continue;
    if (hn::AllTrue(di, keep)) {
      hn::StoreU(hn::LoadU(df, row.wx0 + q), df, to.wx0 + k);
      hn::StoreU(hn::LoadU(df, row.wx1 + q), df, to.wx1 + k);
      hn::StoreU(hn::LoadU(df, row.wy0 + q), df, to.wy0 + k);
      hn::StoreU(hn::LoadU(df, row.wy1 + q), df, to.wy1 + k);
      hn::StoreU(hn::LoadU(df, row.warg + q), df, to.warg + k);
      hn::StoreU(at, di, index + k);
      hn::StoreU(cell, di, to.cell + k);
      k += std::size_t(lanes);
      continue;
    }
#if HWY_TARGET <= HWY_AVX3
    if constexpr (hn::MaxLanes(df) == 16) {
      // The kept lanes' positions compressed once, then each array permuted
      // by them and stored whole (the room beyond the count takes the rest):
      // cheaper than a compressing store per array.
      const __m512i from = _mm512_maskz_compress_epi32(keep.raw, hn::Iota(di, 0).raw);
      const auto move = [&](const float* src, float* dst) {
        _mm512_storeu_ps(dst + k, _mm512_permutexvar_ps(from, _mm512_loadu_ps(src + q)));
      };
      move(row.wx0, to.wx0);
      move(row.wx1, to.wx1);
      move(row.wy0, to.wy0);
      move(row.wy1, to.wy1);
      move(row.warg, to.warg);
      hn::StoreU(hn::Add(hn::Set(di, q), hn::Vec<decltype(di)>{from}), di, index + k);
      _mm512_storeu_si512(to.cell + k, _mm512_permutexvar_epi32(from, cell.raw));
      k += std::size_t(hn::CountTrue(di, keep));
      continue;
    }
#endif
    const auto keepF = hn::RebindMask(df, keep);
    hn::CompressStore(hn::LoadU(df, row.wx0 + q), keepF, df, to.wx0 + k);
    hn::CompressStore(hn::LoadU(df, row.wx1 + q), keepF, df, to.wx1 + k);
    hn::CompressStore(hn::LoadU(df, row.wy0 + q), keepF, df, to.wy0 + k);
    hn::CompressStore(hn::LoadU(df, row.wy1 + q), keepF, df, to.wy1 + k);
    hn::CompressStore(hn::LoadU(df, row.warg + q), keepF, df, to.warg + k);
    hn::CompressStore(at, keep, di, index + k);
    k += hn::CompressStore(cell, keep, di, to.cell + k);
  }
  return int(k);
}

void SampleCorners(const SampleCornerArrays& a, float angle, int n) {
  const hn::ScalableTag<float> df;
  const SampleCornerArrays s = a;  // a copy no store can alias
  for (std::size_t i = 0; i < std::size_t(n); i += hn::Lanes(df)) cornerVector(df, s, angle, i);
}

// AddSamples' weights of samples i < n: in off0 the bit of orientation bin
// bt mod 8, in off1 the bits of bins bt and bt + 1 mod 8, t0 and t1 in
// corner[4] and corner[5], the spatial products b00, b01, b10, b11 in
// corner[0 .. 3]. Whether every sample was in the remainder's shortcut
// range (with kShortcut, the results are only right if so).
template <bool kShortcut, class DF>
HWY_INLINE bool sampleWeights(DF df, const SampleCornerArrays& s, float angle, std::size_t n) {
  const hn::RebindToSigned<DF> di;
  const auto bit = hn::Set(di, 1);
  auto seen = hn::FirstN(df, hn::Lanes(df));
  for (std::size_t i = 0; i < n; i += hn::Lanes(df)) {
    const auto w = weightVector<kShortcut>(df, s, angle, i, seen);
    const auto bit0 = hn::Shl(bit, w.bin0);
    hn::StoreU(bit0, di, s.off0 + i);
    hn::StoreU(hn::Or(bit0, hn::Shl(bit, w.bin1)), di, s.off1 + i);
    hn::StoreU(w.t0, df, s.corner[4] + i);
    hn::StoreU(w.t1, df, s.corner[5] + i);
    hn::StoreU(w.b00, df, s.corner[0] + i);
    hn::StoreU(w.b01, df, s.corner[1] + i);
    hn::StoreU(w.b10, df, s.corner[2] + i);
    hn::StoreU(w.b11, df, s.corner[3] + i);
  }
  return hn::AllTrue(df, seen);
}

// Vectors of eight floats, one orientation-bin row of a padded cell, where
// the instruction set has them.
constexpr bool kEightLanes = hn::MaxLanes(hn::ScalableTag<float>()) >= 8;

void AddSamples(const SampleCornerArrays& a, float angle, int n, int m, float* pad, int padRow) {
  if (!kEightLanes) {
    SampleCorners(a, angle, n);
    addCornersPlain(a, m, pad, padRow);
    return;
  }
  // The weights of every sample, many per vector operation.
  const hn::ScalableTag<float> df;
  const SampleCornerArrays s = a;  // a copy no store can alias
  if (!sampleWeights<true>(df, s, angle, std::size_t(n)))
    sampleWeights<false>(df, s, angle, std::size_t(n));
  // The sums, one sample after the other: a sample adds to the eight
  // orientation bins of each of its cell's four corners a vector that is
  // b * t0 in bin bt, b * t1 in bin bt + 1 and exactly zero elsewhere. The
  // grid's sums are never -0 (every weight is a product of values >= +0),
  // so adding +0 leaves them unchanged: each bin receives the same
  // additions in the same order as with one addition per corner. The four
  // rows of a cell stay in registers while consecutive samples keep to it.
  const hn::CappedTag<float, 8> d8;
  const int* const cell = a.cell;
  const uint8_t* const bits0 = reinterpret_cast<const uint8_t*>(a.off0);
  const uint8_t* const bits = reinterpret_cast<const uint8_t*>(a.off1);
  const float *const t0 = a.corner[4], *const t1 = a.corner[5];
  const float *const b00 = a.corner[0], *const b01 = a.corner[1], *const b10 = a.corner[2],
                     *const b11 = a.corner[3];
  // A run ends where the cell changes; the negative cell[m] ends the last
  // one, so the inner loop needs no count test.
  int i = 0;
  do {
    const int c = cell[i];
    float* const p = pad + c;
    auto s00 = hn::LoadU(d8, p), s01 = hn::LoadU(d8, p + padRow);
    auto s10 = hn::LoadU(d8, p + 8), s11 = hn::LoadU(d8, p + padRow + 8);
    do {
      // The low byte of each int holds the bits (little-endian).
      const auto m0 = hn::LoadMaskBits(d8, bits0 + 4 * std::size_t(i));
      const auto mt = hn::LoadMaskBits(d8, bits + 4 * std::size_t(i));
      const auto t = hn::IfThenElse(m0, hn::Set(d8, t0[i]), hn::Set(d8, t1[i]));
      s00 = hn::Add(s00, hn::IfThenElseZero(mt, hn::Mul(hn::Set(d8, b00[i]), t)));
      s01 = hn::Add(s01, hn::IfThenElseZero(mt, hn::Mul(hn::Set(d8, b01[i]), t)));
      s10 = hn::Add(s10, hn::IfThenElseZero(mt, hn::Mul(hn::Set(d8, b10[i]), t)));
      s11 = hn::Add(s11, hn::IfThenElseZero(mt, hn::Mul(hn::Set(d8, b11[i]), t)));
      ++i;
    } while (cell[i] == c);
    hn::StoreU(s00, d8, p);
    hn::StoreU(s01, d8, p + padRow);
    hn::StoreU(s10, d8, p + 8);
    hn::StoreU(s11, d8, p + padRow + 8);
  } while (i < m);
}
#else
// One lane has no halves to widen: the plain loops.
void SampleCorners(const SampleCornerArrays& a, float angle, int n) {
  sampleCornersPlain(a, angle, n);
}
void AddSamples(const SampleCornerArrays& a, float angle, int n, int m, float* pad, int padRow) {
  addSamplesPlain(a, angle, n, m, pad, padRow);
}
void RowGeometry(const RowGeometryArrays& r, int count, int x0, float xk, float dy, float ct,
                 float st, float c, int padRow) {
  rowGeometryPlain(r, count, x0, xk, dy, ct, st, c, padRow);
}
int CompactRow(const RowGeometryArrays& row, int n, const RowGeometryArrays& to, int* index) {
  return compactRowPlain(row, n, to, index);
}
#endif

// 2^(i / 32) rounded to double, less i / 32 in the exponent field (the
// integer part of k enters the exponent separately).
alignas(64) constexpr uint64_t kExp2Table[32] = {
    0x3ff0000000000000ull, 0x3fefd9b0d3158574ull, 0x3fefb5586cf9890full, 0x3fef9301d0125b51ull,
    0x3fef72b83c7d517bull, 0x3fef54873168b9aaull, 0x3fef387a6e756238ull, 0x3fef1e9df51fdee1ull,
    0x3fef06fe0a31b715ull, 0x3feef1a7373aa9cbull, 0x3feedea64c123422ull, 0x3feece086061892dull,
    0x3feebfdad5362a27ull, 0x3feeb42b569d4f82ull, 0x3feeab07dd485429ull, 0x3feea47eb03a5585ull,
    0x3feea09e667f3bcdull, 0x3fee9f75e8ec5f74ull, 0x3feea11473eb0187ull, 0x3feea589994cce13ull,
    0x3feeace5422aa0dbull, 0x3feeb737b0cdc5e5ull, 0x3feec49182a3f090ull, 0x3feed503b23e255dull,
    0x3feee89f995ad3adull, 0x3feeff76f2fb5e47ull, 0x3fef199bdd85529cull, 0x3fef3720dcef9069ull,
    0x3fef5818dcfba487ull, 0x3fef7c97337b9b5full, 0x3fefa4afa2a490daull, 0x3fefd0765b6e4540ull};

// The table entries kExp2Table[index] of one vector: in AVX-512 registers,
// the 32 entries are four vectors and two two-table permutes pick them
// (cheaper than a gather); elsewhere a gather.
template <class DU, class VI>
HWY_INLINE hn::Vec<DU> exp2Entries(DU du, VI index) {
#if HWY_TARGET <= HWY_AVX3
  if constexpr (hn::MaxLanes(DU()) == 8) {
    const __m512i t0 = _mm512_load_si512(kExp2Table), t1 = _mm512_load_si512(kExp2Table + 8);
    const __m512i t2 = _mm512_load_si512(kExp2Table + 16), t3 = _mm512_load_si512(kExp2Table + 24);
    const __m512i i = index.raw;
    const __m512i lo = _mm512_permutex2var_epi64(t0, i, t1);
    const __m512i hi = _mm512_permutex2var_epi64(t2, i, t3);
    const __mmask8 upper = _mm512_test_epi64_mask(i, _mm512_set1_epi64(16));
    return hn::Vec<DU>{_mm512_mask_blend_epi64(upper, lo, hi)};
  }
#endif
  return hn::GatherIndex(du, kExp2Table, index);
}

// e^-v for one vector of doubles' worth of arguments v in [0, 25].
template <class DD>
HWY_INLINE hn::Vec<hn::Rebind<float, DD>> expnLanes(DD dd, hn::Vec<hn::Rebind<float, DD>> v) {
  const hn::Rebind<float, DD> df;
  const hn::RebindToUnsigned<DD> du;
  const hn::RebindToSigned<DD> di;
  const auto xd = hn::PromoteTo(dd, hn::Neg(v));
  const auto shift = hn::Set(dd, 0x1.8p+52);
  const auto z = hn::Mul(hn::Set(dd, 0x1.71547652b82fep+0 * 32), xd);
  auto kd = hn::Add(z, shift);
  const auto ki = hn::BitCast(du, kd);
  kd = hn::Sub(kd, shift);
  const auto r = hn::Sub(z, kd);
  const auto index = hn::BitCast(di, hn::And(ki, hn::Set(du, 31)));
  const auto t = hn::Add(exp2Entries(du, index), hn::ShiftLeft<47>(ki));
  const auto s = hn::BitCast(dd, t);
  const auto c0 = hn::Set(dd, 0x1.c6af84b912394p-5 / (32.0 * 32.0 * 32.0));
  const auto c1 = hn::Set(dd, 0x1.ebfce50fac4f3p-3 / (32.0 * 32.0));
  const auto c2 = hn::Set(dd, 0x1.62e42ff0c52d6p-1 / 32.0);
  const auto q = hn::Add(hn::Mul(c0, r), c1);
  const auto r2 = hn::Mul(r, r);
  auto p = hn::Add(hn::Mul(c2, r), hn::Set(dd, 1.0));
  p = hn::Mul(hn::Add(hn::Mul(q, r2), p), s);
  return hn::DemoteTo(df, p);
}

// Whether the lanes of v lie in [0, 25], where the vector path holds.
template <class DF>
HWY_INLINE hn::Mask<DF> expnInRange(DF df, hn::Vec<DF> v) {
  return hn::And(hn::Ge(v, hn::Zero(df)), hn::Le(v, hn::Set(df, expnTableMax)));
}

// The arguments outside [0, 25] redone one at a time, out of the vector
// loop (the library call there would make it keep its constants in memory).
HWY_NOINLINE void expnOutOfRange(const float* x, float* y, int n) {
  for (int i = 0; i < n; ++i)
    if (!(x[i] >= 0 && x[i] <= expnTableMax)) y[i] = fast_expn(x[i]);
}

void ExpnSamples(const float* x, float* y, int n) {
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const int lanes = int(hn::Lanes(dd));
  auto inRange = hn::FirstN(df, hn::Lanes(df));
  int i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto v = hn::LoadU(df, x + i);
    hn::StoreU(expnLanes(dd, v), df, y + i);
    inRange = hn::And(inRange, expnInRange(df, v));
  }
  if (i < n) {
    const std::size_t rest = std::size_t(n - i);
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
    // The last partial vector through masked moves, which touch no lane
    // past the end; the others read as 0, an argument on the vector path.
    const auto first = hn::FirstN(df, rest);
    const auto v = hn::MaskedLoad(first, df, x + i);
    hn::BlendedStore(expnLanes(dd, v), first, df, y + i);
#else
    // The last partial vector through padded copies.
    alignas(64) float a[hn::MaxLanes(dd)], b[hn::MaxLanes(dd)];
    for (int l = 0; l < lanes; ++l) a[l] = i + l < n ? x[i + l] : 0.0f;
    const auto v = hn::Load(df, a);
    hn::Store(expnLanes(dd, v), df, b);
    for (std::size_t l = 0; l < rest; ++l) y[i + l] = b[l];
#endif
    inRange = hn::And(inRange, expnInRange(df, v));
  }
  if (!hn::AllTrue(df, inRange)) expnOutOfRange(x, y, n);
}

// The window entries of this set's kernel table.
void fillWindowKernels(Kernels& k) {
  k.gradientSamples = &GradientSamples;
  k.expnSamples = &ExpnSamples;
  k.sampleCorners = &SampleCorners;
  k.addSamples = &AddSamples;
  k.rowGeometry = &RowGeometry;
  k.compactRow = &CompactRow;
  // A compress instruction (AVX-512 and better): the compaction beats the
  // plain loop; elsewhere it is emulated at a cost above it.
  k.compactInVectors = HWY_TARGET <= HWY_AVX3;
  k.gatherField = &GatherField;
}

}  // namespace HWY_NAMESPACE
}  // namespace Detail
}  // namespace Fen
HWY_AFTER_NAMESPACE();
