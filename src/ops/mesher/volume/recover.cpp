#include "ops/mesher/volume/recover.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "ops/mesher/flat_map.hpp"
#include "ops/mesher/predicates.hpp"
#include "ops/mesher/vec3.hpp"
#include "parallel/pool.hpp"

namespace quenlith::ops::mesher::vol {

bool segment_crosses_triangle(const Point3& p, const Point3& q, const Point3& t0, const Point3& t1, const Point3& t2) {
  // Apart along an axis: no crossing, and no exact test paid (refills test
  // every new edge against every face of their front, mostly far away).
  for (int d = 0; d < 3; ++d) {
    const double lo = std::min(p[d], q[d]), hi = std::max(p[d], q[d]);
    if (hi < std::min({t0[d], t1[d], t2[d]}) || lo > std::max({t0[d], t1[d], t2[d]})) return false;
  }
  // An end point at a corner is on the triangle's plane: no crossing. Told
  // apart here, as the filter cannot: the exact test it fell to took a third
  // of a comb's refills, whose new edges mostly share a point with the front.
  for (const Point3* t : {&t0, &t1, &t2})
    if (*t == p || *t == q) return false;
  const double sp = orient3d_sign(t0, t1, t2, p);
  const double sq = orient3d_sign(t0, t1, t2, q);
  if (sp == 0.0 || sq == 0.0) return false;
  if ((sp > 0.0) == (sq > 0.0)) return false;
  const double e0 = orient3d_sign(p, q, t0, t1);
  const double e1 = orient3d_sign(p, q, t1, t2);
  const double e2 = orient3d_sign(p, q, t2, t0);
  return (e0 > 0.0 && e1 > 0.0 && e2 > 0.0) || (e0 < 0.0 && e1 < 0.0 && e2 < 0.0);
}

namespace {

using Edge = std::pair<PointIndex, PointIndex>;  // smaller first

inline std::uint64_t edge_word(PointIndex a, PointIndex b) noexcept { return std::uint64_t{a} << 32 | b; }

// Where recovery looks things up: presence of an edge, the first record that
// starts a walk, and the relinking after a refill. The literal form scans and
// rebuilds; the fast one keeps counts and per-vertex lists up to date.
class Lookup {
 public:
  Lookup(TetMesh& mesh, const std::vector<Edge>& edges, bool literal)
      : mesh_(mesh), literal_(literal), counts_(literal ? 0 : edges.size()) {
    if (literal_) return;
    for (const Edge& e : edges) counts_.try_emplace(edge_word(e.first, e.second), 0);
    by_vertex_.resize(mesh_.points.size());
    for (std::size_t r = 0; r < mesh_.tets.size(); ++r)
      if (!mesh_.tets[r].dead) add(static_cast<Record>(r), +1);
  }

  bool present(PointIndex a, PointIndex b) const {
    if (!literal_) return *counts_.find(edge_word(a, b)) > 0;
    for (const Tet& t : mesh_.tets)
      if (!t.dead && t.has(a) && t.has(b)) return true;
    return false;
  }

  // The live records with vertex a, in record order.
  std::vector<Record> around(PointIndex a) const {
    std::vector<Record> out;
    around_edge(a, a, out);
    return out;
  }

  // The live records with vertices a and b (a alone where b is a), in record
  // order, into `out`.
  void around_edge(PointIndex a, PointIndex b, std::vector<Record>& out) const {
    out.clear();
    if (literal_) {
      for (std::size_t r = 0; r < mesh_.tets.size(); ++r)
        if (!mesh_.tets[r].dead && mesh_.tets[r].has(a) && mesh_.tets[r].has(b)) out.push_back(static_cast<Record>(r));
      return;
    }
    // Read only: refills are drawn ahead side by side.
    for (Record r : by_vertex_[a])
      if (!mesh_.tet(r).dead && (b == a || mesh_.tet(r).has(b))) out.push_back(r);
    std::sort(out.begin(), out.end());
  }

  // How many records around_edge(a, .) reads.
  std::size_t listed(PointIndex a) const { return literal_ ? mesh_.tets.size() : by_vertex_[a].size(); }

  // The pipe records are dead and `fresh` appended: update the lookups and links.
  void replaced(std::span<const Record> pipe, std::span<const Record> fresh) {
    if (literal_) {
      tet_adjacency(mesh_);
      return;
    }
    std::vector<Record> outer;
    for (Record r : pipe) {
      add(r, -1);
      for (Record n : mesh_.tet(r).n)
        if (n >= 0 && !mesh_.tet(n).dead) outer.push_back(n);
    }
    for (Record r : fresh) add(r, +1);
    link_fresh(mesh_, fresh, outer);
  }

 private:
  void add(Record r, int sign) {
    const Quad& v = mesh_.tet(r).v;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) {
        const PointIndex lo = std::min(v[i], v[j]), hi = std::max(v[i], v[j]);
        if (std::int32_t* c = counts_.find(edge_word(lo, hi))) *c += sign;
      }
    if (sign > 0)
      for (PointIndex p : v) {
        // Points made since (the apexes of cones) join as they come.
        if (p >= by_vertex_.size()) by_vertex_.resize(p + std::size_t{1});
        by_vertex_[p].push_back(r);
      }
    else
      // A record replaced here leaves its vertices' lists: a hub's list
      // would otherwise grow with every refill about it, and each look at an
      // edge there read the dead again. (Records killed elsewhere stay, and
      // the reads skip them.)
      for (PointIndex p : v)
        if (p < by_vertex_.size()) std::erase(by_vertex_[p], r);
  }

  TetMesh& mesh_;
  bool literal_;
  FlatMap<std::uint64_t, std::int32_t, WordHash> counts_;
  std::vector<std::vector<Record>> by_vertex_;
};

// The work one refill may do, in candidate-face tests: a few times what a
// refill takes on a sound envelope. On a near-degenerate one (a node next to
// another, a slab a millionth thick) every test is exact and a refill that
// cannot close ran its iteration budget for seconds; larger cavities are
// left to the points on the envelope (on a 100 x 1 x 1 box skin of 8 x 8
// squares a face, a cap of 2^16 or more spent the flips' whole budget on
// refills that failed, and the envelope was refused).
constexpr std::size_t kRefillWork = std::size_t{1} << 13;

// The refill of one pipe's cavity; returns the new records, or nothing when the
// attempt is abandoned.
struct Refill {
  const TetMesh& mesh;
  PointIndex a, b;
  std::size_t& work;  // candidate-face tests made, added to
  std::size_t limit = kRefillWork;  // the work past which the attempt is abandoned

  const Point3& P(PointIndex i) const { return mesh.point(i); }
  double orient(PointIndex p, PointIndex q, PointIndex r, PointIndex s) const { return mesh.orient(p, q, r, s); }

