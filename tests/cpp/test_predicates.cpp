// The meshers' robust predicates against exact integer arithmetic: on integer
// coordinates large enough that the plain double formulas round, near exactly
// degenerate configurations (collinear, cocircular, coplanar, cospherical points
// nudged by one unit) must get the exact sign, and exact degeneracies exactly 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "ops/mesher/predicates.hpp"

namespace {

using quenlith::ops::mesher::incircle;
using quenlith::ops::mesher::insphere;
using quenlith::ops::mesher::orient2d;
using quenlith::ops::mesher::orient3d;
using quenlith::ops::mesher::orient3d_sign;
using quenlith::ops::mesher::insphere_sign;
using quenlith::ops::mesher::orient3d_sum;
using quenlith::ops::mesher::hash_jitter;
using quenlith::ops::mesher::incircle_sos;
using quenlith::ops::mesher::kJitterSaltX;
using quenlith::ops::mesher::kJitterSaltY;
using quenlith::ops::mesher::orient2d_sos;
using quenlith::ops::mesher::Point2;
using quenlith::ops::mesher::Point3;
using i128 = __int128;

int sign(i128 v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }
int sign(double v) { return v > 0.0 ? 1 : (v < 0.0 ? -1 : 0); }
i128 I(double x) { return static_cast<i128>(static_cast<std::int64_t>(x)); }

i128 ref_orient2d(const Point2& a, const Point2& b, const Point2& c) {
  return (I(b[0]) - I(a[0])) * (I(c[1]) - I(a[1])) - (I(b[1]) - I(a[1])) * (I(c[0]) - I(a[0]));
}

i128 det3(const i128 m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

i128 ref_orient3d(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  i128 m[3][3];
  const Point3* rows[3] = {&b, &c, &d};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) m[r][k] = I((*rows[r])[k]) - I(a[k]);
  return det3(m);
}

i128 ref_incircle(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  i128 m[3][3];
  const Point2* rows[3] = {&a, &b, &c};
  for (int r = 0; r < 3; ++r) {
    const i128 x = I((*rows[r])[0]) - I(d[0]), y = I((*rows[r])[1]) - I(d[1]);
    m[r][0] = x;
    m[r][1] = y;
    m[r][2] = x * x + y * y;
  }
  return det3(m);
}

// det [p - e, |p - e|^2] over the rows a, b, c, d (Laplace along the lift column).
i128 lifted_det4(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e) {
  i128 m[4][4];
  const Point3* rows[4] = {&a, &b, &c, &d};
  for (int r = 0; r < 4; ++r) {
    i128 lift = 0;
    for (int k = 0; k < 3; ++k) {
      m[r][k] = I((*rows[r])[k]) - I(e[k]);
      lift += m[r][k] * m[r][k];
    }
    m[r][3] = lift;
  }
  i128 det = 0;
  for (int skip = 0; skip < 4; ++skip) {
    i128 minor[3][3];
    for (int r = 0, rr = 0; r < 4; ++r) {
      if (r == skip) continue;
      for (int k = 0; k < 3; ++k) minor[rr][k] = m[r][k];
      ++rr;
    }
    const i128 term = m[skip][3] * det3(minor);
    det += ((skip + 3) % 2 == 0) ? term : -term;
  }
  return det;
}

// The sign convention of insphere, fixed by the unit tetrahedron and its
// circumcentre rather than by the implementation.
int insphere_convention() {
  const Point3 a{0, 0, 0}, b{2, 0, 0}, c{0, 2, 0}, d{0, 0, 2}, e{1, 1, 1};
  return sign(lifted_det4(a, b, c, d, e));
}

TEST(Predicates, ReferenceConventions) {
  EXPECT_GT(orient2d({0, 0}, {1, 0}, {0, 1}), 0.0);
  EXPECT_EQ(orient3d({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}), 1.0);
  EXPECT_GT(incircle({0, 0}, {2, 0}, {0, 2}, {1, 1}), 0.0);
  EXPECT_LT(incircle({0, 0}, {2, 0}, {0, 2}, {5, 5}), 0.0);
  EXPECT_GT(insphere({0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 2}, {1, 1, 1}), 0.0);
  EXPECT_LT(insphere({0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 2}, {9, 9, 9}), 0.0);
  // Swapping two corners turns the tetrahedron over and flips the answer.
  EXPECT_LT(insphere({2, 0, 0}, {0, 0, 0}, {0, 2, 0}, {0, 0, 2}, {1, 1, 1}), 0.0);
}

TEST(Predicates, NearCollinearPointsGetTheExactOrientation) {
  // The classic failure of the plain formula: a grid of points one ulp apart
  // around (0.5, 0.5) against the line through (12, 12) and (24, 24). Every
  // coordinate is a multiple of 2^-53, so 2^53 times it is an exact integer.
  auto scaled = [](const Point2& p) { return Point2{std::ldexp(p[0], 53), std::ldexp(p[1], 53)}; };
  const double ulp = std::ldexp(1.0, -53);
  const Point2 q{12, 12}, r{24, 24};
  int disagreements_of_plain_formula = 0;
  for (int i = 0; i < 64; ++i) {
    for (int j = 0; j < 64; ++j) {
      const Point2 p{0.5 + i * ulp, 0.5 + j * ulp};
      const int expected = sign(ref_orient2d(scaled(p), scaled(q), scaled(r)));
      ASSERT_EQ(sign(orient2d(p, q, r)), expected) << i << " " << j;
      ASSERT_EQ(sign(orient2d(q, r, p)), expected) << i << " " << j;
      ASSERT_EQ(sign(orient2d(r, p, q)), expected) << i << " " << j;
      ASSERT_EQ(sign(orient2d(q, p, r)), -expected) << i << " " << j;
      const double plain = (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]);
      disagreements_of_plain_formula += sign(plain) != expected;
    }
  }
  // The cases are hard enough for the plain formula to fail.
  EXPECT_GT(disagreements_of_plain_formula, 0);
}

