#include "ops/mesher/volume/intersect.hpp"

#include <algorithm>
#include <cstdint>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "ops/mesher/vec3.hpp"
#include "parallel/pool.hpp"

namespace quenlith::ops::mesher::vol {

namespace {

// The axis to drop so that the plane of (a, b, c) projects one to one, or -1
// for a degenerate (collinear) triangle. Exact: the projected orientation is
// tested, not the computed normal.
int projection_axis(const Point3& a, const Point3& b, const Point3& c) {
  const double nx = (b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]);
  const double ny = (b[2] - a[2]) * (c[0] - a[0]) - (b[0] - a[0]) * (c[2] - a[2]);
  const double nz = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
  // The axes by the normal's size, largest first, ties in axis order (an
  // insertion sort: std::stable_sort takes a buffer from the heap, a fifth
  // of a fanned cap's check).
  std::array<int, 3> order{0, 1, 2};
  const std::array<double, 3> size{std::fabs(nx), std::fabs(ny), std::fabs(nz)};
  const auto larger = [&](int i, int j) { return size[static_cast<std::size_t>(i)] > size[static_cast<std::size_t>(j)]; };
  for (std::size_t i = 1; i < 3; ++i)
    for (std::size_t j = i; j > 0 && larger(order[j], order[j - 1]); --j) std::swap(order[j], order[j - 1]);
  for (int d : order) {
    const int i = (d + 1) % 3, j = (d + 2) % 3;
    if (orient2d({a[i], a[j]}, {b[i], b[j]}, {c[i], c[j]}) != 0.0) return d;
  }
  return -1;
}

Point2 drop(const Point3& p, int d) { return {p[(d + 1) % 3], p[(d + 2) % 3]}; }

// Whether c lies on the closed segment ab, given that the three are collinear.
bool within(const Point2& a, const Point2& b, const Point2& c) {
  for (int k = 0; k < 2; ++k)
    if (a[k] != b[k]) return std::min(a[k], b[k]) <= c[k] && c[k] <= std::max(a[k], b[k]);
  return a == c;
}

bool segments_meet(const Point2& p, const Point2& q, const Point2& u, const Point2& v) {
  const double o1 = orient2d(p, q, u), o2 = orient2d(p, q, v), o3 = orient2d(u, v, p), o4 = orient2d(u, v, q);
  if (((o1 > 0.0 && o2 < 0.0) || (o1 < 0.0 && o2 > 0.0)) && ((o3 > 0.0 && o4 < 0.0) || (o3 < 0.0 && o4 > 0.0)))
    return true;
  return (o1 == 0.0 && within(p, q, u)) || (o2 == 0.0 && within(p, q, v)) || (o3 == 0.0 && within(u, v, p)) ||
         (o4 == 0.0 && within(u, v, q));
}

bool in_closed_triangle(const Point2& p, const Point2& a, const Point2& b, const Point2& c) {
  const double o1 = orient2d(a, b, p), o2 = orient2d(b, c, p), o3 = orient2d(c, a, p);
  return (o1 >= 0.0 && o2 >= 0.0 && o3 >= 0.0) || (o1 <= 0.0 && o2 <= 0.0 && o3 <= 0.0);
}

// The closed segment pq and the closed triangle abc, all in one plane.
bool coplanar_segment_meets(const Point3& p, const Point3& q, const Point3& a, const Point3& b, const Point3& c) {
  int d = projection_axis(a, b, c);
  if (d < 0) {  // a flat triangle: its edges
    d = projection_axis(p, q, a);
    if (d < 0) d = projection_axis(p, q, b);
    if (d < 0) d = projection_axis(p, q, c);
    if (d < 0) d = 0;  // everything on one line: any projection that keeps the line apart will do
  }
  const Point2 P = drop(p, d), Q = drop(q, d), A = drop(a, d), B = drop(b, d), C = drop(c, d);
  if (in_closed_triangle(P, A, B, C) && orient2d(A, B, C) != 0.0) return true;
  return segments_meet(P, Q, A, B) || segments_meet(P, Q, B, C) || segments_meet(P, Q, C, A);
}

// Whether the ray from V through X enters the closed angle of the triangle
// (V, C, D) at V, turning `turn` (orient2d(V, C, D), not zero).
bool ray_in_angle(const Point2& V, const Point2& C, const Point2& D, double turn, const Point2& X) {
  const double s = turn > 0.0 ? 1.0 : -1.0;
  const double o1 = s * orient2d(V, C, X), o2 = s * orient2d(V, X, D);
  if (o1 < 0.0 || o2 < 0.0) return false;
  if (o1 > 0.0 && o2 > 0.0) return true;
  // Along one side of the angle: the same direction, not the opposite one.
  const Point2& side = o1 == 0.0 ? C : D;
  for (int k = 0; k < 2; ++k)
    if (side[k] != V[k]) return (side[k] > V[k]) == (X[k] > V[k]) && X[k] != V[k];
  return false;
}

// The same, all four points in one plane.
bool ray_in_angle(const Point3& v, const Point3& c, const Point3& d, const Point3& x) {
  const int axis = projection_axis(v, c, d);
  if (axis < 0) return false;
  const Point2 V = drop(v, axis), C = drop(c, axis), D = drop(d, axis);
  return ray_in_angle(V, C, D, orient2d(V, C, D), drop(x, axis));
}

// Two triangles in one plane sharing only the vertex v, (v, x0, x1) and
// (v, y0, y1): whether they meet beyond v. Each angle at v is under a
// half-turn, so where the two meet they meet in one angle whose sides are
// theirs: one of the four sides lies in the other's angle. One projection
// serves both (it keeps the plane apart, so it keeps the sides' turns).
// Nothing where either is flat: the general tests answer those.
std::optional<bool> coplanar_angles_meet(const Point3& v, const Point3& x0, const Point3& x1, const Point3& y0,
                                         const Point3& y1) {
  const int axis = projection_axis(v, x0, x1);
  if (axis < 0) return std::nullopt;
  const Point2 V = drop(v, axis), X0 = drop(x0, axis), X1 = drop(x1, axis), Y0 = drop(y0, axis), Y1 = drop(y1, axis);
  const double f = orient2d(V, X0, X1), g = orient2d(V, Y0, Y1);
  if (g == 0.0) return std::nullopt;
  return ray_in_angle(V, Y0, Y1, g, X0) || ray_in_angle(V, Y0, Y1, g, X1) || ray_in_angle(V, X0, X1, f, Y0) ||
         ray_in_angle(V, X0, X1, f, Y1);
}

// The closed segment pq and the closed triangle t0 t1 t2, given the sides of
// the triangle's plane its ends lie on (sp, sq: orient3d_sign(t0, t1, t2, .)).
bool segment_meets(const Point3& p, const Point3& q, const Point3& t0, const Point3& t1, const Point3& t2, double sp,
                   double sq) {
  if ((sp > 0.0 && sq > 0.0) || (sp < 0.0 && sq < 0.0)) return false;
  if (sp == 0.0 && sq == 0.0) return coplanar_segment_meets(p, q, t0, t1, t2);
  const double e0 = orient3d_sign(p, q, t0, t1), e1 = orient3d_sign(p, q, t1, t2), e2 = orient3d_sign(p, q, t2, t0);
  return (e0 >= 0.0 && e1 >= 0.0 && e2 >= 0.0) || (e0 <= 0.0 && e1 <= 0.0 && e2 <= 0.0);
}

// Whether every one of the sides is strictly the same.
bool one_side(std::span<const double> sides) {
  return std::all_of(sides.begin(), sides.end(), [](double s) { return s > 0.0; }) ||
         std::all_of(sides.begin(), sides.end(), [](double s) { return s < 0.0; });
}

bool any_off(std::span<const double> sides) {
  return std::any_of(sides.begin(), sides.end(), [](double s) { return s != 0.0; });
}

}  // namespace