  bool run(const std::vector<Tri>& boundary, const std::vector<PointIndex>& vertices, std::vector<Quad>& out) const {
    // The front, ordered by key: the face taken next is the one of smallest key.
    std::map<FaceKey, Tri> front;
    for (const Tri& f : boundary) front[face_key(f)] = f;
    const std::size_t budget = 50 * (boundary.size() + vertices.size()) + 200;
    std::size_t used = 0;
    std::vector<PointIndex> candidates;
    // The apex for face F (the front without F's key), or -1; with `ab_only`,
    // only the edge's own end points are tried.
    auto choose = [&](const FaceKey& fkey, const Tri& F, bool ab_only) -> std::int64_t {
      work += vertices.size() * front.size();
      const Point3 centroid{(P(F[0])[0] + P(F[1])[0] + P(F[2])[0]) / 3.0,
                            (P(F[0])[1] + P(F[1])[1] + P(F[2])[1]) / 3.0,
                            (P(F[0])[2] + P(F[1])[2] + P(F[2])[2]) / 3.0};
      // v may be F's apex: on its open side, and seen from its centroid
      // past every other face of the front.
      auto admissible = [&](PointIndex v) {
        if (v == F[0] || v == F[1] || v == F[2]) return false;
        if (!(orient(F[0], F[1], F[2], v) > 0.0) || mesh.flat(F[0], F[1], F[2], v)) return false;
        for (const auto& [key, G] : front)
          if (key != fkey && segment_crosses_triangle(centroid, P(v), P(G[0]), P(G[1]), P(G[2]))) return false;
        return true;
      };
      // Only the edge's end points can be taken: where neither is
      // admissible, the other vertices need not be looked at.
      if (ab_only && !admissible(a) && !admissible(b)) return -1;
      // Whether w lies strictly inside the tetrahedron of F and v.
      auto inside = [&](PointIndex w, PointIndex v) {
        return orient(w, F[1], F[2], v) > 0.0 && orient(F[0], w, F[2], v) > 0.0 && orient(F[0], F[1], w, v) > 0.0 &&
               orient(F[0], F[1], F[2], w) > 0.0;
      };
      // The new tetrahedron must not cut through the rest of the front: none
      // of its new edges crosses a front face, and no edge of a front face
      // crosses one of its new faces (a shared vertex is no crossing).
      auto clear_of_front = [&](PointIndex v) {
        for (const auto& [key, G] : front) {
          if (key == fkey) continue;
          for (int i = 0; i < 3; ++i) {
            if (segment_crosses_triangle(P(F[i]), P(v), P(G[0]), P(G[1]), P(G[2]))) return false;
            const PointIndex g0 = G[i], g1 = G[(i + 1) % 3];
            for (int j = 0; j < 3; ++j)
              if (segment_crosses_triangle(P(g0), P(g1), P(F[j]), P(F[(j + 1) % 3]), P(v))) return false;
          }
        }
        return true;
      };
      if (ab_only) {
        // An end point is taken when no admissible vertex lies inside its
        // tetrahedron: asked of the few vertices inside rather than of all
        // (each admissibility test runs over the whole front, and the front
        // is scanned face by face for one that takes an end point).
        auto taken = [&](PointIndex v) {
          if (std::find(vertices.begin(), vertices.end(), v) == vertices.end() || !admissible(v)) return false;
          for (PointIndex w : vertices)
            if (w != v && inside(w, v) && admissible(w)) return false;
          return clear_of_front(v);
        };
        if (taken(a)) return a;
        if (taken(b)) return b;
        return -1;
      }
      candidates.clear();
      for (PointIndex v : vertices)
        if (admissible(v)) candidates.push_back(v);
      auto valid = [&](PointIndex v) {
        for (PointIndex w : candidates)
          if (w != v && inside(w, v)) return false;
        return clear_of_front(v);
      };
      auto is_candidate = [&](PointIndex v) {
        return std::find(candidates.begin(), candidates.end(), v) != candidates.end();
      };
      if (is_candidate(a) && valid(a)) return a;
      if (is_candidate(b) && valid(b)) return b;
      // Empty-sphere rule: no other candidate strictly inside the sphere through
      // F and v.
      for (PointIndex v : candidates) {
        bool empty = true;
        for (PointIndex w : candidates)
          if (w != v && insphere_sign(P(F[0]), P(F[1]), P(F[2]), P(v), P(w)) > 0.0) {
            empty = false;
            break;
          }
        if (empty && valid(v)) return v;
      }
      for (PointIndex v : candidates)
        if (valid(v)) return v;
      return -1;
    };
    while (!front.empty()) {
      if (used >= budget || work > limit) return false;
      ++used;
      // Front order: the first face, by key, that takes an end point of the
      // edge as its apex (the tetrahedra around the edge come first); else the
      // first face.
      auto pick = front.end();
      std::int64_t apex = -1;
      for (auto it = front.begin(); it != front.end() && apex < 0; ++it) {
        apex = choose(it->first, it->second, true);
        if (apex >= 0) pick = it;
      }
      if (apex < 0) {
        pick = front.begin();
        apex = choose(pick->first, pick->second, false);
      }
      const Tri F = pick->second;
      front.erase(pick);
      if (apex < 0) return false;
      const auto x = static_cast<PointIndex>(apex);
      out.push_back({F[0], F[1], F[2], x});
      const std::array<std::array<PointIndex, 3>, 3> sides{{{F[0], F[1], F[2]}, {F[1], F[2], F[0]}, {F[2], F[0], F[1]}}};
      for (const auto& [p, q, r] : sides) {
        const Tri side = orient(p, q, x, r) > 0.0 ? Tri{q, p, x} : Tri{p, q, x};
        const FaceKey key = face_key(side);
        auto it = front.find(key);
        if (it != front.end()) {
          // The face closes against the unfilled part only when the new
          // record lies on its open side; else the records would overlap.
          const Tri& G = it->second;
          if (!(orient(G[0], G[1], G[2], r) > 0.0)) return false;
          front.erase(it);
        } else {
          front.emplace(key, side);
        }
      }
    }
    for (const Quad& q : out)
      if ((q[0] == a || q[1] == a || q[2] == a || q[3] == a) && (q[0] == b || q[1] == b || q[2] == b || q[3] == b))
        return true;
    return false;
  }
};

// The orientation of four points of the mesh, zero for four points on one
// plane of the envelope (see SurfacePlanes): what recovery takes for their
// true position when it chooses the records in a segment's way.
double true_orient(const TetMesh& mesh, PointIndex a, PointIndex b, PointIndex c, PointIndex d) {
  return mesh.flat(a, b, c, d) ? 0.0 : mesh.orient(a, b, c, d);
}

// Whether the open segment (p, q) meets the closed triangle t (neither end
// point is a vertex of t nor lies on it: both are vertices of a
// tetrahedralisation that holds t).
bool segment_meets_triangle(const TetMesh& mesh, PointIndex p, PointIndex q, const Tri& t) {
  const double sp = true_orient(mesh, t[0], t[1], t[2], p), sq = true_orient(mesh, t[0], t[1], t[2], q);
  if ((sp > 0.0 && sq > 0.0) || (sp < 0.0 && sq < 0.0)) return false;
  if (sp != 0.0 && sq != 0.0) {
    const double e0 = true_orient(mesh, p, q, t[0], t[1]), e1 = true_orient(mesh, p, q, t[1], t[2]),
                 e2 = true_orient(mesh, p, q, t[2], t[0]);
    return (e0 >= 0.0 && e1 >= 0.0 && e2 >= 0.0) || (e0 <= 0.0 && e1 <= 0.0 && e2 <= 0.0);
  }
  if (sp != 0.0 || sq != 0.0) return false;  // only an end point on the plane
  // Coplanar: in the projection where the triangle is not flat, the segment
  // meets the triangle through one of its closed edges.
  const Point3 &t0 = mesh.point(t[0]), &t1 = mesh.point(t[1]), &t2 = mesh.point(t[2]);
  int drop = 0;
  double best = 0.0;
  for (int axis = 0; axis < 3; ++axis) {
    const int i = (axis + 1) % 3, j = (axis + 2) % 3;
    const double o = std::fabs(orient2d({t0[i], t0[j]}, {t1[i], t1[j]}, {t2[i], t2[j]}));
    if (o > best) best = o, drop = axis;
  }
  const int i = (drop + 1) % 3, j = (drop + 2) % 3;
  const Point3 &pp = mesh.point(p), &qq = mesh.point(q);
  const Point2 P{pp[i], pp[j]}, Q{qq[i], qq[j]};
  const std::array<Point2, 3> T{{{t0[i], t0[j]}, {t1[i], t1[j]}, {t2[i], t2[j]}}};
  for (int e = 0; e < 3; ++e) {
    const Point2 &u = T[e], &v = T[(e + 1) % 3];
    const double o1 = orient2d(P, Q, u), o2 = orient2d(P, Q, v), o3 = orient2d(u, v, P), o4 = orient2d(u, v, Q);
    if ((o1 > 0.0 && o2 > 0.0) || (o1 < 0.0 && o2 < 0.0) || (o3 > 0.0 && o4 > 0.0) || (o3 < 0.0 && o4 < 0.0))
      continue;
    return true;  // crossing, touching or collinear overlap (a vertex on the segment is refused later)
  }
  return false;
}

// Whether the open segment (a, b) meets the closed record t anywhere but at
// a or b.
bool segment_meets_record(const TetMesh& mesh, const Tet& t, PointIndex a, PointIndex b) {
  const bool has_a = t.has(a), has_b = t.has(b);
  if (has_a && has_b) return true;
  if (has_a || has_b) {
    // From the shared end, the segment starts into the record exactly when
    // the other end lies on the inner side (or the plane) of the three faces
    // through the shared end.
    const PointIndex from = has_a ? a : b, to = has_a ? b : a;
    for (int k = 0; k < 4; ++k) {
      if (t.v[k] == from) continue;
      const Tri f = t.face(k);
      if (kInward[k] * true_orient(mesh, f[0], f[1], f[2], to) < 0.0) return false;
    }
    return true;
  }
  for (int k = 0; k < 4; ++k)
    if (segment_meets_triangle(mesh, a, b, t.face(k))) return true;
  return false;
}

// Whether v lies on the open segment (a, b).
bool on_open_segment(const Point3& v, const Point3& a, const Point3& b) {
  for (int axis = 0; axis < 3; ++axis) {
    const int i = (axis + 1) % 3, j = (axis + 2) % 3;
    if (orient2d({a[i], a[j]}, {b[i], b[j]}, {v[i], v[j]}) != 0.0) return false;
  }
  for (int d = 0; d < 3; ++d)
    if (a[d] != b[d]) return (a[d] < v[d] && v[d] < b[d]) || (b[d] < v[d] && v[d] < a[d]);
  return false;
}

// The polygon of the records about the edge (u, v), each (u, v, p, q)
// linking p and q: its vertices in order from the first record's, into
// `poly`; false when the links do not close into one ring.
bool ring_polygon(const TetMesh& mesh, std::span<const Record> ring, PointIndex u, PointIndex v,
                  std::vector<PointIndex>& poly) {
  std::vector<std::array<PointIndex, 2>> links;
  for (Record r : ring) {
    std::array<PointIndex, 2> pq{};
    std::size_t n = 0;
    for (PointIndex x : mesh.tet(r).v)
      if (x != u && x != v) pq[n++] = x;
    links.push_back(pq);
  }
  poly.assign({links[0][0], links[0][1]});
  std::vector<bool> used(links.size(), false);
  used[0] = true;
  while (poly.size() < links.size()) {
    bool next = false;
    for (std::size_t i = 0; i < links.size() && !next; ++i)
      for (std::size_t e = 0; e < 2 && !next && !used[i]; ++e)
        if (links[i][e] == poly.back()) used[i] = next = true, poly.push_back(links[i][1 - e]);
    if (!next) return false;
  }
  // The one link left closes the ring.
  const auto last = static_cast<std::size_t>(std::find(used.begin(), used.end(), false) - used.begin());
  return last < used.size() && ((links[last][0] == poly.back() && links[last][1] == poly.front()) ||
                                (links[last][1] == poly.back() && links[last][0] == poly.front()));
}

// When the open segment (a, b) crosses exactly one edge (u, v), the pipe is
// the ring of records around that edge (a and b among the ring's vertices).
// Removing the edge replaces the ring by the pairs of records (t, u), (t, v)
// over the triangles t of a triangulation of the ring polygon that holds the
// diagonal (a, b), each triangle strictly between u and v (all positive, same
// boundary: the same region). Returns whether such a triangulation exists.
bool remove_crossed_edge(const TetMesh& mesh, const std::vector<Record>& pipe, PointIndex a, PointIndex b,
                         std::vector<Quad>& made) {
  const Quad& first = mesh.tet(pipe.front()).v;
  PointIndex u = 0, v = 0;
  bool found = false;
  for (int i = 0; i < 4 && !found; ++i)
    for (int j = i + 1; j < 4 && !found; ++j) {
      const PointIndex x = first[i], y = first[j];
      if (x == a || x == b || y == a || y == b) continue;
      found = std::all_of(pipe.begin(), pipe.end(), [&](Record r) { return mesh.tet(r).has(x) && mesh.tet(r).has(y); });
      if (found) u = x, v = y;
    }
  if (!found || pipe.size() < 3) return false;
  std::vector<PointIndex> ring;
  if (!ring_polygon(mesh, pipe, u, v, ring)) return false;
  const std::size_t m = ring.size();
  const auto ia = static_cast<std::size_t>(std::find(ring.begin(), ring.end(), a) - ring.begin());
  const auto ib = static_cast<std::size_t>(std::find(ring.begin(), ring.end(), b) - ring.begin());
  if (ia == m || ib == m) return false;
  for (const double sense : {1.0, -1.0}) {
    // Triangle (i, j, k) of ring positions, in ring order: u strictly on its
    // positive side and v on its negative one (or the reverse, by `sense`).
    auto fits = [&](std::size_t i, std::size_t j, std::size_t k) {
      const PointIndex x = ring[i % m], y = ring[j % m], z = ring[k % m];
      return sense * mesh.orient(x, y, z, u) > 0.0 && sense * mesh.orient(x, y, z, v) < 0.0 && !mesh.flat(x, y, z, u) &&
             !mesh.flat(x, y, z, v);
    };
    // Triangulates the chain of positions from..to (to > from, cyclic): split
    // by dynamic programming over the apex of each span's first triangle.
    auto chain = [&](std::size_t from, std::size_t to, std::vector<std::array<std::size_t, 3>>& tris) {
      const std::size_t n = to - from + 1;
      std::vector<std::vector<std::size_t>> apex(n, std::vector<std::size_t>(n, 0));  // 0: none
      for (std::size_t len = 2; len < n; ++len)
        for (std::size_t i = 0; i + len < n; ++i) {
          const std::size_t k = i + len;
          for (std::size_t j = i + 1; j < k && !apex[i][k]; ++j) {
            if ((j - i > 1 && !apex[i][j]) || (k - j > 1 && !apex[j][k])) continue;
            if (fits(from + i, from + j, from + k)) apex[i][k] = j;
          }
        }
      if (n > 2 && !apex[0][n - 1]) return false;
      std::vector<std::array<std::size_t, 2>> todo;
      if (n > 2) todo.push_back({0, n - 1});
      while (!todo.empty()) {
        const auto [i, k] = todo.back();
        todo.pop_back();
        const std::size_t j = apex[i][k];
        tris.push_back({from + i, from + j, from + k});
        if (j - i > 1) todo.push_back({i, j});
        if (k - j > 1) todo.push_back({j, k});
      }
      return true;
    };
    const std::size_t lo = std::min(ia, ib), hi = std::max(ia, ib);
    std::vector<std::array<std::size_t, 3>> tris;
    if (!chain(lo, hi, tris) || !chain(hi, lo + m, tris)) continue;
    made.clear();
    for (const auto& t : tris) {
      const PointIndex x = ring[t[0] % m], y = ring[t[1] % m], z = ring[t[2] % m];
      made.push_back(sense > 0.0 ? Quad{x, y, z, u} : Quad{x, z, y, u});
      made.push_back(sense > 0.0 ? Quad{x, z, y, v} : Quad{x, y, z, v});
    }
    return true;
  }
  return false;
}

constexpr int kExtraLayers = 2;

// The pipe of the edge (a, b): every record whose closure the open segment
// meets, grown across faces from the records at a (those the segment meets
// are connected), in record order. A segment through an edge or along a face
// takes every record around that edge or on that face, so coplanar points
// cost no special case. `looked` receives every record read (its vertices or
// its links): records are never changed in place, only killed, and a record
// new since then that holds a or links to the pipe implies the death of one
// of them, so while all of these live, the pipe is the same.
std::vector<Record> find_pipe(const TetMesh& mesh, const Lookup& lookup, PointIndex a, PointIndex b,
                              std::vector<Record>& looked) {
  std::vector<Record> pipe;
  std::vector<Record> stack;
  looked.clear();
  std::unordered_set<Record> read;  // what `looked` holds
  auto seen = [&](Record r) { return read.contains(r); };
  for (Record r : lookup.around(a)) {
    looked.push_back(r);
    read.insert(r);
    if (segment_meets_record(mesh, mesh.tet(r), a, b)) {
      pipe.push_back(r);
      stack.push_back(r);
    }
  }
  while (!stack.empty()) {
    const Tet& t = mesh.tet(stack.back());
    stack.pop_back();
    for (int k = 0; k < 4; ++k) {
      const Record n = t.n[k];
      if (n < 0 || t.c[k] || seen(n)) continue;
      looked.push_back(n);
      read.insert(n);
      if (mesh.tet(n).dead) continue;
      if (segment_meets_record(mesh, mesh.tet(n), a, b)) {
        pipe.push_back(n);
        stack.push_back(n);
      }
    }
  }
  std::sort(pipe.begin(), pipe.end());
  // A constrained face stays a face of the refill only on the cavity's
  // boundary; two records at a on either side of one leave the pipe empty.
  for (Record r : pipe) {
    const Tet& t = mesh.tet(r);
    for (int k = 0; k < 4; ++k)
      if (t.c[k] && std::binary_search(pipe.begin(), pipe.end(), t.n[k])) return {};
  }
  return pipe;
}

// Whether a vertex of the pipe lies on the open segment (a, b): then no
// tetrahedralisation of these points holds the edge.
bool blocked_pipe(const TetMesh& mesh, const std::vector<Record>& pipe, PointIndex a, PointIndex b) {
  for (Record r : pipe)
    for (PointIndex v : mesh.tet(r).v)
      if (v != a && v != b && on_open_segment(mesh.point(v), mesh.point(a), mesh.point(b))) return true;
  return false;
}

// The advancing-front refill of the cavity for the edge (a, b): from the
// cavity's outer faces, turned to face into it, and its vertices. A function
// of the cavity's records alone (never changed in place).
bool refill_cavity(const TetMesh& mesh, const std::vector<Record>& cavity, PointIndex a, PointIndex b,
                   std::vector<Quad>& made, std::size_t& work) {
  // Searched rather than scanned: a cavity grown by layers holds hundreds of
  // records, and the scans were a twentieth of an extruded gear's fill.
  std::vector<Record> sorted;
  if (!std::is_sorted(cavity.begin(), cavity.end())) {
    sorted = cavity;
    std::sort(sorted.begin(), sorted.end());
  }
  const std::vector<Record>& members = sorted.empty() ? cavity : sorted;
  auto in_cavity = [&](Record r) { return std::binary_search(members.begin(), members.end(), r); };
  std::vector<Tri> boundary;
  std::vector<PointIndex> vertices;  // in the order first met
  std::unordered_set<PointIndex> met;
  met.reserve(4 * cavity.size());
  for (Record r : cavity) {
    const Tet& t = mesh.tet(r);
    for (int k = 0; k < 4; ++k) {
      if (t.n[k] >= 0 && in_cavity(t.n[k])) continue;
      const Tri f = t.face(k);
      boundary.push_back(mesh.orient(f[0], f[1], f[2], t.v[k]) >= 0.0 ? f : Tri{f[1], f[0], f[2]});
    }
    for (PointIndex v : t.v)
      if (met.insert(v).second) vertices.push_back(v);
  }
  made.clear();
  return Refill{mesh, a, b, work}.run(boundary, vertices, made);
}

// The refill of a pipe, drawn ahead (in parallel) for the pipe an edge had
// then; used when the edge's turn finds the same pipe.
struct PipeRefill {
  std::vector<Record> pipe;  // empty: none drawn
  bool ok = false;
  std::vector<Quad> made;
  std::size_t work = 0;
};

// Draws the refill of the pipe of (a, b) when the cheap removal of a crossed
// edge will not do; leaves `out.pipe` empty otherwise.
void draw_refill(const TetMesh& mesh, const Lookup& lookup, PointIndex a, PointIndex b, PipeRefill& out) {
  std::vector<Record> looked;
  out.pipe.clear();
  std::vector<Record> pipe = find_pipe(mesh, lookup, a, b, looked);
  if (pipe.empty() || blocked_pipe(mesh, pipe, a, b) || remove_crossed_edge(mesh, pipe, a, b, out.made)) return;
  out.work = 0;
  out.ok = refill_cavity(mesh, pipe, a, b, out.made, out.work);
  out.pipe = std::move(pipe);
}

// Replaces the records of `cavity` by `made`. The constrained faces of the
// cavity's boundary, which the refill keeps as faces: the records that hold
// them now are constrained there too.
void commit_refill(TetMesh& mesh, Lookup& lookup, std::span<const Record> cavity, std::span<const Quad> made) {
  std::vector<FaceKey> kept;
  for (Record r : cavity) {
    const Tet& t = mesh.tet(r);
    for (int k = 0; k < 4; ++k)
      if (t.c[k]) kept.push_back(face_key(t.face(k)));
  }
  for (Record r : cavity) mesh.tet(r).dead = true;
  std::vector<Record> fresh;
  for (const Quad& q : made) {
    fresh.push_back(static_cast<Record>(mesh.tets.size()));
    Tet t{q};
    for (int k = 0; k < 4 && !kept.empty(); ++k)
      t.c[k] = std::find(kept.begin(), kept.end(), face_key(t.face(k))) != kept.end();
    mesh.tets.push_back(t);
  }
  mesh.inside.resize(mesh.tets.size(), 0);
  lookup.replaced(cavity, fresh);
}

// Whether every point of the envelope (or of the lattice) that the cavity's
// records hold is a vertex of the refill. A cavity grown by layers can take
// in a point's whole star, and the refill, which works from the cavity's
// outer faces, may then close over the point: an envelope node would leave
// the tetrahedralisation for good, the faces about it split towards it
// round after round. Points that recovery made are left free to go, as they
// always were: keeping them too changed fills that conform, and made a fan
// of 512 segments nine times slower.
bool keeps_vertices(const TetMesh& mesh, std::span<const Record> cavity, std::span<const Quad> made) {
  std::vector<PointIndex> now;
  now.reserve(4 * made.size());
  for (const Quad& q : made) now.insert(now.end(), q.begin(), q.end());
  std::sort(now.begin(), now.end());
  for (Record r : cavity)
    for (PointIndex v : mesh.tet(r).v)
      if (v < mesh.super && !std::binary_search(now.begin(), now.end(), v)) return false;
  return true;
}

// One attempt at the missing edge (a, b); true when a refill was committed.
// `looked` receives what the attempt read (as find_pipe). `ahead`, when not
// null, is a refill drawn ahead, used if drawn for this pipe.
bool restore_edge(TetMesh& mesh, Lookup& lookup, PointIndex a, PointIndex b, std::vector<Record>& looked,
                  const PipeRefill* ahead, std::size_t& work) {
  const std::vector<Record> pipe = find_pipe(mesh, lookup, a, b, looked);
  if (pipe.empty() || blocked_pipe(mesh, pipe, a, b)) return false;
  // When the pipe alone does not refill (the front found no apex for some
  // face), the records around it join, one layer at a time, for more room.
  std::vector<Record> cavity = pipe;
  std::vector<Quad> made;
  for (int layer = 0; !remove_crossed_edge(mesh, pipe, a, b, made); ++layer) {
    if (layer == 0 && ahead && ahead->pipe == cavity) {
      work += ahead->work;
      if (ahead->ok && keeps_vertices(mesh, cavity, ahead->made)) {
        made = ahead->made;
        break;
      }
    } else if (refill_cavity(mesh, cavity, a, b, made, work) && keeps_vertices(mesh, cavity, made)) {
      break;
    }
    if (layer == kExtraLayers) return false;
    // The cavity is in record order here; what joins it, once each.
    const std::size_t n = cavity.size();
    auto in_cavity = [&](Record r) { return std::binary_search(cavity.begin(), cavity.begin() + n, r); };
    for (std::size_t i = 0; i < n; ++i)
      for (Record nb : mesh.tet(cavity[i]).n) {
        if (nb >= 0) looked.push_back(nb);
        if (nb >= 0 && !mesh.tet(nb).dead && !mesh.tet(nb).any_constrained() && !in_cavity(nb)) cavity.push_back(nb);
      }
    std::sort(cavity.begin(), cavity.end());
    cavity.erase(std::unique(cavity.begin(), cavity.end()), cavity.end());
    if (cavity.size() == n) return false;
  }
  commit_refill(mesh, lookup, cavity, made);
  return true;
}

}  // namespace