TEST(Predicates, FarNearCollinearPointsGetTheExactOrientation) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> big(-(std::int64_t{1} << 49), std::int64_t{1} << 49);
  std::uniform_int_distribution<std::int64_t> step(-(std::int64_t{1} << 20), std::int64_t{1} << 20);
  std::uniform_int_distribution<int> nudge(-1, 1);
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t ax = big(rng), ay = big(rng), dx = step(rng), dy = step(rng);
    const std::int64_t s = step(rng) / 16, t = step(rng) / 16;
    const Point2 a{double(ax), double(ay)}, b{double(ax + s * dx), double(ay + s * dy)};
    const Point2 c{double(ax + t * dx + nudge(rng)), double(ay + t * dy + nudge(rng))};
    ASSERT_EQ(sign(orient2d(a, b, c)), sign(ref_orient2d(a, b, c))) << i;
  }
}

TEST(Predicates, NearCoplanarPointsGetTheExactOrientation) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::int64_t> big(-(std::int64_t{1} << 31), std::int64_t{1} << 31);
  std::uniform_int_distribution<std::int64_t> small(-(1 << 10), 1 << 10);
  std::uniform_int_distribution<int> nudge(-1, 1);
  for (int i = 0; i < 20000; ++i) {
    const Point3 a{double(big(rng)), double(big(rng)), double(big(rng))};
    std::int64_t u[3], v[3];
    for (int k = 0; k < 3; ++k) u[k] = small(rng), v[k] = small(rng);
    const std::int64_t s1 = small(rng), t1 = small(rng), s2 = small(rng), t2 = small(rng), s3 = small(rng),
                       t3 = small(rng);
    Point3 b, c, d;
    for (int k = 0; k < 3; ++k) {
      b[k] = a[k] + double(s1 * u[k] + t1 * v[k]);
      c[k] = a[k] + double(s2 * u[k] + t2 * v[k]);
      d[k] = a[k] + double(s3 * u[k] + t3 * v[k] + nudge(rng));
    }
    ASSERT_EQ(sign(orient3d(a, b, c, d)), sign(ref_orient3d(a, b, c, d))) << i;
  }
}