bool has_area(const Point3& a, const Point3& b, const Point3& c) { return projection_axis(a, b, c) >= 0; }

bool segment_meets_closed_triangle(const Point3& p, const Point3& q, const Point3& t0, const Point3& t1,
                                   const Point3& t2) {
  return segment_meets(p, q, t0, t1, t2, orient3d_sign(t0, t1, t2, p), orient3d_sign(t0, t1, t2, q));
}

bool faces_intersect(std::span<const Point3> pts, const Tri& f, const Tri& g) {
  std::array<PointIndex, 3> shared{};
  int n = 0;
  for (PointIndex x : f)
    if (x == g[0] || x == g[1] || x == g[2]) shared[static_cast<std::size_t>(n++)] = x;
  auto other = [&](const Tri& t, std::array<PointIndex, 2>& out) {
    int k = 0;
    for (PointIndex x : t)
      if (std::find(shared.begin(), shared.begin() + n, x) == shared.begin() + n) out[static_cast<std::size_t>(k++)] = x;
  };
  if (n == 3) return true;  // the same triangle twice
  if (n == 2) {
    // Only a fold onto each other: both far vertices in the plane, on the
    // same side of the shared edge.
    std::array<PointIndex, 2> x{}, y{};
    other(f, x);
    other(g, y);
    const Point3 &a = pts[shared[0]], &b = pts[shared[1]], &c = pts[x[0]], &d = pts[y[0]];
    if (orient3d_sign(a, b, c, d) != 0.0) return false;
    const int axis = projection_axis(a, b, c);
    if (axis < 0) return true;  // a flat face lying along its neighbour
    const double s1 = orient2d(drop(a, axis), drop(b, axis), drop(c, axis));
    const double s2 = orient2d(drop(a, axis), drop(b, axis), drop(d, axis));
    return (s1 > 0.0) == (s2 > 0.0) || s2 == 0.0;
  }
  const Point3 &f0 = pts[f[0]], &f1 = pts[f[1]], &f2 = pts[f[2]];
  const Point3 &g0 = pts[g[0]], &g1 = pts[g[1]], &g2 = pts[g[2]];
  // The side of the other face's plane each vertex lies on, asked once: every
  // test below starts from them. A vertex strictly off a face's plane also
  // says that face is not flat.
  if (n == 1) {
    std::array<PointIndex, 2> x{}, y{};
    other(f, x);
    other(g, y);
    const Point3& v = pts[shared[0]];
    const std::array<double, 2> sx{orient3d_sign(g0, g1, g2, pts[x[0]]), orient3d_sign(g0, g1, g2, pts[x[1]])};
    const std::array<double, 2> sy{orient3d_sign(f0, f1, f2, pts[y[0]]), orient3d_sign(f0, f1, f2, pts[y[1]])};
    // In one plane (the faces of a fanned cap): by their angles at v.
    if (sx[0] == 0.0 && sx[1] == 0.0 && sy[0] == 0.0 && sy[1] == 0.0)
      if (const auto meet = coplanar_angles_meet(v, pts[x[0]], pts[x[1]], pts[y[0]], pts[y[1]])) return *meet;
    if (segment_meets(pts[x[0]], pts[x[1]], g0, g1, g2, sx[0], sx[1])) return true;
    if (segment_meets(pts[y[0]], pts[y[1]], f0, f1, f2, sy[0], sy[1])) return true;
    // An edge from the shared vertex running into the other face: in its
    // plane (v and y are g's vertices, so the side is the one asked above).
    for (std::size_t k = 0; k < 2; ++k)
      if (sx[k] == 0.0 && ray_in_angle(v, pts[y[0]], pts[y[1]], pts[x[k]])) return true;
    for (std::size_t k = 0; k < 2; ++k)
      if (sy[k] == 0.0 && ray_in_angle(v, pts[x[0]], pts[x[1]], pts[y[k]])) return true;
    return false;
  }
  const std::array<double, 3> sf{orient3d_sign(g0, g1, g2, f0), orient3d_sign(g0, g1, g2, f1),
                                 orient3d_sign(g0, g1, g2, f2)};
  const std::array<double, 3> sg{orient3d_sign(f0, f1, f2, g0), orient3d_sign(f0, f1, f2, g1),
                                 orient3d_sign(f0, f1, f2, g2)};
  // One face strictly on one side of the other's plane, neither flat: apart.
  // (A flat face is left to the tests below, which answer it as before.)
  if ((one_side(sf) && any_off(sg)) || (one_side(sg) && any_off(sf))) return false;
  return segment_meets(f0, f1, g0, g1, g2, sf[0], sf[1]) || segment_meets(f1, f2, g0, g1, g2, sf[1], sf[2]) ||
         segment_meets(f2, f0, g0, g1, g2, sf[2], sf[0]) || segment_meets(g0, g1, f0, f1, f2, sg[0], sg[1]) ||
         segment_meets(g1, g2, f0, f1, f2, sg[1], sg[2]) || segment_meets(g2, g0, f0, f1, f2, sg[2], sg[0]);
}