std::vector<std::pair<PointIndex, PointIndex>> recover_edges(TetMesh& mesh, std::span<const Tri> faces,
                                                             const store::InterruptCheck& interrupt, bool literal,
                                                             std::int64_t* budget) {
  std::vector<Edge> edges;
  edges.reserve(3 * faces.size());
  for (const Tri& f : faces)
    for (int i = 0; i < 3; ++i) {
      const PointIndex p = f[i], q = f[(i + 1) % 3];
      edges.push_back({std::min(p, q), std::max(p, q)});
    }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  Lookup lookup(mesh, edges, literal);
  std::vector<Edge> missing;
  // What each failed attempt read, by edge: the edge is tried again only
  // once one of those records has died (else the attempt would fail alike).
  std::vector<Record> looked;
  // With more than one thread, the refills (the costly part, and on flat
  // faces of cospherical points nearly always a failure) are first drawn in
  // parallel for the pipes as the pass finds them; an edge whose turn finds
  // the same pipe takes the result, which depends on the pipe's records
  // alone: the same records for any number of threads.
  const bool draw_ahead = !literal && parallel::max_threads() > 1;
  std::vector<PipeRefill> drawn;
  FlatMap<std::uint64_t, std::uint32_t, WordHash> failed_at(edges.size());
  std::vector<std::vector<Record>> failed_view;
  auto unchanged = [&](const Edge& e) {
    const std::uint32_t* k = failed_at.find(edge_word(e.first, e.second));
    if (!k) return false;
    const std::vector<Record>& view = failed_view[*k];
    return std::all_of(view.begin(), view.end(), [&](Record r) { return !mesh.tet(r).dead; });
  };
  // A refill may take out another envelope edge while it restores one, so
  // passes go on while they shrink the missing list; two passes in a row
  // without a new best end the flips (the Steiner points take over).
  std::size_t best = edges.size() + 1;
  for (int stale = 0;;) {
    interrupt();
    missing.clear();
    for (const Edge& e : edges)
      if (!lookup.present(e.first, e.second)) missing.push_back(e);
    if (missing.size() < best) {
      best = missing.size();
      stale = 0;
    } else if (++stale == 2) {
      return missing;
    }
    if (missing.empty() || (budget && *budget < 0)) return missing;
    bool progress = false;
    // In batches: the refills of a batch drawn ahead in parallel, then its
    // edges in order; the interrupt is polled between batches (on a
    // near-degenerate envelope every predicate is exact and refills are
    // slow). The work of each attempt, a function of its pipe alone, is
    // counted in edge order against `budget`, so the flips stop at the same
    // edge for any number of threads.
    constexpr std::size_t kBatch = 64;
    drawn.resize(std::max(drawn.size(), missing.size()));
    for (std::size_t first = 0; first < missing.size(); first += kBatch) {
      interrupt();
      const std::size_t last = std::min(missing.size(), first + kBatch);
      if (draw_ahead)
        parallel::for_chunks(last - first, 4, [&](parallel::Index begin, parallel::Index end) {
          for (parallel::Index i = first + begin; i < first + end; ++i) {
            drawn[i].pipe.clear();
            if (!unchanged(missing[i])) draw_refill(mesh, lookup, missing[i].first, missing[i].second, drawn[i]);
          }
        });
      for (std::size_t i = first; i < last; ++i) {
        const Edge& e = missing[i];
        if (lookup.present(e.first, e.second) || unchanged(e)) continue;
        std::size_t work = 0;
        const bool restored =
            restore_edge(mesh, lookup, e.first, e.second, looked, draw_ahead ? &drawn[i] : nullptr, work);
        if (restored) {
          progress = true;
        } else {
          const auto [k, added] =
              failed_at.try_emplace(edge_word(e.first, e.second), static_cast<std::uint32_t>(failed_view.size()));
          if (added) failed_view.emplace_back();
          failed_view[*k] = looked;
        }
        if (budget) {
          *budget -= static_cast<std::int64_t>(work);
          if (*budget < 0) return missing;
        }
      }
    }
    if (!progress) return missing;
  }
}

namespace {

// How many of the records `made` the open segment (a, b) meets; each test
// is a unit of work.
std::size_t met_by(const TetMesh& mesh, std::span<const Quad> made, PointIndex a, PointIndex b, std::int64_t& work) {
  std::size_t n = 0;
  for (const Quad& q : made) {
    ++work;
    const Tet t{q};
    // A record about the edge itself is no longer in its way.
    if (!(t.has(a) && t.has(b)) && segment_meets_record(mesh, t, a, b)) ++n;
  }
  return n;
}

// Single flips that shrink the pipe of a missing edge (the records its
// segment meets), one at a time, each the one that shrinks it most: a 2-3
// flip across a face between two records of the pipe, or the removal of an
// edge of the pipe, its ring retriangulated so that the segment meets the
// fewest new records. Envelope edges and faces, and constrained faces, are
// never flipped away, so what is recovered stays.
class PipeFlips {
 public:
  PipeFlips(TetMesh& mesh, Lookup& lookup, std::span<const Tri> faces, int deep)
      : mesh_(mesh), lookup_(lookup), deep_(deep) {
    for (const Tri& f : faces) {
      faces_.push_back(face_key(f));
      for (int i = 0; i < 3; ++i) edges_.push_back(edge_word(std::min(f[i], f[(i + 1) % 3]), std::max(f[i], f[(i + 1) % 3])));
    }
    std::sort(faces_.begin(), faces_.end());
    std::sort(edges_.begin(), edges_.end());
  }

  // One flip that shrinks the pipe of (a, b), or two that shrink it
  // together where no one flip does, or (`deep` levels) the removal of an
  // edge of the pipe after the edges that block its ring; false when none
  // does. Adds the work spent to `work`.
  bool shrink(PointIndex a, PointIndex b, std::vector<Record>& looked, std::int64_t& work) {
    std::vector<Flip> flips;
    if (!flips_about(a, b, looked, work, flips)) return false;
    for (const Flip& f : flips) {
      if (f.gain <= 0) break;
      if (replaces(f.cavity, f.made)) {
        commit(f);
        return true;
      }
    }
    // Each flip that grows the pipe by at most one record, best first, then
    // the best flip after it: kept when the two shrink the pipe, else
    // undone (the same records again, renumbered, so the flips about the
    // pipe are listed anew for the next try).
    constexpr std::size_t kTries = 8;
    for (std::size_t i = 0; i < kTries && i < flips.size() && flips[i].gain >= -1; ++i) {
      const Flip first = flips[i];
      if (!replaces(first.cavity, first.made)) continue;
      Trial trial;
      apply(trial, first);
      std::vector<Flip> next;
      if (flips_about(a, b, looked, work, next))
        for (const Flip& f : next) {
          if (first.gain + f.gain <= 0) break;
          if (replaces(f.cavity, f.made)) {
            commit(f);
            return true;
          }
        }
      undo(trial);
      if (!flips_about(a, b, looked, work, flips)) return false;
    }
    return deep_ > 0 && deep(a, b, looked, work);
  }

 private:
  // Rings of more than this many records are not removed: the programme
  // grows as the cube of the ring, and the long rings about a hub rarely fit.
  static constexpr std::size_t kLongestRing = 9;
  // The work one search for blocking edges may take before it stops
  // looking further (the levels multiply: 18 edges about a ring of 9).
  static constexpr std::int64_t kDeepWork = 200000;

  struct Flip {
    std::ptrdiff_t gain = 0;         // records of the pipe less
    std::vector<Record> cavity;      // ascending
    std::vector<Quad> made;
    std::vector<Quad> key;           // `made` in a form that does not depend on record order
  };

  std::vector<Record> commit(const Flip& f) {
    const auto first = static_cast<Record>(mesh_.tets.size());
    commit_refill(mesh_, lookup_, f.cavity, f.made);
    std::vector<Record> fresh;
    for (auto r = first; r < static_cast<Record>(mesh_.tets.size()); ++r) fresh.push_back(r);
    return fresh;
  }

  // Flips made on trial: the records they left (`live`) and the ones they
  // took out of the mesh as it stood (`taken`), so that one refill undoes
  // them.
  struct Trial {
    std::vector<Record> live;
    std::vector<std::pair<Record, Quad>> taken;
  };
  void apply(Trial& trial, const Flip& f) {
    for (Record r : f.cavity) {
      const auto at = std::find(trial.live.begin(), trial.live.end(), r);
      if (at != trial.live.end()) trial.live.erase(at);
      else trial.taken.push_back({r, mesh_.tet(r).v});
    }
    for (Record r : commit(f)) trial.live.push_back(r);
  }
  void merge(Trial& into, const Trial& from) {
    for (const auto& [r, q] : from.taken) {
      const auto at = std::find(into.live.begin(), into.live.end(), r);
      if (at != into.live.end()) into.live.erase(at);
      else into.taken.push_back({r, q});
    }
    into.live.insert(into.live.end(), from.live.begin(), from.live.end());
  }
  void undo(Trial& trial) {
    std::sort(trial.live.begin(), trial.live.end());
    std::vector<Quad> old;
    for (const auto& [r, q] : trial.taken) old.push_back(q);
    commit_refill(mesh_, lookup_, trial.live, old);
    trial = {};
  }
  // The removal of the edge uv as `f`, when it is not the envelope's and
  // replaces its ring exactly.
  bool removal(PointIndex u, PointIndex v, PointIndex a, PointIndex b, Flip& f, std::int64_t& work) {
    std::size_t cost = 0;
    if (std::binary_search(edges_.begin(), edges_.end(), edge_word(std::min(u, v), std::max(u, v)))) return false;
    if (!remove_edge(u, v, a, b, f.cavity, f.made, cost, work)) return false;
    std::sort(f.cavity.begin(), f.cavity.end());
    return replaces(f.cavity, f.made);
  }
  // Removes the edge uv, after removing (to `level` deep) an edge from one
  // of its ends to a vertex of its ring that blocks it; false, with the
  // mesh as it was, when it cannot.
  bool remove_deep(PointIndex u, PointIndex v, PointIndex a, PointIndex b, int level, Trial& trial,
                   std::int64_t& work, std::int64_t limit) {
    if (std::binary_search(edges_.begin(), edges_.end(), edge_word(std::min(u, v), std::max(u, v)))) return false;
    Flip f;
    if (removal(u, v, a, b, f, work)) {
      apply(trial, f);
      return true;
    }
    if (level == 0 || work > limit) return false;
    std::vector<Record> ring;
    std::vector<PointIndex> poly;
    lookup_.around_edge(u, v, ring);
    work += static_cast<std::int64_t>(ring.size());
    if (ring.size() < 3 || ring.size() > kLongestRing || !ring_polygon(mesh_, ring, u, v, poly)) return false;
    for (PointIndex c : poly)
      for (PointIndex end : {u, v}) {
        Trial inner;
        if (!remove_deep(end, c, a, b, level - 1, inner, work, limit)) continue;
        if (removal(u, v, a, b, f, work)) {
          apply(inner, f);
          merge(trial, inner);
          return true;
        }
        undo(inner);
      }
    return false;
  }

  // Where no flip among the pipe's records shrinks it: an edge of the pipe
  // that cannot be removed as it stands, after the removal of the edges
  // that block its ring. Kept when the pipe shrinks.
  bool deep(PointIndex a, PointIndex b, std::vector<Record>& looked, std::int64_t& work) {
    std::vector<Record> pipe = find_pipe(mesh_, lookup_, a, b, looked);
    work += static_cast<std::int64_t>(pipe.size());
    if (pipe.empty() || blocked_pipe(mesh_, pipe, a, b)) return false;
    const std::size_t before = pipe.size();
    const std::int64_t limit = work + kDeepWork;
    Flip f;
    for (const std::uint64_t word : free_edges(pipe, a, b)) {
      const auto u = static_cast<PointIndex>(word >> 32), v = static_cast<PointIndex>(word & 0xffffffffu);
      if (removal(u, v, a, b, f, work)) continue;  // a flip of its own, tried before
      Trial trial;
      if (!remove_deep(u, v, a, b, deep_, trial, work, limit)) continue;
      const std::vector<Record> now = find_pipe(mesh_, lookup_, a, b, looked);
      work += static_cast<std::int64_t>(now.size());
      if (lookup_.present(a, b) || (!now.empty() && now.size() < before)) return true;
      undo(trial);
    }
    return false;
  }

  // The flips among the records of the pipe of (a, b), the pipe's shrink
  // first (ties by the records made, so that the order does not depend on
  // record numbers); false when the pipe is empty or blocked.
  bool flips_about(PointIndex a, PointIndex b, std::vector<Record>& looked, std::int64_t& work, std::vector<Flip>& out) {
    out.clear();
    const std::vector<Record> pipe = find_pipe(mesh_, lookup_, a, b, looked);
    work += static_cast<std::int64_t>(pipe.size());
    if (pipe.empty() || blocked_pipe(mesh_, pipe, a, b)) return false;
    auto in_pipe = [&](Record r) { return std::binary_search(pipe.begin(), pipe.end(), r); };
    std::vector<Record> cavity;
    std::vector<Quad> made;
    auto add = [&](std::ptrdiff_t gain, std::vector<Record> c) {
      std::sort(c.begin(), c.end());
      Flip f{gain, std::move(c), made, made};
      for (Quad& q : f.key) std::sort(q.begin(), q.end());
      std::sort(f.key.begin(), f.key.end());
      out.push_back(std::move(f));
    };
    for (Record r : pipe) {
      const Tet& t = mesh_.tet(r);
      for (int k = 0; k < 4; ++k) {
        const Record n = t.n[k];
        if (n < r || t.c[k] || !in_pipe(n)) continue;
        if (flip23(t, k, mesh_.tet(n), made)) add(2 - static_cast<std::ptrdiff_t>(met_by(mesh_, made, a, b, work)), {r, n});
      }
    }
    for (const std::uint64_t word : free_edges(pipe, a, b)) {
      std::size_t cost = 0;
      if (!remove_edge(static_cast<PointIndex>(word >> 32), static_cast<PointIndex>(word & 0xffffffffu), a, b, cavity,
                       made, cost, work))
        continue;
      const auto before = static_cast<std::ptrdiff_t>(std::count_if(cavity.begin(), cavity.end(), in_pipe));
      add(before - static_cast<std::ptrdiff_t>(cost), cavity);
    }
    std::sort(out.begin(), out.end(), [](const Flip& x, const Flip& y) {
      return x.gain != y.gain ? x.gain > y.gain : x.key < y.key;
    });
    return true;
  }

