#include "ops/mesher/volume/steiner.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "ops/mesher/flat_map.hpp"
#include "ops/mesher/volume/fill.hpp"
#include "ops/mesher/volume/recover.hpp"

namespace quenlith::ops::mesher::vol {

namespace {

inline std::uint64_t edge_word(PointIndex a, PointIndex b) noexcept {
  if (a > b) std::swap(a, b);
  return std::uint64_t{a} << 32 | b;
}

// Sets the entry of every edge of a live record that `present` holds.
void mark_mesh_edges(const TetMesh& mesh, FlatMap<std::uint64_t, std::uint8_t, WordHash>& present) {
  for (const Tet& t : mesh.tets) {
    if (t.dead) continue;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j)
        if (std::uint8_t* h = present.find(edge_word(t.v[i], t.v[j]))) *h = 1;
  }
}

inline Point3 midpoint(const Point3& a, const Point3& b) noexcept {
  return {(a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5, (a[2] + b[2]) * 0.5};
}

inline Point3 along(const Point3& a, const Point3& b, double t) noexcept {
  if (t == 0.5) return midpoint(a, b);
  return {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])};
}

// Where a subedge (a, b) is split, as a share of the way from a. A subedge
// with one end at an envelope point (`first_made` and beyond are made) is cut
// at a power-of-two distance from that end (the one nearest the middle):
// splits of the edges meeting at a sharp corner of the envelope (the hub of
// a fan, the tip of a cone) then fall on shared spheres about the corner, and
// a point on one edge never lies close to the middle of a piece of another,
// which midpoints did, making pieces ever shorter round after round.
double split_parameter(const TetMesh& mesh, PointIndex a, PointIndex b, PointIndex first_made) {
  const bool ea = a < first_made, eb = b < first_made;
  if (ea == eb) return 0.5;
  const Point3 &p = mesh.point(a), &q = mesh.point(b);
  const double l = std::sqrt((q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) + (q[2] - p[2]) * (q[2] - p[2]));
  if (!(l > 0.0)) return 0.5;
  const double d = std::exp2(std::nearbyint(std::log2(0.5 * l)));
  const double t = std::clamp(d / l, 0.25, 0.75);
  return ea ? t : 1.0 - t;
}

// (b - a) x (c - a).
inline Point3 normal_of(const Point3& a, const Point3& b, const Point3& c) noexcept {
  const Point3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

// The axis of the largest component of n (the first of equals): dropping it
// projects a face of normal n onto a plane where it is not flat.
inline int largest_axis(const Point3& n) noexcept {
  int axis = 0;
  for (int d = 1; d < 3; ++d)
    if (std::fabs(n[d]) > std::fabs(n[axis])) axis = d;
  return axis;
}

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

inline double distance2(const Point3& a, const Point3& b) noexcept {
  return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
}

// Whether x (working) and t (true) lie strictly inside every face of `front`
// (each turned to face into the region), by the exact tests on both.
bool sees_all(const TetMesh& mesh, std::span<const Point3> coords, std::span<const Tri> front, const Point3& x,
              const Point3& t) {
  for (const Tri& f : front)
    if (!(orient3d_sign(mesh.point(f[0]), mesh.point(f[1]), mesh.point(f[2]), x) > 0.0) ||
        !(orient3d_sign(coords[f[0]], coords[f[1]], coords[f[2]], t) > 0.0))
      return false;
  return true;
}

// A point strictly inside every face of a front (each turned to face into
// the region): the deepest point of their half-spaces within the box of the
// front's points, in working (x) and true (t) coordinates, taken when the
// exact tests agree on both.
bool deepest_inside(const TetMesh& mesh, std::span<const Point3> coords, const Frame& frame,
                    std::span<const Tri> front, Point3& x, Point3& t) {
  std::vector<std::pair<Point3, Point3>> half;
  std::vector<PointIndex> around;
  for (const Tri& f : front) {
    Point3 n = normal_of(mesh.point(f[0]), mesh.point(f[1]), mesh.point(f[2]));
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(len > 0.0)) return false;
    for (double& c : n) c /= len;
    half.push_back({n, mesh.point(f[0])});
    around.insert(around.end(), f.begin(), f.end());
  }
  std::sort(around.begin(), around.end());
  around.erase(std::unique(around.begin(), around.end()), around.end());
  Point3 centre{0.0, 0.0, 0.0};
  for (PointIndex v : around)
    for (int d = 0; d < 3; ++d) centre[d] += mesh.point(v)[d] / static_cast<double>(around.size());
  double reach = 0.0;
  for (PointIndex v : around) reach = std::max(reach, std::sqrt(distance2(centre, mesh.point(v))));
  if (!(deepest_point(half, centre, reach, x) > 0.0)) return false;
  t = frame.to_true(x);
  return sees_all(mesh, coords, front, x, t);
}

constexpr std::size_t kGrowingRounds = 3;
constexpr std::size_t kGrowthSlack = 8;


// Whether four points lie on one plane, exactly: four points with one
// coordinate in common answer without the exact predicate (on box skins and
// grids nearly every pair of faces across an edge, each a zero that the
// filter cannot settle).
bool coplanar_exactly(const TetMesh& mesh, PointIndex a, PointIndex b, PointIndex c, PointIndex d) {
  const Point3 &p = mesh.point(a), &q = mesh.point(b), &r = mesh.point(c), &s = mesh.point(d);
  for (int i = 0; i < 3; ++i)
    if (p[i] == q[i] && p[i] == r[i] && p[i] == s[i]) return true;
  return mesh.orient(a, b, c, d) == 0.0;
}

// The planes of the surface's points (see SurfacePlanes), from the envelope
// as Surface::of gives it and each of its edges with its two faces: a
// union-find over the faces, joined across edges whose four points are
// coplanar exactly. Points below `first_made` are the envelope's.
SurfacePlanes surface_planes(const TetMesh& mesh, const Surface& surface,
                             const std::unordered_map<std::uint64_t, std::array<std::uint32_t, 2>>& sides,
                             PointIndex first_made) {
  const std::size_t n_faces = surface.envelope.size();
  std::vector<std::uint32_t> root(n_faces);
  for (std::uint32_t i = 0; i < n_faces; ++i) root[i] = i;
  auto find = [&](std::uint32_t x) {
    while (root[x] != x) x = root[x] = root[root[x]];
    return x;
  };
  auto far = [&](std::uint32_t f, PointIndex p, PointIndex q) {
    const Tri& t = surface.faces[f];
    return t[0] != p && t[0] != q ? t[0] : t[1] != p && t[1] != q ? t[1] : t[2];
  };
  for (const auto& [e, pair] : sides) {
    const auto p = static_cast<PointIndex>(e >> 32), q = static_cast<PointIndex>(e & 0xffffffffu);
    if (pair[0] != pair[1] && coplanar_exactly(mesh, p, q, far(pair[0], p, q), far(pair[1], p, q)))
      root[find(surface.origin[pair[0]])] = find(surface.origin[pair[1]]);
  }
  SurfacePlanes out;
  out.face_plane.resize(n_faces);
  for (std::uint32_t i = 0; i < n_faces; ++i) out.face_plane[i] = find(i);
  // The planes of each envelope point, by counting: a few per point.
  out.start.assign(first_made + std::size_t{1}, 0);
  for (std::size_t i = 0; i < surface.faces.size(); ++i)
    if (!surface.dead[i])
      for (PointIndex p : surface.faces[i]) ++out.start[p + 1];
  for (std::size_t p = 0; p < first_made; ++p) out.start[p + 1] += out.start[p];
  out.planes.resize(out.start[first_made]);
  std::vector<std::uint32_t> fill(out.start.begin(), out.start.end() - 1);
  for (std::size_t i = 0; i < surface.faces.size(); ++i)
    if (!surface.dead[i])
      for (PointIndex p : surface.faces[i]) out.planes[fill[p]++] = out.face_plane[surface.origin[i]];
  // Each point's planes ascending and once.
  std::uint32_t kept = 0;
  for (std::size_t p = 0; p < first_made; ++p) {
    const auto b = out.planes.begin() + out.start[p], e = out.planes.begin() + out.start[p + 1];
    std::sort(b, e);
    const auto u = std::unique(b, e);
    out.start[p] = kept;
    kept = static_cast<std::uint32_t>(std::copy(b, u, out.planes.begin() + kept) - out.planes.begin());
  }
  out.start[first_made] = kept;
  out.planes.resize(kept);
  out.first_made = first_made;
  return out;
}