namespace {

using Pair = std::pair<std::size_t, std::size_t>;

// For each of N tests, the first pair (i, j), i < j, in ascending order of i
// then j, of faces whose boxes, grown by `margin`, overlap and for which
// `test(i, j, t)` holds (t < N: the tests share one search). The
// boxes are listed in the cells of a grid they span (cells about as wide as
// a box, as many as faces at most), and each face meets the later faces of
// its cells whose boxes overlap its own, each pair in one cell only (the
// cell of the low corner of the boxes' overlap). A sweep along one axis met
// every face whose extent along it overlaps: on a part narrow along each
// axis in turn, hundreds a face. Each face's search is independent: the
// faces run in parallel, each keeping the smallest pair it finds, and the
// smallest of those is the answer (the same pair for any number of threads).
template <std::size_t N, class Test>
std::array<std::optional<Pair>, N> first_pairs(std::span<const Point3> pts, std::span<const Tri> faces, double margin,
                                               const Test& test) {
  struct Box {
    Point3 lo, hi;
  };
  std::vector<Box> boxes(faces.size());
  Point3 lo, hi;
  lo.fill(std::numeric_limits<double>::infinity());
  hi.fill(-std::numeric_limits<double>::infinity());
  double width = 0.0;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    Box& b = boxes[i];
    b.lo = b.hi = pts[faces[i][0]];
    for (int v = 1; v < 3; ++v)
      for (int d = 0; d < 3; ++d) {
        b.lo[d] = std::min(b.lo[d], pts[faces[i][v]][d]);
        b.hi[d] = std::max(b.hi[d], pts[faces[i][v]][d]);
      }
    for (int d = 0; d < 3; ++d) {
      b.lo[d] -= margin, b.hi[d] += margin;
      lo[d] = std::min(lo[d], b.lo[d]);
      hi[d] = std::max(hi[d], b.hi[d]);
      width += (b.hi[d] - b.lo[d]) / (3.0 * static_cast<double>(faces.size()));
    }
  }
  // Cells as wide as a mean box, no more of them than faces (and a few).
  double cell = width;
  const auto count = [&](int d) {
    return static_cast<std::int64_t>(std::min((hi[d] - lo[d]) / cell, 1e6)) + 1;
  };
  const double most = static_cast<double>(faces.size()) + 8.0;
  if (!(cell > 0.0)) cell = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 1.0});
  while (static_cast<double>(count(0)) * static_cast<double>(count(1)) * static_cast<double>(count(2)) > most) cell *= 1.5;
  const std::array<std::int64_t, 3> n{count(0), count(1), count(2)};
  const auto at = [&](double x, int d) {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((x - lo[d]) / cell)), 0, n[d] - 1);
  };
  const auto index = [&](std::int64_t i, std::int64_t j, std::int64_t k) {
    return static_cast<std::size_t>((i * n[1] + j) * n[2] + k);
  };
  // The cells each box spans, per axis: `at` never decreases, so the cell of
  // the low corner of two boxes' overlap is the larger of their first cells.
  using Cells = std::array<std::int64_t, 6>;  // first, last along x, then y, then z
  std::vector<Cells> cells(faces.size());
  for (std::size_t f = 0; f < faces.size(); ++f)
    for (int d = 0; d < 3; ++d) {
      cells[f][static_cast<std::size_t>(2 * d)] = at(boxes[f].lo[d], d);
      cells[f][static_cast<std::size_t>(2 * d + 1)] = at(boxes[f].hi[d], d);
    }
  // Per cell the faces whose box spans it, in face order: counted, then listed.
  std::vector<std::size_t> start(static_cast<std::size_t>(n[0] * n[1] * n[2]) + 1, 0);
  const auto spans = [&](const Cells& c, auto&& visit) {
    for (std::int64_t i = c[0]; i <= c[1]; ++i)
      for (std::int64_t j = c[2]; j <= c[3]; ++j)
        for (std::int64_t k = c[4]; k <= c[5]; ++k) visit(i, j, k);
  };
  for (const Cells& c : cells)
    spans(c, [&](std::int64_t i, std::int64_t j, std::int64_t k) { ++start[index(i, j, k) + 1]; });
  for (std::size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
  std::vector<std::uint32_t> listed(start.back());
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t f = 0; f < boxes.size(); ++f)
      spans(cells[f], [&](std::int64_t i, std::int64_t j, std::int64_t k) {
        listed[next[index(i, j, k)]++] = static_cast<std::uint32_t>(f);
      });
  }
  constexpr Pair kNone{std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max()};
  std::vector<std::array<Pair, N>> found(faces.size());
  parallel::for_chunks(faces.size(), 64, [&](parallel::Index begin, parallel::Index end) {
    for (std::size_t a = begin; a < end; ++a) {
      const Box& A = boxes[a];
      const Cells& ca = cells[a];
      std::array<Pair, N>& first = found[a];
      first.fill(kNone);
      spans(ca, [&](std::int64_t i, std::int64_t j, std::int64_t k) {
        const std::size_t c = index(i, j, k);
        // Faces listed in order: the later ones come after a in the cell.
        const auto from = std::upper_bound(listed.begin() + static_cast<std::ptrdiff_t>(start[c]),
                                           listed.begin() + static_cast<std::ptrdiff_t>(start[c + 1]),
                                           static_cast<std::uint32_t>(a));
        for (auto it = from; it != listed.begin() + static_cast<std::ptrdiff_t>(start[c + 1]); ++it) {
          const std::size_t b = *it;
          const Pair pair{a, b};
          if (std::all_of(first.begin(), first.end(), [&](const Pair& f) { return pair >= f; })) break;
          const Box& B = boxes[b];
          if (B.lo[0] > A.hi[0] || A.lo[0] > B.hi[0] || B.lo[1] > A.hi[1] || A.lo[1] > B.hi[1] ||
              B.lo[2] > A.hi[2] || A.lo[2] > B.hi[2])
            continue;
          // The pair once: in the cell of the low corner of the overlap.
          const Cells& cb = cells[b];
          if (std::max(ca[0], cb[0]) != i || std::max(ca[2], cb[2]) != j || std::max(ca[4], cb[4]) != k) continue;
          for (std::size_t t = 0; t < N; ++t)
            if (pair < first[t] && test(a, b, t)) first[t] = pair;
        }
      });
    }
  });
  std::array<std::optional<Pair>, N> out;
  for (std::size_t t = 0; t < N; ++t) {
    Pair smallest = kNone;
    for (const std::array<Pair, N>& f : found) smallest = std::min(smallest, f[t]);
    if (smallest != kNone) out[t] = smallest;
  }
  return out;
}