  // The edges of the pipe's records that a flip may take out: all but the
  // envelope's and those at a or b, as sorted words.
  std::vector<std::uint64_t> free_edges(std::span<const Record> pipe, PointIndex a, PointIndex b) const {
    std::vector<std::uint64_t> out;
    for (Record r : pipe) {
      const Tet& t = mesh_.tet(r);
      for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
          const PointIndex u = std::min(t.v[i], t.v[j]), v = std::max(t.v[i], t.v[j]);
          const std::uint64_t word = edge_word(u, v);
          if (u != a && u != b && v != a && v != b && !std::binary_search(edges_.begin(), edges_.end(), word))
            out.push_back(word);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // Whether the records `made` fill the region of the records `cavity`
  // (whose faces are not constrained inside it): every face of `made` is
  // either held by two of them, on opposite sides, or by one, on the side
  // where a record of the cavity held it; and the cavity's boundary is
  // those faces. Positive records with the same boundary cover the same
  // region once.
  bool replaces(std::span<const Record> cavity, std::span<const Quad> made) const {
    std::vector<std::pair<FaceKey, double>> old, now;  // (face, the side its record stands on)
    auto side = [&](const Tri& f, PointIndex apex) { return mesh_.orient(f[0], f[1], f[2], apex) > 0.0 ? 1.0 : -1.0; };
    auto faces_of = [&](const Quad& q, std::vector<std::pair<FaceKey, double>>& out) {
      const Tet t{q};
      for (int k = 0; k < 4; ++k) {
        const FaceKey key = face_key(t.face(k));
        out.push_back({key, side(key, q[static_cast<std::size_t>(k)])});
      }
    };
    for (Record r : cavity) faces_of(mesh_.tet(r).v, old);
    for (const Quad& q : made) faces_of(q, now);
    auto once = [](std::vector<std::pair<FaceKey, double>>& faces) {
      std::sort(faces.begin(), faces.end());
      std::vector<std::pair<FaceKey, double>> out;
      for (std::size_t i = 0; i < faces.size();) {
        std::size_t j = i;
        while (j < faces.size() && faces[j].first == faces[i].first) ++j;
        if (j - i == 1) out.push_back(faces[i]);
        else if (j - i != 2 || faces[i].second == faces[i + 1].second) return std::optional<decltype(out)>{};
        i = j;
      }
      return std::optional{out};
    };
    const auto a = once(old), b = once(now);
    return a && b && *a == *b;
  }

  // The 2-3 flip across face k of t (to u, the record beyond it): the three
  // records about the edge between their far vertices, when that edge
  // crosses the face and the face is not the envelope's.
  bool flip23(const Tet& t, int k, const Tet& u, std::vector<Quad>& made) const {
    const Tri f = t.face(k);
    if (std::binary_search(faces_.begin(), faces_.end(), face_key(f))) return false;
    const PointIndex p = t.v[static_cast<std::size_t>(k)];
    PointIndex q = p;
    for (PointIndex x : u.v)
      if (x != f[0] && x != f[1] && x != f[2]) q = x;
    if (!segment_crosses_triangle(mesh_.point(p), mesh_.point(q), mesh_.point(f[0]), mesh_.point(f[1]), mesh_.point(f[2])))
      return false;
    made.clear();
    for (int e = 0; e < 3; ++e) {
      const PointIndex x = f[e], y = f[(e + 1) % 3];
      const double o = mesh_.orient(x, y, p, q);
      if (o == 0.0 || mesh_.flat(x, y, p, q)) return false;
      made.push_back(o > 0.0 ? Quad{x, y, p, q} : Quad{y, x, p, q});
    }
    return true;
  }

  // The removal of the edge uv: its ring of records (in `ring`) replaced by
  // the pairs over a triangulation of the ring's polygon, the one whose
  // records the segment ab meets fewest (`cost`) by dynamic programming.
  bool remove_edge(PointIndex u, PointIndex v, PointIndex a, PointIndex b, std::vector<Record>& ring,
                   std::vector<Quad>& made, std::size_t& cost, std::int64_t& work) const {
    // Listed from the end with fewer records (a hub's list is long).
    const bool swap = lookup_.listed(v) < lookup_.listed(u);
    lookup_.around_edge(swap ? v : u, swap ? u : v, ring);
    work += static_cast<std::int64_t>(ring.size());
    if (ring.size() < 3 || ring.size() > kLongestRing) return false;
    // A constrained face through uv stays.
    for (Record r : ring) {
      const Tet& t = mesh_.tet(r);
      for (int k = 0; k < 4; ++k)
        if (t.v[k] != u && t.v[k] != v && t.c[k]) return false;
    }
    std::vector<PointIndex> poly;
    if (!ring_polygon(mesh_, ring, u, v, poly)) return false;
    const std::size_t m = poly.size();
    constexpr std::size_t kNone = ~std::size_t{0};
    std::vector<std::size_t> best(m * m), apex(m * m);
    for (const double sense : {1.0, -1.0}) {
      auto pair_of = [&](std::size_t i, std::size_t j, std::size_t k) {
        const PointIndex x = poly[i], y = poly[j], z = poly[k];
        return sense > 0.0 ? std::array{Quad{x, y, z, u}, Quad{x, z, y, v}} : std::array{Quad{x, z, y, u}, Quad{x, y, z, v}};
      };
      // The triangle fits when u and v lie strictly on its two sides.
      auto tri_cost = [&](std::size_t i, std::size_t j, std::size_t k) -> std::size_t {
        const PointIndex x = poly[i], y = poly[j], z = poly[k];
        if (!(sense * mesh_.orient(x, y, z, u) > 0.0 && sense * mesh_.orient(x, y, z, v) < 0.0) ||
            mesh_.flat(x, y, z, u) || mesh_.flat(x, y, z, v))
          return kNone;
        return met_by(mesh_, pair_of(i, j, k), a, b, work);
      };
      std::fill(best.begin(), best.end(), kNone);
      for (std::size_t i = 0; i + 1 < m; ++i) best[i * m + i + 1] = 0;
      for (std::size_t len = 2; len < m; ++len)
        for (std::size_t i = 0; i + len < m; ++i) {
          const std::size_t k = i + len;
          for (std::size_t j = i + 1; j < k; ++j) {
            if (best[i * m + j] == kNone || best[j * m + k] == kNone) continue;
            const std::size_t c = tri_cost(i, j, k);
            if (c == kNone) continue;
            const std::size_t total = best[i * m + j] + best[j * m + k] + c;
            if (total < best[i * m + k]) best[i * m + k] = total, apex[i * m + k] = j;
          }
        }
      if (best[m - 1] == kNone) continue;
      made.clear();
      std::vector<std::array<std::size_t, 2>> todo{{0, m - 1}};
      while (!todo.empty()) {
        const auto [i, k] = todo.back();
        todo.pop_back();
        const std::size_t j = apex[i * m + k];
        for (const Quad& q : pair_of(i, j, k)) made.push_back(q);
        if (j - i > 1) todo.push_back({i, j});
        if (k - j > 1) todo.push_back({j, k});
      }
      cost = best[m - 1];
      return true;
    }
    return false;
  }

  TetMesh& mesh_;
  Lookup& lookup_;
  std::vector<FaceKey> faces_;         // the envelope's, sorted
  std::vector<std::uint64_t> edges_;   // the envelope's, sorted
  int deep_ = 0;
};

}  // namespace

std::size_t recover_edges_by_pipe_flips(TetMesh& mesh, std::span<const Tri> faces,
                                        const store::InterruptCheck& interrupt, bool literal, std::int64_t& budget,
                                        int deep) {
  std::vector<Edge> edges;
  for (const Tri& f : faces)
    for (int i = 0; i < 3; ++i) edges.push_back(std::minmax(f[i], f[(i + 1) % 3]));
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  Lookup lookup(mesh, edges, literal);
  PipeFlips flips(mesh, lookup, faces, deep);
  std::vector<Record> looked;
  auto missing = [&] {
    return static_cast<std::size_t>(
        std::count_if(edges.begin(), edges.end(), [&](const Edge& e) { return !lookup.present(e.first, e.second); }));
  };
  const std::size_t at_start = missing();
  std::int64_t spent = 0;
  // Pass after pass while they restore edges: a flip for one edge often
  // opens the way for another. Recovered edges stay, so the passes end.
  for (std::size_t left = at_start, before = left + 1; left < before && spent <= budget; left = missing()) {
    before = left;
    for (const Edge& e : edges) {
      // Each flip shrinks the pipe, so this ends.
      while (spent <= budget && !lookup.present(e.first, e.second)) {
        interrupt();
        if (!flips.shrink(e.first, e.second, looked, spent)) break;
      }
      if (spent > budget) break;
    }
  }
  budget -= spent;
  return at_start - missing();
}

namespace {

// A plane of the tetrahedralisation's faces, seen in two dimensions: the
// points on it (exactly) dropped along the axis where its three defining
// points turn most; for points on the plane the signs of orient2d there are
// those of orient3d against the plane's normal, all alike.
struct PlaneView {
  const TetMesh& mesh;
  Tri base;
  int i = 0, j = 1;

