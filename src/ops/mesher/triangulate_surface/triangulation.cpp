#include "ops/mesher/triangulate_surface/triangulation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/error.hpp"

namespace quenlith::ops::mesher::tri {

namespace {

// IEEE-754 total order (NaNs sort after +inf or before -inf by their sign):
// point location must pick an edge whatever the values are.
inline std::int64_t total_key(double x) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// The edge with the smallest value: edge 1 only when strictly smaller than edge
// 0, edge 2 only when strictly smaller than both.
inline int smallest_edge(const std::array<double, 3>& o) noexcept {
  int f = 0;
  if (total_key(o[1]) < total_key(o[0])) f = 1;
  if (total_key(o[2]) < total_key(o[f])) f = 2;
  return f;
}

inline Point2 minus(const Point2& a, const Point2& b) noexcept { return {a[0] - b[0], a[1] - b[1]}; }

}  // namespace

Vertex Triangulation::add_point(Point2 p, bool is_boundary) {
  const auto k = static_cast<Vertex>(points.size());
  points.push_back(p);
  boundary.push_back(is_boundary);
  return k;
}

Slot Triangulation::alloc_triangle() {
  if (!free.empty()) {
    const Slot s = free.back();
    free.pop_back();
    inside[static_cast<std::size_t>(s)] = false;
    return s;
  }
  triangles.emplace_back();
  inside.push_back(false);
  return static_cast<Slot>(triangles.size() - 1);
}

void Triangulation::kill(Slot s) {
  tri(s).dead = true;
  free.push_back(s);
}

Slot Triangulation::first_live() const noexcept {
  for (std::size_t s = 0; s < triangles.size(); ++s)
    if (!triangles[s].dead) return static_cast<Slot>(s);
  return -1;
}

Slot Triangulation::locate(Slot start, const Point2& q, Vertex kq, std::array<double, 3>* values) const {
  const std::size_t n_slots = triangles.size();
  Slot t = live(start) ? start : first_live();
  const std::size_t max_visits = 4 * n_slots + 64;
  for (std::size_t visit = 0; visit < max_visits; ++visit) {
    if (!live(t)) {
      t = first_live();
      if (t < 0) return t;
      continue;
    }
    const Triangle& tr = tri(t);
    const auto o = edge_values(tr, q, kq);
    const int f = o[0] > 0.0 && o[1] > 0.0 && o[2] > 0.0 ? -1 : smallest_edge(o);
    if (f < 0 || tr.n[f] < 0) {
      if (values) *values = o;
      return t;
    }
    t = tr.n[f];
  }
  // The walk can cycle in a triangulation that is not Delaunay (during boundary
  // recovery, or constrained): take the triangle that contains q, which with the
  // perturbation is exactly one.
  for (std::size_t s = 0; s < n_slots; ++s) {
    if (triangles[s].dead) continue;
    const auto o = edge_values(triangles[s], q, kq);
    if (o[0] > 0.0 && o[1] > 0.0 && o[2] > 0.0) {
      if (values) *values = o;
      return static_cast<Slot>(s);
    }
  }
  if (values && live(t)) *values = edge_values(tri(t), q, kq);
  return t;
}

std::array<Slot, 3> Triangulation::split_triangle(Slot t, Vertex k) {
  const Slot s1 = alloc_triangle();
  const Slot s2 = alloc_triangle();
  Triangle& T = tri(t);  // after the allocations, which may move the slots
  const Vertex a = T.v[0], b = T.v[1], c = T.v[2];
  const Slot l_b = T.n[1], l_c = T.n[2];
  const bool f_b = T.c[1], f_c = T.c[2];
  T.v[2] = k;
  T.n[1] = s1;
  T.n[2] = s2;
  T.c[1] = T.c[2] = false;
  tri(s1) = Triangle{{b, c, k}, {l_b, s2, t}, {f_b, false, false}, false};
  tri(s2) = Triangle{{c, a, k}, {l_c, t, s1}, {f_c, false, false}, false};
  relink(l_b, b, c, s1);
  relink(l_c, c, a, s2);
  return {t, s1, s2};
}

std::array<Slot, 2> Triangulation::flip_edge(Slot t, int e) {
  const Triangle& tt = tri(t);
  const Slot u = tt.n[e];
  const int eu = live(u) ? find_edge(u, tt.v[next3(e)], tt.v[e]) : -1;
  QUENLITH_VERIFY(eu >= 0, "flip_edge: inconsistent adjacency");
  flip_across(t, e, u, eu);
  return {t, u};
}

void Triangulation::flip_across(Slot t, int e, Slot u, int eu) noexcept {
  Triangle& T = tri(t);
  Triangle& U = tri(u);
  const Vertex a = T.v[e], d = T.v[next3(e)], f = T.v[prev3(e)];
  const Vertex o = U.v[prev3(eu)];
  // Kept: (f, a) and (d, f) of t; (a, o) and (o, d) of u.
  const Slot l_fa = T.n[prev3(e)], l_df = T.n[next3(e)];
  const bool c_fa = T.c[prev3(e)], c_df = T.c[next3(e)];
  const Slot l_ao = U.n[next3(eu)], l_od = U.n[prev3(eu)];
  const bool c_ao = U.c[next3(eu)], c_od = U.c[prev3(eu)];
  T = Triangle{{f, a, o}, {l_fa, l_ao, u}, {c_fa, c_ao, false}, false};
  U = Triangle{{f, o, d}, {t, l_od, l_df}, {false, c_od, c_df}, false};
  relink(l_ao, a, o, t);
  relink(l_df, d, f, u);
}

const std::vector<Slot>& Triangulation::insert_point(Vertex k, Slot start, const store::InterruptCheck& interrupt) {
  interrupt();
  std::array<double, 3> o{};
  const Slot t = locate(start, points[k], k, &o);
  // With the perturbation every point lies strictly inside one triangle (the
  // super triangle holds every point).
  QUENLITH_VERIFY(t >= 0 && o[0] > 0.0 && o[1] > 0.0 && o[2] > 0.0,
                  "triangulate_surface: internal error: no triangle to insert into");
  std::vector<Slot>& touched = touched_;
  const auto split = split_triangle(t, k);
  touched.assign(split.begin(), split.end());
  // Every slot on the stack holds k (the split's slots hold it, and a flip leaves
  // it in both of its slots), and the triangle across the edge facing k never
  // does: so a flip's first slot is always in the touched list already and its
  // second never is.
  std::vector<Slot>& stack = stack_;
  stack.assign(touched.begin(), touched.end());
  const std::size_t max_taken = 8 * triangles.size() + 256;
  for (std::size_t taken = 0; taken < max_taken && !stack.empty(); ++taken) {
    const Slot s = stack.back();
    stack.pop_back();
    const Triangle& ts = tri(s);
    if (ts.dead) continue;
    int e;
    if (ts.v[0] == k) e = 1;
    else if (ts.v[1] == k) e = 2;
    else if (ts.v[2] == k) e = 0;
    else continue;
    const Slot u = ts.n[e];
    if (ts.c[e] || u < 0) continue;
    const Vertex X = ts.v[e], Y = ts.v[next3(e)];
    const Triangle& tu = tri(u);
    if (tu.dead) continue;
    const int eu = find_edge(u, Y, X);
    if (eu < 0) continue;
    const Vertex W = tu.v[prev3(eu)];
    if (!in_circle(X, Y, k, W)) continue;
    // The flip's two triangles must turn counter-clockwise: always so for a
    // Delaunay flip in a valid triangulation, checked as a guard.
    if (!(ccw(k, X, W) && ccw(k, W, Y))) continue;
    flip_across(s, e, u, eu);
    touched.push_back(u);
    stack.push_back(s);
    stack.push_back(u);
  }
  hint = touched.back();
  return touched;
}

void Triangulation::link_triangles() {
  const EdgeTable edges = EdgeTable::of_live(triangles);
  for (Triangle& t : triangles) {
    if (t.dead) continue;
    for (int k = 0; k < 3; ++k) t.n[k] = static_cast<Slot>(edges.last(t.v[next3(k)], t.v[k]));
  }
}

EdgeTable EdgeTable::of_live(const LargeArray<Triangle>& triangles) {
  EdgeTable table;
  table.reserve(3 * triangles.size());
  for (std::size_t s = 0; s < triangles.size(); ++s) {
    const Triangle& t = triangles[s];
    if (t.dead) continue;
    for (int k = 0; k < 3; ++k) table.add(t.v[k], t.v[next3(k)], static_cast<std::uint32_t>(s));
  }
  table.finish();
  return table;
}

void EdgeTable::finish() {
  Vertex n = 0;
  for (const Added& e : added_) n = std::max(n, e.a + 1);
  offset_.assign(std::size_t{n} + 1, 0);
  for (const Added& e : added_) ++offset_[e.a + 1];
  for (std::size_t v = 0; v < n; ++v) offset_[v + 1] += offset_[v];
  entries_.resize(added_.size());
  std::vector<std::size_t> fill(offset_.begin(), offset_.end() - 1);
  for (const Added& e : added_) entries_[fill[e.a]++] = {e.b, e.index};
  added_.clear();
  added_.shrink_to_fit();
}

std::int64_t EdgeTable::first(Vertex a, Vertex b) const noexcept {
  if (std::size_t{a} + 1 >= offset_.size()) return -1;
  for (std::size_t i = offset_[a]; i < offset_[a + 1]; ++i)
    if (entries_[i].b == b) return entries_[i].index;
  return -1;
}

std::int64_t EdgeTable::last(Vertex a, Vertex b) const noexcept {
  if (std::size_t{a} + 1 >= offset_.size()) return -1;
  for (std::size_t i = offset_[a + 1]; i > offset_[a]; --i)
    if (entries_[i - 1].b == b) return entries_[i - 1].index;
  return -1;
}

double max_cosine(const Point2& p0, const Point2& p1, const Point2& p2) noexcept {
  const Point2 d01 = minus(p1, p0), d12 = minus(p2, p1), d20 = minus(p0, p2);
  const double l01 = std::sqrt(d01[0] * d01[0] + d01[1] * d01[1]);
  const double l12 = std::sqrt(d12[0] * d12[0] + d12[1] * d12[1]);
  const double l20 = std::sqrt(d20[0] * d20[0] + d20[1] * d20[1]);
  if (l01 == 0.0 || l12 == 0.0 || l20 == 0.0) return 1.0;
  auto clamp = [](double c) { return c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c); };
  const double cos0 = clamp((l01 * l01 + l20 * l20 - l12 * l12) / (2.0 * l01 * l20));
  const double cos1 = clamp((l12 * l12 + l01 * l01 - l20 * l20) / (2.0 * l01 * l12));
  const double cos2 = clamp((l12 * l12 + l20 * l20 - l01 * l01) / (2.0 * l12 * l20));
  return std::max({cos0, cos1, cos2});
}

double min_angle(const Point2& p0, const Point2& p1, const Point2& p2) noexcept {
  return std::acos(max_cosine(p0, p1, p2));  // acos(1) is exactly 0
}

}  // namespace quenlith::ops::mesher::tri
