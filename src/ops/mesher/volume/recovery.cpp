#include "ops/mesher/volume/recovery.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/error.hpp"
#include "ops/mesher/flat_map.hpp"
#include "ops/mesher/vec3.hpp"
#include "ops/mesher/volume/cavity.hpp"
#include "ops/mesher/volume/flips.hpp"
#include "ops/mesher/volume/point_insertion.hpp"

namespace quenlith::ops::mesher::vol {

namespace {

// --- Exact tests of a segment against the records (working coordinates) ---

// Whether the open segment (p, q) meets the closed triangle t; p and q are
// no vertices of t.
bool segment_meets_triangle(const TetMesh& mesh, PointIndex p, PointIndex q, const Tri& t) {
  const double sp = mesh.orient(t[0], t[1], t[2], p), sq = mesh.orient(t[0], t[1], t[2], q);
  if ((sp > 0.0 && sq > 0.0) || (sp < 0.0 && sq < 0.0)) return false;
  if (sp != 0.0 && sq != 0.0) {
    const double e0 = mesh.orient(p, q, t[0], t[1]), e1 = mesh.orient(p, q, t[1], t[2]),
                 e2 = mesh.orient(p, q, t[2], t[0]);
    return (e0 >= 0.0 && e1 >= 0.0 && e2 >= 0.0) || (e0 <= 0.0 && e1 <= 0.0 && e2 <= 0.0);
  }
  if (sp != 0.0 || sq != 0.0) return false;  // only an end on the plane
  // Coplanar: in the projection where the triangle is not flat, the segment
  // meets it through one of its closed edges.
  const Point3 &t0 = mesh.point(t[0]), &t1 = mesh.point(t[1]), &t2 = mesh.point(t[2]);
  int drop = 0;
  double most = 0.0;
  for (int axis = 0; axis < 3; ++axis) {
    const int i = (axis + 1) % 3, j = (axis + 2) % 3;
    const double o = std::fabs(orient2d({t0[i], t0[j]}, {t1[i], t1[j]}, {t2[i], t2[j]}));
    if (o > most) most = o, drop = axis;
  }
  const int i = (drop + 1) % 3, j = (drop + 2) % 3;
  const Point3 &pp = mesh.point(p), &qq = mesh.point(q);
  const Point2 P{pp[i], pp[j]}, Q{qq[i], qq[j]};
  const std::array<Point2, 3> T{{{t0[i], t0[j]}, {t1[i], t1[j]}, {t2[i], t2[j]}}};
  for (int e = 0; e < 3; ++e) {
    const Point2 &u = T[static_cast<std::size_t>(e)], &v = T[static_cast<std::size_t>((e + 1) % 3)];
    const double o1 = orient2d(P, Q, u), o2 = orient2d(P, Q, v), o3 = orient2d(u, v, P), o4 = orient2d(u, v, Q);
    if ((o1 > 0.0 && o2 > 0.0) || (o1 < 0.0 && o2 < 0.0) || (o3 > 0.0 && o4 > 0.0) || (o3 < 0.0 && o4 < 0.0))
      continue;
    return true;
  }
  return false;
}

// Whether the open segment (a, b) meets the closed record v anywhere but at
// a or b.
bool segment_meets_quad(const TetMesh& mesh, const Quad& v, PointIndex a, PointIndex b) {
  const auto has = [&](PointIndex p) { return v[0] == p || v[1] == p || v[2] == p || v[3] == p; };
  const bool has_a = has(a), has_b = has(b);
  if (has_a && has_b) return true;
  if (has_a || has_b) {
    // From the shared end the segment starts into the record exactly when
    // the other end is on the inner side (or the plane) of the three faces
    // through the shared end.
    const PointIndex from = has_a ? a : b, to = has_a ? b : a;
    for (int k = 0; k < 4; ++k) {
      if (v[static_cast<std::size_t>(k)] == from) continue;
      const Tri f{v[kFace[k][0]], v[kFace[k][1]], v[kFace[k][2]]};
      if (kInward[k] * mesh.orient(f[0], f[1], f[2], to) < 0.0) return false;
    }
    return true;
  }
  for (int k = 0; k < 4; ++k)
    if (segment_meets_triangle(mesh, a, b, {v[kFace[k][0]], v[kFace[k][1]], v[kFace[k][2]]})) return true;
  return false;
}

// Whether point v lies on the open segment (a, b).
bool on_open_segment(const Point3& v, const Point3& a, const Point3& b) {
  for (int axis = 0; axis < 3; ++axis) {
    const int i = (axis + 1) % 3, j = (axis + 2) % 3;
    if (orient2d({a[i], a[j]}, {b[i], b[j]}, {v[i], v[j]}) != 0.0) return false;
  }
  for (int d = 0; d < 3; ++d)
    if (a[d] != b[d]) return (a[d] < v[d] && v[d] < b[d]) || (b[d] < v[d] && v[d] < a[d]);
  return false;
}

// Whether the open segment (p, q) crosses the open triangle t: p and q
// strictly on either side of its plane, the line strictly inside its edges.
bool crosses_open_triangle(const TetMesh& mesh, PointIndex p, PointIndex q, const Tri& t) {
  const double sp = mesh.orient(t[0], t[1], t[2], p), sq = mesh.orient(t[0], t[1], t[2], q);
  if (sp == 0.0 || sq == 0.0 || (sp > 0.0) == (sq > 0.0)) return false;
  const double e0 = mesh.orient(p, q, t[0], t[1]), e1 = mesh.orient(p, q, t[1], t[2]), e2 = mesh.orient(p, q, t[2], t[0]);
  return (e0 > 0.0 && e1 > 0.0 && e2 > 0.0) || (e0 < 0.0 && e1 < 0.0 && e2 < 0.0);
}

// Whether point v lies in the open triangle t (on its plane, strictly
// inside its edges).
bool in_open_triangle(const TetMesh& mesh, PointIndex v, const Tri& t) {
  if (mesh.orient(t[0], t[1], t[2], v) != 0.0) return false;
  const Point3 &t0 = mesh.point(t[0]), &t1 = mesh.point(t[1]), &t2 = mesh.point(t[2]), &x = mesh.point(v);
  int drop = 0;
  double most = 0.0;
  for (int axis = 0; axis < 3; ++axis) {
    const int i = (axis + 1) % 3, j = (axis + 2) % 3;
    const double o = std::fabs(orient2d({t0[i], t0[j]}, {t1[i], t1[j]}, {t2[i], t2[j]}));
    if (o > most) most = o, drop = axis;
  }
  const int i = (drop + 1) % 3, j = (drop + 2) % 3;
  const Point2 a{t0[i], t0[j]}, b{t1[i], t1[j]}, c{t2[i], t2[j]}, p{x[i], x[j]};
  const double o0 = orient2d(a, b, p), o1 = orient2d(b, c, p), o2 = orient2d(c, a, p);
  return (o0 > 0.0 && o1 > 0.0 && o2 > 0.0) || (o0 < 0.0 && o1 < 0.0 && o2 < 0.0);
}

// --- One subedge by flips ---

// What a record holding the missing edge is worth to its recovery: more
// than any count of records still in the segment's way.
constexpr double kEdgeMade = 1e6;

// The records whose closure the open segment (a, b) meets (the pipe),
// sorted; false when a vertex lies on the segment or the pipe reaches across
// a constrained face (no flip can then restore the edge).
bool find_pipe(const WorkMesh& w, PointIndex a, PointIndex b, std::vector<Record>& pipe) {
  thread_local std::vector<Record> around, stack;
  thread_local IndexSet seen;
  pipe.clear();
  w.star(a, around);
  seen.start(4 * around.size());
  for (const Record r : around) {
    seen.insert(static_cast<std::uint32_t>(r));
    if (segment_meets_quad(w.mesh, w.mesh.tet(r).v, a, b)) pipe.push_back(r);
  }
  stack = pipe;
  while (!stack.empty()) {
    const Tet& t = w.mesh.tet(stack.back());
    stack.pop_back();
    for (int k = 0; k < 4; ++k) {
      const Record n = t.n[k];
      if (n < 0 || !seen.insert(static_cast<std::uint32_t>(n))) continue;
      if (!segment_meets_quad(w.mesh, w.mesh.tet(n).v, a, b)) continue;
      if (t.c[k]) return false;
      pipe.push_back(n);
      stack.push_back(n);
    }
  }
  std::sort(pipe.begin(), pipe.end());
  for (const Record r : pipe)
    for (const PointIndex v : w.mesh.tet(r).v)
      if (v != a && v != b && on_open_segment(w.point(v), w.point(a), w.point(b))) return false;
  return !pipe.empty();
}


// Whether the open segments (a, b) and (u, v) cross at a point inside both
// (the four points on one plane).
bool segments_cross(const TetMesh& mesh, PointIndex a, PointIndex b, PointIndex u, PointIndex v) {
  if (mesh.orient(a, b, u, v) != 0.0) return false;
  const Point3 &A = mesh.point(a), &B = mesh.point(b), &U = mesh.point(u), &V = mesh.point(v);
  for (int drop = 0; drop < 3; ++drop) {
    const int i = (drop + 1) % 3, j = (drop + 2) % 3;
    const Point2 a2{A[i], A[j]}, b2{B[i], B[j]}, u2{U[i], U[j]}, v2{V[i], V[j]};
    const double o1 = orient2d(a2, b2, u2), o2 = orient2d(a2, b2, v2);
    const double o3 = orient2d(u2, v2, a2), o4 = orient2d(u2, v2, b2);
    if (o1 == 0.0 && o2 == 0.0) continue;  // flat in this projection: another one
    return o1 * o2 < 0.0 && o3 * o4 < 0.0;
  }
  return false;
}

// One flip that takes the segment (p, q)'s first crossing out of its way
// from p: the face opposite p of the record the segment leaves p by (a 2-3
// flip, or where the segment from p to the apex beyond passes outside that
// face, the edge it passes beyond, removed by flip_out_edge), or the edge of
// that face the segment crosses. `value` guides the edge removals. False
// when no flip was made.
bool step_from(WorkMesh& w, PointIndex p, PointIndex q, RecordValue value, std::int64_t& budget) {
  std::vector<Record> around;
  w.star(p, around);
  Move move;
  for (const Record r : around) {
    const Tet& t = w.mesh.tet(r);
    if (!segment_meets_quad(w.mesh, t.v, p, q)) continue;
    const int k = vertex_index(t, p);
    const Tri f = t.face(k);
    if (crosses_open_triangle(w.mesh, p, q, f)) {
      if (plan_flip23(w, r, k, move)) {
        apply(w, move);
        return true;
      }
      // The segment from p to the apex beyond passes outside f: beyond the
      // edge whose turn disagrees.
      const Record n = t.n[k];
      if (n < 0 || t.c[k]) return false;
      PointIndex apex = 0;
      for (const PointIndex v : w.mesh.tet(n).v)
        if (!t.has(v)) apex = v;
      const double o0 = w.mesh.orient(p, apex, f[0], f[1]), o1 = w.mesh.orient(p, apex, f[1], f[2]),
                   o2 = w.mesh.orient(p, apex, f[2], f[0]);
      const double ref = w.mesh.orient(p, q, f[0], f[1]);
      for (int e = 0; e < 3; ++e) {
        const double o = e == 0 ? o0 : e == 1 ? o1 : o2;
        if (o != 0.0 && (o > 0.0) == (ref > 0.0)) continue;
        const PointIndex u = f[e], v = f[(e + 1) % 3];
        if (!w.is_held(u, v) && flip_out_edge(w, u, v, 3, value, Worth::sum, budget)) return true;
      }
      return false;
    }
    for (int e = 0; e < 3; ++e) {
      const PointIndex u = f[e], v = f[(e + 1) % 3];
      if (u == q || v == q || !segments_cross(w.mesh, p, q, u, v)) continue;
      return !w.is_held(u, v) && flip_out_edge(w, u, v, 3, value, Worth::sum, budget);
    }
  }
  return false;
}

// Flips the missing subedge (a, b) in, taking its crossings out of its way
// one at a time from either end; false when neither end can go on (or the
// flips' work for one edge is spent).
bool flip_in_edge(WorkMesh& w, PointIndex a, PointIndex b) {
  // The flips one edge may try: far above what a recoverable edge takes.
  std::int64_t budget = 4096;
  // Records that still meet the segment count against an edge removal; a
  // record holding the edge itself wins at once.
  const auto value = [&](const Quad& q) {
    const bool has_a = q[0] == a || q[1] == a || q[2] == a || q[3] == a;
    const bool has_b = q[0] == b || q[1] == b || q[2] == b || q[3] == b;
    if (has_a && has_b) return kEdgeMade;
    return segment_meets_quad(w.mesh, q, a, b) ? -1.0 : 0.0;
  };
  int stuck = 0;
  bool from_a = true;
  while (budget > 0) {
    if (w.has_edge(a, b)) return true;
    if (step_from(w, from_a ? a : b, from_a ? b : a, value, budget)) {
      stuck = 0;
      continue;
    }
    if (++stuck == 2) {
      if (std::getenv("QUENLITH_VOLUME_DEBUG4")) {
        std::fprintf(stderr, "stuck %u-%u budget %ld\n", a, b, static_cast<long>(budget));
        for (PointIndex p : {a, b}) {
          std::vector<Record> around;
          w.star(p, around);
          for (const Record r : around) {
            const Tet& t = w.mesh.tet(r);
            if (!segment_meets_quad(w.mesh, t.v, p, p == a ? b : a)) continue;
            const int k = vertex_index(t, p);
            const Tri f = t.face(k);
            std::fprintf(stderr, "  from %u record (%u %u %u %u) face (%u %u %u) crossing %d\n", p, t.v[0], t.v[1], t.v[2], t.v[3], f[0], f[1], f[2], crosses_open_triangle(w.mesh, p, p == a ? b : a, f));
            for (int e = 0; e < 3; ++e) {
              std::vector<Record> rr; std::vector<PointIndex> ring;
              const PointIndex u = f[e], v = f[(e + 1) % 3];
              const bool closed = w.edge_ring(u, v, r, rr, ring);
              std::fprintf(stderr, "    edge %u-%u cross %d held %d closed %d ring:", u, v, segments_cross(w.mesh, p, p == a ? b : a, u, v), w.is_held(u, v), closed);
              for (PointIndex x : ring) std::fprintf(stderr, " %u", x);
              std::fprintf(stderr, "\n");
            }
          }
        }
      }
      return false;
    }
    from_a = !from_a;
  }
  return w.has_edge(a, b);
}

// --- One subface by flips ---

// The edges of the mesh that cross the open subface f, from the records
// about its edge (f0, f1) outwards; false when a point lies in it (no flip
// can then restore it).
bool crossing_edges(const WorkMesh& w, const Tri& f, std::vector<std::uint64_t>& out) {
  thread_local std::vector<Record> records, stack;
  thread_local std::vector<PointIndex> ring;
  thread_local IndexSet seen;
  out.clear();
  seen.start(64);
  const Record r0 = w.edge_record(f[0], f[1]);
  if (r0 < 0) return false;
  w.edge_ring(f[0], f[1], r0, records, ring);
  // A record meets the open subface exactly when one of its edges crosses
  // it or one of its points lies in it (the subface's edges are edges of
  // the mesh, so they cross no record).
  auto meets = [&](Record r, bool& blocked) {
    const Quad& v = w.mesh.tet(r).v;
    bool any = false;
    for (int i = 0; i < 4; ++i) {
      if (in_open_triangle(w.mesh, v[i], f)) blocked = true;
      for (int j = i + 1; j < 4; ++j)
        if (crosses_open_triangle(w.mesh, v[i], v[j], f)) {
          any = true;
          out.push_back(edge_key(v[i], v[j]));
        }
    }
    return any;
  };
  bool blocked = false;
  stack.clear();
  for (const Record r : records) {
    seen.insert(static_cast<std::uint32_t>(r));
    if (meets(r, blocked)) stack.push_back(r);
  }
  while (!stack.empty() && !blocked) {
    const Tet& t = w.mesh.tet(stack.back());
    stack.pop_back();
    for (int k = 0; k < 4; ++k) {
      const Record n = t.n[k];
      if (n < 0 || !seen.insert(static_cast<std::uint32_t>(n))) continue;
      if (meets(n, blocked)) stack.push_back(n);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return !blocked;
}

// Edge removals that lower the number of edges crossing the subface f, the
// one that lowers it most each time, until f is a face (true) or none does.
bool flip_in_face(WorkMesh& w, const Tri& f) {
  std::vector<std::uint64_t> crossing, after;
  Move move, best_move;
  std::array<Record, 2> holders;
  std::array<int, 2> local;
  for (;;) {
    if (face_holders(w, f, holders, local) > 0) return true;
    if (!crossing_edges(w, f, crossing) || crossing.empty()) return false;
    std::ptrdiff_t best_gain = 0;
    for (const std::uint64_t e : crossing) {
      const auto u = static_cast<PointIndex>(e >> 32), v = static_cast<PointIndex>(e & 0xffffffffu);
      const Record r = w.edge_record(u, v);
      if (r < 0) continue;
      // Each record made is worth minus the number of its edges that cross
      // the subface (edges shared by records count once per record: a
      // guide; the gain below counts them exactly).
      const auto value = [&](const Quad& q) {
        double n = 0.0;
        for (int i = 0; i < 4; ++i)
          for (int j = i + 1; j < 4; ++j) n += crosses_open_triangle(w.mesh, q[i], q[j], f);
        return -n;
      };
      double worth = 0.0;
      if (!plan_edge_removal(w, u, v, r, value, Worth::sum, move, worth)) continue;
      after.clear();
      for (const Quad& q : move.made)
        for (int i = 0; i < 4; ++i)
          for (int j = i + 1; j < 4; ++j)
            if (crosses_open_triangle(w.mesh, q[i], q[j], f)) after.push_back(edge_key(q[i], q[j]));
      std::sort(after.begin(), after.end());
      after.erase(std::unique(after.begin(), after.end()), after.end());
      // The removal takes out (u, v) and the ring's edges to u and v that
      // cross, and brings in those of `after` that are new.
      std::ptrdiff_t gone = 1, added = 0;
      for (const std::uint64_t x : after) added += !std::binary_search(crossing.begin(), crossing.end(), x);
      for (const Record o : move.old) {
        const Quad& q = w.mesh.tet(o).v;
        for (int i = 0; i < 4; ++i)
          for (int j = i + 1; j < 4; ++j) {
            const std::uint64_t x = edge_key(q[i], q[j]);
            if (x != e && std::binary_search(crossing.begin(), crossing.end(), x) &&
                !std::binary_search(after.begin(), after.end(), x))
              ++gone;
          }
      }
      // Edges shared by two old records were counted twice.
      const std::ptrdiff_t gain = gone - added;
      if (gain > best_gain) best_gain = gain, std::swap(best_move, move);
    }
    if (best_gain <= 0) return false;
    apply(w, best_move);
  }
}

// Where the segment (p, q) first leaves p's star: the face opposite p of
// the record it leaves p by (record, local face), or the edge of that face
// it crosses; `share` is the way from p to q there (through the face's
// plane, or the middle of the two lines' closest points). Share negative
// when the segment leaves p through a point.
struct Crossing {
  double share = -1.0;
  Record record = -1;
  int face = -1;                   // a face crossing
  PointIndex u = 0, v = 0;         // an edge crossing, when face < 0
};

Crossing first_crossing(const WorkMesh& w, PointIndex p, PointIndex q) {
  std::vector<Record> around;
  w.star(p, around);
  const Point3 &P = w.point(p), &Q = w.point(q);
  const Point3 d{Q[0] - P[0], Q[1] - P[1], Q[2] - P[2]};
  for (const Record r : around) {
    const Tet& t = w.mesh.tet(r);
    if (!segment_meets_quad(w.mesh, t.v, p, q)) continue;
    const int k = vertex_index(t, p);
    const Tri f = t.face(k);
    if (crosses_open_triangle(w.mesh, p, q, f)) {
      const double hp = orient3d(w.point(f[0]), w.point(f[1]), w.point(f[2]), P);
      const double hq = orient3d(w.point(f[0]), w.point(f[1]), w.point(f[2]), Q);
      const double share = hp / (hp - hq);
      if (share > 0.0 && share < 1.0) return {share, r, k};
    }
    for (int e = 0; e < 3; ++e) {
      const PointIndex u = f[e], v = f[(e + 1) % 3];
      if (u == q || v == q || !segments_cross(w.mesh, p, q, u, v)) continue;
      // The closest point of line pq to line uv.
      const Point3 &U = w.point(u), &V = w.point(v);
      const Point3 e2{V[0] - U[0], V[1] - U[1], V[2] - U[2]}, r0{P[0] - U[0], P[1] - U[1], P[2] - U[2]};
      const double a = d[0] * d[0] + d[1] * d[1] + d[2] * d[2], b = d[0] * e2[0] + d[1] * e2[1] + d[2] * e2[2];
      const double c = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
      const double dd = d[0] * r0[0] + d[1] * r0[1] + d[2] * r0[2], ee = e2[0] * r0[0] + e2[1] * r0[1] + e2[2] * r0[2];
      const double den = a * c - b * b;
      if (!(den > 0.0)) continue;
      const double share = (b * ee - c * dd) / den;
      if (share > 0.0 && share < 1.0) return {share, r, -1, u, v};
    }
  }
  return {};
}

// The subfaces by their directed edges.
using SubedgeMap = FlatMap<std::uint64_t, std::uint32_t, WordHash>;
inline std::uint64_t directed(PointIndex a, PointIndex b) noexcept { return std::uint64_t{a} << 32 | b; }

// --- A planar patch by its cavity ---

// The subfaces in planar patches: joined across subedges whose four points
// lie on one plane, exactly. Each live subface gets its patch's number (the
// smallest subface index in it); dead ones get their own.
std::vector<std::uint32_t> planar_patches(const WorkMesh& w, const SubedgeMap& map) {
  const Subfaces& s = w.surface;
  std::vector<std::uint32_t> parent(s.faces.size());
  for (std::uint32_t i = 0; i < parent.size(); ++i) parent[i] = i;
  const auto root = [&](std::uint32_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (std::uint32_t i = 0; i < s.faces.size(); ++i) {
    if (s.dead[i]) continue;
    const Tri& f = s.faces[i];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t* j = map.find(directed(f[(k + 1) % 3], f[k]));
      if (j == nullptr || *j < i) continue;
      const Tri& g = s.faces[*j];
      PointIndex far = g[0];
      for (const PointIndex v : g)
        if (v != f[0] && v != f[1] && v != f[2]) far = v;
      if (w.mesh.orient(f[0], f[1], f[2], far) != 0.0) continue;
      const std::uint32_t a = root(i), b = root(*j);
      if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
  }
  for (std::uint32_t i = 0; i < parent.size(); ++i) parent[i] = root(i);
  return parent;
}

// Recovers the planar patch of subfaces `patch` whole: the records that meet
// it (an edge crossing it, a face or an edge on its plane inside it) go, and
// each side of the patch is filled again with the patch among its
// boundary (fill_region, a new point inside a side where its own vertices
// do not fill it). The patch's rim must be held. False, with the mesh
// unchanged but for points appended and left unused, when the records
// about it do not part into two closed sides or a side has no fill.
bool recover_patch(WorkMesh& w, std::span<const std::uint32_t> patch) {
  const Subfaces& s = w.surface;
  const TetMesh& mesh = w.mesh;
  std::vector<Tri> faces;
  for (const std::uint32_t i : patch) faces.push_back(s.faces[i]);
  const Tri plane = faces.front();  // every subface lies on its plane
  std::vector<PointIndex> vertices;
  for (const Tri& f : faces) vertices.insert(vertices.end(), f.begin(), f.end());
  std::sort(vertices.begin(), vertices.end());
  vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
  const auto on_patch_vertex = [&](PointIndex v) { return std::binary_search(vertices.begin(), vertices.end(), v); };
  // The subedges inside the patch: those of two of its subfaces.
  std::vector<std::pair<PointIndex, PointIndex>> inner;
  {
    std::vector<std::uint64_t> all;
    for (const Tri& f : faces)
      for (int k = 0; k < 3; ++k) all.push_back(edge_key(f[k], f[(k + 1) % 3]));
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i + 1 < all.size(); ++i)
      if (all[i] == all[i + 1]) inner.push_back({static_cast<PointIndex>(all[i] >> 32), static_cast<PointIndex>(all[i] & 0xffffffffu)});
  }
  const auto side = [&](PointIndex v) { return mesh.orient(plane[0], plane[1], plane[2], v); };
  // Whether the triangle (or segment) of points on the plane overlaps the
  // open patch: a point of it strictly inside a subface, by the middle.
  const auto inside_patch = [&](const Point3& x) {
    for (const Tri& f : faces) {
      int drop = 0;
      const Vec3 n = cross(sub(w.point(f[1]), w.point(f[0])), sub(w.point(f[2]), w.point(f[0])));
      for (int d = 1; d < 3; ++d)
        if (std::fabs(n[static_cast<std::size_t>(d)]) > std::fabs(n[static_cast<std::size_t>(drop)])) drop = d;
      const int i = (drop + 1) % 3, j = (drop + 2) % 3;
      const auto flat = [&](const Point3& p) { return Point2{p[static_cast<std::size_t>(i)], p[static_cast<std::size_t>(j)]}; };
      const Point2 a = flat(w.point(f[0])), b = flat(w.point(f[1])), c = flat(w.point(f[2])), q = flat(x);
      const double o0 = orient2d(a, b, q), o1 = orient2d(b, c, q), o2 = orient2d(c, a, q);
      if ((o0 > 0.0 && o1 > 0.0 && o2 > 0.0) || (o0 < 0.0 && o1 < 0.0 && o2 < 0.0)) return true;
    }
    return false;
  };
  bool blocked = false;
  const auto meets = [&](Record r) {
    const Quad& v = mesh.tet(r).v;
    std::array<double, 4> o;
    for (int i = 0; i < 4; ++i) {
      o[static_cast<std::size_t>(i)] = side(v[i]);
      if (o[static_cast<std::size_t>(i)] == 0.0 && !on_patch_vertex(v[i]) && inside_patch(w.point(v[i]))) blocked = true;
    }
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) {
        const double a = o[static_cast<std::size_t>(i)], b = o[static_cast<std::size_t>(j)];
        if ((a > 0.0 && b < 0.0) || (a < 0.0 && b > 0.0)) {
          for (const Tri& f : faces)
            if (crosses_open_triangle(mesh, v[i], v[j], f)) {
              if (std::getenv("QUENLITH_VOLUME_DEBUG6") && mesh.tet(r).has(129) && mesh.tet(r).has(2)) std::fprintf(stderr, "  meets: edge %u-%u crosses (%u %u %u)\n", v[i], v[j], f[0], f[1], f[2]);
              return true;
            }
        } else if (a == 0.0 && b == 0.0) {
          // An edge on the plane between points of the patch lies inside it
          // exactly when it crosses an edge inside the patch.
          for (const auto& [x, y] : inner)
            if (segments_cross(mesh, v[i], v[j], x, y)) {
              if (std::getenv("QUENLITH_VOLUME_DEBUG6") && mesh.tet(r).has(129) && mesh.tet(r).has(2)) std::fprintf(stderr, "  meets: edge %u-%u crosses inner %u-%u\n", v[i], v[j], x, y);
              return true;
            }
        }
      }
    return false;
  };
  // The cavity: grown from the records about the patch's points.
  std::vector<Record> cavity, around;
  IndexSet seen;
  seen.start(256);
  for (const PointIndex v : vertices) {
    w.star(v, around);
    for (const Record r : around)
      if (seen.insert(static_cast<std::uint32_t>(r)) && meets(r)) cavity.push_back(r);
  }
  for (std::size_t i = 0; i < cavity.size() && !blocked; ++i) {
    const Tet& t = mesh.tet(cavity[i]);
    for (int k = 0; k < 4; ++k) {
      const Record n = t.n[k];
      if (n >= 0 && seen.insert(static_cast<std::uint32_t>(n)) && meets(n)) cavity.push_back(n);
    }
    if (cavity.size() > 4096) return false;
  }
  if (blocked || cavity.empty()) {
    if (std::getenv("QUENLITH_VOLUME_DEBUG6")) {
      std::fprintf(stderr, "  blocked %d empty %d:", blocked, cavity.empty());
      for (const Tri& f : faces) {
        std::array<Record, 2> hh; std::array<int, 2> ll;
        std::fprintf(stderr, " (%u %u %u: held %d %d %d present %d)", f[0], f[1], f[2], w.is_held(f[0], f[1]), w.is_held(f[1], f[2]), w.is_held(f[2], f[0]), face_holders(w, f, hh, ll));
        for (int k = 0; k < 3; ++k) {
          const Record r0 = w.edge_record(f[k], f[(k + 1) % 3]);
          std::vector<Record> rr; std::vector<PointIndex> ring;
          const bool cl = r0 >= 0 && w.edge_ring(f[k], f[(k + 1) % 3], r0, rr, ring);
          std::vector<Record> st; w.star(f[k], st);
          std::fprintf(stderr, "\n    edge %u-%u record %d closed %d anchor %d dead %d star %zu ring:", f[k], f[(k + 1) % 3], r0, cl, w.anchor[f[k]], w.anchor[f[k]] >= 0 ? (int)w.mesh.tet(w.anchor[f[k]]).dead : -1, st.size());
          for (PointIndex x : ring) std::fprintf(stderr, " %u", x);
        }
      }
      std::fprintf(stderr, "\n");
    }
    return false;
  }
  // Whether a face lies on the patch: a subface of it, or a face on its
  // plane with an edge crossing an edge inside it.
  std::vector<FaceKey> patch_keys;
  for (const Tri& f : faces) patch_keys.push_back(face_key(f));
  std::sort(patch_keys.begin(), patch_keys.end());
  const auto on_patch = [&](const Tri& f) {
    if (std::binary_search(patch_keys.begin(), patch_keys.end(), face_key(f))) return true;
    if (side(f[0]) != 0.0 || side(f[1]) != 0.0 || side(f[2]) != 0.0) return false;
    for (int k = 0; k < 3; ++k)
      for (const auto& [x, y] : inner)
        if (segments_cross(mesh, f[k], f[(k + 1) % 3], x, y)) return true;
    return false;
  };
  // Each record's side: 2 for those meeting the patch (on both sides),
  // else the side it was joined on (0 above the plane, 1 below).
  std::vector<std::pair<Record, int>> sided;
  for (const Record r : cavity) sided.push_back({r, 2});
  std::sort(sided.begin(), sided.end());
  const auto label_of = [&](Record r) {
    const auto it = std::lower_bound(sided.begin(), sided.end(), std::pair<Record, int>{r, -1});
    return it != sided.end() && it->first == r ? it->second : -1;
  };
  // The side a face k of record t lies on, seen from t: that of its points
  // off the plane, else that of t's point across; -1 across the plane.
  const auto side_of_face = [&](const Tet& t, int k) {
    double sign = 0.0;
    for (const PointIndex v : t.face(k)) {
      const double o = side(v);
      if (o != 0.0 && sign != 0.0 && (o > 0.0) != (sign > 0.0)) return -1;
      if (o != 0.0) sign = o;
    }
    if (sign == 0.0) sign = side(t.v[k]);
    if (sign == 0.0) return -1;
    return sign > 0.0 ? 0 : 1;
  };
  // A side's front: the faces of its records (and of the records on both
  // sides, where the face is on this side) that bound it, turned into it,
  // each with the record across that may join the side (or -1); then the
  // patch turned into it. `outer` counts the faces before the patch's.
  struct FrontFace {
    Tri f;
    Record across;
  };
  const auto side_front = [&](int s_side, std::vector<FrontFace>& front, std::size_t& outer) {
    front.clear();
    for (const auto& [r, label] : sided) {
      const Tet& t = mesh.tet(r);
      for (int k = 0; k < 4; ++k) {
        const int at = label == 2 ? side_of_face(t, k) : label;
        const Record n = t.n[k];
        const int across = n >= 0 ? label_of(n) : -1;
        if (label == 2 && across == 2) continue;           // inside the cavity
        if (label == 2 && on_patch(t.face(k))) continue;    // the patch's faces take its place
        if (at < 0) return false;                          // a face across the plane
        if (at != s_side) continue;
        if (across >= 0) {
          const int there = across == 2 ? side_of_face(mesh.tet(n), face_towards(mesh, n, r)) : across;
          if (there == at) continue;  // inside this side
        }
        Tri f = t.face(k);
        if (mesh.orient(f[0], f[1], f[2], t.v[k]) < 0.0) std::swap(f[1], f[2]);
        front.push_back({f, across < 0 && n >= 0 && !t.c[k] ? n : -1});
      }
    }
    outer = front.size();
    for (const Tri& f : faces) {
      // A patch face already there with a record on this side that the
      // cavity does not take bounds what stays, not what is filled.
      std::array<Record, 2> holders;
      std::array<int, 2> local;
      const int held_by = face_holders(w, f, holders, local);
      bool kept_out = false;
      for (int h = 0; h < held_by; ++h) {
        const Tet& t = mesh.tet(holders[static_cast<std::size_t>(h)]);
        const int at = side(t.v[local[static_cast<std::size_t>(h)]]) > 0.0 ? 0 : 1;
        if (at == s_side && label_of(holders[static_cast<std::size_t>(h)]) < 0) kept_out = true;
      }
      if (kept_out) continue;
      // Above (side 0) sees the patch triangle turned positively.
      const Vec3 nf = cross(sub(w.point(f[1]), w.point(f[0])), sub(w.point(f[2]), w.point(f[0])));
      const Vec3 np = cross(sub(w.point(plane[1]), w.point(plane[0])), sub(w.point(plane[2]), w.point(plane[0])));
      const bool same = (dot(nf, np) > 0.0) == (s_side == 0);
      front.push_back({same ? f : Tri{f[0], f[2], f[1]}, -1});
    }
    return true;
  };
  const auto join = [&](Record r, int s_side) {
    sided.insert(std::lower_bound(sided.begin(), sided.end(), std::pair<Record, int>{r, -1}), {r, s_side});
  };
  // The patch's middle and its unit normal towards side 0.
  Point3 centre{0.0, 0.0, 0.0};
  for (const PointIndex v : vertices)
    for (std::size_t d = 0; d < 3; ++d) centre[d] += w.point(v)[d] / static_cast<double>(vertices.size());
  Vec3 normal = cross(sub(w.point(plane[1]), w.point(plane[0])), sub(w.point(plane[2]), w.point(plane[0])));
  normal = scaled(normal, 1.0 / norm(normal));
  double reach = 0.0;
  for (const PointIndex v : vertices) reach = std::max(reach, norm(sub(w.point(v), centre)));
  std::array<std::vector<Quad>, 2> fill;
  std::vector<FrontFace> front;
  std::vector<Tri> tris;
  for (int s_side = 0; s_side < 2; ++s_side) {
    std::size_t outer = 0;
    if (!side_front(s_side, front, outer)) return false;
    // A side with no face but the patch's is the void beyond the hull.
    if (outer == 0) continue;
    tris.clear();
    for (const FrontFace& f : front) tris.push_back(f.f);
    std::vector<Quad>& out = fill[static_cast<std::size_t>(s_side)];
    if (fill_region(w, tris, out, true)) continue;
    // Else the cones from a new point a little off the patch's middle on
    // this side, the side grown across each face that the point does not
    // see, until it sees them all: from ever nearer points while the hull
    // or the surface is in the way.
    const auto kept = sided;
    const PointIndex x = w.add_point(centre);
    bool done = false;
    for (int halving = 1; halving < 40 && !done; ++halving) {
      sided = kept;
      const double height = (s_side == 0 ? 1.0 : -1.0) * reach * std::ldexp(1.0, -halving);
      w.mesh.points[x] = {centre[0] + height * normal[0], centre[1] + height * normal[1], centre[2] + height * normal[2]};
      w.coords[x] = w.frame.to_true(w.mesh.points[x]);
      for (std::size_t grown = 0; grown < 16384; ++grown) {
        if (!side_front(s_side, front, outer)) break;
        bool blocked = false, all_seen = true;
        out.clear();
        for (const FrontFace& f : front) {
          const Quad q{f.f[0], f.f[1], f.f[2], x};
          if (w.positive(q)) {
            out.push_back(q);
            continue;
          }
          all_seen = false;
          if (f.across < 0) {
            blocked = true;
            break;
          }
          if (label_of(f.across) < 0) join(f.across, s_side);
        }
        if (blocked) break;
        if (all_seen) {
          done = true;
          break;
        }
      }
    }
    if (!done) {
      sided = kept;
      out.clear();
      if (std::getenv("QUENLITH_VOLUME_DEBUG6")) std::fprintf(stderr, "  no fill of side %d, cavity %zu\n", s_side, sided.size());
      return false;
    }
  }
  std::vector<Record> old;
  for (const auto& [r, label] : sided) old.push_back(r);
  fill[0].insert(fill[0].end(), fill[1].begin(), fill[1].end());
  // The sides' fills together must fill exactly the hole the cavity leaves.
  if (!same_boundary(mesh, old, fill[0])) {
    if (std::getenv("QUENLITH_VOLUME_DEBUG6")) std::fprintf(stderr, "  fills do not match the cavity\n");
    return false;
  }
  w.replace(old, fill[0]);
  if (std::getenv("QUENLITH_VOLUME_AUDIT")) {
    const std::string defect = w.audit();
    if (!defect.empty()) std::fprintf(stderr, "  AUDIT after patch: %s (old %zu new %zu)\n", defect.c_str(), old.size(), fill[0].size());
    double v_old = 0.0, v_new = 0.0;
    for (const Record r : old) { const Quad& q = w.mesh.tet(r).v; v_old += triple_product(w.point(q[0]), w.point(q[1]), w.point(q[2]), w.point(q[3])); }
    for (const Quad& q : fill[0]) v_new += triple_product(w.point(q[0]), w.point(q[1]), w.point(q[2]), w.point(q[3]));
    std::fprintf(stderr, "  patch %zu faces: volume old %.12g new %.12g (old %zu new %zu)\n", faces.size(), v_old, v_new, old.size(), fill[0].size());
  }
  return true;
}

// --- Splits ---

inline Point3 along(const Point3& a, const Point3& b, double t) noexcept {
  if (t == 0.5) return {(a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5, (a[2] + b[2]) * 0.5};
  return {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])};
}

// Where the subedge (a, b) is split, as a share of the way from a: at a
// power-of-two distance from its end at an envelope point when the other
// end is a point made on the surface (the pieces of the edges about a sharp
// corner then meet shared spheres about it and never close in on each
// other), else at the middle.
double split_share(const WorkMesh& w, PointIndex a, PointIndex b) {
  const bool fa = a < w.n_envelope, fb = b < w.n_envelope;
  if (fa == fb) return 0.5;
  const Point3 &p = w.point(a), &q = w.point(b);
  const double length =
      std::sqrt((q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) + (q[2] - p[2]) * (q[2] - p[2]));
  if (!(length > 0.0)) return 0.5;
  const double d = std::exp2(std::round(std::log2(0.5 * length)));
  const double t = std::clamp(d / length, 0.25, 0.75);
  return fa ? t : 1.0 - t;
}

SubedgeMap subedge_map(const Subfaces& s) {
  SubedgeMap map(3 * s.faces.size());
  for (std::uint32_t i = 0; i < s.faces.size(); ++i) {
    if (s.dead[i]) continue;
    const Tri& f = s.faces[i];
    for (int k = 0; k < 3; ++k) *map.try_emplace(directed(f[k], f[(k + 1) % 3])).first = i;
  }
  return map;
}

// Splits subface i, holding the directed edge (a, b), at m: (a, m, c) and
// (m, b, c).
void split_subface_edge(Subfaces& s, SubedgeMap& map, std::uint32_t i, PointIndex a, PointIndex b, PointIndex m) {
  Tri f = s.faces[i];
  while (!(f[0] == a && f[1] == b)) f = {f[1], f[2], f[0]};
  const PointIndex c = f[2];
  s.dead[i] = 1;
  const std::uint32_t x = s.add({a, m, c}, s.origin[i]);
  const std::uint32_t y = s.add({m, b, c}, s.origin[i]);
  for (const std::uint32_t j : {x, y}) {
    const Tri& g = s.faces[j];
    for (int k = 0; k < 3; ++k) *map.try_emplace(directed(g[k], g[(k + 1) % 3])).first = j;
  }
}

// Lawson flips among the subfaces of each envelope face in `touched`, in
// the face's own plane, until each pair across a subedge inside the face is
// Delaunay there (subedges the mesh holds stay). Points split onto the long
// edges of a thin face, each joined to the far corner, make subedges as long
// as the face and as thin, which the tetrahedralisation seldom holds and
// which splits only multiply; the Delaunay subfaces join near points.
void delaunay_in_faces(WorkMesh& w, SubedgeMap& map, std::vector<std::uint32_t> touched) {
  Subfaces& s = w.surface;
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  std::vector<std::uint32_t> by_origin_start(touched.size() + 1, 0);
  std::vector<std::vector<std::uint32_t>> members(touched.size());
  for (std::uint32_t i = 0; i < s.faces.size(); ++i) {
    if (s.dead[i]) continue;
    const auto it = std::lower_bound(touched.begin(), touched.end(), s.origin[i]);
    if (it != touched.end() && *it == s.origin[i]) members[static_cast<std::size_t>(it - touched.begin())].push_back(i);
  }
  for (std::size_t o = 0; o < touched.size(); ++o) {
    if (members[o].size() < 2) continue;
    const Tri& e = s.envelope[touched[o]];
    // The face's own plane: an orthonormal pair in it, from its corners.
    const Point3 &a = w.point(e[0]), &b = w.point(e[1]), &c = w.point(e[2]);
    Point3 e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const Point3 ac{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Point3 n{e1[1] * ac[2] - e1[2] * ac[1], e1[2] * ac[0] - e1[0] * ac[2], e1[0] * ac[1] - e1[1] * ac[0]};
    Point3 e2{n[1] * e1[2] - n[2] * e1[1], n[2] * e1[0] - n[0] * e1[2], n[0] * e1[1] - n[1] * e1[0]};
    const double l1 = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
    const double l2 = std::sqrt(e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2]);
    if (!(l1 > 0.0) || !(l2 > 0.0)) continue;
    for (double& x : e1) x /= l1;
    for (double& x : e2) x /= l2;
    const auto flat = [&](PointIndex p) {
      const Point3& x = w.point(p);
      const Point3 d{x[0] - a[0], x[1] - a[1], x[2] - a[2]};
      return Point2{d[0] * e1[0] + d[1] * e1[1] + d[2] * e1[2], d[0] * e2[0] + d[1] * e2[1] + d[2] * e2[2]};
    };
    std::vector<std::uint32_t> queue = members[o];
    std::size_t flips = 0;
    const std::size_t limit = 64 * members[o].size() + 64;
    while (!queue.empty() && flips < limit) {
      const std::uint32_t i = queue.back();
      queue.pop_back();
      if (s.dead[i]) continue;
      for (int k = 0; k < 3; ++k) {
        const Tri f = s.faces[i];
        const PointIndex x = f[k], y = f[(k + 1) % 3], z = f[(k + 2) % 3];
        const std::uint32_t* j = map.find(directed(y, x));
        if (j == nullptr || s.dead[*j] || s.origin[*j] != s.origin[i] || w.is_held(x, y)) continue;
        Tri g = s.faces[*j];
        while (!(g[0] == y && g[1] == x)) g = {g[1], g[2], g[0]};
        const PointIndex v = g[2];
        const Point2 X = flat(x), Y = flat(y), Z = flat(z), V = flat(v);
        // (x, y, z) turns positively in this plane (n is its normal).
        if (!(incircle(X, Y, Z, V) > 0.0)) continue;
        if (!(orient2d(Z, X, V) > 0.0 && orient2d(Z, V, Y) > 0.0)) continue;
        const std::uint32_t other = *j;
        s.faces[i] = {z, x, v};
        s.faces[other] = {z, v, y};
        for (const std::uint32_t t : {i, other}) {
          const Tri& h = s.faces[t];
          for (int m = 0; m < 3; ++m) *map.try_emplace(directed(h[m], h[(m + 1) % 3])).first = t;
        }
        queue.push_back(i);
        queue.push_back(other);
        ++flips;
        break;
      }
    }
  }
}

// Puts a new point on the surface at working position x (true position t)
// into the records; -1 when no position tried goes in.
std::int64_t put_on_surface(WorkMesh& w, const Point3& x, const Point3& t, Record hint) {
  const PointIndex m = w.add_point(x, t);
  w.on_surface[m] = 1;
  if (insert_point(w, m, hint)) return m;
  return -1;
}

}  // namespace

int face_holders(const WorkMesh& w, const Tri& f, std::array<Record, 2>& records, std::array<int, 2>& faces) {
  thread_local std::vector<Record> ring_records;
  thread_local std::vector<PointIndex> ring;
  const Record r0 = w.edge_record(f[0], f[1]);
  if (r0 < 0) return 0;
  w.edge_ring(f[0], f[1], r0, ring_records, ring);
  int n = 0;
  for (const Record r : ring_records) {
    const Tet& t = w.mesh.tet(r);
    const int k = [&] {
      for (int i = 0; i < 4; ++i)
        if (t.v[i] != f[0] && t.v[i] != f[1] && t.v[i] != f[2]) return t.has(f[2]) ? i : -1;
      return -1;
    }();
    if (k < 0) continue;
    records[static_cast<std::size_t>(n)] = r;
    faces[static_cast<std::size_t>(n)] = k;
    if (++n == 2) break;
  }
  return n;
}

void recover_boundary(WorkMesh& w, const store::InterruptCheck& interrupt, std::span<const std::uint32_t> names) {
  Subfaces& s = w.surface;
  // A bound on the splits far above what any envelope has needed: beyond
  // it the recovery is a defect, refused rather than left running.
  const std::size_t budget = 64 * s.envelope.size() + 100000;
  std::size_t splits = 0;
  auto refuse = [&](std::uint32_t subface) {
    if (std::getenv("QUENLITH_VOLUME_DEBUG")) std::fprintf(stderr, "refused at subface %u splits %zu\n", subface, splits);
    const Tri& f = s.envelope[s.origin[subface]];
    auto name = [&](PointIndex v) { return names.empty() ? v : names[v]; };
    throw Error::message(
        "volume: cannot conform the surface without adding a boundary node — face ({}, {}, {}) is unrecoverable "
        "(points added inside could not restore it: a near-degenerate envelope?)",
        name(f[0]), name(f[1]), name(f[2]));
  };
  // Constrains the subface f on the records holding it, when it is a face:
  // no flip takes it out after.
  auto constrain = [&](const Tri& f) {
    std::array<Record, 2> holders;
    std::array<int, 2> local;
    const int n = face_holders(w, f, holders, local);
    for (int k = 0; k < n; ++k)
      w.mesh.tet(holders[static_cast<std::size_t>(k)]).c[local[static_cast<std::size_t>(k)]] = true;
    return n > 0;
  };
  std::vector<std::uint64_t> missing;
  std::vector<std::uint32_t> missing_faces, touched;
  for (;;) {
    interrupt();
    if (std::getenv("QUENLITH_VOLUME_AUDIT")) {
      const std::string defect = w.audit();
      if (!defect.empty()) std::fprintf(stderr, "  AUDIT at round start: %s\n", defect.c_str());
    }
    SubedgeMap map = subedge_map(s);
    // 1. Subedges: held where present, flipped in where not.
    missing.clear();
    map.for_each([&](std::uint64_t d, std::uint32_t) {
      const auto a = static_cast<PointIndex>(d >> 32), b = static_cast<PointIndex>(d & 0xffffffffu);
      if (a < b) missing.push_back(edge_key(a, b));
    });
    std::sort(missing.begin(), missing.end());
    std::erase_if(missing, [&](std::uint64_t e) {
      const auto a = static_cast<PointIndex>(e >> 32), b = static_cast<PointIndex>(e & 0xffffffffu);
      if (w.is_held(a, b)) return true;
      if (!w.has_edge(a, b)) return false;
      w.hold(a, b);
      return true;
    });
    std::erase_if(missing, [&](std::uint64_t e) {
      const auto a = static_cast<PointIndex>(e >> 32), b = static_cast<PointIndex>(e & 0xffffffffu);
      if (!flip_in_edge(w, a, b)) return false;
      w.hold(a, b);
      return true;
    });
    // Planar patches with a subface missing whose rim is held: each
    // recovered whole by its cavity.
    {
      const std::vector<std::uint32_t> patch_of = planar_patches(w, map);
      std::vector<std::pair<std::uint32_t, std::uint32_t>> members;  // (patch, subface)
      for (std::uint32_t i = 0; i < s.faces.size(); ++i)
        if (!s.dead[i]) members.push_back({patch_of[i], i});
      std::sort(members.begin(), members.end());
      // The patches, smallest first: each recovered one holds its faces, so
      // that the cavities of the larger ones after stop there.
      std::vector<std::vector<std::uint32_t>> patches;
      for (std::size_t i = 0; i < members.size();) {
        std::size_t j = i;
        std::vector<std::uint32_t> patch;
        while (j < members.size() && members[j].first == members[i].first) patch.push_back(members[j++].second);
        i = j;
        patches.push_back(std::move(patch));
      }
      std::stable_sort(patches.begin(), patches.end(), [](const auto& x, const auto& y) { return x.size() < y.size(); });
      bool recovered = false;
      for (const std::vector<std::uint32_t>& patch : patches) {
        bool whole = true, rim = true;
        for (const std::uint32_t f : patch) {
          const Tri& t = s.faces[f];
          std::array<Record, 2> holders;
          std::array<int, 2> local;
          if (face_holders(w, t, holders, local) == 0) whole = false;
          for (int k = 0; k < 3; ++k) {
            const std::uint32_t* other = map.find(directed(t[(k + 1) % 3], t[k]));
            if (other != nullptr && patch_of[*other] != patch_of[f] && !w.is_held(t[k], t[(k + 1) % 3])) rim = false;
          }
        }
        if (whole || !rim) {
          if (!whole && std::getenv("QUENLITH_VOLUME_DEBUG6")) std::fprintf(stderr, "patch of %zu subfaces: rim not held\n", patch.size());
          continue;
        }
        const bool got = recover_patch(w, patch);
        if (std::getenv("QUENLITH_VOLUME_DEBUG6")) std::fprintf(stderr, "patch of %zu subfaces: %s\n", patch.size(), got ? "recovered" : "FAILED");
        if (got) {
          recovered = true;
          for (const std::uint32_t f : patch) {
            const Tri& t = s.faces[f];
            for (int k = 0; k < 3; ++k) w.hold(t[k], t[(k + 1) % 3]);
            constrain(t);
          }
        }
      }
      if (recovered) {
        std::erase_if(missing, [&](std::uint64_t e) {
          return w.is_held(static_cast<PointIndex>(e >> 32), static_cast<PointIndex>(e & 0xffffffffu));
        });
      }
    }
    static const bool debug = std::getenv("QUENLITH_VOLUME_DEBUG") != nullptr;
    if (debug) std::fprintf(stderr, "round: %zu subedges still missing after flips, %zu splits so far\n", missing.size(), splits);
    // 2. What the flips leave is split.
    if (!missing.empty()) {
      for (const std::uint64_t e : missing) {
        const auto a = static_cast<PointIndex>(e >> 32), b = static_cast<PointIndex>(e & 0xffffffffu);
        if (w.has_edge(a, b)) {
          w.hold(a, b);
          continue;
        }
        const std::uint32_t fab = *map.find(directed(a, b)), fba = *map.find(directed(b, a));
        if (std::getenv("QUENLITH_VOLUME_DEBUG2")) {
          std::vector<Record> pp;
          const bool ok = find_pipe(w, a, b, pp);
          std::fprintf(stderr, "split %u-%u (%g %g %g)-(%g %g %g) pipe %d %zu\n", a, b, w.point(a)[0], w.point(a)[1], w.point(a)[2], w.point(b)[0], w.point(b)[1], w.point(b)[2], ok, pp.size());
          if (pp.size() < 12) for (Record r : pp) { const Quad& v = w.mesh.tet(r).v; std::fprintf(stderr, "   (%u %u %u %u)%s\n", v[0], v[1], v[2], v[3], w.mesh.tet(r).any_constrained() ? " c" : ""); }
        }
        if (++splits > budget) refuse(fab);
        std::int64_t m = -1;
        // At the segment's first crossing from a, the point put in by
        // splitting what the segment crosses there: the piece from a is
        // then an edge at once, and a crossing no flip could take out (a
        // diagonal of a planar quad crossing the other one) goes with it.
        const Crossing cross = first_crossing(w, a, b);
        if (cross.share > 0.0) {
          const double t = cross.share;
          const PointIndex x = w.add_point(along(w.point(a), w.point(b), t), along(w.coords[a], w.coords[b], t));
          w.on_surface[x] = 1;
          if (cross.face >= 0 ? insert_on_face(w, x, cross.record, cross.face) : insert_on_edge(w, x, cross.u, cross.v))
            m = x;
        }
        for (const double t : {split_share(w, a, b), 0.5, 0.375, 0.625}) {
          if (m >= 0) break;
          m = put_on_surface(w, along(w.point(a), w.point(b), t), along(w.coords[a], w.coords[b], t), w.anchor[a]);
        }
        if (m < 0) refuse(fab);
        if (std::getenv("QUENLITH_VOLUME_DEBUG5")) std::fprintf(stderr, "split %u-%u at %u kind %s share %.3g: a-m %d m-b %d\n", a, b, static_cast<PointIndex>(m), cross.share > 0.0 ? (cross.face >= 0 ? "face" : "edge") : "none", cross.share, w.has_edge(a, static_cast<PointIndex>(m)), w.has_edge(static_cast<PointIndex>(m), b));
        touched.push_back(s.origin[fab]);
        touched.push_back(s.origin[fba]);
        split_subface_edge(s, map, fab, a, b, static_cast<PointIndex>(m));
        split_subface_edge(s, map, fba, b, a, static_cast<PointIndex>(m));
      }
      delaunay_in_faces(w, map, std::move(touched));
      touched.clear();
      continue;
    }
    // 3. Subfaces: constrained where present, flipped in where not.
    missing_faces.clear();
    for (std::uint32_t i = 0; i < s.faces.size(); ++i) {
      if (!s.dead[i] && !constrain(s.faces[i]) && !(flip_in_face(w, s.faces[i]) && constrain(s.faces[i])))
        missing_faces.push_back(i);
      if (std::getenv("QUENLITH_VOLUME_AUDIT")) {
        const std::string defect = w.audit();
        if (!defect.empty()) {
          std::fprintf(stderr, "  AUDIT after face %u: %s\n", i, defect.c_str());
          break;
        }
      }
    }
    if (debug) std::fprintf(stderr, "round: %zu subfaces missing after flips\n", missing_faces.size());
    if (debug && !missing_faces.empty()) {
      const Tri f = s.faces[missing_faces.front()];
      std::vector<Record> st;
      w.star(f[0], st);
      const Record r0 = w.edge_record(f[0], f[1]);
      std::fprintf(stderr, "  first missing (%u %u %u): star %zu anchor %d edge %d held %d\n", f[0], f[1], f[2], st.size(), w.anchor[f[0]], r0, w.is_held(f[0], f[1]));
      if (r0 >= 0) {
        std::vector<Record> rr; std::vector<PointIndex> ring;
        const bool cl = w.edge_ring(f[0], f[1], r0, rr, ring);
        std::fprintf(stderr, "   ring closed %d:", cl);
        for (PointIndex x : ring) std::fprintf(stderr, " %u", x);
        std::fprintf(stderr, "\n");
      }
    }
    if (missing_faces.empty()) break;
    // 4. A subface the flips cannot restore is split where an edge crosses it.
    for (const std::uint32_t i : missing_faces) {
      const Tri f = s.faces[i];
      std::array<Record, 2> holders;
      std::array<int, 2> local;
      if (face_holders(w, f, holders, local) > 0) continue;
      if (++splits > budget) refuse(i);
      std::vector<std::uint64_t> crossing;
      Point3 x{}, t{};
      bool found = false;
      if (crossing_edges(w, f, crossing) && !crossing.empty()) {
        // The crossing point of the first crossing edge with the subface's
        // plane, by the ratio of the two ends' heights over it.
        const auto p = static_cast<PointIndex>(crossing.front() >> 32);
        const auto q = static_cast<PointIndex>(crossing.front() & 0xffffffffu);
        const double hp = orient3d(w.point(f[0]), w.point(f[1]), w.point(f[2]), w.point(p));
        const double hq = orient3d(w.point(f[0]), w.point(f[1]), w.point(f[2]), w.point(q));
        const double share = hp / (hp - hq);
        if (share > 0.0 && share < 1.0) {
          x = along(w.point(p), w.point(q), share);
          t = along(w.coords[p], w.coords[q], share);
          found = true;
        }
      }
      const Point3 centre_x{(w.point(f[0])[0] + w.point(f[1])[0] + w.point(f[2])[0]) / 3.0,
                            (w.point(f[0])[1] + w.point(f[1])[1] + w.point(f[2])[1]) / 3.0,
                            (w.point(f[0])[2] + w.point(f[1])[2] + w.point(f[2])[2]) / 3.0};
      const Point3 centre_t{(w.coords[f[0]][0] + w.coords[f[1]][0] + w.coords[f[2]][0]) / 3.0,
                            (w.coords[f[0]][1] + w.coords[f[1]][1] + w.coords[f[2]][1]) / 3.0,
                            (w.coords[f[0]][2] + w.coords[f[1]][2] + w.coords[f[2]][2]) / 3.0};
      std::int64_t m = found ? put_on_surface(w, x, t, w.anchor[f[0]]) : -1;
      if (m < 0) m = put_on_surface(w, centre_x, centre_t, w.anchor[f[0]]);
      if (m < 0) refuse(i);
      const auto mp = static_cast<PointIndex>(m);
      s.dead[i] = 1;
      touched.push_back(s.origin[i]);
      for (const Tri& g : {Tri{f[0], f[1], mp}, Tri{f[1], f[2], mp}, Tri{f[2], f[0], mp}}) {
        const std::uint32_t j = s.add(g, s.origin[i]);
        for (int k = 0; k < 3; ++k) *map.try_emplace(directed(g[k], g[(k + 1) % 3])).first = j;
      }
    }
    delaunay_in_faces(w, map, std::move(touched));
    touched.clear();
  }
}

}  // namespace quenlith::ops::mesher::vol