  PlaneView(const TetMesh& m, const Tri& f) : mesh(m), base(f) {
    double most = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
      const int a = (axis + 1) % 3, b = (axis + 2) % 3;
      const double o = std::fabs(orient2d(drop(f[0], a, b), drop(f[1], a, b), drop(f[2], a, b)));
      if (o > most) most = o, i = a, j = b;
    }
  }
  Point2 drop(PointIndex v, int a, int b) const { return {mesh.point(v)[a], mesh.point(v)[b]}; }
  bool on(PointIndex v) const { return mesh.orient(base[0], base[1], base[2], v) == 0.0; }
  double turn(PointIndex a, PointIndex b, PointIndex c) const {
    return orient2d(drop(a, i, j), drop(b, i, j), drop(c, i, j));
  }
  // Whether the open segments ab and cd cross at one point inside both.
  bool cross(PointIndex a, PointIndex b, PointIndex c, PointIndex d) const {
    const double s0 = turn(a, b, c), s1 = turn(a, b, d), s2 = turn(c, d, a), s3 = turn(c, d, b);
    return ((s0 > 0.0 && s1 < 0.0) || (s0 < 0.0 && s1 > 0.0)) && ((s2 > 0.0 && s3 < 0.0) || (s2 < 0.0 && s3 > 0.0));
  }
};

// The live records about the edge (u, v), in record order.
void edge_ring(const TetMesh&, const Lookup& lookup, PointIndex u, PointIndex v, std::vector<Record>& ring) {
  lookup.around_edge(u, v, ring);
}

// The records around the edge (u, v), and the two vertices of that ring on
// the plane (the edge's two triangles there); false when the ring does not
// have exactly two.
bool plane_ring(const TetMesh& mesh, const Lookup& lookup, const PlaneView& plane, PointIndex u, PointIndex v,
                std::vector<Record>& ring, std::array<PointIndex, 2>& apexes) {
  edge_ring(mesh, lookup, u, v, ring);
  std::size_t found = 0;
  for (Record r : ring)
    for (PointIndex x : mesh.tet(r).v) {
      if (x == u || x == v || !plane.on(x)) continue;
      if (found == 2 && x != apexes[0] && x != apexes[1]) return false;
      if (found == 1 && x != apexes[0]) apexes[found++] = x;
      if (found == 0) apexes[found++] = x;
    }
  return found == 2 && ring.size() >= 3;
}

// The edges of the plane's triangles that the open segment pq crosses, in
// order from p; false when a vertex lies on it or the triangles of the
// plane do not reach q.
bool plane_crossings(const TetMesh& mesh, const Lookup& lookup, const PlaneView& plane, PointIndex p, PointIndex q,
                     std::vector<Edge>& out) {
  out.clear();
  PointIndex a = 0, b = 0;
  bool started = false;
  for (Record r : lookup.around(p)) {
    const Tet& t = mesh.tet(r);
    for (int k = 0; k < 4 && !started; ++k) {
      if (t.v[k] == p) continue;
      const Tri f = t.face(k);
      PointIndex x = 0, y = 0;
      int n = 0;
      for (PointIndex w : f)
        if (w != p) (n++ == 0 ? x : y) = w;
      if (!plane.on(x) || !plane.on(y)) continue;
      const double s = plane.turn(p, x, y), sx = plane.turn(p, x, q), sy = plane.turn(p, q, y);
      if ((sx == 0.0 && x != q) || (sy == 0.0 && y != q)) {
        // A vertex on the line of pq, beyond p: on the segment when it lies
        // on pq's side of p.
        const PointIndex w = sx == 0.0 ? x : y;
        const Point3 &P = mesh.point(p), &Q = mesh.point(q), &W = mesh.point(w);
        double dot = 0.0;
        for (int d = 0; d < 3; ++d) dot += (Q[d] - P[d]) * (W[d] - P[d]);
        if (dot > 0.0) return false;
        continue;
      }
      if (s * sx > 0.0 && s * sy > 0.0) a = x, b = y, started = true;
    }
    if (started) break;
  }
  if (!started) return false;
  std::vector<Record> ring;
  std::array<PointIndex, 2> apexes{};
  for (std::size_t steps = 0; steps < 4 * mesh.points.size(); ++steps) {
    out.push_back(std::minmax(a, b));
    if (!plane_ring(mesh, lookup, plane, a, b, ring, apexes)) return false;
    // The apex on the far side of ab from p.
    const double sp = plane.turn(a, b, p);
    const PointIndex c = plane.turn(a, b, apexes[0]) * sp < 0.0 ? apexes[0] : apexes[1];
    if (plane.turn(a, b, c) * sp >= 0.0) return false;
    if (c == q) return true;
    const double sc = plane.turn(p, q, c);
    if (sc == 0.0) return false;
    if ((sc > 0.0) == (plane.turn(p, q, a) > 0.0)) a = c;
    else b = c;
  }
  return false;
}

// Whether a face of record r through both u and v is an envelope face (one
// that removing the edge uv would take out; the others stay faces).
bool constrained_through(const TetMesh& mesh, Record r, PointIndex u, PointIndex v) {
  const Tet& t = mesh.tet(r);
  for (int k = 0; k < 4; ++k)
    if (t.c[k] && t.v[k] != u && t.v[k] != v) return true;
  return false;
}

// Takes the vertices other than `keep` out of the ring of records about the
// edge uv where a 2-3 flip can: the two records on either side of the face
// (u, v, r) give way to the three about the edge between their far
// vertices, when that edge crosses the face. A ring whose triangulations
// all leave u and v on one side of a triangle (a record's far vertex right
// above u, as on an extrusion's side) so becomes one that can be removed.
// True when some vertex left.
bool thin_ring(TetMesh& mesh, Lookup& lookup, const Edge& uv, const std::array<PointIndex, 2>& keep) {
  const auto [u, v] = uv;
  bool thinned = false;
  for (bool again = true; again;) {
    again = false;
    std::vector<Record> ring;
    edge_ring(mesh, lookup, u, v, ring);
    // The records about uv in the ring's order: (u, v, r_i, r_i+1) positive.
    std::vector<std::pair<PointIndex, PointIndex>> links;
    for (Record r : ring) {
      const Quad& t = mesh.tet(r).v;
      std::array<PointIndex, 2> o{};
      int n = 0;
      for (PointIndex z : t)
        if (z != u && z != v) o[static_cast<std::size_t>(n++)] = z;
      if (mesh.orient(u, v, o[0], o[1]) < 0.0) std::swap(o[0], o[1]);
      links.push_back({o[0], o[1]});
    }
    for (std::size_t i = 0; i < links.size() && !again; ++i) {
      const PointIndex r = links[i].second;
      if (r == keep[0] || r == keep[1] || constrained_through(mesh, ring[i], u, v)) continue;
      std::size_t j = 0;
      while (j < links.size() && links[j].first != r) ++j;
      if (j == links.size()) continue;
      const PointIndex d = links[i].first, e = links[j].second;
      // The three records about de, their ring (u, v, r) in either turn.
      for (const Quad& order : {Quad{u, v, r, u}, Quad{u, r, v, u}}) {
        std::array<Quad, 3> made{};
        bool positive = true;
        for (std::size_t k = 0; k < 3 && positive; ++k) {
          const PointIndex f = order[k], g = order[k + 1];
          made[k] = {d, e, f, g};
          positive = mesh.orient(d, e, f, g) > 0.0 && !mesh.flat(d, e, f, g);
        }
        if (!positive) continue;
        const std::array<Record, 2> old{ring[i], ring[j]};
        commit_refill(mesh, lookup, old, made);
        thinned = again = true;
        break;
      }
    }
  }
  return thinned;
}

// Flips the edge uv of the plane to the other diagonal wx of its two
// triangles there by cones: the records about uv go, and each side of the
// plane (the records beyond it, and the triangles (w, x, u), (x, w, v) for
// a floor) is coned from a point that `interior_point` finds strictly
// inside every face of that side. The cavity of an edge is star-shaped from
// the points near its middle, so one is found unless the rounding of the
// exact tests says no. False, the records unchanged, when a side has none
// (a point made for the other side stays, unused).
bool cone_flip(TetMesh& mesh, Lookup& lookup, const PlaneView& plane, const Edge& uv,
               const std::array<PointIndex, 2>& wx, const InteriorPoint& interior_point) {
  if (!interior_point) return false;
  const auto [u, v] = uv;
  const auto [w, x] = wx;
  std::vector<Record> ring;
  edge_ring(mesh, lookup, u, v, ring);
  for (Record r : ring)
    if (constrained_through(mesh, r, u, v)) return false;
  const Tri& b = plane.base;
  std::array<std::vector<Tri>, 2> fronts;  // below and above the plane (by the sign of orient3d)
  std::array<PointIndex, 2> far{};          // a vertex strictly on each side
  for (Record r : ring) {
    const Tet& t = mesh.tet(r);
    double side = 0.0;
    for (PointIndex z : t.v)
      if (side == 0.0 && (side = mesh.orient(b[0], b[1], b[2], z)) != 0.0) far[side > 0.0] = z;
    for (int k = 0; k < 4; ++k) {
      if (t.v[k] != u && t.v[k] != v) continue;
      Tri f = t.face(k);
      if (kInward[k] < 0.0) std::swap(f[0], f[1]);
      fronts[side > 0.0].push_back(f);
    }
  }
  std::vector<Quad> made;
  for (int s = 0; s < 2; ++s) {
    std::vector<Tri>& front = fronts[static_cast<std::size_t>(s)];
    if (front.empty()) return false;
    // The floor, turned to face this side.
    for (Tri f : {Tri{w, x, u}, Tri{x, w, v}}) {
      if (mesh.orient(f[0], f[1], f[2], far[static_cast<std::size_t>(s)]) < 0.0) std::swap(f[0], f[1]);
      front.push_back(f);
    }
    const std::int64_t apex = interior_point(front);
    if (apex < 0) return false;
    for (const Tri& f : front) made.push_back({f[0], f[1], f[2], static_cast<PointIndex>(apex)});
  }
  commit_refill(mesh, lookup, ring, made);
  return true;
}

}  // namespace

std::int64_t planar_flip_budget(std::size_t faces) {
  constexpr std::int64_t kPerFace = 65536;
  return kPerFace * static_cast<std::int64_t>(faces) + (std::int64_t{1} << 20);
}

std::size_t recover_planar_edges(TetMesh& mesh, std::span<const Tri> faces, const store::InterruptCheck& interrupt,
                                 const InteriorPoint& interior_point, FailedFlips* kept, std::int64_t* budget) {
  std::vector<Edge> edges;
  // Each edge with the faces on it (two on a closed envelope).
  std::vector<std::pair<Edge, std::uint32_t>> sides;
  for (std::size_t f = 0; f < faces.size(); ++f)
    for (int k = 0; k < 3; ++k) {
      const Edge e = std::minmax(faces[f][k], faces[f][(k + 1) % 3]);
      edges.push_back(e);
      sides.push_back({e, static_cast<std::uint32_t>(f)});
    }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::sort(sides.begin(), sides.end());
  Lookup lookup(mesh, edges, false);
  std::size_t restored = 0;
  std::vector<Edge> crossing;
  std::vector<Record> ring, looked;
  FailedFlips own;
  FailedFlips& failed = kept ? *kept : own;
  auto spent = [&] { return budget && *budget < 0; };
  for (const Edge& e : edges) {
    if (spent()) break;
    if (lookup.present(e.first, e.second)) continue;
    interrupt();
    const PointIndex p = e.first, q = e.second;
    auto on_edge = std::equal_range(sides.begin(), sides.end(), std::pair<Edge, std::uint32_t>{e, 0},
                                    [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto it = on_edge.first; it != on_edge.second && !lookup.present(p, q); ++it) {
      const PlaneView plane(mesh, faces[it->second]);
      if (!plane_crossings(mesh, lookup, plane, p, q, crossing)) continue;
      // Lawson's order: a crossing edge whose two triangles make a convex
      // quadrilateral is flipped to the other diagonal (in three dimensions:
      // the ring of records about it is replaced, when the records of some
      // triangulation of the ring that holds the new diagonal are all
      // positive), its new edge queued again while it still crosses pq; in
      // two dimensions some crossing edge can always be flipped. Flips that
      // leave one crossing fewer come first; one that does not is made only
      // when none does, and they are counted: two of them could undo each
      // other for ever.
      std::deque<Edge> queue(crossing.begin(), crossing.end());
      std::size_t idle = 0, left = 8 * crossing.size() + 64;
      bool fewer_only = true;
      while (!queue.empty() && left > 0 && !spent()) {
        if (idle > queue.size()) {
          if (!fewer_only) break;
          fewer_only = false;
          idle = 0;
        }
        const Edge uv = queue.front();
        queue.pop_front();
        std::array<PointIndex, 2> apexes{};
        if (!plane_ring(mesh, lookup, plane, uv.first, uv.second, ring, apexes)) break;
        const auto [w, x] = apexes;
        const bool still = plane.cross(w, x, p, q);
        std::size_t work = 0;
        // A flip that failed is not tried again while what it read stands:
        // the queue comes back to the same edges after each flip elsewhere.
        // Its work counts as it did: a refill gives up past a limit on the
        // work of the attempts before it.
        auto flip = [&] {
          const std::uint64_t key = edge_word(std::min(w, x), std::max(w, x));
          if (const auto it = failed.find(key);
              it != failed.end() && it->second.work_before == work &&
              std::all_of(it->second.read.begin(), it->second.read.end(), [&](const FailedFlip::Read& f) {
                if (f.record >= static_cast<Record>(mesh.tets.size())) return false;
                const Tet& t = mesh.tet(f.record);
                return !t.dead && t.v == f.v && t.c == f.c;
              })) {
            work += it->second.work;
            return false;
          }
          if (spent()) return false;
          const std::size_t before = work;
          const bool restored_edge = restore_edge(mesh, lookup, std::min(w, x), std::max(w, x), looked, nullptr, work);
          if (budget) *budget -= static_cast<std::int64_t>(work - before);
          if (restored_edge) return true;
          FailedFlip& memo = failed[key];
          memo.work_before = before;
          memo.work = work - before;
          memo.read.clear();
          for (Record r : looked) memo.read.push_back({r, mesh.tet(r).v, mesh.tet(r).c});
          return false;
        };
        if (!plane.cross(w, x, uv.first, uv.second) || (still && fewer_only) ||
            !(flip() || (thin_ring(mesh, lookup, uv, apexes) && flip()) ||
              cone_flip(mesh, lookup, plane, uv, apexes, interior_point))) {
          queue.push_back(uv);
          ++idle;
          continue;
        }
        --left;
        idle = 0;
        fewer_only = true;
        if (still) queue.push_back(std::minmax(w, x));
      }
      if (lookup.present(p, q)) ++restored;
    }
  }
  return restored;
}

namespace {

// Where the open segment (p, q) meets the closed triangle t, p and q
// strictly on either side of its plane: 1 when it does, else 0.
bool segment_through_triangle(const TetMesh& mesh, PointIndex p, PointIndex q, const Tri& t) {
  const double sp = mesh.orient(t[0], t[1], t[2], p), sq = mesh.orient(t[0], t[1], t[2], q);
  if (!((sp > 0.0 && sq < 0.0) || (sp < 0.0 && sq > 0.0))) return false;
  const double e0 = mesh.orient(p, q, t[0], t[1]), e1 = mesh.orient(p, q, t[1], t[2]), e2 = mesh.orient(p, q, t[2], t[0]);
  return (e0 >= 0.0 && e1 >= 0.0 && e2 >= 0.0) || (e0 <= 0.0 && e1 <= 0.0 && e2 <= 0.0);
}

// Whether v lies in the closed triangle t, on its plane.
bool in_flat_triangle(const TetMesh& mesh, PointIndex v, const Tri& t) {
  if (mesh.orient(t[0], t[1], t[2], v) != 0.0) return false;
  const Point3 &A = mesh.point(t[0]), &B = mesh.point(t[1]), &C = mesh.point(t[2]), &V = mesh.point(v);
  const Point3 n{(B[1] - A[1]) * (C[2] - A[2]) - (B[2] - A[2]) * (C[1] - A[1]),
                 (B[2] - A[2]) * (C[0] - A[0]) - (B[0] - A[0]) * (C[2] - A[2]),
                 (B[0] - A[0]) * (C[1] - A[1]) - (B[1] - A[1]) * (C[0] - A[0])};
  int axis = 0;
  for (int d = 1; d < 3; ++d)
    if (std::fabs(n[d]) > std::fabs(n[axis])) axis = d;
  const int i = (axis + 1) % 3, j = (axis + 2) % 3;
  const Point2 a2{A[i], A[j]}, b2{B[i], B[j]}, c2{C[i], C[j]}, v2{V[i], V[j]};
  const double s = orient2d(a2, b2, c2);
  return orient2d(a2, b2, v2) * s >= 0.0 && orient2d(b2, c2, v2) * s >= 0.0 && orient2d(c2, a2, v2) * s >= 0.0;
}

// The points of a set of faces, ascending, each once.
std::vector<PointIndex> points_of(std::span<const Tri> faces) {
  std::vector<PointIndex> own;
  for (const Tri& f : faces) own.insert(own.end(), f.begin(), f.end());
  std::sort(own.begin(), own.end());
  own.erase(std::unique(own.begin(), own.end()), own.end());
  return own;
}

// The middle of a group's points and its area-weighted unit normal; false
// where the normal vanishes.
bool group_plane(const TetMesh& mesh, std::span<const Tri> group, std::span<const PointIndex> own, Point3& centre,
                 Point3& normal) {
  centre = {0.0, 0.0, 0.0};
  normal = {0.0, 0.0, 0.0};
  for (PointIndex v : own)
    for (int d = 0; d < 3; ++d) centre[d] += mesh.point(v)[d] / static_cast<double>(own.size());
  for (const Tri& f : group) {
    const Point3& a = mesh.point(f[0]);
    const Point3 n = cross(sub(mesh.point(f[1]), a), sub(mesh.point(f[2]), a));
    for (int d = 0; d < 3; ++d) normal[d] += n[d];
  }
  const double length = norm(normal);
  if (!(length > 0.0)) return false;
  normal = divided(normal, length);
  return true;
}

// The group's subfaces as one polygon: the records whose inside it meets
// (one of their edges runs through a subface), connected across faces it
// meets, grown from the records at its points. Empty when it cannot be
// refilled: a record's vertex on a subface, a constrained face in the way,
// or more than `cap` records.
std::vector<Record> group_cavity(const TetMesh& mesh, const std::vector<std::vector<Record>>& by_vertex,
                                 std::span<const Tri> group, std::size_t cap, bool across, bool star) {
  const std::vector<PointIndex> own = points_of(group);
  auto is_own = [&](PointIndex v) { return std::binary_search(own.begin(), own.end(), v); };
  std::vector<std::pair<PointIndex, PointIndex>> edges;
  for (const Tri& f : group)
    for (int k = 0; k < 3; ++k) edges.push_back(std::minmax(f[k], f[(k + 1) % 3]));
  std::sort(edges.begin(), edges.end());
  // A curved group, for the star refill (its points off their mean plane by
  // more than a thousandth of their reach; a plane's points rounded are off
  // it by far less: a strip round a solid of revolution): an edge between
  // two of its points that is none of its edges runs across it only where
  // it leaves one end within the angle of a subface there (seen in that
  // subface's plane); else it runs beside the group, beyond its rim (a
  // chord of a rim's ear), and its records, taken, would join the two
  // sides about the rim.
  bool curved = false;
  std::map<PointIndex, std::vector<std::size_t>> at_point;
  if (star) {
    Point3 centre, normal;
    double off = 0.0, reach = 0.0;
    if (group_plane(mesh, group, own, centre, normal))
      for (PointIndex v : own) {
        const Point3 d = sub(mesh.point(v), centre);
        off = std::max(off, std::fabs(dot(d, normal)));
        reach = std::max(reach, norm(d));
      }
    curved = !(off <= 1e-3 * reach);
    if (curved)
      for (std::size_t i = 0; i < group.size(); ++i)
        for (PointIndex v : group[i]) at_point[v].push_back(i);
  }
  // Whether q lies strictly within the angle at p of a subface, in its plane.
  auto within = [&](PointIndex p, PointIndex q) {
    const auto it = at_point.find(p);
    if (it == at_point.end()) return false;
    for (std::size_t i : it->second) {
      Tri f = group[i];
      while (f[0] != p) f = {f[1], f[2], f[0]};
      const Point3& o = mesh.point(p);
      const Point3 oa = sub(mesh.point(f[1]), o), ob = sub(mesh.point(f[2]), o), ox = sub(mesh.point(q), o);
      const Point3 n = cross(oa, ob);
      if (dot(cross(oa, ox), n) > 0.0 && dot(cross(ox, ob), n) > 0.0) return true;
    }
    return false;
  };
  auto runs_across = [&](PointIndex p, PointIndex q) { return !curved || within(p, q) || within(q, p); };
  auto is_edge = [&](PointIndex p, PointIndex q) {
    return std::binary_search(edges.begin(), edges.end(), std::pair<PointIndex, PointIndex>(std::minmax(p, q)));
  };
  // The group's box: a record beside it is not cut, without exact tests.
  Point3 lo = mesh.point(own.front()), hi = lo;
  for (PointIndex v : own)
    for (int d = 0; d < 3; ++d) lo[d] = std::min(lo[d], mesh.point(v)[d]), hi[d] = std::max(hi[d], mesh.point(v)[d]);
  auto beside = [&](const Tet& t) {
    for (int d = 0; d < 3; ++d) {
      double a = mesh.point(t.v[0])[d], b = a;
      for (int k = 1; k < 4; ++k) a = std::min(a, mesh.point(t.v[k])[d]), b = std::max(b, mesh.point(t.v[k])[d]);
      if (b < lo[d] || a > hi[d]) return true;
    }
    return false;
  };
  // Each subface's box: a point or an edge outside it is not on the subface
  // nor through it, without exact tests (a fanned cap's subfaces are long
  // and thin, and each record near it is tested against all of them).
  std::vector<std::array<Point3, 2>> boxes(group.size());
  for (std::size_t i = 0; i < group.size(); ++i) {
    boxes[i] = {mesh.point(group[i][0]), mesh.point(group[i][0])};
    for (int k = 1; k < 3; ++k)
      for (int d = 0; d < 3; ++d) {
        boxes[i][0][d] = std::min(boxes[i][0][d], mesh.point(group[i][k])[d]);
        boxes[i][1][d] = std::max(boxes[i][1][d], mesh.point(group[i][k])[d]);
      }
  }
  auto meets_box = [&](std::size_t i, const Point3& a, const Point3& b) {
    for (int d = 0; d < 3; ++d)
      if (std::max(a[d], b[d]) < boxes[i][0][d] || std::min(a[d], b[d]) > boxes[i][1][d]) return false;
    return true;
  };
  // A flat group (every point on the plane of its first subface, exactly,
  // and no subface on a line) is met only by edges whose ends lie strictly
  // on either side of that plane, and holds only points on it: the exact
  // side of a point against each subface is then the side against the
  // first, up to the sign.
  auto spans_plane = [&](const Tri& f) {
    for (int d = 0; d < 3; ++d) {
      auto drop = [&](PointIndex v) { return Point2{mesh.point(v)[(d + 1) % 3], mesh.point(v)[(d + 2) % 3]}; };
      if (orient2d(drop(f[0]), drop(f[1]), drop(f[2])) != 0.0) return true;
    }
    return false;
  };
  const Tri& base = group.front();
  const bool flat = std::all_of(group.begin(), group.end(), spans_plane) &&
                    std::all_of(own.begin(), own.end(),
                                [&](PointIndex v) { return mesh.orient(base[0], base[1], base[2], v) == 0.0; });
  auto cut = [&](const Tet& t) {
    if (beside(t)) return 0;
    std::array<double, 4> side{};
    if (flat)
      for (int k = 0; k < 4; ++k) side[k] = mesh.orient(base[0], base[1], base[2], t.v[k]);
    // A face on three points of the group lies on it (the group is flat):
    // the records on both sides go, whether it is a subface or not, so that
    // the cavity's boundary never runs along the group. On a curved group,
    // only where each of its edges is the group's or runs across it.
    const int own_corners = is_own(t.v[0]) + is_own(t.v[1]) + is_own(t.v[2]) + is_own(t.v[3]);
    if (own_corners >= 3) {
      if (!curved) return 1;
      for (int k = 0; k < 4; ++k) {
        const Tri g = t.face(k);
        if (!is_own(g[0]) || !is_own(g[1]) || !is_own(g[2])) continue;
        bool over = true;
        for (int j = 0; j < 3 && over; ++j)
          over = is_edge(g[j], g[(j + 1) % 3]) || runs_across(g[j], g[(j + 1) % 3]);
        if (over) return 1;
      }
    }
    for (int k = 0; k < 4; ++k) {
      const PointIndex v = t.v[k];
      if (!is_own(v) && !(flat && side[k] != 0.0))
        for (std::size_t f = 0; f < group.size(); ++f)
          if (meets_box(f, mesh.point(v), mesh.point(v)) && in_flat_triangle(mesh, v, group[f])) return -1;
    }
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) {
        const PointIndex p = t.v[i], q = t.v[j];
        if (!flat || (side[i] > 0.0 && side[j] < 0.0) || (side[i] < 0.0 && side[j] > 0.0))
          for (std::size_t f = 0; f < group.size(); ++f)
            if (meets_box(f, mesh.point(p), mesh.point(q)) && segment_through_triangle(mesh, p, q, group[f])) return 1;
        // An edge between two points of the group that is none of its
        // edges lies across it (the other diagonal of a flat quad): the
        // records on both sides of it go.
        // With `across`, whether or not the group is flat: on a quad
        // bent by the rounding of its points, the other diagonal runs a
        // hair above or below it, and its records go as well.
        if (is_own(p) && is_own(q) && !is_edge(p, q) &&
            ((across && runs_across(p, q)) || std::any_of(group.begin(), group.end(), [&](const Tri& f) {
              return mesh.orient(f[0], f[1], f[2], p) == 0.0 && mesh.orient(f[0], f[1], f[2], q) == 0.0;
            })))
          return 1;
      }
    return 0;
  };
  std::vector<Record> cavity, stack;
  std::unordered_set<Record> seen;
  for (PointIndex v : own)
    for (Record r : by_vertex[v]) {
      if (mesh.tet(r).dead || !seen.insert(r).second) continue;
      const int k = cut(mesh.tet(r));
      if (k < 0) return {};
      if (k > 0) cavity.push_back(r), stack.push_back(r);
      if (seen.size() > 8 * cap) return {};
    }
  while (!stack.empty()) {
    const Tet& t = mesh.tet(stack.back());
    stack.pop_back();
    for (int k = 0; k < 4; ++k) {
      const Record n = t.n[k];
      if (n < 0 || !seen.insert(n).second) continue;
      const int x = cut(mesh.tet(n));
      if (x < 0) return {};
      if (x == 0) continue;
      if (t.c[k] || cavity.size() >= cap) return {};
      cavity.push_back(n);
      stack.push_back(n);
    }
  }
  std::sort(cavity.begin(), cavity.end());
  return cavity;
}

// The records of the Delaunay tetrahedralisation of a region's own vertices
// that fill the region bounded by `front` (faces turned to face into it):
// each front face's record on its inner side, and the records reached from
// them across faces off the front. Ties are broken as in the mesh (the same
// biases, the points in the same order of index), so the records are the
// mesh's own choice where it had one. Fails when a front face is no face
// of that tetrahedralisation (its index goes to `missing`: the region may
// grow across it) or the flood leaves the region.
// Tie-breaking biases that make a flat group's own triangulation the one
// its cocircular points take (see in_circumsphere): for each pair of the
// group's faces (a, c, b), (c, a, d) on four cocircular points, the diagonal
// (a, c) wins when bias[a] + bias[c] < bias[b] + bias[d]. Found by
// perceptron updates with a margin of 1, on the group's ties alone (a fan
// cap, whose rim is one circle, is a regular triangulation: they are met;
// the envelope's ties together need not be, as round a cylinder's strip).
// Returns (point, bias), ascending by point; empty when the group has no tie.
std::vector<std::pair<PointIndex, double>> group_bias(const TetMesh& mesh, std::span<const Tri> group) {
  std::map<std::pair<PointIndex, PointIndex>, std::vector<PointIndex>> far;  // each inner edge's far vertices
  for (const Tri& f : group)
    for (int k = 0; k < 3; ++k) far[std::minmax(f[k], f[(k + 1) % 3])].push_back(f[(k + 2) % 3]);
  std::vector<std::array<PointIndex, 4>> ties;  // (a, c, b, d): diagonal (a, c)
  for (const auto& [e, v] : far) {
    if (v.size() != 2) continue;
    if (!cocircular(mesh.point(e.first), mesh.point(v[0]), mesh.point(e.second), mesh.point(v[1]))) continue;
    ties.push_back({e.first, e.second, v[0], v[1]});
  }
  if (ties.empty()) return {};
  std::vector<std::pair<PointIndex, double>> bias;
  for (const auto& t : ties)
    for (PointIndex p : t) bias.push_back({p, 0.0});
  std::sort(bias.begin(), bias.end());
  bias.erase(std::unique(bias.begin(), bias.end()), bias.end());
  auto at = [&](PointIndex p) -> double& {
    return std::lower_bound(bias.begin(), bias.end(), std::pair<PointIndex, double>{p, -1e300})->second;
  };
  const std::size_t cap = 200 * ties.size() + 1000;
  std::size_t updates = 0;
  for (bool changed = true; changed && updates < cap;) {
    changed = false;
    for (const auto& t : ties) {
      if (at(t[0]) + at(t[1]) - at(t[2]) - at(t[3]) <= -1.0) continue;
      at(t[0]) -= 1.0, at(t[1]) -= 1.0, at(t[2]) += 1.0, at(t[3]) += 1.0;
      changed = true;
      if (++updates == cap) break;
    }
  }
  return bias;
}

// Finite weights of a flat group's points under which its own
// triangulation is the regular one of its points in its plane (see
// insphere_weighted): each edge inside the group whose far point is in
// conflict with the face across it gets its two ends raised, just past the
// tie, pass after pass. On a fan cap that is the hub alone; a little less
// than Delaunay (long thin faces, nearly cocircular rims) needs little. Found
// in floating point in an orthonormal frame of the plane: the exact
// refill is the judge. Returns (point, weight), ascending by point; empty
// when the group has no inner edge or no weights were found.
std::vector<std::pair<PointIndex, double>> group_weights(const TetMesh& mesh, std::span<const Tri> group) {
  const std::vector<PointIndex> own = points_of(group);
  auto index = [&](PointIndex v) {
    return static_cast<std::size_t>(std::lower_bound(own.begin(), own.end(), v) - own.begin());
  };
  // The plane's frame: the group's normal (area-weighted) and two unit
  // vectors across it; coordinates relative to the first point.
  Point3 middle, n;
  if (!group_plane(mesh, group, own, middle, n)) return {};
  const Point3& o = mesh.point(own[0]);
  const int least = std::fabs(n[0]) <= std::fabs(n[1]) && std::fabs(n[0]) <= std::fabs(n[2]) ? 0
                    : std::fabs(n[1]) <= std::fabs(n[2])                                     ? 1
                                                                                             : 2;
  Point3 e{0.0, 0.0, 0.0};
  e[least] = 1.0;
  Point3 u{n[1] * e[2] - n[2] * e[1], n[2] * e[0] - n[0] * e[2], n[0] * e[1] - n[1] * e[0]};
  const double ul = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  for (double& x : u) x /= ul;
  const Point3 v{n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]};
  std::vector<Point2> flat(own.size());
  for (std::size_t i = 0; i < own.size(); ++i) {
    const Point3& p = mesh.point(own[i]);
    const Point3 d{p[0] - o[0], p[1] - o[1], p[2] - o[2]};
    flat[i] = {d[0] * u[0] + d[1] * u[1] + d[2] * u[2], d[0] * v[0] + d[1] * v[1] + d[2] * v[2]};
  }
  std::vector<double> w(own.size(), 0.0);
  // d's power against the circle of (a, b, c), turned counter-clockwise:
  // positive in conflict.
  auto power = [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    const std::size_t p[3] = {a, b, c};
    double m[3][3];
    for (int r = 0; r < 3; ++r) {
      const double x = flat[p[r]][0] - flat[d][0], y = flat[p[r]][1] - flat[d][1];
      m[r][0] = x, m[r][1] = y, m[r][2] = x * x + y * y - (w[p[r]] - w[d]);
    }
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  auto turn = [&](std::size_t a, std::size_t b, std::size_t c) {
    return (flat[b][0] - flat[a][0]) * (flat[c][1] - flat[a][1]) -
           (flat[b][1] - flat[a][1]) * (flat[c][0] - flat[a][0]);
  };
  std::map<std::pair<PointIndex, PointIndex>, std::vector<PointIndex>> far;
  for (const Tri& f : group)
    for (int k = 0; k < 3; ++k) far[std::minmax(f[k], f[(k + 1) % 3])].push_back(f[(k + 2) % 3]);
  std::vector<std::array<std::size_t, 4>> inner;  // (a, c, b, d): (a, c, b) counter-clockwise
  for (const auto& [edge, v2] : far) {
    if (v2.size() != 2) continue;
    std::size_t a = index(edge.first), c = index(edge.second);
    const std::size_t b = index(v2[0]), d = index(v2[1]);
    if (turn(a, c, b) < 0.0) std::swap(a, c);
    inner.push_back({a, c, b, d});
  }
  if (inner.empty()) return {};
  bool settled = false;
  for (int pass = 0; pass < 200 && !settled; ++pass) {
    settled = true;
    for (const auto& [a, c, b, d] : inner) {
      const double l2 = (flat[a][0] - flat[c][0]) * (flat[a][0] - flat[c][0]) +
                        (flat[a][1] - flat[c][1]) * (flat[a][1] - flat[c][1]);
      const double margin = 1e-10 * l2 * l2;
      const double f = power(a, c, b, d);
      if (f < -margin) continue;
      w[a] += 1.0, w[c] += 1.0;
      const double slope = power(a, c, b, d) - f;
      w[a] -= 1.0, w[c] -= 1.0;
      if (!(slope < 0.0)) return {};
      const double t = (f + 2.0 * margin) / -slope;
      w[a] += t, w[c] += t;
      settled = false;
    }
  }
  if (!settled) return {};
  std::vector<std::pair<PointIndex, double>> out;
  for (std::size_t i = 0; i < own.size(); ++i)
    if (w[i] != 0.0) out.push_back({own[i], w[i]});
  return out;
}

}  // namespace

bool delaunay_region(const TetMesh& mesh, std::span<const Tri> front, std::vector<Quad>& out,
                     std::vector<std::size_t>& missing, std::span<const std::pair<PointIndex, double>> own_bias,
                     std::span<const std::pair<PointIndex, double>> own_weight) {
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
  std::vector<double> weight;
  pts.reserve(n + 4);
  Point3 lo = mesh.point(vertices[0]), hi = lo;
  for (PointIndex v : vertices) {
    pts.push_back(mesh.point(v));
    const auto it = std::lower_bound(own_bias.begin(), own_bias.end(), std::pair<PointIndex, double>{v, -1e300});
    bias.push_back(it != own_bias.end() && it->first == v ? it->second : v < mesh.bias.size() ? mesh.bias[v] : 0.0);
    if (!own_weight.empty()) {
      const auto at = std::lower_bound(own_weight.begin(), own_weight.end(), std::pair<PointIndex, double>{v, -1e300});
      weight.push_back(at != own_weight.end() && at->first == v ? at->second : 0.0);
    }
    for (int d = 0; d < 3; ++d) lo[d] = std::min(lo[d], mesh.point(v)[d]), hi[d] = std::max(hi[d], mesh.point(v)[d]);
  }
  const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  pts = with_super_vertices(pts, Point3{0.5 * (lo[0] + hi[0]), 0.5 * (lo[1] + hi[1]), 0.5 * (lo[2] + hi[2])}, extent);
  const std::vector<Quad> tets =
      weight.empty() ? delaunay_tets(pts, n, n, bias, store::InterruptCheck{}) : regular_tets(pts, n, n, bias, weight);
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

namespace {

// The point a little off a group on side `s` (+1: where its subfaces'
// orientation is positive), on the normal through the middle of its points,
// that sees every face of `keep` (the group's subfaces and the constrained
// faces of the side's front, turned into the side): the shallower it
// stands, the less of the side it must see (walls at the group's rim lean
// over it once it stands as deep as the group is wide). Depths from half the
// group's inner radius down, by halves, from the `next`-th on; `next` is
// left at the depth taken.
std::optional<Point3> star_apex(const TetMesh& mesh, std::span<const Tri> group, std::span<const Tri> keep, int s,
                                int& next) {
  const std::vector<PointIndex> own = points_of(group);
  Point3 c, n;
  if (!group_plane(mesh, group, own, c, n)) return std::nullopt;
  // The inner radius: the distance from the middle to the nearest rim edge.
  std::map<std::pair<PointIndex, PointIndex>, int> uses;
  for (const Tri& f : group)
    for (int k = 0; k < 3; ++k) ++uses[std::minmax(f[k], f[(k + 1) % 3])];
  double inner = std::numeric_limits<double>::infinity();
  for (const auto& [e, count] : uses) {
    if (count != 1) continue;
    const Point3& a = mesh.point(e.first);
    const Point3 ab = sub(mesh.point(e.second), a), ac = sub(c, a);
    const double l2 = dot(ab, ab);
    const double t = l2 > 0.0 ? std::clamp(dot(ab, ac) / l2, 0.0, 1.0) : 0.0;
    inner = std::min(inner, norm(sub(lerp(a, mesh.point(e.second), t), c)));
  }
  if (!(inner > 0.0) || !std::isfinite(inner)) return std::nullopt;
  const Tri& g0 = group.front();
  for (; next < 10; ++next) {
    for (const double sign : {1.0, -1.0}) {
      const double depth = std::ldexp(inner, -1 - next);
      const Point3 x{c[0] + sign * depth * n[0], c[1] + sign * depth * n[1], c[2] + sign * depth * n[2]};
      if (!(s * orient3d_sign(mesh.point(g0[0]), mesh.point(g0[1]), mesh.point(g0[2]), x) > 0.0)) continue;
      auto sees = [&](const Tri& f) { return orient3d_sign(mesh.point(f[0]), mesh.point(f[1]), mesh.point(f[2]), x) > 0.0; };
      if (std::all_of(keep.begin(), keep.end(), sees)) return x;
    }
  }
  return std::nullopt;
}

// The star refill of one side: its apex, once chosen, and where the next
// one is sought when a constrained face stops the cavity's growth.
struct StarSide {
  std::optional<Point3> x;
  int next = 0;          // the first depth the next apex may take
  bool restart = false;  // a new apex: the cavity starts again from the group's own
};

// The cavity of a group, parted by its subfaces into the two sides, each
// refilled from its own vertices (the subfaces faces of both); the new
// records in `made`. The cavity's boundary faces are parted by a flood
// across their edges that stops at the group's rim; each part takes the
// subfaces turned towards it. False unless there are two parts on opposite
// sides and both refill.
// With `apex_at` and `apex`, the star refill (see recover_face_groups).
bool refill_parts(TetMesh& mesh, const std::vector<Record>& cavity, std::span<const Tri> group,
                  std::vector<Quad>& made, std::size_t& work, const InteriorPoint& interior_point,
                  std::vector<Record>* grow, const PointAt& apex_at = {},
                  std::array<StarSide, 2>* apex = nullptr) {
  auto in_cavity = [&](Record r) { return std::binary_search(cavity.begin(), cavity.end(), r); };
  std::vector<Tri> boundary;  // turned to face into the cavity
  std::vector<Record> beyond;  // the record across each, when the cavity may take it
  for (Record r : cavity) {
    const Tet& t = mesh.tet(r);
    for (int k = 0; k < 4; ++k) {
      if (!t.c[k] && t.n[k] >= 0 && in_cavity(t.n[k])) continue;
      const Tri g = t.face(k);
      boundary.push_back(mesh.orient(g[0], g[1], g[2], t.v[k]) > 0.0 ? g : Tri{g[1], g[0], g[2]});
      beyond.push_back(t.c[k] || t.n[k] < 0 || mesh.tet(t.n[k]).dead ? -1 : t.n[k]);
    }
  }
  const std::vector<PointIndex> group_points = points_of(group);
  auto is_group_point = [&](PointIndex v) { return std::binary_search(group_points.begin(), group_points.end(), v); };
  // The rim: the group's edges used once, with the subface holding each.
  std::map<std::pair<PointIndex, PointIndex>, std::size_t> rim;
  for (std::size_t i = 0; i < group.size(); ++i)
    for (int k = 0; k < 3; ++k) {
      const PointIndex p = group[i][k], q = group[i][(k + 1) % 3];
      const auto key = std::minmax(p, q);
      const auto it = rim.find(key);
      if (it == rim.end()) rim.emplace(key, i);
      else rim.erase(it);
    }
  // Boundary faces by undirected edge.
  std::map<std::pair<PointIndex, PointIndex>, std::vector<std::size_t>> by_edge;
  for (std::size_t i = 0; i < boundary.size(); ++i)
    for (int k = 0; k < 3; ++k) by_edge[std::minmax(boundary[i][k], boundary[i][(k + 1) % 3])].push_back(i);
  // Parts of the boundary: a flood across the edges held by exactly two
  // boundary faces (the cavity may pinch at an edge), stopping at the rim.
  std::vector<int> part(boundary.size(), -1);
  int parts = 0;
  for (std::size_t s0 = 0; s0 < boundary.size(); ++s0) {
    if (part[s0] >= 0) continue;
    std::vector<std::size_t> stack{s0};
    part[s0] = parts;
    while (!stack.empty()) {
      const Tri& g = boundary[stack.back()];
      stack.pop_back();
      for (int k = 0; k < 3; ++k) {
        const auto key = std::minmax(g[k], g[(k + 1) % 3]);
        if (rim.count(key)) continue;
        const std::vector<std::size_t>& at = by_edge[key];
        if (at.size() != 2) continue;
        for (std::size_t j : at)
          if (part[j] < 0) part[j] = parts, stack.push_back(j);
      }
    }
    ++parts;
  }
  // The side of each part: +1 when it lies on the positive side of the
  // group's subfaces (in their own turn), from its faces along the rim, or
  // else from its vertices off the group's plane.
  std::vector<int> side(static_cast<std::size_t>(parts), 0);
  auto settle = [&](std::size_t i, int s) {
    int& x = side[static_cast<std::size_t>(part[i])];
    if (s == 0) return true;
    if (x != 0 && x != s) return false;
    x = s;
    return true;
  };
  for (std::size_t i = 0; i < boundary.size(); ++i) {
    const Tri& g = boundary[i];
    for (int k = 0; k < 3; ++k) {
      const auto it = rim.find(std::minmax(g[k], g[(k + 1) % 3]));
      if (it == rim.end()) continue;
      const Tri& f = group[it->second];
      const double o = mesh.orient(f[0], f[1], f[2], g[(k + 2) % 3]);
      if (!settle(i, o > 0.0 ? 1 : o < 0.0 ? -1 : 0)) return false;
    }
  }
  for (std::size_t i = 0; i < boundary.size(); ++i) {
    if (side[static_cast<std::size_t>(part[i])] != 0) continue;
    const Tri& f = group[0];
    for (PointIndex v : boundary[i]) {
      const double o = mesh.orient(f[0], f[1], f[2], v);
      if (!settle(i, o > 0.0 ? 1 : o < 0.0 ? -1 : 0)) return false;
    }
  }
  if (std::any_of(side.begin(), side.end(), [](int s) { return s == 0; })) return false;
  for (std::size_t i = 0; i < boundary.size(); ++i) part[i] = side[static_cast<std::size_t>(part[i])] > 0 ? 0 : 1;
  side = {1, -1};
  made.clear();
  std::vector<std::pair<PointIndex, double>> own_bias, own_weight;
  bool biased = false, weighed = false;
  for (int h = 0; h < 2; ++h) {
    std::vector<Tri> front;
    std::vector<std::size_t> of_front;  // the boundary face of each front face
    std::vector<PointIndex> vertices;
    for (std::size_t i = 0; i < boundary.size(); ++i)
      if (part[i] == h) front.push_back(boundary[i]), of_front.push_back(i);
    for (const Tri& f : group) front.push_back(side[static_cast<std::size_t>(h)] > 0 ? f : Tri{f[0], f[2], f[1]});
    for (const Tri& f : front)
      for (PointIndex v : f)
        if (std::find(vertices.begin(), vertices.end(), v) == vertices.end()) vertices.push_back(v);
    std::vector<Quad> piece;
    // A few sweeps of the front's faces against its vertices and faces for
    // the advancing front; on a near-degenerate envelope every test is
    // exact and slow, and a side that does not close soon rarely closes at
    // all.
    const double sweep = static_cast<double>(front.size()) * static_cast<double>(front.size()) *
                         static_cast<double>(vertices.size());
    const auto limit = static_cast<std::size_t>(std::min(8.0 * sweep, 0x1p21)) + kRefillWork;
    std::size_t used = 0;
    bool filled = false;
    // Where the cavity may grow: records across faces of this side, on the
    // side's own half-space of the group's first face (growing round the
    // rim would join the two sides).
    std::vector<Record> wanted;
    auto want = [&](std::size_t i) {
      const Record r = beyond[of_front[i]];
      if (r < 0) return;
      const Tri& g0 = group[0];
      for (PointIndex v : mesh.tet(r).v)
        if (side[static_cast<std::size_t>(h)] * mesh.orient(g0[0], g0[1], g0[2], v) < 0.0) return;
      wanted.push_back(r);
    };
    auto own_missing = [&](const std::vector<std::size_t>& missing) {
      return std::any_of(missing.begin(), missing.end(), [&](std::size_t i) { return i >= of_front.size(); });
    };
    // The star refill, once under way on this side, only grows its cavity
    // and cones it from its apex.
    const bool starred = apex_at && apex && (*apex)[static_cast<std::size_t>(h)].x.has_value();
    if (grow && !starred) {
      // The Delaunay records of the side's own vertices (ties broken as
      // the mesh's); where the group's own faces are missing from them
      // (its triangulation is the envelope's, which no Delaunay choice need
      // make), its ties broken its own way, then weights that make its
      // triangulation the regular one of its points. A face of the
      // cavity's boundary missing from an attempt that has the group's
      // faces is one the cavity may grow across.
      std::vector<std::size_t> missing;
      filled = delaunay_region(mesh, front, piece, missing);
      if (!filled && own_missing(missing)) {
        if (!biased) own_bias = group_bias(mesh, group), biased = true;
        if (!own_bias.empty()) filled = delaunay_region(mesh, front, piece, missing, own_bias);
      }
      if (!filled && own_missing(missing)) {
        if (!weighed) own_weight = group_weights(mesh, group), weighed = true;
        if (!own_weight.empty()) filled = delaunay_region(mesh, front, piece, missing, own_bias, own_weight);
      }
      if (!filled && !own_missing(missing))
        for (std::size_t i : missing) want(i);
    }
    // A side that one of its vertices sees whole is the cone of its other
    // faces from there (a pyramid on a flat quad, the usual small side).
    for (PointIndex v : vertices) {
      if (filled) break;
      piece.clear();
      filled = true;
      for (const Tri& f : front) {
        if (f[0] == v || f[1] == v || f[2] == v) continue;
        if (!(mesh.orient(f[0], f[1], f[2], v) > 0.0) || mesh.flat(f[0], f[1], f[2], v)) {
          filled = false;
          break;
        }
        piece.push_back({f[0], f[1], f[2], v});
      }
    }
    // The advancing front: quadratic in the side and, on a large one, slow
    // to fail; where the cavity may grow, a cone from a point that sees the
    // whole side comes first, then growth, and the front only once growth
    // stops.
    auto advance = [&] {
      piece.clear();
      filled = Refill{mesh, group[0][0], group[0][1], used, limit}.run(front, vertices, piece);
      work += used;
    };
    if (!filled && !grow) advance();
    if (!filled && !starred) {
      // A side that its own vertices cannot fill (a twisted prism has no
      // tetrahedralisation) is coned from a new point that sees all of its
      // faces, when there is one.
      const std::int64_t p = interior_point ? interior_point(front) : -1;
      if (p >= 0) {
        piece.clear();
        for (const Tri& f : front) piece.push_back({f[0], f[1], f[2], static_cast<PointIndex>(p)});
        filled = true;
      }
    }
    if (!filled && grow && apex_at && apex) {
      // The star refill: the cavity grows across every face of the side
      // that its apex does not see strictly, then the side is its cone. A
      // constrained face or the hull it does not see (a wall leaning over
      // the group) sends it back to the group's own cavity, with an apex
      // that stands shallower; a record across the group's plane ends it.
      StarSide& star = (*apex)[static_cast<std::size_t>(h)];
      const Tri& g0 = group[0];
      if (!star.x) {
        std::vector<Tri> keep(front.begin() + static_cast<std::ptrdiff_t>(of_front.size()), front.end());
        for (std::size_t i = 0; i < of_front.size(); ++i)
          if (beyond[of_front[i]] < 0) keep.push_back(front[i]);
        star.x = star_apex(mesh, group, keep, side[static_cast<std::size_t>(h)], star.next);
        if (!star.x) return false;
      }
      std::vector<Record> unseen;
      for (std::size_t i = 0; i < front.size(); ++i) {
        const Tri& f = front[i];
        if (orient3d_sign(mesh.point(f[0]), mesh.point(f[1]), mesh.point(f[2]), *star.x) > 0.0) continue;
        if (i >= of_front.size()) return false;
        const Record r = beyond[of_front[i]];
        if (r < 0) {
          // Grown for an apex that cannot do: the next, shallower, starts
          // again from the group's own cavity.
          star.x.reset();
          ++star.next;
          star.restart = true;
          return false;
        }
        for (PointIndex v : mesh.tet(r).v)
          if (!is_group_point(v) && side[static_cast<std::size_t>(h)] * mesh.orient(g0[0], g0[1], g0[2], v) < 0.0)
            return false;
        unseen.push_back(r);
      }
      if (!unseen.empty()) {
        grow->insert(grow->end(), unseen.begin(), unseen.end());
        return false;
      }
      const std::int64_t p = apex_at(*star.x, front);
      if (p < 0) return false;
      piece.clear();
      for (const Tri& f : front) piece.push_back({f[0], f[1], f[2], static_cast<PointIndex>(p)});
      filled = true;
    }
    if (!filled && grow && !apex_at) {
      // No point sees the whole side: the side grows, across the faces its
      // Delaunay records missed or else by a whole layer of records (which
      // makes it rounder), and the caller tries again.
      if (wanted.empty())
        for (std::size_t i = 0; i < of_front.size(); ++i) want(i);
      if (!wanted.empty()) {
        grow->insert(grow->end(), wanted.begin(), wanted.end());
        return false;
      }
      advance();
    }
    if (!filled) {
      return false;
    }
    made.insert(made.end(), piece.begin(), piece.end());
  }
  // The records fill the cavity exactly: each positive, and each face of
  // them either a boundary face of the cavity (once, turned alike) or held
  // by two of them turned oppositely. Positive records whose boundary is
  // the cavity's cover it once.
  std::map<Tri, int> count;  // by directed triple (rotated to its smallest first)
  auto canon = [](Tri f) {
    while (!(f[0] < f[1] && f[0] < f[2])) f = {f[1], f[2], f[0]};
    return f;
  };
  for (const Quad& q : made) {
    if (!(mesh.orient(q[0], q[1], q[2], q[3]) > 0.0)) return false;
    for (int k = 0; k < 4; ++k) {
      Tri f{q[kFace[k][0]], q[kFace[k][1]], q[kFace[k][2]]};
      if (kInward[k] < 0.0) std::swap(f[1], f[2]);  // turned to face into the record
      ++count[canon(f)];
    }
  }
  for (const Tri& g : boundary) --count[canon(g)];
  for (const auto& [f, n] : count) {
    if (n == 0) continue;
    const Tri back = canon(Tri{f[0], f[2], f[1]});
    const auto it = count.find(back);
    if (n != 1 || it == count.end() || it->second != 1) return false;
  }
  return true;
}

}  // namespace

std::size_t recover_face_groups(TetMesh& mesh, std::span<const std::vector<Tri>> groups,
                                const store::InterruptCheck& interrupt, const InteriorPoint& interior_point,
                                bool delaunay, bool across, const PointAt& apex_at) {
  std::vector<std::vector<Record>> by_vertex(mesh.points.size());
  for (std::size_t r = 0; r < mesh.tets.size(); ++r)
    if (!mesh.tets[r].dead)
      for (PointIndex v : mesh.tets[r].v) by_vertex[v].push_back(static_cast<Record>(r));
  // A cavity of a few hundred records is refilled in well under a
  // millisecond; larger ones are left to the points on the surface.
  // Delaunay refills (sub-quadratic in the cavity) take larger ones, grown
  // a layer at a time where a side's own Delaunay records miss a face of it.
  const std::size_t cavity_cap = delaunay ? 16384 : 512;
  // A few layers: every group that refilled at all did within a few (on
  // the corpus and on random combs, 32 allowed); one that does not refill
  // grew to a few thousand records in 32 rounds of refills, for nothing
  // (on a comb whose walls are split at the same shares, a third of its
  // time).
  constexpr int kGrowths = 6;
  // The star refill grows by the faces its apex does not see, a layer of
  // them a round: rounds enough for a cap's cavity to reach the walls.
  constexpr int kStarGrowths = 256;
  std::size_t restored = 0;
  std::vector<Quad> made;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i % 64 == 0) interrupt();
    const std::span<const Tri> group = groups[i];
    auto held = [&](const Tri& f) {
      const auto& at = by_vertex[f[0]];
      return std::any_of(at.begin(), at.end(), [&](Record r) {
        return !mesh.tet(r).dead && mesh.tet(r).has(f[1]) && mesh.tet(r).has(f[2]);
      });
    };
    if (std::all_of(group.begin(), group.end(), held)) continue;
    // The rim must be there: the polygon then parts its cavity in two.
    {
      std::map<std::pair<PointIndex, PointIndex>, int> uses;
      for (const Tri& f : group)
        for (int k = 0; k < 3; ++k) ++uses[std::minmax(f[k], f[(k + 1) % 3])];
      bool whole = true;
      for (const auto& [e, n] : uses) {
        if (n != 1) continue;
        const auto& at = by_vertex[e.first];
        whole = std::any_of(at.begin(), at.end(), [&](Record r) { return !mesh.tet(r).dead && mesh.tet(r).has(e.second); });
        if (!whole) break;
      }
      if (!whole) continue;
    }
    std::vector<Record> cavity = group_cavity(mesh, by_vertex, group, cavity_cap, across, static_cast<bool>(apex_at));
    if (cavity.empty()) continue;
    std::size_t work = 0;
    bool refilled = false;
    std::array<StarSide, 2> apex;
    const std::vector<Record> own_cavity = cavity;
    for (int g = 0;; ++g) {
      // The star refill's rounds are many on a large cap: each polls.
      if (apex_at && g > 0) interrupt();
      std::vector<Record> grow;
      if (apex[0].restart || apex[1].restart) {
        cavity = own_cavity;
        apex[0].restart = apex[1].restart = false;
      }
      const bool grows = apex_at ? g < kStarGrowths : delaunay && g < kGrowths;
      refilled = refill_parts(mesh, cavity, group, made, work, interior_point, grows ? &grow : nullptr, apex_at,
                              &apex) &&
                 keeps_vertices(mesh, cavity, made);
      if (refilled || (grow.empty() && !apex[0].restart && !apex[1].restart)) break;
      cavity.insert(cavity.end(), grow.begin(), grow.end());
      std::sort(cavity.begin(), cavity.end());
      cavity.erase(std::unique(cavity.begin(), cavity.end()), cavity.end());
      if (cavity.size() > cavity_cap) break;
    }
    if (!refilled) continue;
    if (by_vertex.size() < mesh.points.size()) by_vertex.resize(mesh.points.size());
    std::vector<FaceKey> kept, own_keys;
    for (const Tri& f : group) own_keys.push_back(face_key(f));
    std::sort(own_keys.begin(), own_keys.end());
    for (Record r : cavity) {
      const Tet& t = mesh.tet(r);
      for (int k = 0; k < 4; ++k)
        if (t.c[k]) kept.push_back(face_key(t.face(k)));
    }
    std::vector<Record> outer;
    for (Record r : cavity) {
      mesh.tet(r).dead = true;
      for (Record n : mesh.tet(r).n)
        if (n >= 0 && !mesh.tet(n).dead) outer.push_back(n);
    }
    std::vector<Record> fresh;
    for (const Quad& q : made) {
      const auto r = static_cast<Record>(mesh.tets.size());
      fresh.push_back(r);
      Tet t{q};
      for (int k = 0; k < 4 && !kept.empty(); ++k)
        t.c[k] = std::find(kept.begin(), kept.end(), face_key(t.face(k))) != kept.end();
      // The group's own faces are kept too: a later group's cavity never
      // takes them out again.
      if (delaunay)
        for (int k = 0; k < 4; ++k)
          if (std::binary_search(own_keys.begin(), own_keys.end(), face_key(t.face(k)))) t.c[k] = true;
      mesh.tets.push_back(t);
      for (PointIndex v : q) by_vertex[v].push_back(r);
    }
    mesh.inside.resize(mesh.tets.size(), 0);
    std::erase_if(outer, [&](Record r) { return mesh.tet(r).dead; });
    link_fresh(mesh, fresh, outer);
    ++restored;
  }
  return restored;
}

