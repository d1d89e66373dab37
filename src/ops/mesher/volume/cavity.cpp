#include "ops/mesher/volume/cavity.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <iterator>
#include <map>
#include <cstdio>
#include <cstdlib>

#include "ops/mesher/vec3.hpp"
#include "ops/mesher/volume/measure.hpp"

namespace quenlith::ops::mesher::vol {

namespace {

// The deepest point of a cavity's kernel: the x in the box |x - centre| <= reach
// (per axis) that maximises the least of n_i . (x - a_i) over the half-spaces
// (n_i unit normals, a_i points on their planes). A linear programme in
// (x, t) solved by the simplex method on its tableau (Bland's rule: it ends),
// from the corner of the box where t is low enough for every row. Returns t
// (the depth; not positive when the kernel is empty) and sets x.
double deepest_point(std::span<const std::pair<Point3, Point3>> half, const Point3& centre, double reach, Point3& x) {
  const std::size_t m = half.size() + 3;  // the half-spaces, then y_d <= 2 reach
  const std::size_t cols = 4 + m;          // y (x - lo, per axis), u = t + M, the slacks
  const Point3 lo{centre[0] - reach, centre[1] - reach, centre[2] - reach};
  double M = 0.0;
  for (const auto& [nv, a] : half)
    M = std::max(M, -(nv[0] * (lo[0] - a[0]) + nv[1] * (lo[1] - a[1]) + nv[2] * (lo[2] - a[2])));
  M += reach + 1.0;
  // Row r: coefficients of the cols variables, then the right-hand side;
  // every right-hand side is positive at y = 0, u = 0 (the slacks basic).
  // The slack block starts as the identity and only the slacks of rows that
  // have left the basis spread (through the pivot rows): each row keeps its
  // four structural coefficients and its right-hand side whole, and its
  // slack coefficients as a short list. A front of thousands of faces had a
  // tableau of tens of megabytes, nearly all zeros, for a few pivots.
  struct Row {
    std::array<double, 5> dense{};  // the structural columns, then the right-hand side
    std::vector<std::pair<std::size_t, double>> slack;  // (column, coefficient)
  };
  std::vector<Row> rows(m);
  auto find = [&](Row& row, std::size_t c) -> double* {
    if (c < 4) return &row.dense[c];
    if (c == cols) return &row.dense[4];
    for (auto& [k, v] : row.slack)
      if (k == c) return &v;
    return nullptr;
  };
  auto get = [&](std::size_t r, std::size_t c) {
    const double* v = find(rows[r], c);
    return v ? *v : 0.0;
  };
  auto ref = [&](std::size_t r, std::size_t c) -> double& {
    if (double* v = find(rows[r], c)) return *v;
    return rows[r].slack.emplace_back(c, 0.0).second;
  };
  for (std::size_t r = 0; r < half.size(); ++r) {
    const auto& [nv, a] = half[r];
    for (std::size_t d = 0; d < 3; ++d) rows[r].dense[d] = -nv[d];
    rows[r].dense[3] = 1.0;
    rows[r].dense[4] = nv[0] * (lo[0] - a[0]) + nv[1] * (lo[1] - a[1]) + nv[2] * (lo[2] - a[2]) + M;
  }
  for (std::size_t d = 0; d < 3; ++d) {
    rows[half.size() + d].dense[d] = 1.0;
    rows[half.size() + d].dense[4] = 2.0 * reach;
  }
  std::vector<std::size_t> basis(m);
  for (std::size_t r = 0; r < m; ++r) {
    rows[r].slack.emplace_back(4 + r, 1.0);
    basis[r] = 4 + r;
  }
  std::vector<double> cost(cols + 1, 0.0);  // reduced costs of minimising -u
  cost[3] = -1.0;
  std::vector<std::pair<std::size_t, double>> nonzero;  // the pivot row's, after the division
  for (std::size_t iter = 0; iter < 64 * m; ++iter) {
    std::size_t enter = cols;
    for (std::size_t c = 0; c < cols && enter == cols; ++c)
      if (cost[c] < -1e-12) enter = c;
    if (enter == cols) break;  // optimal
    std::size_t leave = m;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < m; ++r) {
      const double c = get(r, enter);
      if (!(c > 1e-12)) continue;
      const double ratio = rows[r].dense[4] / c;
      if (ratio < best || (ratio == best && basis[r] < basis[leave])) best = ratio, leave = r;
    }
    if (leave == m) break;  // unbounded: not in the box
    const double pivot = get(leave, enter);
    // The pivot row's non-zero columns: the row has the structural columns,
    // its slack and the few slacks pivoted into it, so the elimination runs
    // over those alone (a zero entry would subtract a zero).
    nonzero.clear();
    Row& pivot_row = rows[leave];
    for (std::size_t c = 0; c < 4; ++c)
      if (pivot_row.dense[c] != 0.0) nonzero.emplace_back(c, pivot_row.dense[c] /= pivot);
    for (auto& [c, v] : pivot_row.slack)
      if (v != 0.0) nonzero.emplace_back(c, v /= pivot);
    if (pivot_row.dense[4] != 0.0) nonzero.emplace_back(cols, pivot_row.dense[4] /= pivot);
    for (std::size_t r = 0; r < m; ++r) {
      if (r == leave) continue;
      const double f = get(r, enter);
      if (f != 0.0)
        for (const auto& [c, v] : nonzero) ref(r, c) -= f * v;
    }
    const double f = cost[enter];
    for (const auto& [c, v] : nonzero) cost[c] -= f * v;
    basis[leave] = enter;
  }
  std::array<double, 4> value{0.0, 0.0, 0.0, 0.0};
  for (std::size_t r = 0; r < m; ++r)
    if (basis[r] < 4) value[basis[r]] = rows[r].dense[4];
  x = {lo[0] + value[0], lo[1] + value[1], lo[2] + value[2]};
  return value[3] - M;
}

// The Delaunay tetrahedralisation of the front's own vertices (ties broken
// as the mesh's): its records inside the front, in `out`; false when a
// triangle of the front is not one of its faces, or the front bounds no
// closed region. Reads the mesh's points only.
bool delaunay_region(const TetMesh& mesh, std::span<const Tri> front, std::vector<Quad>& out) {
  std::vector<std::size_t> missing;
  std::vector<PointIndex> vertices;
  for (const Tri& f : front) vertices.insert(vertices.end(), f.begin(), f.end());
  std::sort(vertices.begin(), vertices.end());
  vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
  const auto n = static_cast<PointIndex>(vertices.size());
  auto local = [&](PointIndex v) {
    return static_cast<PointIndex>(std::lower_bound(vertices.begin(), vertices.end(), v) - vertices.begin());
  };
  std::vector<Point3> pts;
  std::vector<double> bias;
  pts.reserve(n + 4);
  Point3 lo = mesh.point(vertices[0]), hi = lo;
  for (PointIndex v : vertices) {
    pts.push_back(mesh.point(v));
    bias.push_back(v < mesh.bias.size() ? mesh.bias[v] : 0.0);
    for (int d = 0; d < 3; ++d) lo[d] = std::min(lo[d], mesh.point(v)[d]), hi[d] = std::max(hi[d], mesh.point(v)[d]);
  }
  const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  pts = with_super_vertices(pts, Point3{0.5 * (lo[0] + hi[0]), 0.5 * (lo[1] + hi[1]), 0.5 * (lo[2] + hi[2])}, extent);
  const std::vector<Quad> tets = delaunay_tets(pts, n, n, bias, store::InterruptCheck{});
  // Faces of the records inside the points' hull (no super vertex), by key.
  std::map<FaceKey, std::array<std::int32_t, 2>> by_face;
  for (std::size_t i = 0; i < tets.size(); ++i) {
    const Quad& q = tets[i];
    if (q[0] >= n || q[1] >= n || q[2] >= n || q[3] >= n) continue;
    for (int k = 0; k < 4; ++k) {
      auto [it, added] = by_face.try_emplace(face_key(Tri{q[kFace[k][0]], q[kFace[k][1]], q[kFace[k][2]]}),
                                             std::array<std::int32_t, 2>{static_cast<std::int32_t>(i), -1});
      if (!added) it->second[1] = static_cast<std::int32_t>(i);
    }
  }
  std::map<FaceKey, std::uint8_t> on_front;
  std::vector<std::int32_t> stack;
  std::vector<std::uint8_t> taken(tets.size(), 0);
  missing.clear();
  for (std::size_t i = 0; i < front.size(); ++i) {
    const Tri f{local(front[i][0]), local(front[i][1]), local(front[i][2])};
    const FaceKey key = face_key(f);
    on_front[key] = 1;
    const auto it = by_face.find(key);
    std::int32_t inner = -1;
    if (it != by_face.end())
      for (std::int32_t r : it->second) {
        if (r < 0) continue;
        const Quad& q = tets[static_cast<std::size_t>(r)];
        PointIndex apex = q[0];
        for (PointIndex v : q)
          if (v != f[0] && v != f[1] && v != f[2]) apex = v;
        if (orient3d_sign(pts[f[0]], pts[f[1]], pts[f[2]], pts[apex]) > 0.0) inner = r;
      }
    if (inner < 0) {
      missing.push_back(i);
      continue;
    }
    if (!taken[static_cast<std::size_t>(inner)]) taken[static_cast<std::size_t>(inner)] = 1, stack.push_back(inner);
  }
  if (!missing.empty()) return false;
  out.clear();
  while (!stack.empty()) {
    const Quad& q = tets[static_cast<std::size_t>(stack.back())];
    stack.pop_back();
    out.push_back({vertices[q[0]], vertices[q[1]], vertices[q[2]], vertices[q[3]]});
    for (int k = 0; k < 4; ++k) {
      const FaceKey key = face_key(Tri{q[kFace[k][0]], q[kFace[k][1]], q[kFace[k][2]]});
      if (on_front.count(key)) continue;
      const auto& pair = by_face.at(key);
      if (pair[1] < 0) return false;  // out of the points' hull: the front is no closed region
      for (std::int32_t r : pair)
        if (!taken[static_cast<std::size_t>(r)]) taken[static_cast<std::size_t>(r)] = 1, stack.push_back(r);
    }
    if (out.size() > tets.size()) return false;
  }
  return true;
}


}  // namespace