// Marks the subfaces the tetrahedralisation holds as constrained, on the
// records on both sides, but those with an edge about to be split: the
// insertions and flips that follow then never take a recovered subface out.
// Without it a midpoint's cavity or a refill cut through subfaces recovered
// before, and on strongly wavy envelopes the splits grew round after round.
// `holders`: what held_faces gave for every subface, on the mesh as it is.
void protect_held(TetMesh& mesh, const Surface& surface, std::span<const std::pair<Record, int>> holders,
                  const std::vector<std::uint64_t>& splitting) {
  for (Tet& t : mesh.tets) t.c = {false, false, false, false};
  FlatMap<FaceKey, std::uint8_t, FaceHash> kept(surface.faces.size());
  for (std::size_t i = 0; i < surface.faces.size(); ++i) {
    if (surface.dead[i]) continue;
    const Tri& f = surface.faces[i];
    bool split = false;
    for (int k = 0; k < 3 && !split; ++k)
      split = std::binary_search(splitting.begin(), splitting.end(), edge_word(f[k], f[(k + 1) % 3]));
    if (!split) kept.try_emplace(face_key(f), 0);
  }
  for (const auto& [r, k] : holders)
    if (std::as_const(kept).find(face_key(mesh.tet(r).face(k)))) mesh.tet(r).c[static_cast<std::size_t>(k)] = true;
}

// Envelope faces of which the tetrahedralisation misses subfaces, though its
// own faces whose corners all lie on the face tile it (but for triangles
// whose sides it holds, pierced by an edge): those faces, with such
// triangles, become the face's subfaces. The subfaces are ours to choose;
// only the points on the face count. On a face split many times the records
// about it are cones from a few points off it over a triangulation of its
// points that the insertions made, rarely the one the splits made, and
// without this the splits of strongly wavy envelopes went on until the stop
// refused them. `held` flags the live subfaces the records hold. Returns
// whether a face took new subfaces.
bool adopt_covers(const TetMesh& mesh, Surface& surface, std::span<const std::uint8_t> held,
                  const SurfacePlanes& planes) {
  const std::size_t n_faces = surface.envelope.size();
  // Faces split into subfaces, one of them missing (a face whole has no
  // other tiling on its corners).
  std::vector<std::uint8_t> candidate(n_faces, 0), pieces(n_faces, 0);
  for (std::size_t i = 0; i < surface.faces.size(); ++i)
    if (!surface.dead[i]) pieces[surface.origin[i]] = static_cast<std::uint8_t>(std::min(pieces[surface.origin[i]] + 1, 2));
  bool any = false;
  for (std::size_t i = 0; i < surface.faces.size(); ++i)
    if (!surface.dead[i] && !held[i] && pieces[surface.origin[i]] > 1) candidate[surface.origin[i]] = 1, any = true;
  if (!any) return false;
  // The points on each candidate face, and its boundary: the directed
  // subedges whose other side belongs to another face.
  std::vector<std::array<std::uint32_t, 3>> directed;  // (from, to, face)
  for (std::size_t i = 0; i < surface.faces.size(); ++i) {
    if (surface.dead[i] || !candidate[surface.origin[i]]) continue;
    const Tri& f = surface.faces[i];
    for (int k = 0; k < 3; ++k) directed.push_back({f[k], f[(k + 1) % 3], surface.origin[i]});
  }
  std::sort(directed.begin(), directed.end());
  std::vector<std::pair<PointIndex, std::uint32_t>> on;  // (point, candidate face)
  std::vector<std::array<std::uint32_t, 3>> boundary;    // (face, from, to)
  for (const auto& [x, y, o] : directed) {
    if (!candidate[o]) continue;
    on.push_back({x, o});
    const auto it = std::lower_bound(directed.begin(), directed.end(), std::array<std::uint32_t, 3>{y, x, 0});
    if (it == directed.end() || (*it)[0] != y || (*it)[1] != x || (*it)[2] != o) boundary.push_back({o, x, y});
  }
  std::sort(on.begin(), on.end());
  on.erase(std::unique(on.begin(), on.end()), on.end());
  std::sort(boundary.begin(), boundary.end());
  FlatMap<std::uint64_t, std::uint32_t, WordHash> first_on(on.size());  // point -> its first entry in `on`
  for (std::size_t i = on.size(); i-- > 0;) {
    const auto [slot, added] = first_on.try_emplace(on[i].first, static_cast<std::uint32_t>(i));
    if (!added) *slot = static_cast<std::uint32_t>(i);
  }
  auto faces_of = [&](PointIndex p) -> std::span<const std::pair<PointIndex, std::uint32_t>> {
    const std::uint32_t* i = std::as_const(first_on).find(p);
    if (!i) return {};
    std::size_t e = *i;
    while (e < on.size() && on[e].first == p) ++e;
    return std::span(on).subspan(*i, e - *i);
  };
  auto lies_on = [&](PointIndex p, std::uint32_t face) {
    const auto f = faces_of(p);
    return std::any_of(f.begin(), f.end(), [&](const auto& e) { return e.second == face; });
  };
  // The faces of live records whose three corners lie on one candidate face
  // (most records have a corner on none: a flag per point rules them out
  // before any look-up).
  std::vector<std::uint8_t> on_some(mesh.points.size(), 0);
  for (const auto& [p, o] : on) on_some[p] = 1;
  std::vector<std::pair<std::uint32_t, FaceKey>> cover;
  for (const Tet& t : mesh.tets) {
    if (t.dead) continue;
    const int corners_on = on_some[t.v[0]] + on_some[t.v[1]] + on_some[t.v[2]] + on_some[t.v[3]];
    if (corners_on < 3) continue;
    for (int k = 0; k < 4; ++k) {
      const Tri f = t.face(k);
      if (!on_some[f[0]] || !on_some[f[1]] || !on_some[f[2]]) continue;
      for (const auto& [p, o] : faces_of(f[0]))
        if (lies_on(f[1], o) && lies_on(f[2], o)) cover.push_back({o, face_key(f)});
    }
  }
  std::sort(cover.begin(), cover.end());
  cover.erase(std::unique(cover.begin(), cover.end()), cover.end());
  // Whether point p lies on side j of face o (from its corner j): three
  // points on one side make no triangle.
  auto on_side = [&](PointIndex p, std::uint32_t o, int j) {
    const Tri& e = surface.envelope[o];
    const PointIndex c0 = e[j], c1 = e[(j + 1) % 3];
    if (p == c0 || p == c1) return true;
    if (p < planes.first_made || p - planes.first_made >= planes.made.size()) return false;
    const auto& m = planes.made[p - planes.first_made];
    if (m[0] == m[1] || (m[0] != o && m[1] != o)) return false;
    const Tri& g = surface.envelope[m[0] == o ? m[1] : m[0]];
    auto has = [&](PointIndex c) { return g[0] == c || g[1] == c || g[2] == c; };
    return has(c0) && has(c1);
  };
  auto degenerate = [&](const Tri& t, std::uint32_t o) {
    for (int j = 0; j < 3; ++j)
      if (on_side(t[0], o, j) && on_side(t[1], o, j) && on_side(t[2], o, j)) return true;
    return false;
  };
  std::vector<std::uint8_t> taken(n_faces, 0);
  std::vector<std::pair<Tri, std::uint32_t>> fresh;
  std::vector<std::array<std::uint32_t, 2>> edges, rest;
  std::vector<Tri> tris;
  for (std::size_t i = 0; i < cover.size();) {
    const std::uint32_t o = cover[i].first;
    std::size_t j = i;
    while (j < cover.size() && cover[j].first == o) ++j;
    // Each triangle turned as the face in the projection that drops the
    // axis of the face's largest normal component (exact there). With every
    // triangle positive there and the face's boundary as the boundary of
    // their sum, the winding number makes every point of the face covered
    // exactly once: a tiling.
    const Tri& e = surface.envelope[o];
    const Point3 n = normal_of(mesh.point(e[0]), mesh.point(e[1]), mesh.point(e[2]));
    const int axis = largest_axis(n);
    auto flat = [&](PointIndex p) { return Point2{mesh.point(p)[(axis + 1) % 3], mesh.point(p)[(axis + 2) % 3]}; };
    auto turn = [&](const Tri& t) { return orient2d(flat(t[0]), flat(t[1]), flat(t[2])); };
    const double sense = turn(e);
    bool ok = sense != 0.0;
    edges.clear();
    tris.clear();
    for (std::size_t k = i; k < j && ok; ++k) {
      Tri t = cover[k].second;
      const double s = turn(t);
      ok = s != 0.0 && !degenerate(t, o);
      if ((s > 0.0) != (sense > 0.0)) std::swap(t[1], t[2]);
      tris.push_back(t);
      for (int c = 0; c < 3; ++c) edges.push_back({t[c], t[(c + 1) % 3]});
    }
    // What the cover leaves open: the face's boundary less the cover's, in
    // loops turned as the face; only triangles are taken.
    std::sort(edges.begin(), edges.end());
    rest.clear();
    for (std::size_t k = 0; k < edges.size() && ok; ++k) {
      ok = k + 1 == edges.size() || edges[k + 1] != edges[k];
      const std::array<std::uint32_t, 2> back{edges[k][1], edges[k][0]};
      if (!std::binary_search(edges.begin(), edges.end(), back) &&
          !std::binary_search(boundary.begin(), boundary.end(), std::array<std::uint32_t, 3>{o, back[1], back[0]}))
        rest.push_back(back);
    }
    const auto lo = std::lower_bound(boundary.begin(), boundary.end(), std::array<std::uint32_t, 3>{o, 0, 0});
    const auto hi = std::lower_bound(boundary.begin(), boundary.end(), std::array<std::uint32_t, 3>{o + 1, 0, 0});
    for (auto it = lo; it != hi && ok; ++it)
      if (!std::binary_search(edges.begin(), edges.end(), std::array<std::uint32_t, 2>{(*it)[1], (*it)[2]}))
        rest.push_back({(*it)[1], (*it)[2]});
    std::sort(rest.begin(), rest.end());
    auto next = [&](std::size_t k) {
      const auto it = std::lower_bound(rest.begin(), rest.end(), std::array<std::uint32_t, 2>{rest[k][1], 0});
      return it != rest.end() && (*it)[0] == rest[k][1] ? static_cast<std::size_t>(it - rest.begin()) : rest.size();
    };
    std::vector<std::uint8_t> used(rest.size(), 0);
    for (std::size_t k = 0; k < rest.size() && ok; ++k) {
      if (used[k]) continue;
      const std::size_t k1 = next(k), k2 = k1 < rest.size() ? next(k1) : rest.size();
      ok = k2 < rest.size() && next(k2) == k && !used[k1] && !used[k2];
      if (!ok) break;
      used[k] = used[k1] = used[k2] = 1;
      const Tri t{rest[k][0], rest[k1][0], rest[k2][0]};
      const double s = turn(t);
      ok = s != 0.0 && (s > 0.0) == (sense > 0.0) && !degenerate(t, o);
      tris.push_back(t);
    }
    if (ok) {
      taken[o] = 1;
      for (const Tri& t : tris) fresh.push_back({t, o});
    }
    i = j;
  }
  if (fresh.empty()) return false;
  for (std::size_t f = 0; f < surface.faces.size(); ++f)
    if (taken[surface.origin[f]]) surface.dead[f] = 1;
  for (const auto& [t, o] : fresh) {
    surface.faces.push_back(t);
    surface.origin.push_back(o);
    surface.dead.push_back(0);
  }
  return true;
}