inline Point3 along(const Point3& a, const Point3& d, double t) noexcept {
  return {a[0] + t * d[0], a[1] + t * d[1], a[2] + t * d[2]};
}

// The point of the triangle (a, b, c) closest to p, by the region of the
// triangle's plane that p projects into (a vertex, an edge, the inside).
Point3 closest_on_triangle(const Point3& p, const Point3& a, const Point3& b, const Point3& c) {
  const Point3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  if (d1 <= 0.0 && d2 <= 0.0) return a;
  const Point3 bp = sub(p, b);
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0.0 && d4 <= d3) return b;
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return along(a, ab, d1 / (d1 - d3));
  const Point3 cp = sub(p, c);
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0.0 && d5 <= d6) return c;
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return along(a, ac, d2 / (d2 - d6));
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0)
    return along(b, sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6)));
  const double denom = va + vb + vc;
  if (!(denom > 0.0)) return a;  // a flat triangle: its edges answer (see closest_between)
  const double v = vb / denom, w = vc / denom;
  return {a[0] + ab[0] * v + ac[0] * w, a[1] + ab[1] * v + ac[1] * w, a[2] + ab[2] * v + ac[2] * w};
}

// The closest points of the segments p1q1 and p2q2 (either may be a point).
std::pair<Point3, Point3> closest_of_segments(const Point3& p1, const Point3& q1, const Point3& p2,
                                              const Point3& q2) {
  const Point3 d1 = sub(q1, p1), d2 = sub(q2, p2), r = sub(p1, p2);
  const double a = dot(d1, d1), e = dot(d2, d2), f = dot(d2, r);
  double s = 0.0, t = 0.0;
  if (a <= 0.0 && e <= 0.0) return {p1, p2};
  if (a <= 0.0) {
    t = std::clamp(f / e, 0.0, 1.0);
  } else {
    const double c = dot(d1, r);
    if (e <= 0.0) {
      s = std::clamp(-c / a, 0.0, 1.0);
    } else {
      const double b = dot(d1, d2), denom = a * e - b * b;
      s = denom > 0.0 ? std::clamp((b * f - c * e) / denom, 0.0, 1.0) : 0.0;
      t = (b * s + f) / e;
      if (t < 0.0) {
        t = 0.0;
        s = std::clamp(-c / a, 0.0, 1.0);
      } else if (t > 1.0) {
        t = 1.0;
        s = std::clamp((b - c) / a, 0.0, 1.0);
      }
    }
  }
  return {along(p1, d1, s), along(p2, d2, t)};
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_self_intersection(std::span<const Point3> pts,
                                                                           std::span<const Tri> faces) {
  return first_pairs<1>(pts, faces, 0.0, [&](std::size_t i, std::size_t j, std::size_t) {
    return faces_intersect(pts, faces[i], faces[j]);
  })[0];
}

ClosestPoints closest_between(std::span<const Point3> pts, const Tri& f, const Tri& g) {
  ClosestPoints best{std::numeric_limits<double>::infinity(), {}, {}};
  auto keep = [&](const Point3& p, const Point3& q) {
    const Point3 d = sub(q, p);
    const double d2 = dot(d, d);
    if (d2 < best.distance) best = {d2, p, q};
  };
  for (int k = 0; k < 3; ++k) {
    const Point3& v = pts[f[k]];
    keep(v, closest_on_triangle(v, pts[g[0]], pts[g[1]], pts[g[2]]));
    const Point3& w = pts[g[k]];
    keep(closest_on_triangle(w, pts[f[0]], pts[f[1]], pts[f[2]]), w);
  }
  for (int k = 0; k < 3; ++k)
    for (int m = 0; m < 3; ++m) {
      const auto [p, q] = closest_of_segments(pts[f[k]], pts[f[(k + 1) % 3]], pts[g[m]], pts[g[(m + 1) % 3]]);
      keep(p, q);
    }
  best.distance = std::sqrt(best.distance);
  return best;
}

namespace {

// Whether every vertex of g lies farther than `gap` from f's plane, all on
// one side: then g is that far from f.
bool beyond_plane(std::span<const Point3> pts, const Tri& f, const Tri& g, double gap) {
  const Point3& a = pts[f[0]];
  const Point3 n = cross(sub(pts[f[1]], a), sub(pts[f[2]], a));
  const double reach = gap * norm(n);
  if (!(reach > 0.0)) return false;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const PointIndex v : g) {
    const double d = dot(n, sub(pts[v], a));
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  return lo > reach || hi < -reach;
}

// Whether faces f and g share no vertex and come closer than `bound`. Most
// pairs whose boxes meet are plainly apart across one face's plane: by twice
// the bound, which rounding moves by far less, so the closest points need
// not be found.
bool near_faces(std::span<const Point3> pts, const Tri& f, const Tri& g, double bound) {
  for (PointIndex v : f)
    if (v == g[0] || v == g[1] || v == g[2]) return false;
  if (beyond_plane(pts, f, g, 2.0 * bound) || beyond_plane(pts, g, f, 2.0 * bound)) return false;
  return closest_between(pts, f, g).distance < bound;
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_near_faces(std::span<const Point3> pts,
                                                                    std::span<const Tri> faces, double bound) {
  return first_pairs<1>(pts, faces, bound, [&](std::size_t i, std::size_t j, std::size_t) {
    return near_faces(pts, faces[i], faces[j], bound);
  })[0];
}

CrossingAndNear find_crossing_and_near(std::span<const Point3> pts, std::span<const Tri> faces, double bound) {
  // Boxes grown by the bound serve both: faces whose own boxes are apart do
  // not intersect.
  const auto [crossing, near] = first_pairs<2>(pts, faces, bound, [&](std::size_t i, std::size_t j, std::size_t t) {
    return t == 0 ? faces_intersect(pts, faces[i], faces[j]) : near_faces(pts, faces[i], faces[j], bound);
  });
  return {crossing, near};
}

}  // namespace quenlith::ops::mesher::vol