namespace {

// The faces of `quads` that no two of them share, turned outwards, each
// rotated to start at its least point; sorted.
std::vector<Tri> outer_faces(std::span<const Quad> quads) {
  std::vector<std::pair<FaceKey, Tri>> all;
  all.reserve(4 * quads.size());
  for (const Quad& q : quads)
    for (int k = 0; k < 4; ++k) {
      Tri f{q[kFace[k][0]], q[kFace[k][1]], q[kFace[k][2]]};
      // Face k turns towards q[k] when kInward[k] is positive: outwards is
      // the other turn.
      if (kInward[k] > 0.0) std::swap(f[1], f[2]);
      while (f[0] > f[1] || f[0] > f[2]) f = {f[1], f[2], f[0]};
      all.push_back({face_key(f), f});
    }
  std::sort(all.begin(), all.end());
  std::vector<Tri> out;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i + 1;
    while (j < all.size() && all[j].first == all[i].first) ++j;
    if (j - i == 1) out.push_back(all[i].second);
    i = j;
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool same_boundary(const TetMesh& mesh, std::span<const Record> old, std::span<const Quad> made,
                   parallel::FunctionRef<bool(const Tri&)> ignored) {
  std::vector<Quad> before;
  before.reserve(old.size());
  for (const Record r : old) before.push_back(mesh.tet(r).v);
  std::vector<Tri> a = outer_faces(before), b = outer_faces(made);
  std::erase_if(a, [&](const Tri& f) { return ignored(f); });
  std::erase_if(b, [&](const Tri& f) { return ignored(f); });
  return a == b;
}

bool keeps_points(const TetMesh& mesh, std::span<const Record> old, std::span<const Quad> made, PointIndex apex) {
  std::vector<PointIndex> kept;
  for (const Quad& q : made) kept.insert(kept.end(), q.begin(), q.end());
  std::sort(kept.begin(), kept.end());
  for (const Record r : old)
    for (const PointIndex v : mesh.tet(r).v)
      if (v != apex && !std::binary_search(kept.begin(), kept.end(), v)) return false;
  return true;
}

bool deepest_inside(const WorkMesh& w, std::span<const Tri> front, Point3& x) {
  std::vector<std::pair<Point3, Point3>> half;
  std::vector<PointIndex> around;
  for (const Tri& f : front) {
    Vec3 n = cross(sub(w.point(f[1]), w.point(f[0])), sub(w.point(f[2]), w.point(f[0])));
    const double length = norm(n);
    if (!(length > 0.0)) return false;
    half.push_back({scaled(n, 1.0 / length), w.point(f[0])});
    around.insert(around.end(), f.begin(), f.end());
  }
  std::sort(around.begin(), around.end());
  around.erase(std::unique(around.begin(), around.end()), around.end());
  Point3 centre{0.0, 0.0, 0.0};
  for (const PointIndex v : around)
    for (std::size_t d = 0; d < 3; ++d) centre[d] += w.point(v)[d] / static_cast<double>(around.size());
  double reach = 0.0;
  for (const PointIndex v : around) reach = std::max(reach, norm(sub(centre, w.point(v))));
  return deepest_point(half, centre, reach, x) > 0.0;
}

bool fill_region(WorkMesh& w, std::span<const Tri> front, std::vector<Quad>& out, bool new_point) {
  // A closed front: each directed edge once, with its opposite.
  {
    std::vector<std::uint64_t> directed;
    for (const Tri& f : front)
      for (int k = 0; k < 3; ++k) directed.push_back(std::uint64_t{f[k]} << 32 | f[(k + 1) % 3]);
    std::sort(directed.begin(), directed.end());
    for (std::size_t i = 0; i < directed.size(); ++i) {
      if (i + 1 < directed.size() && directed[i] == directed[i + 1]) {
        return false;
      }
      const std::uint64_t back = (directed[i] << 32) | (directed[i] >> 32);
      if (!std::binary_search(directed.begin(), directed.end(), back)) {
        return false;
      }
    }
  }
  std::vector<PointIndex> vertices;
  for (const Tri& f : front) vertices.insert(vertices.end(), f.begin(), f.end());
  std::sort(vertices.begin(), vertices.end());
  vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
  // 1. and 2. Of the cones from each of the region's own vertices and the
  // Delaunay records of its vertices, those whose worst record is best
  // shaped: the first vertex that works may join far points by a sliver
  // that a better apex avoids, and every record made here holds only
  // points that stay where they are (on a planar part's cavity, envelope
  // points), so none of them can be smoothed after.
  const auto least_shape = [&](const std::vector<Quad>& quads) {
    double least = std::numeric_limits<double>::infinity();
    for (const Quad& q : quads)
      least = std::min(least, tet_shape(w.point(q[0]), w.point(q[1]), w.point(q[2]), w.point(q[3])));
    return least;
  };
  double best = -std::numeric_limits<double>::infinity();
  std::vector<Quad> cones;
  for (const PointIndex v : vertices) {
    cones.clear();
    bool ok = true;
    for (const Tri& f : front) {
      if (f[0] == v || f[1] == v || f[2] == v) continue;
      const Quad q{f[0], f[1], f[2], v};
      if (!w.positive(q)) {
        ok = false;
        break;
      }
      cones.push_back(q);
    }
    // Every other vertex must stay a vertex of some cone.
    for (std::size_t i = 0; ok && i < vertices.size(); ++i) {
      const PointIndex u = vertices[i];
      if (u == v) continue;
      ok = std::any_of(cones.begin(), cones.end(), [&](const Quad& q) { return q[0] == u || q[1] == u || q[2] == u; });
    }
    if (!ok || cones.empty()) continue;
    const double least = least_shape(cones);
    if (least > best) best = least, out.swap(cones);
  }
  if (delaunay_region(w.mesh, front, cones) &&
      std::all_of(cones.begin(), cones.end(), [&](const Quad& q) { return w.positive(q); })) {
    const double least = least_shape(cones);
    if (least > best) best = least, out.swap(cones);
  }
  // 3. The cones from a new point inside, where it does better still: a
  // point inside can be moved after.
  Point3 x;
  if (new_point && deepest_inside(w, front, x)) {
    const PointIndex p = w.add_point(x);
    cones.clear();
    bool ok = true;
    for (const Tri& f : front) {
      const Quad q{f[0], f[1], f[2], p};
      if (!w.positive(q)) {
        ok = false;  // not seen after all (rounding): the point stays unused
        break;
      }
      cones.push_back(q);
    }
    if (ok) {
      const double least = least_shape(cones);
      if (least > best) best = least, out.swap(cones);
    }
  }
  return best > -std::numeric_limits<double>::infinity();
}

}  // namespace quenlith::ops::mesher::vol