// Lawson flips among the subfaces of each envelope face, in the plane of
// its projection, until each pair across a subedge inside the face is
// Delaunay (the far vertex not strictly in the other's circle). Splits on the
// edges of a long thin face, joined to the far corner, make subedges as long
// as the face and as thin; flipped, the face's pieces join near points, are
// short where the splits are dense, and the tetrahedralisation holds them far
// more often. Subfaces the tetrahedralisation holds (`held`) stay. Returns
// whether a subface changed.
bool delaunay_subfaces(const TetMesh& mesh, Surface& surface, std::span<const std::uint8_t> held,
                       const SurfacePlanes& planes) {
  // The sides of envelope face o that point p lies on, as a bit mask (bit j:
  // the side from corner j): a new subedge joining two points of one side
  // would run along the envelope's edge beside the subedges there.
  auto sides_of = [&](PointIndex p, std::uint32_t o) {
    const Tri& e = surface.envelope[o];
    unsigned mask = 0;
    for (int j = 0; j < 3; ++j) {
      if (p == e[j]) mask |= 1u << j | 1u << ((j + 2) % 3);
    }
    if (mask || p < planes.first_made || p - planes.first_made >= planes.made.size()) return mask;
    const auto& m = planes.made[p - planes.first_made];
    if (m[0] == m[1] || (m[0] != o && m[1] != o)) return mask;
    const Tri& g = surface.envelope[m[0] == o ? m[1] : m[0]];
    auto has = [&](PointIndex c) { return g[0] == c || g[1] == c || g[2] == c; };
    for (int j = 0; j < 3; ++j)
      if (has(e[j]) && has(e[(j + 1) % 3])) mask |= 1u << j;
    return mask;
  };
  // The live subfaces of faces split into several, by envelope face.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_origin;
  for (std::uint32_t i = 0; i < surface.faces.size(); ++i)
    if (!surface.dead[i]) by_origin.push_back({surface.origin[i], i});
  std::sort(by_origin.begin(), by_origin.end());
  bool changed = false;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> edges;
  std::vector<std::uint64_t> queue;
  for (std::size_t i = 0; i < by_origin.size();) {
    std::size_t j = i;
    while (j < by_origin.size() && by_origin[j].first == by_origin[i].first) ++j;
    if (j - i < 2) {
      i = j;
      continue;
    }
    const Tri& e = surface.envelope[by_origin[i].first];
    const int axis = largest_axis(normal_of(mesh.point(e[0]), mesh.point(e[1]), mesh.point(e[2])));
    auto P = [&](PointIndex p) { return Point2{mesh.point(p)[(axis + 1) % 3], mesh.point(p)[(axis + 2) % 3]}; };
    const double sense = orient2d(P(e[0]), P(e[1]), P(e[2])) > 0.0 ? 1.0 : -1.0;
    edges.clear();
    for (std::size_t k = i; k < j; ++k) {
      const Tri& f = surface.faces[by_origin[k].second];
      for (int c = 0; c < 3; ++c) edges.push_back({edge_word(f[c], f[(c + 1) % 3]), by_origin[k].second});
    }
    std::sort(edges.begin(), edges.end());
    // Each subedge inside the face with its two subfaces.
    std::unordered_map<std::uint64_t, std::array<std::uint32_t, 2>> pair;
    queue.clear();
    for (std::size_t k = 0; k + 1 < edges.size(); ++k)
      if (edges[k].first == edges[k + 1].first) {
        pair[edges[k].first] = {edges[k].second, edges[k + 1].second};
        queue.push_back(edges[k].first);
      }
    auto movable = [&](std::uint32_t f) { return f >= held.size() || !held[f]; };
    std::size_t flips = 0;
    const std::size_t cap = 64 * (j - i) + 64;
    while (!queue.empty() && flips < cap) {
      const std::uint64_t w = queue.back();
      queue.pop_back();
      const auto it = pair.find(w);
      if (it == pair.end()) continue;
      auto [f, g] = it->second;
      if (!movable(f) || !movable(g)) continue;
      const auto a0 = static_cast<PointIndex>(w >> 32), b0 = static_cast<PointIndex>(w & 0xffffffffu);
      // f runs a -> b, g runs b -> a.
      Tri F = surface.faces[f];
      while (!((F[0] == a0 && F[1] == b0) || (F[0] == b0 && F[1] == a0))) F = {F[1], F[2], F[0]};
      const PointIndex a = F[0], b = F[1], c = F[2];
      Tri G = surface.faces[g];
      while (!(G[0] == b && G[1] == a)) G = {G[1], G[2], G[0]};
      const PointIndex d = G[2];
      if (c == d) continue;
      if (!(sense * incircle(P(a), P(b), P(c), P(d)) > 0.0)) continue;
      if (!(sense * orient2d(P(a), P(d), P(c)) > 0.0) || !(sense * orient2d(P(b), P(c), P(d)) > 0.0)) continue;
      const std::uint64_t cd = edge_word(c, d);
      if (pair.count(cd)) continue;  // the other diagonal is a subedge already
      const std::uint32_t o = surface.origin[f];
      if (sides_of(c, o) & sides_of(d, o)) continue;
      surface.faces[f] = {a, d, c};
      surface.faces[g] = {b, c, d};
      pair.erase(it);
      pair[cd] = {f, g};
      auto relink = [&](std::uint64_t x, std::uint32_t from, std::uint32_t to) {
        const auto at = pair.find(x);
        if (at == pair.end()) return;
        for (auto& y : at->second)
          if (y == from) y = to;
        queue.push_back(x);
      };
      relink(edge_word(b, c), f, g);
      relink(edge_word(a, d), g, f);
      relink(edge_word(a, c), f, f);
      relink(edge_word(b, d), g, g);
      ++flips;
      changed = true;
    }
    i = j;
  }
  return changed;
}

// The planes of the envelope (faces joined across edges whose four points
// are coplanar, see SurfacePlanes) with a subface missing, each recovered
// whole by recover_face_groups: a missing subface, or a missing subedge
// inside a plane, is then no reason for a split.
bool recover_groups(TetMesh& mesh, const Surface& surface, const SurfacePlanes& planes,
                    std::span<const std::uint8_t> held, const store::InterruptCheck& interrupt,
                    const InteriorPoint& interior_point, std::vector<std::uint8_t>& tries, bool delaunay) {
  // Each face is tried a few times (its splits change its cavity), not
  // every round: on a near-degenerate envelope every test of a cavity is
  // exact and slow.
  constexpr std::uint8_t kTries = 4;
  tries.resize(surface.envelope.size(), 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_plane;
  std::vector<std::uint8_t> missing(surface.envelope.size(), 0);
  for (std::uint32_t i = 0; i < surface.faces.size(); ++i)
    if (!surface.dead[i]) {
      const std::uint32_t plane = delaunay ? planes.face_plane[surface.origin[i]] : surface.origin[i];
      by_plane.push_back({plane, i});
      if (!held[i] && tries[plane] < kTries) missing[plane] = 1;
    }
  std::sort(by_plane.begin(), by_plane.end());
  std::vector<std::vector<Tri>> groups;
  for (const auto& [plane, i] : by_plane) {
    if (!missing[plane]) continue;
    if (missing[plane] == 1) groups.emplace_back(), missing[plane] = 2, ++tries[plane];
    groups.back().push_back(surface.faces[i]);
  }
  if (groups.empty()) return false;
  return recover_face_groups(mesh, groups, interrupt, interior_point, delaunay) > 0;
}

}  // namespace

