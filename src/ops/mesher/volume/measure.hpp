#pragma once
// The measures of a tetrahedron's shape that the volume mesher's stages and
// tests share.
#include <algorithm>
#include <cmath>

#include "ops/mesher/volume/tet_mesh.hpp"

namespace quenlith::ops::mesher::vol {

// The volume-length measure: 6 sqrt(2) V / l_rms^3, 1 for the regular
// tetrahedron, 0 for a flat one, negative for an inverted one. Inline, as
// the other measure: the quality passes take them millions of times.
inline double tet_quality(const Point3& a, const Point3& b, const Point3& c, const Point3& d) noexcept {
  auto sq = [](const Point3& x, const Point3& y) {
    return (x[0] - y[0]) * (x[0] - y[0]) + (x[1] - y[1]) * (x[1] - y[1]) + (x[2] - y[2]) * (x[2] - y[2]);
  };
  const double l2 = (sq(a, b) + sq(a, c) + sq(a, d) + sq(b, c) + sq(b, d) + sq(c, d)) / 6.0;
  if (!(l2 > 0.0)) return -1.0;
  const double v = triple_product(a, b, c, d) / 6.0;
  return 6.0 * std::sqrt(2.0) * v / (l2 * std::sqrt(l2));
}

// The measure of the output: 6 sqrt(2) V / l_max^3, 1 for the regular
// tetrahedron, 0 for a flat one (l_max its longest edge).
inline double tet_shape(const Point3& a, const Point3& b, const Point3& c, const Point3& d) noexcept {
  auto sq = [](const Point3& x, const Point3& y) {
    return (x[0] - y[0]) * (x[0] - y[0]) + (x[1] - y[1]) * (x[1] - y[1]) + (x[2] - y[2]) * (x[2] - y[2]);
  };
  const double l2 = std::max({sq(a, b), sq(a, c), sq(a, d), sq(b, c), sq(b, d), sq(c, d)});
  if (!(l2 > 0.0)) return -1.0;
  return std::sqrt(2.0) * triple_product(a, b, c, d) / (l2 * std::sqrt(l2));
}

// Below this shape a tetrahedron is flat but for rounding: its least height
// is within a few dozen units in the last place of its longest edge, which
// the rounding of its corners' coordinates moves by as much (four corners of
// a planar quad that rounding bent apart measure 1e-18). The optimiser gives
// the records below it tries of their own: such a record can always be taken
// out unless the envelope itself is that thin at an edge.
inline constexpr double kFlatShape = 0x1p-46;

}  // namespace quenlith::ops::mesher::vol