TEST(Predicates, NearCocircularPointsGetTheExactInCircleSign) {
  // Points of the circle x^2 + y^2 = (5k)^2 around a far centre, the last nudged.
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<std::int64_t> centre(-(1 << 22), 1 << 22);
  std::uniform_int_distribution<std::int64_t> scale(1 << 18, 1 << 20);
  std::uniform_int_distribution<int> nudge(-1, 1), pick(0, 11);
  const int circle[12][2] = {{3, 4}, {4, 3}, {5, 0}, {4, -3}, {3, -4}, {0, -5},
                             {-3, -4}, {-4, -3}, {-5, 0}, {-4, 3}, {-3, 4}, {0, 5}};
  int zeros = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t cx = centre(rng), cy = centre(rng), k = scale(rng);
    Point2 p[4];
    for (auto& q : p) {
      const auto& o = circle[pick(rng)];
      q = {double(cx + k * o[0]), double(cy + k * o[1])};
    }
    p[3][0] += nudge(rng);
    p[3][1] += nudge(rng);
    const int expected = sign(ref_incircle(p[0], p[1], p[2], p[3]));
    const double got = incircle(p[0], p[1], p[2], p[3]);
    ASSERT_EQ(sign(got), expected) << i;
    zeros += expected == 0;
  }
  EXPECT_GT(zeros, 0);
}

// The integer points of the sphere of radius 3: the permutations and signs
// of (3, 0, 0) and (2, 2, 1).
std::vector<std::array<int, 3>> sphere_of_radius_three() {
  std::vector<std::array<int, 3>> sphere;
  const int bases[2][3] = {{3, 0, 0}, {2, 2, 1}};
  for (const auto& base : bases) {
    const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& pm : perms)
      for (int sg = 0; sg < 8; ++sg) {
        std::array<int, 3> q;
        for (int k = 0; k < 3; ++k) q[k] = base[pm[k]] * ((sg >> k) & 1 ? -1 : 1);
        sphere.push_back(q);
      }
  }
  return sphere;
}

TEST(Predicates, NearCosphericalPointsGetTheExactInSphereSign) {
  // Integer points of the sphere of radius 3k (permutations and signs of (3,0,0)
  // and (2,2,1)), the last nudged.
  const std::vector<std::array<int, 3>> sphere = sphere_of_radius_three();
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<std::int64_t> centre(-(1 << 17), 1 << 17);
  std::uniform_int_distribution<std::int64_t> scale(1 << 14, 1 << 16);
  std::uniform_int_distribution<int> nudge(-1, 1);
  std::uniform_int_distribution<std::size_t> pick(0, sphere.size() - 1);
  const int convention = insphere_convention();
  int zeros = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t cx = centre(rng), cy = centre(rng), cz = centre(rng), k = scale(rng);
    Point3 p[5];
    for (auto& q : p) {
      const auto& o = sphere[pick(rng)];
      q = {double(cx + k * o[0]), double(cy + k * o[1]), double(cz + k * o[2])};
    }
    for (int c = 0; c < 3; ++c) p[4][c] += nudge(rng);
    const int expected = convention * sign(lifted_det4(p[0], p[1], p[2], p[3], p[4]));
    ASSERT_EQ(sign(insphere(p[0], p[1], p[2], p[3], p[4])), expected) << i;
    zeros += expected == 0;
  }
  EXPECT_GT(zeros, 0);
}