Surface Surface::of(std::span<const Tri> envelope, std::span<const std::uint32_t> names) {
  Surface s;
  s.names = names;
  s.envelope.assign(envelope.begin(), envelope.end());
  s.faces.assign(envelope.begin(), envelope.end());
  s.origin.resize(envelope.size());
  for (std::size_t i = 0; i < envelope.size(); ++i) s.origin[i] = static_cast<std::uint32_t>(i);
  s.dead.assign(envelope.size(), 0);
  return s;
}

std::vector<Tri> Surface::live(std::vector<std::uint32_t>* index) const {
  std::vector<Tri> out;
  out.reserve(faces.size());
  if (index) index->clear();
  for (std::size_t i = 0; i < faces.size(); ++i)
    if (!dead[i]) {
      out.push_back(faces[i]);
      if (index) index->push_back(static_cast<std::uint32_t>(i));
    }
  return out;
}

void refuse_unrecoverable(const Surface& surface, std::uint32_t subface) {
  const Tri& f = surface.envelope[surface.origin[subface]];
  auto name = [&](PointIndex v) { return surface.names.empty() ? v : surface.names[v]; };
  throw Error::message(
      "volume: cannot conform the surface without adding a boundary node — face ({}, {}, {}) is unrecoverable "
      "(points added inside could not restore it: a near-degenerate envelope?)",
      name(f[0]), name(f[1]), name(f[2]));
}

InteriorPoint interior_points(TetMesh& mesh, std::vector<Point3>& coords, const Frame& frame) {
  return [&mesh, &coords, frame](std::span<const Tri> front) -> std::int64_t {
    Point3 x, t;
    if (!deepest_inside(mesh, coords, frame, front, x, t)) return -1;
    const auto p = static_cast<PointIndex>(mesh.points.size());
    mesh.points.push_back(x);
    coords.push_back(t);
    return p;
  };
}

PointAt points_at(TetMesh& mesh, std::vector<Point3>& coords, const Frame& frame) {
  return [&mesh, &coords, frame](const Point3& x, std::span<const Tri> front) -> std::int64_t {
    const Point3 t = frame.to_true(x);
    if (!sees_all(mesh, coords, front, x, t)) return -1;
    const auto p = static_cast<PointIndex>(mesh.points.size());
    mesh.points.push_back(x);
    coords.push_back(t);
    return p;
  };
}