std::int64_t split_in_pipe(TetMesh& mesh, std::vector<std::vector<Record>>& by_vertex, PointIndex a, PointIndex b,
                           double prefer, const std::function<PointIndex(double)>& make) {
  // The pipe: the records whose closure the open segment meets, from those at a.
  std::vector<Record> pipe, stack;
  std::unordered_set<Record> seen;
  for (Record r : by_vertex[a]) {
    if (mesh.tet(r).dead || !seen.insert(r).second) continue;
    if (segment_meets_record(mesh, mesh.tet(r), a, b)) pipe.push_back(r), stack.push_back(r);
  }
  constexpr std::size_t kPipeCap = 256;
  while (!stack.empty()) {
    const Tet& t = mesh.tet(stack.back());
    stack.pop_back();
    for (int k = 0; k < 4; ++k) {
      const Record n = t.n[k];
      if (n < 0 || !seen.insert(n).second || mesh.tet(n).dead) continue;
      if (!segment_meets_record(mesh, mesh.tet(n), a, b)) continue;
      if (t.c[k] || pipe.size() >= kPipeCap) return -1;
      pipe.push_back(n);
      stack.push_back(n);
    }
  }
  if (pipe.empty()) return -1;
  std::sort(pipe.begin(), pipe.end());
  // Its boundary, turned to face into it, and the share t of the way from a
  // to b over which a point sees every face: orient(F, a + t (b - a)) is
  // affine in t.
  struct Face {
    Tri f;
    bool constrained;
    Record across, replaced;
  };
  std::vector<Face> faces;
  double lo = 0.0, hi = 1.0;
  for (Record r : pipe) {
    const Tet& t = mesh.tet(r);
    for (int k = 0; k < 4; ++k) {
      if (!t.c[k] && t.n[k] >= 0 && std::binary_search(pipe.begin(), pipe.end(), t.n[k])) continue;
      if (t.c[k] && t.n[k] >= 0 && std::binary_search(pipe.begin(), pipe.end(), t.n[k])) return -1;
      Tri f = t.face(k);
      if (kInward[k] < 0.0) std::swap(f[1], f[2]);
      const double oa = orient3d(mesh.point(f[0]), mesh.point(f[1]), mesh.point(f[2]), mesh.point(a));
      const double ob = orient3d(mesh.point(f[0]), mesh.point(f[1]), mesh.point(f[2]), mesh.point(b));
      if (!(oa > 0.0) && !(ob > 0.0)) return -1;
      if (!(ob > 0.0)) hi = std::min(hi, oa / (oa - ob));
      else if (!(oa > 0.0)) lo = std::max(lo, oa / (oa - ob));
      faces.push_back({f, t.c[k], t.n[k], r});
    }
  }
  if (!(hi - lo > 1e-6)) return -1;
  const double margin = 0.125 * (hi - lo);
  const double t = prefer > lo + margin && prefer < hi - margin ? prefer : 0.5 * (lo + hi);
  const PointIndex p = make(t);
  for (const Face& f : faces)
    if (!(mesh.orient(f.f[0], f.f[1], f.f[2], p) > 0.0) || mesh.flat(f.f[0], f.f[1], f.f[2], p)) return -1;
  for (Record r : pipe) mesh.tet(r).dead = true;
  std::vector<Record> fresh, across, replaced;
  if (by_vertex.size() < mesh.points.size()) by_vertex.resize(mesh.points.size());
  for (const Face& f : faces) {
    Tet t;
    t.v = {f.f[0], f.f[1], f.f[2], p};
    t.c[3] = f.constrained;
    const auto r = static_cast<Record>(mesh.tets.size());
    fresh.push_back(r);
    across.push_back(f.across >= 0 && mesh.tet(f.across).dead ? -1 : f.across);
    replaced.push_back(f.replaced);
    mesh.tets.push_back(t);
    for (PointIndex v : t.v) by_vertex[v].push_back(r);
  }
  mesh.inside.resize(mesh.tets.size(), 0);
  link_cone(mesh, fresh, across, replaced);
  return p;
}