TEST(Predicates, WeightedSumsOfOrientationsGetTheExactSign) {
  // The tie-breaking sum of weighted orientations over five points, on lattice
  // points with whole weights (the cheap path) and on the same points moved by
  // half a unit or with a fractional weight (the general one): translations
  // keep every orientation, so both give the sign of the integer reference.
  // Small ranges make exact zeros common.
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<int> weight(-3, 3);
  int zeros = 0;
  for (const std::int64_t range : {2, 5, 1 << 19}) {
    std::uniform_int_distribution<std::int64_t> coordinate(-range, range);
    for (int i = 0; i < 20000; ++i) {
      Point3 p[5];
      for (auto& q : p) q = {double(coordinate(rng)), double(coordinate(rng)), double(coordinate(rng))};
      std::array<double, 5> w;
      for (double& x : w) x = weight(rng);
      if (i % 5 == 0) w[1] = 1 << 20;  // the largest whole weight of the cheap path
      if (i % 3 == 0) w[2] += 0.5;  // a fractional weight (the reference sums twice the weights)
      i128 expected = 0;
      const int quads[5][4] = {{4, 1, 2, 3}, {0, 4, 2, 3}, {0, 1, 4, 3}, {0, 1, 2, 4}, {0, 1, 2, 3}};
      for (int k = 0; k < 5; ++k) {
        const auto& v = quads[k];
        expected += static_cast<i128>(2 * w[k]) * ref_orient3d(p[v[0]], p[v[1]], p[v[2]], p[v[3]]);
      }
      auto sum_over = [&](const Point3* x) {
        std::array<std::array<const Point3*, 4>, 5> qs;
        for (int k = 0; k < 5; ++k)
          for (int j = 0; j < 4; ++j) qs[k][j] = &x[quads[k][j]];
        return sign(orient3d_sum(qs, w));
      };
      Point3 moved[5];
      for (int k = 0; k < 5; ++k)
        for (int c = 0; c < 3; ++c) moved[k][c] = p[k][c] + 0.5;
      const int want = sign(expected);  // orient3d and the reference agree (ReferenceConventions)
      ASSERT_EQ(sum_over(p), want) << range << " " << i;
      if (range < (1 << 19)) {
        ASSERT_EQ(sum_over(moved), want) << range << " " << i;
      }
      zeros += want == 0;
    }
  }
  EXPECT_GT(zeros, 0);
}

TEST(Predicates, OffGridNearCosphericalPointsGetTheSameSignFromEveryStage) {
  // Points on spheres of many sizes and places, their coordinates off any
  // common grid (so differences round), the fifth nudged by an ulp, by 1e-13
  // relative or not at all, or a vertex doubled to an ulp: where the filters
  // cannot decide, the staged sign (extended, then double-double, then exact)
  // must agree with the plain exact evaluation, exact zeros included.
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> octave(-40, 40);
  int zeros = 0;
  for (int i = 0; i < 60000; ++i) {
    const double r = std::ldexp(1.0 + 0.5 * unit(rng), octave(rng) / 4);
    const Point3 centre{unit(rng) * 20 * r, unit(rng) * 3 * r, unit(rng) * 0.01 * r};
    Point3 p[5];
    for (auto& x : p) {
      Point3 d{unit(rng), unit(rng), unit(rng)};
      if (i % 4 == 1) d[2] = 0.0;  // on one great circle
      const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      for (int k = 0; k < 3; ++k) x[k] = centre[k] + r * d[k] / n;
    }
    if (i % 5 == 2)
      for (double& x : p[4]) x = std::nextafter(x, 1e300);
    if (i % 5 == 3)
      for (double& x : p[4]) x *= 1.0 + 1e-13 * unit(rng);
    if (i % 5 == 4) {
      p[3] = p[0];
      p[3][0] = std::nextafter(p[3][0], 1e300);
    }
    const int want = sign(insphere(p[0], p[1], p[2], p[3], p[4]));
    ASSERT_EQ(sign(insphere_sign(p[0], p[1], p[2], p[3], p[4])), want) << i;
    zeros += want == 0;
  }
  EXPECT_GT(zeros, 0);
}