void conform_surface(TetMesh& mesh, std::vector<Point3>& coords, Surface& surface, const Frame& frame,
                     const store::InterruptCheck& interrupt, bool literal, std::int64_t* flips, SplitWay way,
                     bool planar) {
  // Each undirected subedge with its two subfaces.
  std::unordered_map<std::uint64_t, std::array<std::uint32_t, 2>> sides;
  auto attach = [&](std::uint64_t key, std::uint32_t f) {
    auto [it, added] = sides.try_emplace(key, std::array<std::uint32_t, 2>{f, f});
    if (!added) it->second[1] = f;
  };
  auto reattach = [&](std::uint64_t key, std::uint32_t from, std::uint32_t to) {
    auto& pair = sides.at(key);
    for (auto& f : pair)
      if (f == from) f = to;
  };
  auto attach_all = [&] {
    sides.clear();
    for (std::size_t i = 0; i < surface.faces.size(); ++i) {
      if (surface.dead[i]) continue;
      const Tri& f = surface.faces[i];
      for (int k = 0; k < 3; ++k) attach(edge_word(f[k], f[(k + 1) % 3]), static_cast<std::uint32_t>(i));
    }
  };
  attach_all();
  // Splits the subface `fi` holding the directed edge a -> b at m: it keeps
  // (a, m, c) and a new subface (m, b, c) takes the rest.
  auto split_face = [&](std::uint32_t fi, PointIndex a, PointIndex b, PointIndex m) {
    Tri f = surface.faces[fi];
    while (!(f[0] == a && f[1] == b)) f = {f[1], f[2], f[0]};
    const PointIndex c = f[2];
    const auto fresh = static_cast<std::uint32_t>(surface.faces.size());
    surface.faces[fi] = {a, m, c};
    surface.faces.push_back({m, b, c});
    surface.origin.push_back(surface.origin[fi]);
    surface.dead.push_back(0);
    reattach(edge_word(b, c), fi, fresh);
    attach(edge_word(m, c), fi);
    attach(edge_word(m, c), fresh);
    return fresh;
  };
  // While the points made on the surface are in the mesh, no record is made
  // flat on one of its planes.
  SurfacePlanes planes = surface_planes(mesh, surface, sides, static_cast<PointIndex>(mesh.points.size()));
  // The subedges on the envelope's edges first, on the Delaunay
  // tetrahedralisation as it is (no constrained face, no flip): each one
  // missing is split, the points inserted by Bowyer-Watson, until every
  // subedge is an edge. The tetrahedralisation stays the Delaunay one of its
  // points (ties broken symbolically), so each subedge is then strongly
  // Delaunay, and the faces between them can be recovered by refilling
  // their cavities from their own vertices, with no point inside a face.
  if (way == SplitWay::Segments) {
    // Concentric splits (power-of-two distances from the envelope points)
    // end, but a thin plate's edges take as many pieces as the plate is
    // thin (every piece's sphere must clear the faces across it): this way
    // is the last one tried, and gives up within a few splits an envelope
    // face rather than run for minutes.
    const std::size_t budget = 8 * surface.faces.size() + 1024;
    std::size_t splits = 0;
    std::vector<std::uint64_t> missing;
    std::vector<PointIndex> fresh;
    for (;;) {
      interrupt();
      FlatMap<std::uint64_t, std::uint8_t, WordHash> present(sides.size());
      // Subedges between faces of one plane are left: the plane is
      // recovered whole (a fan cap's long diagonals, at tiny angles at the
      // hub, would take splits as dense as those angles are narrow).
      auto sharp = [&](const std::array<std::uint32_t, 2>& pair) {
        return planes.face_plane[surface.origin[pair[0]]] != planes.face_plane[surface.origin[pair[1]]];
      };
      for (const auto& [e, pair] : sides)
        if (sharp(pair)) present.try_emplace(e, 0);
      mark_mesh_edges(mesh, present);
      missing.clear();
      for (const auto& [e, pair] : sides)
        if (sharp(pair) && !*present.find(e)) missing.push_back(e);
      if (missing.empty()) break;
      std::sort(missing.begin(), missing.end());
      splits += missing.size();
      if (splits > budget) refuse_unrecoverable(surface, sides.at(missing.front())[0]);
      fresh.clear();
      for (const std::uint64_t e : missing) {
        const auto a = static_cast<PointIndex>(e >> 32), b = static_cast<PointIndex>(e & 0xffffffffu);
        const auto pair = sides.at(e);
        const Tri& f0 = surface.faces[pair[0]];
        const bool forward = (f0[0] == a && f0[1] == b) || (f0[1] == a && f0[2] == b) || (f0[2] == a && f0[0] == b);
        const std::uint32_t fab = forward ? pair[0] : pair[1], fba = forward ? pair[1] : pair[0];
        const double t = split_parameter(mesh, a, b, planes.first_made);
        const auto m = static_cast<PointIndex>(mesh.points.size());
        mesh.points.push_back(along(mesh.point(a), mesh.point(b), t));
        coords.push_back(along(coords[a], coords[b], t));
        planes.made.push_back({surface.origin[fab], surface.origin[fba]});
        fresh.push_back(m);
        sides.erase(e);
        const std::uint32_t gab = split_face(fab, a, b, m);
        const std::uint32_t gba = split_face(fba, b, a, m);
        sides[edge_word(a, m)] = {fab, gba};
        sides[edge_word(m, b)] = {gab, fba};
      }
      insert_interior_points(mesh, fresh, interrupt, literal);
    }
    // Each face's pieces Delaunay in its plane: the triangulation of the
    // face that the tetrahedralisation can hold.
    if (delaunay_subfaces(mesh, surface, held_faces(mesh, surface.faces), planes)) attach_all();
  }
  struct Lent {
    TetMesh& mesh;
    ~Lent() { mesh.planes = nullptr; }
  } lent{mesh};
  mesh.planes = &planes;
  // A point strictly inside every face of a front (each turned to face into
  // the region): the deepest point of their half-spaces, taken when the
  // exact tests agree on the working and the true coordinates.
  const InteriorPoint inner = interior_points(mesh, coords, frame);
  const InteriorPoint interior_point = [&](std::span<const Tri> front) -> std::int64_t {
    const std::int64_t p = inner(front);
    if (p >= 0) planes.made.push_back({SurfacePlanes::kOffSurface, SurfacePlanes::kOffSurface});
    return p;
  };
  // Every split halves an edge: a budget well above what the surfaces that
  // conform need (a few splits per face where flat faces' diagonals
  // disagree) stops a run that would not end.
  const std::size_t budget = 4 * surface.faces.size() + 256;
  // Rounds of a split or two each, one scan of the records apiece: bounded
  // apart from the splits (a slab whose nodes moved across its thickness
  // went round thousands of times, a point each).
  std::size_t rounds = 0;
  const std::size_t max_rounds = 64 + surface.faces.size() / 32;
  std::size_t made = 0;
  std::size_t first_round = SIZE_MAX, fewest = SIZE_MAX, last = 0, growing = 0;
  std::vector<std::uint64_t> todo;
  std::vector<std::uint8_t> group_tries;
  FailedFlips failed_flips;  // of the planar flips, round after round
  // The planar flips' work for the whole call, apart from the flips' own
  // budget, which the rounds' other flips spend.
  std::int64_t planar_work = planar_flip_budget(surface.envelope.size());
  for (;;) {
    interrupt();
    // The records holding subfaces, found once a round: what is held now
    // is what the round splits around and then protects.
    std::vector<std::pair<Record, int>> holders;
    std::vector<std::uint8_t> held = held_faces(mesh, surface.faces, &holders);
    if (adopt_covers(mesh, surface, held, planes)) {
      attach_all();
      holders.clear();
      held = held_faces(mesh, surface.faces, &holders);
    }
    // Missing subfaces whose edges are all there: the records they cut are
    // refilled on both sides, which adds no point (splits would add more
    // subedges, each to recover in turn).
    if (recover_groups(mesh, surface, planes, held, interrupt, interior_point, group_tries,
                       way == SplitWay::Segments)) {
      holders.clear();
      held = held_faces(mesh, surface.faces, &holders);
    }
    // The subedges a live record holds: a table of the subedges, one look-up
    // per edge of each record (no table of every edge of the mesh).
    FlatMap<std::uint64_t, std::uint8_t, WordHash> present(sides.size());
    for (std::size_t i = 0; i < surface.faces.size(); ++i)
      if (!surface.dead[i])
        for (int k = 0; k < 3; ++k) present.try_emplace(edge_word(surface.faces[i][k], surface.faces[i][(k + 1) % 3]), 0);
    mark_mesh_edges(mesh, present);
    todo.clear();
    // Missing subedges on the envelope's edges first: a face whose rim is
    // whole is recovered by its cavity's refill, whatever subedges inside it
    // are missing; those are split only for faces whose refill failed.
    std::vector<std::uint8_t> rim_missing(surface.envelope.size(), 0);
    auto inside_face = [&](std::uint64_t e) {
      const auto& pair = sides.at(e);
      return surface.origin[pair[0]] == surface.origin[pair[1]];
    };
    for (std::size_t i = 0; i < surface.faces.size(); ++i) {
      if (surface.dead[i]) continue;
      const Tri& f = surface.faces[i];
      for (int k = 0; k < 3; ++k) {
        const std::uint64_t e = edge_word(f[k], f[(k + 1) % 3]);
        if (!*present.find(e) && !inside_face(e)) {
          todo.push_back(e);
          rim_missing[surface.origin[i]] = 1;
        }
      }
    }
    for (std::size_t i = 0; i < surface.faces.size(); ++i) {
      if (surface.dead[i] || rim_missing[surface.origin[i]]) continue;
      const Tri& f = surface.faces[i];
      for (int k = 0; k < 3; ++k) {
        const std::uint64_t e = edge_word(f[k], f[(k + 1) % 3]);
        if (!*present.find(e) && inside_face(e)) todo.push_back(e);
      }
    }
    std::uint32_t first_missing = 0;
    if (todo.empty()) {
      // Every subedge is there: a subface still missing is pierced by an
      // edge; its longest edge is split (bisection keeps the subfaces' shape).
      for (std::size_t i = 0; i < surface.faces.size(); ++i) {
        if (surface.dead[i]) continue;
        const Tri& f = surface.faces[i];
        if (held[i]) continue;
        if (todo.empty()) first_missing = static_cast<std::uint32_t>(i);
        int longest = 0;
        double best = -1.0;
        for (int k = 0; k < 3; ++k) {
          const double l = distance2(mesh.point(f[k]), mesh.point(f[(k + 1) % 3]));
          const std::uint64_t e = edge_word(f[k], f[(k + 1) % 3]);
          const std::uint64_t e_best = edge_word(f[longest], f[(longest + 1) % 3]);
          if (l > best || (l == best && e < e_best)) best = l, longest = k;
        }
        todo.push_back(edge_word(f[longest], f[(longest + 1) % 3]));
      }
      if (todo.empty()) return;
    } else {
      first_missing = sides.at(todo.front())[0];
    }
    std::sort(todo.begin(), todo.end());
    todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
    // A surface that can conform needs fewer splits round after round, give
    // or take a few (edge and face rounds may take turns, up and down); on a
    // near-degenerate one (a node next to another, faces of a slab moved
    // across its thickness) they grow round after round, about doubling,
    // each round's recovery on exact predicates throughout: without a stop
    // that ran for minutes before the budget below ended it.
    // A surface that conforms needs far fewer splits after the first round
    // (a few subfaces left where it is wavy); one that never needed fewer
    // than in the first round is stopped a growing round sooner.
    if (first_round == SIZE_MAX) first_round = todo.size();
    fewest = std::min(fewest, todo.size());
    growing = todo.size() > last && todo.size() > fewest + kGrowthSlack ? growing + 1 : 0;
    last = todo.size();
    if (growing == (fewest < first_round ? kGrowingRounds : kGrowingRounds - 1)) refuse_unrecoverable(surface, first_missing);
    if (made + todo.size() > budget || ++rounds > max_rounds) refuse_unrecoverable(surface, first_missing);
    made += todo.size();
    protect_held(mesh, surface, holders, todo);
    // Each split point is coned into the records in its edge's way when it
    // sees them all (the edge's two pieces are then there at once); the
    // others are inserted in one go after.
    std::vector<std::vector<Record>> by_vertex(mesh.points.size() + 2 * todo.size());
    for (std::size_t r = 0; r < mesh.tets.size(); ++r)
      if (!mesh.tets[r].dead)
        for (PointIndex v : mesh.tets[r].v) by_vertex[v].push_back(static_cast<Record>(r));
    std::vector<PointIndex> later;
    for (std::uint64_t e : todo) {
      const auto a = static_cast<PointIndex>(e >> 32), b = static_cast<PointIndex>(e & 0xffffffffu);
      const double prefer = split_parameter(mesh, a, b, planes.first_made);
      const auto pair = sides.at(e);
      // The face holding a -> b and the one holding b -> a.
      auto holds = [&](std::uint32_t fi, PointIndex x, PointIndex y) {
        const Tri& f = surface.faces[fi];
        for (int k = 0; k < 3; ++k)
          if (f[k] == x && f[(k + 1) % 3] == y) return true;
        return false;
      };
      const std::uint32_t fab0 = holds(pair[0], a, b) ? pair[0] : pair[1];
      const std::uint32_t fba0 = fab0 == pair[0] ? pair[1] : pair[0];
      const std::array<std::uint32_t, 2> on{surface.origin[fab0], surface.origin[fba0]};
      auto make = [&](double t) {
        const auto m = static_cast<PointIndex>(mesh.points.size());
        mesh.points.push_back(along(mesh.point(a), mesh.point(b), t));
        coords.push_back(along(coords[a], coords[b], t));
        planes.made.push_back(on);
        return m;
      };
      const bool cone = way == SplitWay::Cone || (way == SplitWay::ConeAgain && (a >= planes.first_made || b >= planes.first_made));
      std::int64_t coned = cone ? split_in_pipe(mesh, by_vertex, a, b, prefer, make) : -1;
      const auto m = coned >= 0 ? static_cast<PointIndex>(coned) : make(prefer);
      if (coned < 0) later.push_back(m);
      sides.erase(e);
      const std::uint32_t fab = fab0, fba = fba0;
      const std::uint32_t gab = split_face(fab, a, b, m);  // (a, m, c) stays, (m, b, c) new
      const std::uint32_t gba = split_face(fba, b, a, m);  // (b, m, d) stays, (m, a, d) new
      sides[edge_word(a, m)] = {fab, gba};
      sides[edge_word(m, b)] = {gab, fba};
    }
    if (delaunay_subfaces(mesh, surface, held_faces(mesh, surface.faces), planes)) attach_all();
    insert_interior_points(mesh, later, interrupt, literal);
    // Flips restore most subedges the insertions missed (cocircular points
    // on flat faces leave the choice of diagonal to the tie rule).
    recover_edges(mesh, surface.live(), interrupt, literal, flips);
    if (planar) recover_planar_edges(mesh, surface.live(), interrupt, interior_point, &failed_flips, &planar_work);
  }
}