std::vector<std::uint8_t> held_faces(const TetMesh& mesh, std::span<const Tri> faces,
                                     std::vector<std::pair<Record, int>>* holders) {
  // A table of the few faces asked for, and one look-up per face of each
  // live record: no table of every face of the mesh.
  FlatMap<FaceKey, std::uint32_t, FaceHash> index(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) index.try_emplace(face_key(faces[i]), static_cast<std::uint32_t>(i));
  // The look-ups in parallel, a bit per record's face; the holders then in
  // record order.
  std::vector<std::uint8_t> held(faces.size(), 0);
  std::vector<std::uint8_t> mask(mesh.tets.size(), 0);
  parallel::for_chunks(mesh.tets.size(), 1024, [&](parallel::Index begin, parallel::Index end) {
    for (parallel::Index r = begin; r < end; ++r) {
      const Tet& t = mesh.tets[r];
      if (t.dead) continue;
      for (int k = 0; k < 4; ++k) {
        const std::uint32_t* i = std::as_const(index).find(face_key(t.face(k)));
        if (!i) continue;
        std::atomic_ref<std::uint8_t>(held[*i]).store(1, std::memory_order_relaxed);
        mask[r] = static_cast<std::uint8_t>(mask[r] | 1u << k);
      }
    }
  });
  if (holders)
    for (std::size_t r = 0; r < mask.size(); ++r)
      for (int k = 0; k < 4; ++k)
        if (mask[r] >> k & 1u) holders->push_back({static_cast<Record>(r), k});
  // A face listed twice is held as its first listing is.
  for (std::size_t i = 0; i < faces.size(); ++i) held[i] = held[*index.find(face_key(faces[i]))];
  return held;
}