TEST(Predicates, OnGridNearCosphericalPointsGetTheSameSignFromEveryStage) {
  // Points of a sphere of integer points moved by a fraction (so not the
  // integer path) and scaled: every difference is exact, the fifth point is
  // nudged by an ulp, by a quarter unit, or not at all. The double-double
  // stage comes before the exact evaluation there too, and must agree with
  // the plain exact evaluation, exact zeros included.
  const std::vector<std::array<int, 3>> sphere = sphere_of_radius_three();
  std::mt19937_64 rng(21);
  std::uniform_int_distribution<std::int64_t> centre(-(1 << 20), 1 << 20), scale(1, 1 << 12);
  std::uniform_int_distribution<std::size_t> pick(0, sphere.size() - 1);
  std::uniform_int_distribution<int> octave(-30, 30);
  int zeros = 0;
  for (int i = 0; i < 60000; ++i) {
    const std::int64_t k = scale(rng);
    const double unit = std::ldexp(1.0, octave(rng));
    const Point3 c{double(centre(rng)) + 0.25, double(centre(rng)) + 0.5, double(centre(rng)) + 0.75};
    Point3 p[5];
    for (auto& q : p) {
      const auto& o = sphere[pick(rng)];
      for (int d = 0; d < 3; ++d) q[d] = (c[d] + double(k * o[d])) * unit;
    }
    if (i % 3 == 1)
      for (double& x : p[4]) x = std::nextafter(x, 1e300);
    if (i % 3 == 2) p[4][i % 2] += 0.25 * unit;
    const int want = sign(insphere(p[0], p[1], p[2], p[3], p[4]));
    ASSERT_EQ(sign(insphere_sign(p[0], p[1], p[2], p[3], p[4])), want) << i;
    zeros += want == 0;
  }
  EXPECT_GT(zeros, 0);
}

TEST(Predicates, OffGridPrismSidesAndRepeatedPointsAreExactlyFlatAndTheirNearMissesAreNot) {
  // Rim points of prisms (cosines: off any common grid, so differences
  // round) along each axis in turn: the four corners of a side in any
  // order, or three points with one repeated, are exactly coplanar; a corner
  // nudged by an ulp across the axis, or the repeat nudged, must get the
  // sign of the plain exact evaluation.
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> octave(-40, 40), axis_of(0, 2), corner(0, 3);
  int nonzero = 0;
  for (int i = 0; i < 30000; ++i) {
    const double r = std::ldexp(1.0 + 0.5 * unit(rng), octave(rng) / 4);
    const int axis = axis_of(rng), u = (axis + 1) % 3, v = (axis + 2) % 3;
    const double lo = unit(rng) * 10 * r, hi = lo + r * (1.0 + unit(rng));
    Point3 p[4];
    for (int k = 0; k < 2; ++k) {
      const double t = 3.14159 * unit(rng);
      Point3 bottom{}, top{};
      bottom[u] = top[u] = r * std::cos(t) + 0.3 * r;
      bottom[v] = top[v] = r * std::sin(t);
      bottom[axis] = lo, top[axis] = hi;
      p[2 * k] = bottom, p[2 * k + 1] = top;
    }
    if (i % 3 == 1) {  // a point repeated
      const int from = corner(rng);
      p[(from + 1 + corner(rng) % 3) % 4] = p[from];
    }
    std::shuffle(p, p + 4, rng);
    ASSERT_EQ(orient3d_sign(p[0], p[1], p[2], p[3]), 0.0) << i;
    Point3 q[4] = {p[0], p[1], p[2], p[3]};
    const int k = corner(rng);
    q[k][i % 2 ? u : v] = std::nextafter(q[k][i % 2 ? u : v], 1e300);
    const Point3* const sets[2] = {p, q};
    for (const Point3* s : sets) {
      const int want = sign(orient3d(s[0], s[1], s[2], s[3]));
      ASSERT_EQ(sign(orient3d_sign(s[0], s[1], s[2], s[3])), want) << i;
      nonzero += want != 0;
    }
  }
  EXPECT_GT(nonzero, 1000);
}