namespace {

// The triangulation of a polygon, given in the orientation that `sign` makes
// positive in the projection dropping `axis`, by ear clipping: an ear is a
// strictly convex vertex whose triangle holds no other vertex of the polygon.
bool ear_clip(const TetMesh& mesh, std::vector<PointIndex> poly, int axis, double sign, std::vector<Tri>& out) {
  const int i = (axis + 1) % 3, j = (axis + 2) % 3;
  auto P = [&](PointIndex v) { return Point2{mesh.point(v)[i], mesh.point(v)[j]}; };
  auto o2 = [&](PointIndex a, PointIndex b, PointIndex c) { return sign * orient2d(P(a), P(b), P(c)); };
  if (poly.size() < 3) return false;
  while (poly.size() > 3) {
    const std::size_t n = poly.size();
    bool clipped = false;
    for (std::size_t k = 0; k < n && !clipped; ++k) {
      const PointIndex a = poly[(k + n - 1) % n], b = poly[k], c = poly[(k + 1) % n];
      if (!(o2(a, b, c) > 0.0)) continue;
      bool empty = true;
      for (PointIndex v : poly) {
        if (v == a || v == b || v == c) continue;
        if (o2(a, b, v) >= 0.0 && o2(b, c, v) >= 0.0 && o2(c, a, v) >= 0.0) {
          empty = false;
          break;
        }
      }
      if (!empty) continue;
      out.push_back({a, b, c});
      poly.erase(poly.begin() + static_cast<std::ptrdiff_t>(k));
      clipped = true;
    }
    if (!clipped) return false;
  }
  if (!(o2(poly[0], poly[1], poly[2]) > 0.0)) return false;
  out.push_back({poly[0], poly[1], poly[2]});
  return true;
}

struct Relocator {
  TetMesh& mesh;
  std::vector<Point3>& coords;
  Surface& surface;
  const Frame& frame;
  std::vector<Point3> normal;                           // of each envelope face
  std::vector<Record> anchor;                           // a live record holding each point
  std::unordered_map<PointIndex, std::vector<std::uint32_t>> incident;  // subfaces of each point to move

  void note_record(Record r) {
    for (PointIndex v : mesh.tet(r).v) {
      if (v >= anchor.size()) anchor.resize(v + 1, -1);
      anchor[v] = r;
    }
  }

  void note_subface(std::uint32_t f) {
    for (PointIndex v : surface.faces[f]) {
      auto it = incident.find(v);
      if (it != incident.end()) it->second.push_back(f);
    }
  }

  Record find_anchor(PointIndex s) const {
    if (s < anchor.size() && mesh.live(anchor[s]) && mesh.tet(anchor[s]).has(s)) return anchor[s];
    for (std::size_t r = 0; r < mesh.tets.size(); ++r)
      if (!mesh.tets[r].dead && mesh.tets[r].has(s)) return static_cast<Record>(r);
    return -1;
  }

  // The records that replace a cavity: each a face of it (or a rebuilt
  // surface triangle) with the new point as vertex 3.
  struct Cone {
    Quad v;
    bool constrained;
    Record across, replaced;
  };
  std::vector<Cone> cones;
  std::vector<std::pair<Point3, Point3>> half;  // scratch of kernel_point: (unit normal, point on the plane)
  static constexpr int kGrowths = 8;
  // A halving point that went less than this part of the way is shallow.
  static constexpr double kShallow = 1.0 / 16.0;

  // A point strictly inside every cone's face as seen from the cone's apex
  // (point p, whose working coordinates it sets): the deepest point of the
  // faces' half-spaces within `reach` of `start` (a linear programme), taken
  // when `accept` (the exact test) does. Returns the depth found (not
  // positive: no such point), and in `blocking` the cones whose faces the
  // point found lies on or behind.
  template <class Accept>
  double kernel_point(PointIndex p, const Point3& start, double reach, Accept&& accept, std::vector<std::size_t>& blocking) {
    half.clear();
    blocking.clear();
    for (const Cone& c : cones) {
      const Point3 &a = mesh.point(c.v[0]), &b = mesh.point(c.v[1]), &d = mesh.point(c.v[2]);
      Point3 n = normal_of(a, b, d);
      const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      if (!(len > 0.0)) return -1.0;
      for (double& v : n) v /= len;
      half.push_back({n, a});
    }
    Point3 x;
    const double depth = deepest_point(half, start, reach, x);
    for (std::size_t i = 0; i < half.size(); ++i) {
      const auto& [n, a] = half[i];
      if (!(n[0] * (x[0] - a[0]) + n[1] * (x[1] - a[1]) + n[2] * (x[2] - a[2]) > 0.5 * std::max(depth, 0.0)))
        blocking.push_back(i);
    }
    if (!(depth > 0.0)) return depth;
    mesh.points[p] = x;
    return accept() ? depth : 0.0;
  }

  // The surface without s: its subfaces `fan` give way to `rebuilt`.
  void resurface(PointIndex s, const std::vector<std::uint32_t>& fan,
                 const std::vector<std::pair<Tri, std::uint32_t>>& rebuilt) {
    for (std::uint32_t f : fan) surface.dead[f] = 1;
    for (const auto& [tri, origin] : rebuilt) {
      const auto id = static_cast<std::uint32_t>(surface.faces.size());
      surface.faces.push_back(tri);
      surface.origin.push_back(origin);
      surface.dead.push_back(0);
      note_subface(id);
    }
    incident.erase(s);
  }

  // Where no point inside sees the whole cavity (s on the diagonal of a quad
  // folded only by rounding, whose inside is a sliver thinner than a
  // rounding), the cavity coned from one of its own vertices, the first that
  // sees every face of it that it is not on: s goes with no point in its
  // place. `cones` are the cavity's faces, each turned to face the inside.
  bool collapse(PointIndex s, const std::vector<Record>& cavity, const std::vector<std::uint32_t>& fan,
                const std::vector<std::pair<Tri, std::uint32_t>>& rebuilt) {
    std::vector<PointIndex> candidates;
    for (const Cone& c : cones) candidates.insert(candidates.end(), c.v.begin(), c.v.begin() + 3);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<Quad> made;
    for (PointIndex v : candidates) {
      made.clear();
      const bool sees = std::all_of(cones.begin(), cones.end(), [&](const Cone& c) {
        if (c.v[0] == v || c.v[1] == v || c.v[2] == v) return true;
        if (!(mesh.orient(c.v[0], c.v[1], c.v[2], v) > 0.0)) return false;
        if (!(orient3d_sign(coords[c.v[0]], coords[c.v[1]], coords[c.v[2]], coords[v]) > 0.0)) return false;
        made.push_back({c.v[0], c.v[1], c.v[2], v});
        return true;
      });
      if (!sees || made.empty()) continue;
      std::vector<FaceKey> surface_keys;
      for (const auto& [t, origin] : rebuilt) surface_keys.push_back(face_key(t));
      std::sort(surface_keys.begin(), surface_keys.end());
      for (Record r : replace_records(mesh, cavity, made)) {
        Tet& t = mesh.tet(r);
        for (int k = 0; k < 4; ++k)
          if (std::binary_search(surface_keys.begin(), surface_keys.end(), face_key(t.face(k)))) t.c[k] = true, t.n[k] = -1;
        note_record(r);
      }
      resurface(s, fan, rebuilt);
      return true;
    }
    return false;
  }