bool faces_recovered(const TetMesh& mesh, std::span<const Tri> faces) {
  const std::vector<std::uint8_t> held = held_faces(mesh, faces);
  return std::all_of(held.begin(), held.end(), [](std::uint8_t h) { return h != 0; });
}

std::optional<std::size_t> check_faces_recovered(TetMesh& mesh, std::span<const Tri> faces) {
  std::vector<std::pair<Record, int>> holders;
  const std::vector<std::uint8_t> held = held_faces(mesh, faces, &holders);
  for (std::size_t i = 0; i < faces.size(); ++i)
    if (!held[i]) return i;
  // Flags of subfaces split or replaced since they were set go.
  for (Tet& t : mesh.tets) t.c = {false, false, false, false};
  for (const auto& [r, k] : holders) mesh.tet(r).c[k] = true;
  return std::nullopt;
}

std::size_t recover_edges_by_face_groups(TetMesh& mesh, std::span<const Tri> faces,
                                         const store::InterruptCheck& interrupt, const InteriorPoint& interior_point,
                                         const PointAt& apex_at) {
  // Each envelope edge with the faces on either side.
  std::map<Edge, std::vector<std::size_t>> sides;
  for (std::size_t i = 0; i < faces.size(); ++i)
    for (int k = 0; k < 3; ++k) sides[std::minmax(faces[i][k], faces[i][(k + 1) % 3])].push_back(i);
  std::vector<Edge> edges;
  for (const auto& [e, at] : sides) edges.push_back(e);
  const Lookup lookup(mesh, edges, false);
  // The faces joined across their missing edges (union-find): on a closed
  // envelope each part's rim is then there.
  std::vector<std::size_t> up(faces.size());
  std::iota(up.begin(), up.end(), std::size_t{0});
  auto root = [&](std::size_t i) {
    while (up[i] != i) i = up[i] = up[up[i]];
    return i;
  };
  for (const auto& [e, at] : sides)
    if (at.size() == 2 && !lookup.present(e.first, e.second)) {
      const std::size_t x = root(at[0]), y = root(at[1]);
      if (x != y) up[std::max(x, y)] = std::min(x, y);
    }
  std::vector<std::vector<Tri>> parts(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) parts[root(i)].push_back(faces[i]);
  // A few faces: a larger part (a fanned cap whose every inner edge is
  // missing) has a cavity of hundreds of records that these refills did
  // not close, for seconds.
  constexpr std::size_t kPartCap = 64;
  std::vector<std::vector<Tri>> groups;
  for (auto& part : parts)
    if (part.size() >= 2 && (apex_at || part.size() <= kPartCap)) groups.push_back(std::move(part));
  if (groups.empty()) return 0;
  // The star refill's cavities grow far: the envelope faces held are
  // constrained first, so that none is taken out by one (a fanned cap's
  // cavity would take the faces of a strip beneath it).
  if (apex_at) {
    std::vector<std::pair<Record, int>> holders;
    held_faces(mesh, faces, &holders);
    for (const auto& [r, k] : holders) mesh.tet(r).c[k] = true;
  }
  return recover_face_groups(mesh, groups, interrupt, interior_point, true, true, apex_at);
}

}  // namespace quenlith::ops::mesher::vol
