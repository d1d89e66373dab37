#pragma once
// Robust geometric predicates of the meshers, and their deterministic point
// perturbation.
//
// Each predicate returns a double whose SIGN is the sign of the exact value of its
// determinant over the given doubles (as if every product and sum were made in
// unbounded precision). The magnitude is the plain floating-point value when a
// forward error bound proves its sign, else an approximation of the exact value:
// callers may compare magnitudes (point location picks the most negative edge)
// but only the sign is exact.
//
// Method: a floating-point evaluation with a static error bound proportional to
// the permanent of the determinant filters the common case; when the bound does
// not prove the sign, the determinant is re-evaluated exactly with floating-point
// expansions (sums of non-overlapping doubles built from error-free sums and
// products). Non-finite inputs give a non-finite or meaningless result, never a
// crash. Results need round-to-nearest double arithmetic without contraction
// (the build sets -ffp-contract=off).
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

namespace quenlith::ops::mesher {

using Point2 = std::array<double, 2>;
using Point3 = std::array<double, 3>;

namespace detail {
double orient2d_exact(const Point2& a, const Point2& b, const Point2& c);
inline constexpr double kOrient2dBound = (3.0 + 16.0 * 0x1p-53) * 0x1p-53;
}  // namespace detail

// (b - a) x (c - a): positive when c lies left of the directed line a -> b.
// The filter is inline (the meshers call this in their inner loops); the exact
// evaluation is not.
inline double orient2d(const Point2& a, const Point2& b, const Point2& c) {
  const double left = (b[0] - a[0]) * (c[1] - a[1]);
  const double right = (b[1] - a[1]) * (c[0] - a[0]);
  const double det = left - right;
  const double bound = detail::kOrient2dBound * ((left < 0.0 ? -left : left) + (right < 0.0 ? -right : right));
  if (det > bound || -det > bound) return det;
  return detail::orient2d_exact(a, b, c);
}
// orient2d(a, b, c) > 0, for loops that only need that: the filter's absolute
// values are taken without branches (their signs are as good as random), and
// the exact evaluation runs where the filter cannot decide.
inline bool orient2d_positive(const Point2& a, const Point2& b, const Point2& c) {
  const double left = (b[0] - a[0]) * (c[1] - a[1]);
  const double right = (b[1] - a[1]) * (c[0] - a[0]);
  const double det = left - right;
  const double bound = detail::kOrient2dBound * (std::fabs(left) + std::fabs(right));
  if (det > bound) return true;
  if (-det > bound) return false;
  return detail::orient2d_exact(a, b, c) > 0.0;
}
// Positive when d lies strictly inside the circle through a, b, c given
// counter-clockwise (negative inside when they are clockwise), zero on it.
double incircle(const Point2& a, const Point2& b, const Point2& c, const Point2& d);
namespace detail {
// The incircle determinant in plain arithmetic and the forward error bound that
// proves its sign when |det| exceeds it.
struct Filtered {
  double det, bound;
};
inline Filtered incircle_filter(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  const double adx = a[0] - d[0], ady = a[1] - d[1];
  const double bdx = b[0] - d[0], bdy = b[1] - d[1];
  const double cdx = c[0] - d[0], cdy = c[1] - d[1];
  const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  const double cdxady = cdx * ady, adxcdy = adx * cdy;
  const double adxbdy = adx * bdy, bdxady = bdx * ady;
  const double alift = adx * adx + ady * ady;
  const double blift = bdx * bdx + bdy * bdy;
  const double clift = cdx * cdx + cdy * cdy;
  const double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
  const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * alift +
                           (std::fabs(cdxady) + std::fabs(adxcdy)) * blift +
                           (std::fabs(adxbdy) + std::fabs(bdxady)) * clift;
  return {det, (10.0 + 96.0 * 0x1p-53) * 0x1p-53 * permanent};
}
}  // namespace detail
// incircle(a, b, c, d) > 0, for the flip loops of the meshers: the filter inline,
// the exact evaluation only where it cannot decide.
inline bool incircle_positive(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  const detail::Filtered f = detail::incircle_filter(a, b, c, d);
  if (f.det > f.bound) return true;
  if (-f.det > f.bound) return false;
  return incircle(a, b, c, d) > 0.0;
}
// Symbolically perturbed 2-D predicates (simulation of simplicity), for meshers
// whose points carry distinct indices. Point k stands for
//   p_k + e (hash_jitter(k, x), hash_jitter(k, y)) + d (k + 1, (k + 1)^2)
// with infinitesimals 1 >> e >> d > 0 (d below every power of e). The value is
// the exact determinant of the true coordinates whenever that is not zero, so
// no decision the true coordinates make is ever changed; an exact zero takes the
// sign of the perturbed determinant's leading term: first the terms in e (the
// jitter's direction, so that a tie goes the way a tiny finite jitter would
// send it), then those in d, which cannot all vanish for distinct indices (no
// three points of the curve (t, t^2) are collinear and no four cocircular for
// t > 0). The result is therefore never 0 for distinct indices, and the signs
// of all the predicates together are those of one configuration in general
// position. Only the sign is exact; on a tie the magnitude is the smallest
// subnormal.
namespace detail {
double orient2d_sos_exact(const Point2& a, std::uint64_t ia, const Point2& b, std::uint64_t ib, const Point2& c,
                          std::uint64_t ic);
double incircle_sos_exact(const Point2& a, std::uint64_t ia, const Point2& b, std::uint64_t ib, const Point2& c,
                          std::uint64_t ic, const Point2& d, std::uint64_t id);
}  // namespace detail
// orient2d of the perturbed points ia, ib, ic.
inline double orient2d_sos(const Point2& a, std::uint64_t ia, const Point2& b, std::uint64_t ib, const Point2& c,
                           std::uint64_t ic) {
  const double left = (b[0] - a[0]) * (c[1] - a[1]);
  const double right = (b[1] - a[1]) * (c[0] - a[0]);
  const double det = left - right;
  const double bound = detail::kOrient2dBound * (std::fabs(left) + std::fabs(right));
  if (det > bound || -det > bound) return det;
  return detail::orient2d_sos_exact(a, ia, b, ib, c, ic);
}
inline bool orient2d_sos_positive(const Point2& a, std::uint64_t ia, const Point2& b, std::uint64_t ib,
                                  const Point2& c, std::uint64_t ic) {
  return orient2d_sos(a, ia, b, ib, c, ic) > 0.0;
}
// incircle of the perturbed points: positive when id lies inside the circle
// through ia, ib, ic given counter-clockwise.
inline double incircle_sos(const Point2& a, std::uint64_t ia, const Point2& b, std::uint64_t ib, const Point2& c,
                           std::uint64_t ic, const Point2& d, std::uint64_t id) {
  const detail::Filtered f = detail::incircle_filter(a, b, c, d);
  if (f.det > f.bound || -f.det > f.bound) return f.det;
  return detail::incircle_sos_exact(a, ia, b, ib, c, ic, d, id);
}
inline bool incircle_sos_positive(const Point2& a, std::uint64_t ia, const Point2& b, std::uint64_t ib,
                                  const Point2& c, std::uint64_t ic, const Point2& d, std::uint64_t id) {
  return incircle_sos(a, ia, b, ib, c, ic, d, id) > 0.0;
}

// (d - a) . ((b - a) x (c - a)): positive when d lies on the side of the plane
// (a, b, c) towards which (b - a) x (c - a) points; the unit tetrahedron
// ((0,0,0), (1,0,0), (0,1,0), (0,0,1)) gives +1.
double orient3d(const Point3& a, const Point3& b, const Point3& c, const Point3& d);
// Positive when e lies strictly inside the sphere through a, b, c, d with
// orient3d(a, b, c, d) > 0 (the sign flips with the orientation), zero on it.
double insphere(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e);
// The sum over k of weights[k] * orient3d(quads[k]), with its exact sign; the
// weights must be small integers (their products with expansion components
// are then exact). Always evaluated exactly: meant for the rare ties.
double orient3d_sum(std::span<const std::array<const Point3*, 4>> quads, std::span<const double> weights);

// The signs of orient3d and insphere (a value of that sign; its magnitude
// means nothing), cheaper where those fall back to the exact evaluation: after
// the same floating-point filter, insphere tries a second filter in extended
// precision, which decides nearly cospherical points; then, when the
// coordinate differences are exact (the common case for nearby points), the
// determinant of the differences is evaluated exactly on fixed-size
// expansions. Inexact differences (points off a common grid) get a third
// filter in double-double arithmetic, and only what it leaves undecided the
// general exact evaluation.
namespace detail {
// det [a - d; b - d; c - d] (= -orient3d) in plain arithmetic, and whether
// its forward error bound, relative to the permanent, proves its sign.
// Inline: the meshers' inner loops call orient3d_sign far more often than
// the filter fails.
inline double orient3d_filter(const Point3& a, const Point3& b, const Point3& c, const Point3& d, bool& decided) {
  constexpr double u = 0x1p-53;
  const double adx = a[0] - d[0], ady = a[1] - d[1], adz = a[2] - d[2];
  const double bdx = b[0] - d[0], bdy = b[1] - d[1], bdz = b[2] - d[2];
  const double cdx = c[0] - d[0], cdy = c[1] - d[1], cdz = c[2] - d[2];
  const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  const double cdxady = cdx * ady, adxcdy = adx * cdy;
  const double adxbdy = adx * bdy, bdxady = bdx * ady;
  const double det = adz * (bdxcdy - cdxbdy) + bdz * (cdxady - adxcdy) + cdz * (adxbdy - bdxady);
  const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * std::fabs(adz) +
                           (std::fabs(cdxady) + std::fabs(adxcdy)) * std::fabs(bdz) +
                           (std::fabs(adxbdy) + std::fabs(bdxady)) * std::fabs(cdz);
  const double bound = (7 + 56 * u) * u * permanent;
  decided = det > bound || -det > bound;
  return -det;
}
// orient3d_sign where the filter cannot decide.
double orient3d_sign_undecided(const Point3& a, const Point3& b, const Point3& c, const Point3& d);
}  // namespace detail
inline double orient3d_sign(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  bool decided;
  const double o = detail::orient3d_filter(a, b, c, d, decided);
  if (decided) return o;
  return detail::orient3d_sign_undecided(a, b, c, d);
}
double insphere_sign(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e);
// The power test of weighted points (a, b, c, d, e with weights w[0] .. w[4]):
// insphere on the lifted heights |p|^2 - w_p, positive when e is in conflict
// with the tetrahedron (its lifted point below the plane of theirs) for
// orient3d(a, b, c, d) > 0, zero on a tie. All weights zero: insphere_sign.
double insphere_weighted(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e,
                         const std::array<double, 5>& weights);
// Whether four points lie exactly on one circle: coplanar, and d on every
// sphere through a, b, c (tested on the one through a point off their plane).
// False when a, b, c are collinear.
bool cocircular(const Point3& a, const Point3& b, const Point3& c, const Point3& d);

// The deterministic perturbation of mesher points: a double in [-0.5, 0.5) from a
// point index and a per-axis salt (a multiplicative hash, no random source).
inline double hash_jitter(std::uint64_t k, std::uint64_t salt) noexcept {
  const std::uint64_t h = k * 0x9e3779b97f4a7c15ull;
  const std::uint64_t s = (h >> 11) ^ salt;
  return static_cast<double>(s) * 0x1p-53 - 0.5;
}
inline constexpr std::uint64_t kJitterSaltX = 0xc657c;
inline constexpr std::uint64_t kJitterSaltY = 0x18caf9;
inline constexpr std::uint64_t kJitterSaltZ = 0x253076;

}  // namespace quenlith::ops::mesher