  bool move(PointIndex s) {
    const Record r0 = find_anchor(s);
    if (r0 < 0) return true;  // no longer used
    // The star of s: the records around it, across faces through it.
    std::vector<Record> star{r0};
    for (std::size_t x = 0; x < star.size(); ++x) {
      const Tet& T = mesh.tet(star[x]);
      for (int k = 0; k < 4; ++k) {
        if (T.v[k] == s || T.c[k]) continue;
        const Record n = T.n[k];
        if (n < 0 || std::find(star.begin(), star.end(), n) != star.end()) continue;
        star.push_back(n);
      }
    }
    std::sort(star.begin(), star.end());
    // Subfaces around s, grouped by envelope face; each group is a fan whose
    // rim, without s, is triangulated again in the face's plane.
    std::vector<std::uint32_t> fan;
    for (std::uint32_t f : incident.at(s))
      if (!surface.dead[f]) fan.push_back(f);
    std::sort(fan.begin(), fan.end(), [&](std::uint32_t x, std::uint32_t y) {
      return std::pair{surface.origin[x], x} < std::pair{surface.origin[y], y};
    });
    cones.clear();
    std::vector<std::pair<Tri, std::uint32_t>> rebuilt;  // new subfaces and their envelope face
    // The inner side of every face: +1 when a record on the inside has the
    // positive orientation with the subface in its stored order.
    for (std::size_t g = 0; g < fan.size();) {
      std::size_t h = g;
      const std::uint32_t origin = surface.origin[fan[g]];
      while (h < fan.size() && surface.origin[fan[h]] == origin) ++h;
      std::vector<std::pair<PointIndex, PointIndex>> rim;  // (x, y) of each subface (s, x, y)
      for (std::size_t k = g; k < h; ++k) {
        Tri f = surface.faces[fan[k]];
        while (f[0] != s) f = {f[1], f[2], f[0]};
        rim.push_back({f[1], f[2]});
      }
      // Chain the rim: open (s on an envelope edge) from the vertex that no
      // rim edge enters, closed otherwise.
      PointIndex start = rim.front().first;
      bool open = false;
      for (const auto& [x, y] : rim) {
        const bool entered = std::any_of(rim.begin(), rim.end(), [&](const auto& e) { return e.second == x; });
        if (!entered && (!open || x < start)) start = x, open = true;
      }
      if (!open)
        for (const auto& e : rim) start = std::min(start, e.first);
      std::vector<PointIndex> poly{start};
      for (std::size_t step = 0; step < rim.size(); ++step) {
        const auto it = std::find_if(rim.begin(), rim.end(), [&](const auto& e) { return e.first == poly.back(); });
        if (it == rim.end()) return false;
        if (it->second == start) break;
        poly.push_back(it->second);
      }
      if (poly.size() != (open ? rim.size() + 1 : rim.size())) return false;
      if (poly.size() < 3) {
        // One subface (x, s, y) on this side of the envelope edge xy that s
        // lies on: a sliver along the edge, which goes with s and leaves
        // nothing to triangulate. A closed rim of fewer than three is no fan.
        if (!open) return false;
        g = h;
        continue;
      }
      const Point3& N = normal[origin];
      const int axis = largest_axis(N);
      std::vector<Tri> tris;
      if (!ear_clip(mesh, poly, axis, N[axis] > 0.0 ? 1.0 : -1.0, tris)) return false;
      for (const Tri& t : tris) rebuilt.push_back({t, origin});
      g = h;
    }
    // The inner side of each envelope face met: from the records of the star
    // that hold one of its subfaces.
    std::vector<std::pair<std::uint32_t, double>> inner;
    for (std::uint32_t f : fan) {
      const std::uint32_t origin = surface.origin[f];
      if (std::any_of(inner.begin(), inner.end(), [&](const auto& e) { return e.first == origin; })) continue;
      const Tri& sub = surface.faces[f];
      for (Record r : star) {
        const Tet& T = mesh.tet(r);
        if (!T.has(sub[0]) || !T.has(sub[1]) || !T.has(sub[2])) continue;
        PointIndex w = T.v[0];
        for (PointIndex v : T.v)
          if (v != sub[0] && v != sub[1] && v != sub[2]) w = v;
        inner.push_back({origin, mesh.orient(sub[0], sub[1], sub[2], w) > 0.0 ? 1.0 : -1.0});
        break;
      }
    }
    auto inner_sign = [&](std::uint32_t origin) {
      for (const auto& e : inner)
        if (e.first == origin) return e.second;
      return 0.0;
    };
    const auto p = static_cast<PointIndex>(mesh.points.size());
    for (const auto& [t, origin] : rebuilt)
      if (inner_sign(origin) == 0.0) return false;
    // The cavity: the star, then (when no point sees all of its faces) the
    // star and the records beyond its faces, once or twice.
    std::vector<Record> cavity = star;
    auto make_cones = [&] {
      cones.clear();
      auto in_cavity = [&](Record n) { return std::binary_search(cavity.begin(), cavity.end(), n); };
      for (Record r : cavity) {
        const Tet& T = mesh.tet(r);
        for (int k = 0; k < 4; ++k) {
          const Tri f = T.face(k);
          // Faces through s are inside the star or on the fans, which the
          // rebuilt triangles replace.
          if (f[0] == s || f[1] == s || f[2] == s) continue;
          if (!T.c[k] && T.n[k] >= 0 && in_cavity(T.n[k])) continue;
          cones.push_back({kInward[k] > 0.0 ? Quad{f[0], f[1], f[2], p} : Quad{f[0], f[2], f[1], p}, T.c[k], T.n[k], r});
        }
      }
      for (const auto& [t, origin] : rebuilt)
        cones.push_back({inner_sign(origin) > 0.0 ? Quad{t[0], t[1], t[2], p} : Quad{t[0], t[2], t[1], p}, true, -1, -1});
    };
    make_cones();
    // Positive on the working coordinates and on the true ones of the output.
    auto all_positive = [&] {
      const Point3 P = frame.to_true(mesh.points[p]);
      return std::all_of(cones.begin(), cones.end(), [&](const Cone& c) {
        if (!(mesh.orient(c.v[0], c.v[1], c.v[2], c.v[3]) > 0.0)) return false;
        return orient3d_sign(coords[c.v[0]], coords[c.v[1]], coords[c.v[2]], P) > 0.0;
      });
    };
    // The new point: from s towards the centroid of the star's other
    // vertices (or, when that line leaves the solid at once, s on a reflex
    // edge, along the inward normals of the rebuilt surface triangles), the
    // farthest of a halving sequence that every cone accepts. When that
    // stops short (a point a hair's breadth inside leaves its neighbours'
    // cavities without a kernel) or finds none: the deepest point of the
    // star's kernel (the farthest from the planes of its faces), and when
    // it has none, that of a cavity grown behind the inner faces that stand
    // in the way, a few times. Halving first: on flat faces its points give
    // the better cells (the 32 x 32 cube skin's worst dihedral angle 35
    // degrees, against 16 from the deepest points).
    const Point3 S = mesh.point(s);
    Point3 centroid{0.0, 0.0, 0.0};
    double reach = 0.0;
    {
      const std::vector<PointIndex> around = star_neighbours(mesh, star, s);
      for (PointIndex v : around) {
        for (int d = 0; d < 3; ++d) centroid[d] += mesh.point(v)[d] / static_cast<double>(around.size());
        reach = std::max(reach, std::sqrt(distance2(S, mesh.point(v))));
      }
    }
    Point3 inward{0.0, 0.0, 0.0};
    for (const auto& [tri, origin] : rebuilt) {
      const Point3 n = normal_of(mesh.point(tri[0]), mesh.point(tri[1]), mesh.point(tri[2]));
      const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      if (!(len > 0.0)) continue;
      for (int d = 0; d < 3; ++d) inward[d] += inner_sign(origin) * n[d] / len;
    }
    {
      const double len = std::sqrt(inward[0] * inward[0] + inward[1] * inward[1] + inward[2] * inward[2]);
      const double to_centroid = std::sqrt(distance2(S, centroid));
      if (len > 0.0)
        for (double& x : inward) x *= to_centroid / len;
    }
    mesh.points.push_back(S);
    bool found = false;
    double reached = 0.0;  // how far along its line the halving point went
    Point3 best_at = S;
    for (const Point3& target : {centroid, Point3{S[0] + inward[0], S[1] + inward[1], S[2] + inward[2]}}) {
      double t = 1.0;
      for (int step = 0; step < 60 && !found; ++step, t *= 0.5) {
        mesh.points[p] = {S[0] + t * (target[0] - S[0]), S[1] + t * (target[1] - S[1]), S[2] + t * (target[2] - S[2])};
        found = all_positive();
      }
      if (found) {
        reached = 2.0 * t;
        best_at = mesh.points[p];
        break;
      }
    }
    std::vector<std::size_t> blocking;
    if (!(reached >= kShallow) && kernel_point(p, S, reach, all_positive, blocking) > 0.0) {
      found = true;
      best_at = mesh.points[p];
    }
    mesh.points[p] = best_at;
    for (int grow = 0; !found && grow < kGrowths; ++grow) {
      const std::size_t n = cavity.size();
      for (std::size_t i : blocking)
        if (!cones[i].constrained && cones[i].across >= 0) cavity.push_back(cones[i].across);
      std::sort(cavity.begin(), cavity.end());
      cavity.erase(std::unique(cavity.begin(), cavity.end()), cavity.end());
      if (cavity.size() == n) break;
      make_cones();
      found = kernel_point(p, S, reach, all_positive, blocking) > 0.0;
    }
    if (!found) {
      mesh.points.pop_back();
      return collapse(s, cavity, fan, rebuilt);
    }
    coords.push_back(frame.to_true(mesh.points[p]));
    // Commit: the cavity goes, the cones come, the surface follows.
    for (Record r : cavity) mesh.tet(r).dead = true;
    std::vector<Record> fresh, across, replaced;
    for (const Cone& c : cones) {
      Tet t;
      t.v = c.v;
      t.c[3] = c.constrained;
      fresh.push_back(static_cast<Record>(mesh.tets.size()));
      across.push_back(c.across);
      replaced.push_back(c.replaced);
      mesh.tets.push_back(t);
      mesh.inside.push_back(1);
    }
    link_cone(mesh, fresh, across, replaced);
    for (Record r : fresh) note_record(r);
    resurface(s, fan, rebuilt);
    return true;
  }
};

}  // namespace