// The symbolic perturbation on small-integer points: a non-zero determinant
// keeps its sign; a tie takes the sign of the derivative along the jitters,
// computed here exactly in 128-bit integers (a jitter is an integer times
// 2^-53), and is never 0 for distinct indices even when that vanishes too.
TEST(Predicates, SymbolicTiesFollowTheJitterAndNeverVanish) {
  auto jit = [](std::uint64_t k) {
    return std::array<i128, 2>{static_cast<i128>(std::ldexp(hash_jitter(k, kJitterSaltX), 53)),
                               static_cast<i128>(std::ldexp(hash_jitter(k, kJitterSaltY), 53))};
  };
  auto sgn = [](auto v) { return (v > 0) - (v < 0); };
  std::mt19937_64 rng(17);
  std::uniform_int_distribution<int> coordinate(-3, 3);
  std::uniform_int_distribution<std::uint64_t> index(0, 1u << 20);
  int orient_ties = 0, circle_ties = 0;
  for (int i = 0; i < 20000; ++i) {
    Point2 p[4];
    std::uint64_t k[4];
    for (int j = 0; j < 4; ++j) {
      p[j] = {double(coordinate(rng)), double(coordinate(rng))};
      k[j] = index(rng) * 4 + std::uint64_t(j);  // distinct
    }
    i128 x[4], y[4];
    std::array<i128, 2> e[4];
    for (int j = 0; j < 4; ++j) x[j] = i128(p[j][0]), y[j] = i128(p[j][1]), e[j] = jit(k[j]);
    // orient2d(a, b, c) and its derivative.
    const i128 d0 = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    const i128 d1 = (x[1] - x[0]) * (e[2][1] - e[0][1]) - (y[1] - y[0]) * (e[2][0] - e[0][0]) +
                    (e[1][0] - e[0][0]) * (y[2] - y[0]) - (e[1][1] - e[0][1]) * (x[2] - x[0]);
    const int o = sgn(orient2d_sos(p[0], k[0], p[1], k[1], p[2], k[2]));
    ASSERT_NE(o, 0) << i;
    if (d0 != 0) {
      ASSERT_EQ(o, sgn(d0)) << i;
    } else if (d1 != 0) {
      ASSERT_EQ(o, sgn(d1)) << i;
      ++orient_ties;
    }
    // incircle(a, b, c; d) about d, and its derivative.
    const i128 ax = x[0] - x[3], ay = y[0] - y[3], bx = x[1] - x[3], by = y[1] - y[3], cx = x[2] - x[3], cy = y[2] - y[3];
    const i128 px = e[0][0] - e[3][0], py = e[0][1] - e[3][1], qx = e[1][0] - e[3][0], qy = e[1][1] - e[3][1];
    const i128 rx = e[2][0] - e[3][0], ry = e[2][1] - e[3][1];
    const i128 bc = bx * cy - by * cx, ca = cx * ay - cy * ax, ab = ax * by - ay * bx;
    const i128 c0 = (ax * ax + ay * ay) * bc + (bx * bx + by * by) * ca + (cx * cx + cy * cy) * ab;
    const i128 c1 = 2 * ((ax * px + ay * py) * bc + (bx * qx + by * qy) * ca + (cx * rx + cy * ry) * ab) +
                    (ax * ax + ay * ay) * ((qx * cy - qy * cx) + (bx * ry - by * rx)) +
                    (bx * bx + by * by) * ((rx * ay - ry * ax) + (cx * py - cy * px)) +
                    (cx * cx + cy * cy) * ((px * by - py * bx) + (ax * qy - ay * qx));
    const int c = sgn(incircle_sos(p[0], k[0], p[1], k[1], p[2], k[2], p[3], k[3]));
    ASSERT_NE(c, 0) << i;
    if (c0 != 0) {
      ASSERT_EQ(c, sgn(c0)) << i;
    } else if (c1 != 0) {
      ASSERT_EQ(c, sgn(c1)) << i;
      ++circle_ties;
    }
  }
  EXPECT_GT(orient_ties, 500);
  EXPECT_GT(circle_ties, 500);
  // Coincident points: the ties of every order vanish along the jitters only
  // when the jitters do; still a sign.
  const Point2 o{0.0, 0.0};
  EXPECT_NE(orient2d_sos(o, 1, o, 2, o, 3), 0.0);
  EXPECT_NE(incircle_sos(o, 1, o, 2, o, 3, o, 4), 0.0);
  EXPECT_EQ(orient2d_sos(o, 1, o, 2, o, 3), -orient2d_sos(o, 2, o, 1, o, 3));
}

}  // namespace
