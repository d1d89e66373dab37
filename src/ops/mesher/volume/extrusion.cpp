#include "ops/mesher/volume/extrusion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "ops/mesher/vec3.hpp"
#include "ops/mesher/volume/quality.hpp"

namespace quenlith::ops::mesher::vol {

namespace {

using Edge = std::pair<PointIndex, PointIndex>;  // ascending

Edge edge_of(PointIndex a, PointIndex b) { return a < b ? Edge{a, b} : Edge{b, a}; }

// The envelope seen as an extrusion: per point its partner on the other
// layer (bottom points first), the bottom triangles, and per bottom
// boundary edge the end whose bottom its wall's diagonal leaves from.
struct Sweep {
  std::vector<PointIndex> partner;
  std::vector<std::uint8_t> bottom;
  std::vector<Tri> triangles;
  std::map<Edge, PointIndex> wall_from;
  Point3 shift{};
};

// The envelope's faces, from the flags of the live records.
std::set<FaceKey> envelope_faces(const TetMesh& mesh) {
  std::set<FaceKey> faces;
  for (const Tet& t : mesh.tets)
    if (!t.dead)
      for (int k = 0; k < 4; ++k)
        if (t.c[k]) faces.insert(face_key(t.face(k)));
  return faces;
}

// Whether the envelope is the sweep of its bottom layer by `shift` (the
// points pair up by it exactly, the top faces are the bottom ones moved,
// and each bottom boundary edge has a wall of two triangles).
bool sweep_by(const TetMesh& mesh, PointIndex count, const std::set<FaceKey>& faces,
              const std::map<Point3, PointIndex>& at, const Point3& shift, Sweep& s) {
  s = Sweep{};
  s.shift = shift;
  s.partner.assign(count, count);
  s.bottom.assign(count, 0);
  for (PointIndex p = 0; p < count; ++p) {
    const Point3& x = mesh.point(p);
    const auto it = at.find({x[0] + shift[0], x[1] + shift[1], x[2] + shift[2]});
    if (it == at.end() || it->second == p) continue;
    if (s.partner[p] != count || s.partner[it->second] != count) return false;
    const Point3 d = sub(mesh.point(it->second), x);
    if (d != shift) return false;
    s.partner[p] = it->second, s.partner[it->second] = p;
    s.bottom[p] = 1;
  }
  for (PointIndex p = 0; p < count; ++p)
    if (s.partner[p] == count) return false;
  // Faces: bottom, top (the bottom moved), walls.
  std::size_t top = 0, walls = 0;
  std::map<Edge, int> uses;
  for (const FaceKey& f : faces) {
    const int below = s.bottom[f[0]] + s.bottom[f[1]] + s.bottom[f[2]];
    if (below == 3) {
      s.triangles.push_back({f[0], f[1], f[2]});
      for (int k = 0; k < 3; ++k) ++uses[edge_of(f[k], f[(k + 1) % 3])];
      if (!faces.count(face_key({s.partner[f[0]], s.partner[f[1]], s.partner[f[2]]}))) return false;
    } else if (below == 0) {
      ++top;
    } else {
      ++walls;
    }
  }
  if (s.triangles.empty() || top != s.triangles.size()) return false;
  std::size_t boundary = 0;
  for (const auto& [e, n] : uses) {
    if (n > 2) return false;
    if (n == 2) continue;
    ++boundary;
    const auto [a, b] = e;
    const PointIndex a2 = s.partner[a], b2 = s.partner[b];
    if (faces.count(face_key({a, b, b2})) && faces.count(face_key({a, b2, a2}))) s.wall_from[e] = a;
    else if (faces.count(face_key({a, b, a2})) && faces.count(face_key({b, b2, a2}))) s.wall_from[e] = b;
    else return false;
  }
  return walls == 2 * boundary;
}

// The sweep of the envelope, tried along the edges from its least point.
bool find_sweep(const TetMesh& mesh, PointIndex count, const std::set<FaceKey>& faces, Sweep& s) {
  // Recovery may have split envelope faces by points of its own: then the
  // envelope's faces are no longer the records'.
  for (const FaceKey& f : faces)
    if (f[2] >= count) return false;
  std::map<Point3, PointIndex> at;
  for (PointIndex p = 0; p < count; ++p)
    if (!at.emplace(mesh.point(p), p).second) return false;
  const PointIndex least = at.begin()->second;
  std::set<PointIndex> near;
  for (const FaceKey& f : faces)
    if (f[0] == least || f[1] == least || f[2] == least)
      for (PointIndex x : f)
        if (x != least) near.insert(x);
  for (PointIndex q : near)
    if (sweep_by(mesh, count, faces, at, sub(mesh.point(q), mesh.point(least)), s)) return true;
  return false;
}

// The point at a prism's middle where its bottom triangle's edges turn
// round: above the incentre of its bottom, halfway to the top.
Point3 prism_middle(const TetMesh& mesh, const Sweep& s, const Tri& f) {
  std::array<double, 3> side{};
  for (int i = 0; i < 3; ++i) side[i] = norm(sub(mesh.point(f[(i + 1) % 3]), mesh.point(f[(i + 2) % 3])));
  const double perimeter = side[0] + side[1] + side[2];
  Point3 c{0.0, 0.0, 0.0};
  for (int i = 0; i < 3; ++i)
    for (int d = 0; d < 3; ++d) c[d] += side[i] / perimeter * mesh.point(f[i])[d];
  for (int d = 0; d < 3; ++d) c[d] += 0.5 * s.shift[d];
  return c;
}

// The prisms' records where `runs(u, v)` tells whether the edge (u, v) of
// the bottom layer runs from u to v (the walls' as the envelope has them).
template <class Runs>
PrismFill fill_by(const TetMesh& mesh, const Sweep& s, const Runs& runs) {
  PrismFill fill;
  const auto points = static_cast<PointIndex>(mesh.points.size());
  const auto point = [&](PointIndex p) -> const Point3& {
    return p < points ? mesh.point(p) : fill.points[p - points];
  };
  const auto push = [&](Quad q) {
    const double o = orient3d_sign(point(q[0]), point(q[1]), point(q[2]), point(q[3]));
    if (o < 0.0) std::swap(q[0], q[1]);
    fill.cells.push_back(q);
    return o != 0.0;
  };
  for (const Tri& f : s.triangles) {
    std::array<int, 3> out{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        if (i != j && runs(f[i], f[j])) ++out[i];
    const auto P = [&](int i) { return f[i]; };
    const auto T = [&](int i) { return s.partner[f[i]]; };
    int first = -1, last = -1;
    for (int i = 0; i < 3; ++i) {
      if (out[i] == 2) first = i;
      if (out[i] == 0) last = i;
    }
    bool sound = true;
    if (first >= 0 && last >= 0) {
      const int mid = 3 - first - last;
      sound = push({P(first), P(mid), P(last), T(last)}) && push({P(first), P(mid), T(mid), T(last)}) &&
              push({P(first), T(first), T(mid), T(last)});
    } else {
      // A cycle: a point at the prism's middle and the cones of its eight
      // triangles.
      const PointIndex m = points + static_cast<PointIndex>(fill.points.size());
      fill.points.push_back(prism_middle(mesh, s, f));
      sound = push({P(0), P(1), P(2), m}) && push({T(0), T(1), T(2), m});
      for (int i = 0; i < 3 && sound; ++i) {
        int u = i, v = (i + 1) % 3;
        if (!runs(P(u), P(v))) std::swap(u, v);
        sound = push({P(u), P(v), T(v), m}) && push({P(u), T(v), T(u), m});
      }
    }
    if (!sound) return {};
  }
  return fill;
}

// Whether the edge (u, v) runs from u to v under a ranking of the points
// (the walls' as the envelope has them).
struct ByRank {
  const Sweep& s;
  const std::vector<std::size_t>& rank;
  bool operator()(PointIndex u, PointIndex v) const {
    const auto wall = s.wall_from.find(edge_of(u, v));
    if (wall != s.wall_from.end()) return wall->second == u;
    return rank[u] < rank[v];
  }
};

// The roots tried for the directions that turn one prism round at most.
constexpr std::size_t kRoots = 4;

// Directions of the bottom layer's edges under which no prism turns round
// but the root's (and one per further part of the layer): the edges across
// triangles form a tree from the root when a part has no hole; each
// triangle, taken from the leaves in, sets the edge towards the root so
// that its own three edges make no cycle, which the other two (walls, edges
// to triangles further out, or edges left to the ranking where a hole
// closes a loop) leave always possible. A ranking alone turns a prism round
// wherever it wraps along the walls (three on a 120-tooth gear's cap), and
// the middle point of a long thin prism halves its cells.
std::map<Edge, PointIndex> directions_from(const Sweep& s, std::size_t root, const std::vector<std::size_t>& rank) {
  const ByRank by_rank{s, rank};
  std::map<Edge, std::vector<std::size_t>> across;
  for (std::size_t t = 0; t < s.triangles.size(); ++t)
    for (int k = 0; k < 3; ++k) {
      const Edge e = edge_of(s.triangles[t][k], s.triangles[t][(k + 1) % 3]);
      if (!s.wall_from.count(e)) across[e].push_back(t);
    }
  const std::size_t n = s.triangles.size();
  std::vector<std::size_t> order;
  std::vector<Edge> up(n);
  std::vector<std::uint8_t> seen(n, 0), tree_edge(n, 0);
  std::set<Edge> in_tree;
  for (std::size_t r = 0; r <= n; ++r) {
    const std::size_t first = r == 0 ? root : r - 1;
    if (first >= n || seen[first]) continue;
    seen[first] = 1;
    const std::size_t from = order.size();
    order.push_back(first);
    for (std::size_t i = from; i < order.size(); ++i) {
      const Tri& f = s.triangles[order[i]];
      for (int k = 0; k < 3; ++k) {
        const Edge e = edge_of(f[k], f[(k + 1) % 3]);
        const auto it = across.find(e);
        if (it == across.end()) continue;
        for (std::size_t t : it->second)
          if (!seen[t]) seen[t] = 1, up[t] = e, tree_edge[t] = 1, in_tree.insert(e), order.push_back(t);
      }
    }
  }
  std::map<Edge, PointIndex> from = s.wall_from;
  for (const auto& [e, ts] : across)
    if (!in_tree.count(e)) from[e] = by_rank(e.first, e.second) ? e.first : e.second;
  const auto runs = [&](PointIndex u, PointIndex v) { return from.at(edge_of(u, v)) == u; };
  for (std::size_t i = order.size(); i-- > 0;) {
    const std::size_t t = order[i];
    if (!tree_edge[t]) continue;
    const auto [x, z] = up[t];
    const Tri& f = s.triangles[t];
    PointIndex y = f[0];
    for (PointIndex v : f)
      if (v != x && v != z) y = v;
    // x -> y -> z closes a cycle only through z -> x, and z -> y -> x only
    // through x -> z: the edge is set the other way; else as ranked.
    if (runs(x, y) && runs(y, z)) from[up[t]] = x;
    else if (runs(z, y) && runs(y, x)) from[up[t]] = z;
    else from[up[t]] = by_rank(x, z) ? x : z;
  }
  return from;
}

}  // namespace

std::vector<PrismFill> prism_fills(const TetMesh& mesh, PointIndex first_free, std::size_t most) {
  const std::set<FaceKey> faces = envelope_faces(mesh);
  Sweep s;
  if (faces.empty() || !find_sweep(mesh, first_free, faces, s)) return {};
  // The rankings: the points' order turned to start at a boundary point,
  // for boundary points spread along their order (the cycles of a fan
  // land where the order wraps round).
  std::vector<PointIndex> starts;
  for (const auto& [e, from] : s.wall_from) starts.push_back(e.first), starts.push_back(e.second);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::vector<PrismFill> fills;
  std::vector<std::size_t> rank(first_free);
  const std::size_t tries = std::min(most, starts.size());
  for (std::size_t i = 0; i < tries; ++i) {
    const PointIndex start = starts[i * starts.size() / tries];
    for (PointIndex p = 0; p < first_free; ++p) rank[p] = (p + first_free - start) % first_free;
    PrismFill fill = fill_by(mesh, s, ByRank{s, rank});
    if (!fill.cells.empty()) fills.push_back(std::move(fill));
  }
  // Then the directions that turn one prism round at most, about the roots
  // whose own cones from their middle point stand best (a fat triangle's).
  for (PointIndex p = 0; p < first_free; ++p) rank[p] = p;
  std::vector<std::pair<double, std::size_t>> roots;
  for (std::size_t t = 0; t < s.triangles.size(); ++t) {
    const Tri& f = s.triangles[t];
    const Point3 m = prism_middle(mesh, s, f);
    const std::array<Point3, 6> x{mesh.point(f[0]), mesh.point(f[1]), mesh.point(f[2]), mesh.point(s.partner[f[0]]),
                                  mesh.point(s.partner[f[1]]), mesh.point(s.partner[f[2]])};
    // The cones' worst (by the measure, its sign aside), each quad's
    // triangles taken for both its diagonals.
    const auto cone = [&](int a, int b, int c) { return std::fabs(tet_shape(x[a], x[b], x[c], m)); };
    double worst = std::min(cone(0, 1, 2), cone(3, 4, 5));
    for (int i = 0; i < 3; ++i) {
      const int j = (i + 1) % 3;
      worst = std::min({worst, cone(i, j, j + 3), cone(i, j + 3, i + 3), cone(i, j, i + 3), cone(j, j + 3, i + 3)});
    }
    roots.push_back({-worst, t});
  }
  std::sort(roots.begin(), roots.end());
  for (std::size_t i = 0; i < std::min(kRoots, roots.size()); ++i) {
    const std::map<Edge, PointIndex> from = directions_from(s, roots[i].second, rank);
    PrismFill fill = fill_by(mesh, s, [&](PointIndex u, PointIndex v) { return from.at(edge_of(u, v)) == u; });
    if (!fill.cells.empty()) fills.push_back(std::move(fill));
  }
  return fills;
}

}  // namespace quenlith::ops::mesher::vol