void relocate_steiner_points(TetMesh& mesh, std::vector<Point3>& coords, Surface& surface, const Frame& frame,
                             PointIndex first, const store::InterruptCheck& interrupt) {
  const auto end = static_cast<PointIndex>(mesh.points.size());
  Relocator r{mesh, coords, surface, frame, {}, {}, {}};
  r.normal.assign(*std::max_element(surface.origin.begin(), surface.origin.end()) + std::size_t{1},
                  Point3{0.0, 0.0, 0.0});
  // An envelope face's normal: the sum of its subfaces' normals (all point
  // the same way), computed on working coordinates.
  for (std::size_t f = 0; f < surface.faces.size(); ++f) {
    if (surface.dead[f]) continue;
    const Tri& t = surface.faces[f];
    const Point3 m = normal_of(mesh.point(t[0]), mesh.point(t[1]), mesh.point(t[2]));
    Point3& n = r.normal[surface.origin[f]];
    for (int d = 0; d < 3; ++d) n[d] += m[d];
  }
  std::vector<PointIndex> pending;
  for (PointIndex s = first; s < end; ++s) {
    pending.push_back(s);
    r.incident.emplace(s, std::vector<std::uint32_t>{});
  }
  if (pending.empty()) return;
  for (std::size_t t = 0; t < mesh.tets.size(); ++t)
    if (!mesh.tets[t].dead) r.note_record(static_cast<Record>(t));
  for (std::size_t f = 0; f < surface.faces.size(); ++f)
    if (!surface.dead[f]) r.note_subface(static_cast<std::uint32_t>(f));
  // Points off the surface need no move (none are made off it, but a split
  // point of a subedge that later vanished has no subface left).
  for (int pass = 0; pass < 4 && !pending.empty(); ++pass) {
    std::vector<PointIndex> left;
    for (PointIndex s : pending) {
      interrupt();
      if (r.incident.at(s).empty()) {
        r.incident.erase(s);
        continue;
      }
      if (!r.move(s)) left.push_back(s);
    }
    pending = std::move(left);
  }
  if (!pending.empty()) {
    const PointIndex s = pending.front();
    std::uint32_t f = 0;
    for (std::uint32_t x : r.incident.at(s))
      if (!surface.dead[x]) f = x;
    refuse_unrecoverable(surface, f);
  }
}

namespace {

// A point strictly inside every face of `faces` (one turn), in working (x)
// and true (t) coordinates. Cheap candidates first: the centre of the
// points' box and the centroid of the solid (a box-like shape, however thin,
// has its kernel about both); then the deepest point by the linear
// programme, whose dense tableau is kept to a few thousand faces.
bool kernel_point(const TetMesh& mesh, std::span<const Point3> coords, const Frame& frame, std::span<const Tri> faces,
                  Point3& x, Point3& t) {
  Point3 lo = mesh.point(faces.front()[0]), hi = lo;
  for (const Tri& f : faces)
    for (PointIndex v : f)
      for (int d = 0; d < 3; ++d) lo[d] = std::min(lo[d], mesh.point(v)[d]), hi[d] = std::max(hi[d], mesh.point(v)[d]);
  const Point3 box{0.5 * (lo[0] + hi[0]), 0.5 * (lo[1] + hi[1]), 0.5 * (lo[2] + hi[2])};
  Point3 centroid{0.0, 0.0, 0.0};
  double volume = 0.0;
  for (const Tri& f : faces) {
    const Point3 &a = mesh.point(f[0]), &b = mesh.point(f[1]), &c = mesh.point(f[2]);
    const double v = triple_product(box, a, b, c);
    volume += v;
    for (int d = 0; d < 3; ++d) centroid[d] += v * (box[d] + a[d] + b[d] + c[d]);
  }
  std::vector<Point3> candidates{box};
  if (volume != 0.0 && std::isfinite(volume)) {
    for (double& c : centroid) c /= 4.0 * volume;
    candidates.push_back(centroid);
  }
  for (const Point3& c : candidates)
    if (sees_all(mesh, coords, faces, c, frame.to_true(c))) {
      x = c;
      t = frame.to_true(c);
      return true;
    }
  constexpr std::size_t kDenseFaces = 2048;
  return faces.size() <= kDenseFaces && deepest_inside(mesh, coords, frame, faces, x, t);
}

}  // namespace

double missing_edge_share(const TetMesh& mesh, std::span<const Tri> faces) {
  FlatMap<std::uint64_t, std::uint8_t, WordHash> present(3 * faces.size());
  for (const Tri& f : faces)
    for (int k = 0; k < 3; ++k) present.try_emplace(edge_word(f[k], f[(k + 1) % 3]), 0);
  mark_mesh_edges(mesh, present);
  std::size_t edges = 0, missing = 0;
  for (const Tri& f : faces)
    for (int k = 0; k < 3; ++k) {
      // Each edge once: from the face that holds it in increasing order.
      if (f[k] > f[(k + 1) % 3]) continue;
      ++edges;
      missing += *present.find(edge_word(f[k], f[(k + 1) % 3])) == 0;
    }
  return edges == 0 ? 0.0 : static_cast<double>(missing) / static_cast<double>(edges);
}

bool cone_from_kernel(TetMesh& mesh, std::vector<Point3>& coords, std::span<const Tri> faces, const Frame& frame,
                      const store::InterruptCheck& interrupt) {
  // The envelope's parts: faces joined across their edges (a union-find).
  std::vector<std::uint32_t> parent(faces.size());
  for (std::uint32_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto root = [&](std::uint32_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> edges;
    edges.reserve(3 * faces.size());
    for (std::uint32_t i = 0; i < faces.size(); ++i)
      for (int k = 0; k < 3; ++k) edges.push_back({edge_word(faces[i][k], faces[i][(k + 1) % 3]), i});
    std::sort(edges.begin(), edges.end());
    for (std::size_t k = 0; k + 1 < edges.size(); ++k)
      if (edges[k].first == edges[k + 1].first) {
        const std::uint32_t a = root(edges[k].second), b = root(edges[k + 1].second);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
  }
  std::vector<std::vector<Tri>> parts;
  {
    std::vector<std::int64_t> part(faces.size(), -1);
    for (std::uint32_t i = 0; i < faces.size(); ++i) {
      const std::uint32_t r = root(i);
      if (part[r] < 0) {
        part[r] = static_cast<std::int64_t>(parts.size());
        parts.emplace_back();
      }
      parts[static_cast<std::size_t>(part[r])].push_back(faces[i]);
    }
  }
  // Each part seen whole from a point of its own, all with the inside on
  // the same side of their faces' turns (a part turned the other way would
  // be refused as wound twice by the parity fill this way skips).
  std::vector<Point3> apex(parts.size()), apex_true(parts.size());
  std::vector<std::vector<Tri>> turned(parts.size());
  int side = -1;
  for (int s = 0; s < 2 && side < 0; ++s) {
    bool all = true;
    for (std::size_t p = 0; p < parts.size() && all; ++p) {
      interrupt();  // each part's search is bounded, their number is not
      turned[p].clear();
      for (const Tri& f : parts[p]) turned[p].push_back(s == 0 ? f : Tri{f[0], f[2], f[1]});
      all = kernel_point(mesh, coords, frame, turned[p], apex[p], apex_true[p]);
    }
    if (all) side = s;
  }
  if (side < 0) return false;
  // No part inside another's cones (a hollow: the outer part's cones would
  // fill the hole too). The surface does not cross itself, so a part lies
  // wholly inside another or wholly outside: one of its nodes tells, and
  // only a part whose box lies in the other's can be inside it.
  if (parts.size() > 1) {
    std::vector<std::array<Point3, 2>> boxes(parts.size());
    for (std::size_t p = 0; p < parts.size(); ++p) {
      boxes[p] = {mesh.point(parts[p][0][0]), mesh.point(parts[p][0][0])};
      for (const Tri& f : parts[p])
        for (PointIndex v : f)
          for (int d = 0; d < 3; ++d) {
            boxes[p][0][d] = std::min(boxes[p][0][d], mesh.point(v)[d]);
            boxes[p][1][d] = std::max(boxes[p][1][d], mesh.point(v)[d]);
          }
    }
    auto within = [&](std::size_t in, std::size_t out) {
      for (int d = 0; d < 3; ++d)
        if (boxes[in][0][d] < boxes[out][0][d] || boxes[in][1][d] > boxes[out][1][d]) return false;
      return true;
    };
    for (std::size_t b = 0; b < parts.size(); ++b)
      for (std::size_t a = 0; a < parts.size(); ++a) {
        if (a == b || !within(b, a)) continue;
        interrupt();
        const Point3& v = mesh.point(parts[b][0][0]);
        for (const Tri& f : turned[a]) {
          const Point3 &p0 = mesh.point(f[0]), &p1 = mesh.point(f[1]), &p2 = mesh.point(f[2]);
          if (orient3d_sign(p0, p1, p2, v) >= 0.0 && orient3d_sign(p0, p1, v, apex[a]) >= 0.0 &&
              orient3d_sign(p1, p2, v, apex[a]) >= 0.0 && orient3d_sign(p2, p0, v, apex[a]) >= 0.0)
            return false;
        }
      }
  }
  mesh.tets.clear();
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const auto c = static_cast<PointIndex>(mesh.points.size());
    mesh.points.push_back(apex[p]);
    coords.push_back(apex_true[p]);
    for (const Tri& f : turned[p]) {
      Tet r;
      r.v = {f[0], f[1], f[2], c};
      r.c[3] = true;
      mesh.tets.push_back(r);
    }
  }
  tet_adjacency(mesh);
  mesh.inside.assign(mesh.tets.size(), 1);
  return true;
}

}  // namespace quenlith::ops::mesher::vol
