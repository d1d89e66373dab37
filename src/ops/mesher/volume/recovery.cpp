#include "ops/mesher/volume/recovery.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/error.hpp"
#include "ops/mesher/flat_map.hpp"
#include "ops/mesher/vec3.hpp"
#include "ops/mesher/volume/cavity.hpp"
#include "ops/mesher/volume/flips.hpp"
#include "ops/mesher/volume/measure.hpp"
#include "ops/mesher/volume/point_insertion.hpp"

namespace quenlith::ops::mesher::vol {

namespace {

// Buffers reused across calls on one thread, held through one pointer: the
// module's block of thread-local storage is small and fixed in size.
struct Scratch {
  std::vector<Record> around, records, stack;
  std::vector<PointIndex> ring;
  IndexSet seen;
};
Scratch& scratch() {
  thread_local const auto s = std::make_unique<Scratch>();
  return *s;
}

inline Point3 along(const Point3& a, const Point3& b, double t) noexcept {
  if (t == 0.5) return {(a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5, (a[2] + b[2]) * 0.5};
  return {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])};
}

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

// Whether the records `made`, put in place of `old`, keep every held edge of
// `old` as an edge. A refill of a cavity makes what it likes of the edges
// inside the cavity; a held edge there (a subedge recovered earlier, now
// inside the records a later patch or segment meets, as along nearly flat,
// thin parts) would be lost, and with it the faces it bounds.
bool keeps_held(const WorkMesh& w, std::span<const Record> old, std::span<const Quad> made) {
  std::vector<std::uint64_t> lost;
  for (const Record r : old) {
    const Quad& q = w.mesh.tet(r).v;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j)
        if (w.is_held(q[i], q[j])) lost.push_back(edge_key(q[i], q[j]));
  }
  if (lost.empty()) return true;
  std::sort(lost.begin(), lost.end());
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
  for (const Quad& q : made)
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) {
        const auto it = std::lower_bound(lost.begin(), lost.end(), edge_key(q[i], q[j]));
        if (it != lost.end() && *it == edge_key(q[i], q[j])) lost.erase(it);
      }
  return lost.empty();
}

// --- One subedge by flips ---

// What a record holding the missing edge is worth to its recovery: more
// than any count of records still in the segment's way.
constexpr double kEdgeMade = 1e6;

// The worth of a record to the flips that make the missing edge (a, b): a
// record holding the edge wins at once; one the segment still meets counts
// against an edge removal.
double worth_to_edge(const TetMesh& mesh, PointIndex a, PointIndex b, const Quad& q) {
  const bool has_a = q[0] == a || q[1] == a || q[2] == a || q[3] == a;
  const bool has_b = q[0] == b || q[1] == b || q[2] == b || q[3] == b;
  if (has_a && has_b) return kEdgeMade;
  return segment_meets_quad(mesh, q, a, b) ? -1.0 : 0.0;
}

// The records whose closure the open segment (a, b) meets (the pipe),
// sorted; false when a vertex lies on the segment or the pipe reaches across
// a constrained face (no flip can then restore the edge).
bool find_pipe(const WorkMesh& w, PointIndex a, PointIndex b, std::vector<Record>& pipe) {
  Scratch& s = scratch();
  std::vector<Record>& around = s.around;
  std::vector<Record>& stack = s.stack;
  IndexSet& seen = s.seen;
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


// The edges of the records, each once, by key.
std::vector<std::uint64_t> edges_of(const WorkMesh& w, std::span<const Record> records) {
  std::vector<std::uint64_t> edges;
  for (const Record r : records) {
    const Quad& v = w.mesh.tet(r).v;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) edges.push_back(edge_key(v[i], v[j]));
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

// The axes in the order to drop them to project the plane of the points a,
// b, c and d to 2-D: first the largest component of its normal, as computed
// (a projection along the plane, which flattens it to a line, costs every
// orientation there the exact arithmetic, and a cap or a wall parallel to
// the coordinate planes is flat in two of the three).
std::array<int, 3> projection_order(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  const Vec3 ab = sub(b, a), n1 = cross(ab, sub(c, a)), n2 = cross(ab, sub(d, a));
  const Vec3 n = dot(n1, n1) >= dot(n2, n2) ? n1 : n2;
  int first = 0;
  for (int k = 1; k < 3; ++k)
    if (std::fabs(n[static_cast<std::size_t>(k)]) > std::fabs(n[static_cast<std::size_t>(first)])) first = k;
  return {first, first == 0 ? 1 : 0, first == 2 ? 1 : 2};
}

// Whether the open segments (a, b) and (u, v) cross at a point inside both
// (the four points on one plane). Any projection that does not flatten the
// plane gives the same answer; the first tried is the one the plane faces.
bool segments_cross(const TetMesh& mesh, PointIndex a, PointIndex b, PointIndex u, PointIndex v) {
  if (mesh.orient(a, b, u, v) != 0.0) return false;
  const Point3 &A = mesh.point(a), &B = mesh.point(b), &U = mesh.point(u), &V = mesh.point(v);
  for (const int drop : projection_order(A, B, U, V)) {
    const int i = (drop + 1) % 3, j = (drop + 2) % 3;
    const Point2 a2{A[i], A[j]}, b2{B[i], B[j]}, u2{U[i], U[j]}, v2{V[i], V[j]};
    const double o1 = orient2d(a2, b2, u2), o2 = orient2d(a2, b2, v2);
    const double o3 = orient2d(u2, v2, a2), o4 = orient2d(u2, v2, b2);
    if (o1 == 0.0 && o2 == 0.0) continue;  // flat in this projection: another one
    return o1 * o2 < 0.0 && o3 * o4 < 0.0;
  }
  return false;
}

// A word for the records the open segment (a, b) meets and those beside
// them (the exclusive or of their hashes; one fixed word where there is no
// pipe, which no flip then makes): where the flips for the subedge search
// first, so a failed search with the same word would most likely fail
// again.
std::uint64_t near_word(const WorkMesh& w, PointIndex a, PointIndex b) {
  std::vector<Record> near;
  if (!find_pipe(w, a, b, near)) return 0;
  const std::size_t pipe = near.size();
  for (std::size_t i = 0; i < pipe; ++i)
    for (const Record n : w.mesh.tet(near[i]).n)
      if (n >= 0) near.push_back(n);
  std::sort(near.begin(), near.end());
  near.erase(std::unique(near.begin(), near.end()), near.end());
  std::uint64_t word = 0x9e3779b97f4a7c15ull;
  for (const Record r : near) word ^= quad_hash(w.mesh.tet(r).v);
  return word;
}

// The flips one missing edge may try: far above what a recoverable edge
// takes (tens), low enough that an edge no flip restores fails quickly.
constexpr std::int64_t kFlipBudget = 4096;
// An attempt also ends, as a failure, once this many flips have gone by
// since the records its segment meets last fell to fewer than ever in the
// attempt: the flips then wander among ways of meshing the pipe without
// taking it apart. On the fine hollow pipe tee in float64, 60 of the 1 612
// attempts that restored their subedge went longer without such a fall
// (6 over 512); of the 12 s that the 6 759 failing ones took, most went
// past it, and 3 379 spent the whole budget. Recovery there 15.4 -> 7.7 s.
constexpr std::int64_t kStallFlips = 128;
// Edge removals look this many levels deep (an edge in the way of the
// removal is itself removed first); the first passes look less deep, so
// that the cheap flips restore what they can before the deep ones search.
constexpr int kDeepestLevel = 3;

// One flip that takes the segment (p, q)'s first crossing out of its way
// from p: the face opposite p of the record the segment leaves p by (a 2-3
// flip, or where the segment from p to the apex beyond passes outside that
// face, the edge it passes beyond, removed by flip_out_edge), or the edge of
// that face the segment crosses. `value` guides the edge removals. False
// when no flip was made.
bool step_from(WorkMesh& w, PointIndex p, PointIndex q, RecordValue value, std::int64_t& budget, int level,
               Journal& journal) {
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
        journal.apply(w, move);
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
      // The edges the segment from p to the apex passes beyond first, then
      // the others: removing any edge of f takes f out of the way.
      std::array<int, 3> order{0, 1, 2};
      std::stable_partition(order.begin(), order.end(), [&](int e) {
        const double o = e == 0 ? o0 : e == 1 ? o1 : o2;
        return o == 0.0 || (o > 0.0) != (ref > 0.0);
      });
      for (const int e : order) {
        const PointIndex u = f[e], v = f[(e + 1) % 3];
        if (w.is_held(u, v)) continue;
        if (flip_out_edge(w, u, v, level, value, Worth::sum, budget, &journal)) return true;
      }
      return false;
    }
    for (int e = 0; e < 3; ++e) {
      const PointIndex u = f[e], v = f[(e + 1) % 3];
      if (u == q || v == q || !segments_cross(w.mesh, p, q, u, v)) continue;
      if (w.is_held(u, v)) return false;
      return flip_out_edge(w, u, v, level, value, Worth::sum, budget, &journal);
    }
  }
  return false;
}

// The one flip (a 2-3 flip across a face between two records the segment
// (a, b) meets, or the removal of an edge of such a record) after which the
// segment meets the fewest records, where that is fewer than now. False
// when none shrinks the pipe.
// The longest pipe the flips work on: longer ones are split first.
constexpr std::size_t kMaxPipe = 256;

bool shrink_pipe(WorkMesh& w, PointIndex a, PointIndex b, RecordValue value, std::int64_t& budget, Journal& journal) {
  std::vector<Record> pipe;
  if (!find_pipe(w, a, b, pipe) || pipe.size() > kMaxPipe) return false;
  const auto in_pipe = [&](Record r) { return std::binary_search(pipe.begin(), pipe.end(), r); };
  Move move, best_move;
  double best_gain = 0.0;
  for (const Record r : pipe) {
    const Tet& t = w.mesh.tet(r);
    for (int k = 0; k < 4; ++k) {
      if (t.n[k] <= r || !in_pipe(t.n[k])) continue;
      --budget;
      if (!plan_flip23(w, r, k, move)) continue;
      double gain = 2.0;
      for (const Quad& q : move.made) gain += value(q);
      if (gain > best_gain) best_gain = gain, std::swap(best_move, move);
    }
  }
  // The edges come by key, so those from one smaller end u come together,
  // and every walk of u's star goes in one order: the records the last walk
  // reached are where the next one from u would find its record first.
  // (These walks, each from the start, were a tenth of a fine tee's
  // recovery.)
  std::vector<Record> reached;
  PointIndex from = 0;
  bool whole = false;  // the last walk reached all of u's star
  for (const std::uint64_t e : edges_of(w, pipe)) {
    const auto u = static_cast<PointIndex>(e >> 32), v = static_cast<PointIndex>(e & 0xffffffffu);
    Record r = -1;
    if (u == from && !reached.empty()) {
      const auto at = std::find_if(reached.begin(), reached.end(), [&](Record s) { return w.mesh.tet(s).has(v); });
      if (at != reached.end()) r = *at;
    }
    if (r < 0 && !(u == from && whole)) {
      r = w.edge_record(u, v, reached);
      from = u;
      whole = r < 0;
    }
    if (r < 0) continue;
    --budget;
    double worth = 0.0;
    if (!plan_edge_removal(w, u, v, r, value, Worth::sum, move, worth)) continue;
    double gain = worth;
    for (const Record o : move.old) gain += in_pipe(o);
    if (gain > best_gain) best_gain = gain, std::swap(best_move, move);
  }
  if (!(best_gain > 0.0)) return false;
  journal.apply(w, best_move);
  return true;
}

// The records the segment (a, b) meets, given way to the cones from one of
// its ends over the faces of their boundary (a cone from a over a face
// through b holds the edge): where the end does not see a face, the record
// beyond joins, never across a constrained face or the hull. False where
// neither end sees such a region whole.
bool cone_from_end(WorkMesh& w, PointIndex a, PointIndex b, Journal& journal) {
  std::vector<Record> pipe;
  if (!find_pipe(w, a, b, pipe) || pipe.size() > kMaxPipe) return false;
  std::vector<Quad> cones;
  // The cavity's records by a table as well: every round asks it about each
  // face of every record, and a fine tee's cavities grow to hundreds.
  IndexSet member;
  const auto in_cavity = [&](Record r) { return member.contains(static_cast<std::uint32_t>(r)); };
  for (const PointIndex end : {a, b}) {
    // Kept sorted: the records joining in a round are merged in.
    std::vector<Record> cavity = pipe;
    member.start(4 * kMaxPipe);
    for (const Record r : cavity) member.insert(static_cast<std::uint32_t>(r));
    for (int round = 0; round < 64; ++round) {
      cones.clear();
      std::vector<Record> next;
      bool blocked = false;
      for (const Record r : cavity) {
        const Tet& t = w.mesh.tet(r);
        for (int k = 0; k < 4 && !blocked; ++k) {
          const Record n = t.n[k];
          if (n >= 0 && in_cavity(n) && !t.c[k]) continue;
          if (t.c[k] && n >= 0 && in_cavity(n)) blocked = true;
          const Tri f = t.face(k);
          if (f[0] == end || f[1] == end || f[2] == end) continue;
          Quad q = t.v;
          q[static_cast<std::size_t>(k)] = end;
          if (w.positive(q)) {
            cones.push_back(q);
            continue;
          }
          if (n < 0 || t.c[k]) blocked = true;
          else next.push_back(n);
        }
        if (blocked) break;
      }
      if (blocked) break;
      if (!next.empty()) {
        if (cavity.size() + next.size() > 4 * kMaxPipe) break;
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        const auto held = static_cast<std::ptrdiff_t>(cavity.size());
        cavity.insert(cavity.end(), next.begin(), next.end());
        std::inplace_merge(cavity.begin(), cavity.begin() + held, cavity.end());
        for (const Record r : next) member.insert(static_cast<std::uint32_t>(r));
        continue;
      }
      if (!keeps_points(w.mesh, cavity, cones, end) || !keeps_held(w, cavity, cones)) break;
      journal.apply(w, Move{cavity, cones});
      return w.has_edge(a, b);
    }
  }
  return false;
}

// Splits the missing subedge (a, b) by a point m on it that sees every
// face of the boundary of the records the segment meets (the pipe): they
// give way to the cones from m, which join a and b to m at once. The
// faces' turns are affine in the share t of the way from a, so the shares
// that see them all are an interval; m is taken in its middle. Where the
// interval is empty, the record beyond the face that closes it most joins
// the pipe (never across a constrained face or the hull). Returns m, or -1.
std::int64_t split_in_pipe(WorkMesh& w, PointIndex a, PointIndex b) {
  std::vector<Record> pipe;
  if (!find_pipe(w, a, b, pipe) || pipe.size() > kMaxPipe) return -1;
  const Point3 &A = w.point(a), &B = w.point(b);
  std::vector<Quad> cones;
  IndexSet member;
  member.start(4 * kMaxPipe);
  for (const Record r : pipe) member.insert(static_cast<std::uint32_t>(r));
  const auto in_pipe = [&](Record r) { return member.contains(static_cast<std::uint32_t>(r)); };
  for (int round = 0; round < 64; ++round) {
    // Each outer face (turned into the pipe) bounds t from below or above.
    double lo = 0.0, hi = 1.0;
    Record worst = -1;
    double worst_gap = 0.0;
    bool blocked = false;
    for (const Record r : pipe) {
      const Tet& t = w.mesh.tet(r);
      for (int k = 0; k < 4; ++k) {
        const Record n = t.n[k];
        if (n >= 0 && in_pipe(n) && !t.c[k]) continue;
        if (t.c[k] && n >= 0 && in_pipe(n)) blocked = true;
        Tri f = t.face(k);
        if (w.mesh.orient(f[0], f[1], f[2], t.v[k]) < 0.0) std::swap(f[1], f[2]);
        const double oa = orient3d(w.point(f[0]), w.point(f[1]), w.point(f[2]), A);
        const double ob = orient3d(w.point(f[0]), w.point(f[1]), w.point(f[2]), B);
        // o(t) = (1 - t) oa + t ob > 0.
        if (oa > 0.0 && ob > 0.0) continue;
        double bound_lo = lo, bound_hi = hi;
        if (oa <= 0.0 && ob <= 0.0) {
          bound_lo = 1.0, bound_hi = 0.0;
        } else if (oa <= 0.0) {
          bound_lo = -oa / (ob - oa);
        } else {
          bound_hi = oa / (oa - ob);
        }
        const double gap = std::max(bound_lo - 0.5, 0.5 - bound_hi);
        if (n >= 0 && !t.c[k] && gap > worst_gap) worst_gap = gap, worst = n;
        lo = std::max(lo, bound_lo);
        hi = std::min(hi, bound_hi);
      }
    }
    if (blocked) return -1;
    if (hi - lo > 1e-9) {
      const double share = 0.5 * (lo + hi);
      const PointIndex m = w.add_point(along(A, B, share), along(w.coords[a], w.coords[b], share));
      w.on_surface[m] = 1;
      cones.clear();
      bool seen = true;
      for (const Record r : pipe) {
        const Tet& t = w.mesh.tet(r);
        for (int k = 0; k < 4 && seen; ++k) {
          const Record n = t.n[k];
          if (n >= 0 && in_pipe(n) && !t.c[k]) continue;
          Quad q = t.v;
          q[static_cast<std::size_t>(k)] = m;
          if (!w.positive(q)) seen = false;
          cones.push_back(q);
        }
      }
      if (!seen || !keeps_held(w, pipe, cones) || !keeps_points(w.mesh, pipe, cones, m)) return -1;
      w.replace(pipe, cones);
      return m;
    }
    if (worst < 0 || pipe.size() >= 4 * kMaxPipe) return -1;
    pipe.insert(std::upper_bound(pipe.begin(), pipe.end(), worst), worst);  // kept sorted
    member.insert(static_cast<std::uint32_t>(worst));
  }
  return -1;
}

// --- A subedge in a plane, by the flips of that plane's triangulation ---

// Where the open segment (a, b) crosses the edge (u, v) on its plane: the
// share of the way from a, in the projection where the four points are not
// flat.
double crossing_share(const TetMesh& mesh, PointIndex a, PointIndex b, PointIndex u, PointIndex v) {
  const Point3 &A = mesh.point(a), &B = mesh.point(b), &U = mesh.point(u), &V = mesh.point(v);
  for (int drop = 0; drop < 3; ++drop) {
    const int i = (drop + 1) % 3, j = (drop + 2) % 3;
    const Point2 u2{U[i], U[j]}, v2{V[i], V[j]};
    const double oa = orient2d(u2, v2, {A[i], A[j]}), ob = orient2d(u2, v2, {B[i], B[j]});
    if (oa != ob) return oa / (oa - ob);
  }
  return 0.5;
}

// The edges of the records the segment (a, b) meets that cross it inside
// both, on its plane, as (share from a, edge key), sorted along the
// segment; false when there is no pipe (see find_pipe).
bool planar_crossings(const WorkMesh& w, PointIndex a, PointIndex b, std::vector<std::pair<double, std::uint64_t>>& out) {
  std::vector<Record> pipe;
  out.clear();
  if (!find_pipe(w, a, b, pipe)) return false;
  const std::vector<std::uint64_t> edges = edges_of(w, pipe);
  for (const std::uint64_t e : edges) {
    const auto u = static_cast<PointIndex>(e >> 32), v = static_cast<PointIndex>(e & 0xffffffffu);
    if (u == a || u == b || v == a || v == b || !segments_cross(w.mesh, a, b, u, v)) continue;
    out.push_back({crossing_share(w.mesh, a, b, u, v), e});
  }
  std::sort(out.begin(), out.end());
  return true;
}

// The flip, on the plane of the segment (a, b), of the edge (u, v) that
// crosses it: where the records about (u, v) hold the two triangles of
// that plane beside it, (u, v, x) and (v, u, y), and those make a convex
// quadrilateral, the edge is removed so that (x, y) takes its place, as in
// a planar triangulation (the records on either side of the plane about
// (u, v) become cones over a triangulation of their half of the ring
// through (x, y); a 4-4 flip where each half holds one point). False, with
// nothing changed, where that is not valid.
bool flip_in_plane(WorkMesh& w, PointIndex a, PointIndex b, PointIndex u, PointIndex v, std::int64_t& budget,
                   int level, Journal& journal) {
  if (w.is_held(u, v)) return false;
  const Record r = w.edge_record(u, v);
  if (r < 0) return false;
  std::vector<Record> records;
  std::vector<PointIndex> ring;
  if (!w.edge_ring(u, v, r, records, ring)) return false;
  PointIndex x = 0, y = 0;
  int found = 0;
  for (const PointIndex p : ring) {
    if (w.mesh.orient(a, b, u, p) != 0.0) continue;
    if (found == 0) x = p;
    else y = p;
    ++found;
  }
  if (found != 2 || !segments_cross(w.mesh, u, v, x, y)) return false;
  const auto value = [&](const Quad& q) {
    const bool has_x = q[0] == x || q[1] == x || q[2] == x || q[3] == x;
    const bool has_y = q[0] == y || q[1] == y || q[2] == y || q[3] == y;
    return has_x && has_y ? kEdgeMade : 0.0;
  };
  const std::size_t mark = journal.steps.size();
  Move move;
  --budget;
  if (plan_edge_removal_through(w, u, v, r, x, y, move)) {
    journal.apply(w, move);
    return true;
  }
  // Else the removal, the ring first made shorter by flips that keep x and
  // y on it.
  const std::array<PointIndex, 2> keep{x, y};
  if (flip_out_edge(w, u, v, level, value, Worth::sum, budget, &journal, keep) && w.has_edge(x, y)) {
    std::array<Record, 2> holders;
    std::array<int, 2> local;
    if (face_holders(w, {x, y, u}, holders, local) > 0 && face_holders(w, {x, y, v}, holders, local) > 0) return true;
  }
  journal.undo(w, mark);
  return false;
}

// The planar crossings of the missing subedge (a, b) flipped out on its
// plane, nearest a first, in sweeps while one of them goes (a planar
// triangulation reaches any edge between two of its points so, each flip of
// a crossing edge whose quadrilateral is convex taking one crossing out or
// moving it along the segment). What is left in the segment's way crosses
// the plane, or is a crossing whose flip the records off the plane block.
void flip_in_plane_crossings(WorkMesh& w, PointIndex a, PointIndex b, std::int64_t& budget, int level,
                             Journal& journal) {
  std::vector<std::pair<double, std::uint64_t>> crossings;
  while (!w.has_edge(a, b)) {
    if (!planar_crossings(w, a, b, crossings) || crossings.empty()) return;
    bool flipped = false;
    for (const auto& [share, e] : crossings) {
      if (budget <= 0) return;
      const auto u = static_cast<PointIndex>(e >> 32), v = static_cast<PointIndex>(e & 0xffffffffu);
      if (w.has_edge(u, v) && flip_in_plane(w, a, b, u, v, budget, level, journal)) flipped = true;
    }
    if (!flipped) return;
  }
}

// The records a missing subedge's segment meets, followed through one
// attempt's steps, and the flips the next step may spend (see kStallFlips).
// The records are counted from the journal, less those met when the steps
// began: each step adds the records it made that the segment meets and takes
// off those it took out (walking the pipe after every step was a fifth of
// recovery's time). The count is kept per step as a running sum, each step
// named by its word, so that where steps are taken back and others made in
// their place only those are counted again.
class PipeWatch {
 public:
  PipeWatch(const WorkMesh& w, const Journal& journal, std::size_t kept, PointIndex a, PointIndex b,
            std::int64_t budget)
      : w_(w), journal_(journal), kept_(kept), a_(a), b_(b), fewest_at_(budget) {}

  // What is left of the budget and of the stall allowed since the pipe last
  // fell to fewer records than ever in the attempt; none once either is spent.
  std::int64_t allowance(std::int64_t budget) const { return std::min(budget, kStallFlips - (fewest_at_ - budget)); }

  // A step spent `used` flips (off `budget`); where it changed the mesh the
  // pipe is counted again.
  void spent(std::int64_t& budget, std::int64_t used, bool changed) {
    budget -= used;
    if (!changed) return;
    if (const std::int64_t n = count(); n < fewest_) {
      fewest_ = n;
      fewest_at_ = budget;
    }
  }

 private:
  std::int64_t count() {
    const std::size_t n = journal_.steps.size() - kept_;
    std::size_t same = 0;
    while (same < std::min(n, counted_.size()) && counted_[same].first == journal_.steps[kept_ + same].word) ++same;
    counted_.resize(same);
    for (std::size_t i = same; i < n; ++i) {
      const Journal::Step& step = journal_.steps[kept_ + i];
      std::int64_t sum = i == 0 ? 0 : counted_[i - 1].second;
      for (const Quad& q : step.made) sum += segment_meets_quad(w_.mesh, q, a_, b_);
      for (const Quad& q : step.old) sum -= segment_meets_quad(w_.mesh, q, a_, b_);
      counted_.push_back({step.word, sum});
    }
    return counted_.empty() ? 0 : counted_.back().second;
  }

  const WorkMesh& w_;
  const Journal& journal_;
  std::size_t kept_;
  PointIndex a_, b_;
  std::int64_t fewest_ = 0;     // the fewest records met, less those at the start
  std::int64_t fewest_at_ = 0;  // the budget left when the pipe fell to that
  std::vector<std::pair<std::uint64_t, std::int64_t>> counted_;  // per step since kept_: its word, the running sum
};

// Flips the missing subedge (a, b) in, taking its crossings out of its way
// one at a time from either end; false when neither end can go on (or the
// flips' work for one edge is spent, or they cycle, or the records in the
// segment's way have stopped falling: kStallFlips).
bool flip_in_edge(WorkMesh& w, PointIndex a, PointIndex b, int level) {
  // The flips one edge may try: far above what a recoverable edge takes.
  std::int64_t budget = kFlipBudget;
  const auto value = [&](const Quad& q) { return worth_to_edge(w.mesh, a, b, q); };
  Journal journal;
  // The records after each step, as the journal's word for its change. A
  // step from one end may undo the one before it (a removal that puts back
  // the edge an earlier one took out): the steps then cycle, and would spend
  // the whole budget before failing. A step back to records met before ends
  // the attempt there, as a failure.
  //
  // Crossings on the segment's own plane go first, by flips of that plane's
  // triangulation (the steps from either end take them out as any other
  // crossing, by removals that leave records across the plane, and on a
  // planar patch of a hundred faces the chords were then split one by one).
  // Those flips need the ring about the crossing edge made shorter even in
  // the first, shallow pass: one level at least. They stay even if the
  // attempt fails after, as the flips that make a planar triangulation
  // conform to one segment after another are never taken back: each takes
  // the plane's triangulation towards the patch's, and the chords of a
  // patch share their plane and their points (taken back, the chords of
  // the 512-segment fanned caps at 1.0 and 10.0 in float32 were split
  // round after round, over 60 s).
  flip_in_plane_crossings(w, a, b, budget, std::max(level, 1), journal);
  const std::size_t kept = journal.steps.size();
  std::vector<std::uint64_t> met{journal.change};
  PipeWatch watch(w, journal, kept, a, b, budget);
  int stuck = 0;
  bool from_a = true;
  for (std::int64_t left; (left = watch.allowance(budget)) > 0;) {
    if (w.has_edge(a, b)) return true;
    const std::int64_t allowed = left;
    const bool stepped = step_from(w, from_a ? a : b, from_a ? b : a, value, left, level, journal);
    watch.spent(budget, allowed - left, stepped);
    if (stepped) {
      if (std::find(met.begin(), met.end(), journal.change) != met.end()) break;
      met.push_back(journal.change);
      stuck = 0;
      continue;
    }
    if (++stuck == 2) {
      // Neither end goes on: the one flip among the records the segment
      // meets that leaves the fewest there, where one does.
      left = watch.allowance(budget);
      if (left <= 0) break;
      const std::int64_t allowed_shrink = left;
      const bool shrunk = shrink_pipe(w, a, b, value, left, journal);
      watch.spent(budget, allowed_shrink - left, shrunk);
      if (shrunk) {
        met.push_back(journal.change);
        stuck = 0;
        continue;
      }
      if (cone_from_end(w, a, b, journal)) return true;
      break;
    }
    from_a = !from_a;
  }
  if (w.has_edge(a, b)) return true;
  // What the attempt changed goes back: it would only be in the next one's way.
  journal.undo(w, kept);
  return false;
}

// --- One subface by flips ---

// The edges of the mesh that cross the open subface f, from the records
// about its edge (f0, f1) outwards; false when a point lies in it (no flip
// can then restore it).
bool crossing_edges(const WorkMesh& w, const Tri& f, std::vector<std::uint64_t>& out) {
  Scratch& s = scratch();
  std::vector<Record>& records = s.records;
  std::vector<Record>& stack = s.stack;
  std::vector<PointIndex>& ring = s.ring;
  IndexSet& seen = s.seen;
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

// The subfaces in patches: joined across subedges the mesh does not hold.
// Each live subface gets its patch's number (the smallest subface index in
// it); dead ones get their own. A patch's rim is held, by construction.
std::vector<std::uint32_t> missing_edge_patches(const WorkMesh& w, const SubedgeMap& map) {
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
      if (w.is_held(f[k], f[(k + 1) % 3])) continue;
      const std::uint32_t* j = map.find(directed(f[(k + 1) % 3], f[k]));
      if (j == nullptr) continue;
      const std::uint32_t a = root(i), b = root(*j);
      if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
  }
  for (std::uint32_t i = 0; i < parent.size(); ++i) parent[i] = root(i);
  return parent;
}

// The largest patch restored whole by its cavity (larger ones are split
// first), and the most records its cavity may take.
constexpr std::size_t kMaxPatch = 4096;
constexpr std::size_t kMaxPatchCavity = 8192;

// A patch of subfaces (joined across subedges the mesh does not hold, its
// rim held): its faces and points, its edges inside (shared by two of its
// faces, not held) and on its rim, and its middle, mean normal (as the
// envelope turns it) and reach from the middle.
class Patch {
 public:
  Patch(const WorkMesh& w, std::span<const std::uint32_t> subfaces) : mesh_(w.mesh) {
    for (const std::uint32_t i : subfaces) faces_.push_back(w.surface.faces[i]);
    for (const Tri& f : faces_) points_.insert(points_.end(), f.begin(), f.end());
    std::sort(points_.begin(), points_.end());
    points_.erase(std::unique(points_.begin(), points_.end()), points_.end());
    std::vector<std::uint64_t> all;
    for (const Tri& f : faces_)
      for (int k = 0; k < 3; ++k) all.push_back(edge_key(f[k], f[(k + 1) % 3]));
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < all.size();) {
      std::size_t j = i + 1;
      while (j < all.size() && all[j] == all[i]) ++j;
      if (j - i == 2)
        inner_.push_back({static_cast<PointIndex>(all[i] >> 32), static_cast<PointIndex>(all[i] & 0xffffffffu)});
      else
        rim_.push_back(all[i]);
      i = j;
    }
    for (const Tri& f : faces_) keys_.push_back(face_key(f));
    std::sort(keys_.begin(), keys_.end());
    for (const Tri& f : faces_) face_boxes_.push_back(box_of(f));
    for (const auto& [x, y] : inner_) inner_boxes_.push_back(box_of(std::array<PointIndex, 2>{x, y}));
    box_ = box_of(points_);
    for (const PointIndex v : points_)
      for (std::size_t d = 0; d < 3; ++d) centre_[d] += w.point(v)[d] / static_cast<double>(points_.size());
    for (const Tri& f : faces_) {
      const Vec3 n = cross(sub(w.point(f[1]), w.point(f[0])), sub(w.point(f[2]), w.point(f[0])));
      normal_ = {normal_[0] + n[0], normal_[1] + n[1], normal_[2] + n[2]};
    }
    has_normal_ = norm(normal_) > 0.0;
    if (has_normal_) normal_ = scaled(normal_, 1.0 / norm(normal_));
    for (const PointIndex v : points_) reach_ = std::max(reach_, norm(sub(w.point(v), centre_)));
  }

  const std::vector<Tri>& faces() const noexcept { return faces_; }
  const std::vector<PointIndex>& points() const noexcept { return points_; }
  bool has_point(PointIndex v) const { return std::binary_search(points_.begin(), points_.end(), v); }
  bool is_rim(PointIndex a, PointIndex b) const {
    return std::binary_search(rim_.begin(), rim_.end(), edge_key(a, b));
  }
  // A point `height` along the normal from the middle.
  Point3 off_middle(double height) const noexcept {
    return {centre_[0] + height * normal_[0], centre_[1] + height * normal_[1], centre_[2] + height * normal_[2]};
  }
  const Point3& centre() const noexcept { return centre_; }
  bool has_normal() const noexcept { return has_normal_; }
  double reach() const noexcept { return reach_; }

  // A face of the mesh lies on the patch where its points are the patch's,
  // it lies on the plane of a patch face and is that face or crosses an edge
  // inside the patch (a triangulation of a flat part other than the patch's).
  bool holds(const Tri& f) const {
    if (std::binary_search(keys_.begin(), keys_.end(), face_key(f))) return true;
    if (!has_point(f[0]) || !has_point(f[1]) || !has_point(f[2])) return false;
    const auto on_plane = [&](const Tri& g) {
      return mesh_.orient(g[0], g[1], g[2], f[0]) == 0.0 && mesh_.orient(g[0], g[1], g[2], f[1]) == 0.0 &&
             mesh_.orient(g[0], g[1], g[2], f[2]) == 0.0;
    };
    if (std::none_of(faces_.begin(), faces_.end(), on_plane)) return false;
    const Box box = box_of(f);
    for (std::size_t e = 0; e < inner_.size(); ++e) {
      if (!overlap(box, inner_boxes_[e])) continue;
      const auto& [x, y] = inner_[e];
      for (int k = 0; k < 3; ++k)
        if (segments_cross(mesh_, f[k], f[(k + 1) % 3], x, y)) return true;
    }
    return false;
  }

  // A record meets the open patch: one of its edges crosses a patch face,
  // a missing edge of the patch meets it, or an edge of it on a patch
  // face's plane crosses an edge inside the patch. A point of the mesh
  // inside a patch face blocks the patch: `blocked` is set.
  bool meets(Record r, bool& blocked) const {
    const Quad& v = mesh_.tet(r).v;
    // Each test below finds a point the closed record shares with a closed
    // patch face or inner edge, so a record whose box misses the patch's
    // meets nothing, and one whose box misses a face's or an edge's skips it.
    const Box box = box_of(v);
    if (!overlap(box, box_)) return false;
    for (std::size_t e = 0; e < inner_.size(); ++e)
      if (overlap(box, inner_boxes_[e]) && segment_meets_quad(mesh_, v, inner_[e].first, inner_[e].second))
        return true;
    // The record's edges on a patch face's plane, each tested against the
    // inner edges once (on a planar patch every face shares the plane).
    std::uint8_t on_plane = 0;  // a bit per edge of the record, in the loops' order
    for (std::size_t g = 0; g < faces_.size(); ++g) {
      if (!overlap(box, face_boxes_[g])) continue;
      const Tri& f = faces_[g];
      std::array<double, 4> side{};
      for (int i = 0; i < 4; ++i) side[static_cast<std::size_t>(i)] = mesh_.orient(f[0], f[1], f[2], v[i]);
      for (int i = 0; i < 4; ++i)
        if (side[static_cast<std::size_t>(i)] == 0.0 && !has_point(v[i]) && in_open_triangle(mesh_, v[i], f))
          blocked = true;
      int pair = 0;
      for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j, ++pair) {
          const double si = side[static_cast<std::size_t>(i)], sj = side[static_cast<std::size_t>(j)];
          if (si != 0.0 && sj != 0.0 && (si > 0.0) != (sj > 0.0) && crosses_open_triangle(mesh_, v[i], v[j], f))
            return true;
          if (si == 0.0 && sj == 0.0) on_plane |= static_cast<std::uint8_t>(1u << pair);
        }
    }
    int pair = 0;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j, ++pair)
        if (on_plane & (1u << pair))
          for (std::size_t e = 0; e < inner_.size(); ++e)
            if (overlap(box, inner_boxes_[e]) &&
                segments_cross(mesh_, v[i], v[j], inner_[e].first, inner_[e].second))
              return true;
    return false;
  }

 private:
  // An axis-aligned box on the working coordinates (compared exactly).
  struct Box {
    Point3 lo, hi;
  };
  template <class Points>
  Box box_of(const Points& v) const {
    Box b{mesh_.point(v[0]), mesh_.point(v[0])};
    for (const PointIndex p : v)
      for (std::size_t d = 0; d < 3; ++d) {
        b.lo[d] = std::min(b.lo[d], mesh_.point(p)[d]);
        b.hi[d] = std::max(b.hi[d], mesh_.point(p)[d]);
      }
    return b;
  }
  static bool overlap(const Box& a, const Box& b) noexcept {
    for (std::size_t d = 0; d < 3; ++d)
      if (a.hi[d] < b.lo[d] || b.hi[d] < a.lo[d]) return false;
    return true;
  }

  const TetMesh& mesh_;
  // The boxes of the faces and of the edges inside: a large planar patch
  // (a fanned cap, hundreds of faces) tests each record near it against the
  // few of them its box meets, where the exact tests of every one of them
  // were a third of a fanned gear's fill.
  std::vector<Box> face_boxes_;
  std::vector<Box> inner_boxes_;
  Box box_;
  std::vector<Tri> faces_;
  std::vector<PointIndex> points_;
  std::vector<std::pair<PointIndex, PointIndex>> inner_;
  std::vector<std::uint64_t> rim_;
  std::vector<FaceKey> keys_;
  Point3 centre_{0.0, 0.0, 0.0};
  Vec3 normal_{0.0, 0.0, 0.0};
  bool has_normal_ = false;
  double reach_ = 0.0;
};

// Whether two of the records `set` (sorted) share a constrained face: a
// recovered face the set's refill would lose.
bool constrained_inside(const TetMesh& mesh, const std::vector<Record>& set) {
  for (const Record r : set) {
    const Tet& t = mesh.tet(r);
    for (int k = 0; k < 4; ++k)
      if (t.c[k] && t.n[k] >= 0 && std::binary_search(set.begin(), set.end(), t.n[k])) return true;
  }
  return false;
}

// The records that meet the patch, from the stars of its points across
// their faces, sorted; empty where none does, a point blocks the patch, more
// than kMaxPatchCavity meet it, or a recovered face lies inside them (it
// would be lost).
std::vector<Record> patch_cavity(const WorkMesh& w, const Patch& patch) {
  const TetMesh& mesh = w.mesh;
  bool blocked = false;
  std::vector<Record> cavity, around;
  IndexSet seen;
  seen.start(256);
  for (const PointIndex v : patch.points()) {
    w.star(v, around);
    for (const Record r : around)
      if (seen.insert(static_cast<std::uint32_t>(r)) && patch.meets(r, blocked)) cavity.push_back(r);
  }
  for (std::size_t i = 0; i < cavity.size() && !blocked; ++i) {
    const Tet& t = mesh.tet(cavity[i]);
    for (int k = 0; k < 4; ++k) {
      const Record n = t.n[k];
      if (n >= 0 && seen.insert(static_cast<std::uint32_t>(n)) && patch.meets(n, blocked)) cavity.push_back(n);
    }
    if (cavity.size() > kMaxPatchCavity) return {};
  }
  if (blocked) return {};
  std::sort(cavity.begin(), cavity.end());
  if (constrained_inside(mesh, cavity)) return {};
  return cavity;
}

// A face of a hole's boundary, turned into the hole, with the record beyond
// it (-1: none, or not to be taken).
struct HoleFace {
  Tri f;
  Record beyond;
};

// One side of a patch's hole: its outer faces and the turn of the patch
// that closes it.
struct Side {
  std::vector<HoleFace> outer;
  bool patch_as_is = true;
};

// Calls add(f, constrained, n) for each face of the records `set` towards
// no record of it (`in` tells which records are): f turned into the set,
// whether it is constrained, the record beyond it (-1: none).
template <class In, class Add>
void faces_out_of(const TetMesh& mesh, const std::vector<Record>& set, In in, Add add) {
  for (const Record r : set) {
    const Tet& t = mesh.tet(r);
    for (int k = 0; k < 4; ++k) {
      const Record n = t.n[k];
      if (n >= 0 && in(n)) continue;
      Tri f = t.face(k);
      if (mesh.orient(f[0], f[1], f[2], t.v[k]) < 0.0) std::swap(f[1], f[2]);
      add(f, static_cast<bool>(t.c[k]), n);
    }
  }
}

// The same for a sorted set.
template <class Add>
void faces_out_of(const TetMesh& mesh, const std::vector<Record>& set, Add add) {
  faces_out_of(mesh, set, [&](Record n) { return std::binary_search(set.begin(), set.end(), n); }, add);
}

// Grows the hole `cavity` (sorted) until its boundary off the patch is a
// surface, so that each side of the patch is a region that may be filled:
// about an edge that more than two of its faces share, the records about
// the edge alternate in and out of the hole, and every run of them out of
// it but one is taken in (the one kept out is the run behind a constrained
// face, else the longest). On a fanned cap, thin records from the cap's
// points to an edge of the far side alternate so. False where two runs are
// each behind a constrained face (the surface is in the way), the turn
// about the edge meets the end of what stands, the hole grows past `most`
// records, or two of its records share a constrained face.
bool grow_to_surface(const WorkMesh& w, const Patch& patch, std::vector<Record>& cavity, std::size_t most) {
  const TetMesh& mesh = w.mesh;
  const auto inside = [&](Record r) { return std::binary_search(cavity.begin(), cavity.end(), r); };
  std::vector<std::pair<std::uint64_t, Record>> by_edge;  // (edge, a record of the hole holding it)
  std::vector<Record> records, grown;
  std::vector<PointIndex> ring;
  for (;;) {
    by_edge.clear();
    for (const Record r : cavity) {
      const Tet& t = mesh.tet(r);
      for (int k = 0; k < 4; ++k) {
        const Record n = t.n[k];
        if (n >= 0 && inside(n)) continue;
        const Tri f = t.face(k);
        if (patch.holds(f)) continue;
        for (int e = 0; e < 3; ++e) by_edge.push_back({edge_key(f[e], f[(e + 1) % 3]), r});
      }
    }
    std::sort(by_edge.begin(), by_edge.end());
    grown.clear();
    for (std::size_t i = 0; i < by_edge.size();) {
      std::size_t j = i + 1;
      while (j < by_edge.size() && by_edge[j].first == by_edge[i].first) ++j;
      if (j - i > 2) {
        const auto a = static_cast<PointIndex>(by_edge[i].first >> 32);
        const auto b = static_cast<PointIndex>(by_edge[i].first & 0xffffffffu);
        if (!w.edge_ring(a, b, by_edge[i].second, records, ring)) return false;
        // The runs out of the hole, as [first, last] positions on the turn;
        // the record at position 0 is in the hole (edge_ring starts there).
        const std::size_t n = records.size();
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        for (std::size_t k = 0; k < n; ++k) {
          if (inside(records[k])) continue;
          if (runs.empty() || runs.back().second + 1 != k) runs.push_back({k, k});
          else runs.back().second = k;
        }
        // A run is behind the surface where a face about the edge within or
        // at its ends is constrained: face k joins records[k - 1] and
        // records[k] through ring[k].
        const auto constrained_at = [&](std::size_t k) {
          const Tet& t = mesh.tet(records[k]);
          return static_cast<bool>(t.c[vertex_index(t, ring[(k + 1) % ring.size()])]);
        };
        std::size_t keep = runs.size(), behind = 0;
        for (std::size_t m = 0; m < runs.size(); ++m) {
          bool wall = false;
          for (std::size_t k = runs[m].first; k <= runs[m].second + 1 && !wall; ++k) wall = constrained_at(k % n);
          if (wall) keep = m, ++behind;
        }
        if (behind > 1) return false;
        if (keep == runs.size())
          for (std::size_t m = 0; m < runs.size(); ++m)
            if (keep == runs.size() || runs[m].second - runs[m].first > runs[keep].second - runs[keep].first) keep = m;
        for (std::size_t m = 0; m < runs.size(); ++m)
          if (m != keep)
            for (std::size_t k = runs[m].first; k <= runs[m].second; ++k) grown.push_back(records[k]);
      }
      i = j;
    }
    if (grown.empty()) return !constrained_inside(mesh, cavity);
    std::sort(grown.begin(), grown.end());
    grown.erase(std::unique(grown.begin(), grown.end()), grown.end());
    std::vector<Record> merged;
    std::set_union(cavity.begin(), cavity.end(), grown.begin(), grown.end(), std::back_inserter(merged));
    cavity = std::move(merged);
    if (cavity.size() > most) return false;
  }
}

// The hole's boundary faces off the patch, parted by the rim into pieces
// (joined across edges but the rim's), each with its record beyond; false
// where an edge off the rim does not join two faces or the pieces are more
// than two.
bool pieces_of(const TetMesh& mesh, const Patch& patch, const std::vector<Record>& hole, std::vector<Side>& sides) {
  std::vector<HoleFace> outer;
  faces_out_of(mesh, hole, [&](const Tri& f, bool constrained, Record n) {
    if (!patch.holds(f)) outer.push_back({f, n >= 0 && !constrained ? n : -1});
  });
  // Faces by their undirected edges; every edge but the rim's joins two.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_edge;
  for (std::uint32_t i = 0; i < outer.size(); ++i)
    for (int k = 0; k < 3; ++k) by_edge.push_back({edge_key(outer[i].f[k], outer[i].f[(k + 1) % 3]), i});
  std::sort(by_edge.begin(), by_edge.end());
  std::vector<std::uint32_t> piece(outer.size(), 0xffffffffu);
  std::uint32_t pieces = 0;
  for (std::uint32_t seed = 0; seed < outer.size(); ++seed) {
    if (piece[seed] != 0xffffffffu) continue;
    std::vector<std::uint32_t> stack{seed};
    piece[seed] = pieces;
    while (!stack.empty()) {
      const std::uint32_t i = stack.back();
      stack.pop_back();
      for (int k = 0; k < 3; ++k) {
        const PointIndex a = outer[i].f[k], b = outer[i].f[(k + 1) % 3];
        if (patch.is_rim(a, b)) continue;
        const std::uint64_t e = edge_key(a, b);
        const auto lo = std::lower_bound(by_edge.begin(), by_edge.end(), std::pair<std::uint64_t, std::uint32_t>{e, 0});
        std::size_t count = 0;
        for (auto it = lo; it != by_edge.end() && it->first == e; ++it) ++count;
        if (count != 2) return false;  // the hole's boundary is not a surface here
        for (auto it = lo; it != by_edge.end() && it->first == e; ++it)
          if (piece[it->second] == 0xffffffffu) {
            piece[it->second] = pieces;
            stack.push_back(it->second);
          }
      }
    }
    ++pieces;
  }
  if (pieces > 2) return false;
  sides.assign(pieces, Side{});
  for (std::uint32_t i = 0; i < outer.size(); ++i) sides[piece[i]].outer.push_back(outer[i]);
  return true;
}

// The hole's sides (one where the patch is on the boundary of what stands)
// and the patch's turn for each: at a rim edge a -> b of a side, the patch
// face holding that edge runs b -> a. False where the hole does not part so.
bool sides_of(const TetMesh& mesh, const Patch& patch, const std::vector<Record>& hole, std::vector<Side>& sides) {
  if (!pieces_of(mesh, patch, hole, sides)) return false;
  for (Side& side : sides) {
    int turn = 0;
    for (const HoleFace& o : side.outer)
      for (int k = 0; k < 3 && turn == 0; ++k) {
        const PointIndex a = o.f[k], b = o.f[(k + 1) % 3];
        if (!patch.is_rim(a, b)) continue;
        for (const Tri& g : patch.faces())
          for (int m = 0; m < 3; ++m) {
            if (g[m] == b && g[(m + 1) % 3] == a) turn = 1;
            if (g[m] == a && g[(m + 1) % 3] == b) turn = -1;
          }
      }
    if (turn == 0) return false;
    side.patch_as_is = turn > 0;
  }
  return !(sides.size() == 2 && sides[0].patch_as_is == sides[1].patch_as_is);
}

// A patch face as a side sees it.
Tri turned(const Tri& f, bool as_is) noexcept { return as_is ? f : Tri{f[0], f[2], f[1]}; }

// The records a side's growth asks about, face by face, every round: a
// fanned cap's side grows by thousands of records a few at a time, and
// sorted lists searched for each face were a sixth of its recovery.
struct Growth {
  IndexSet grown, cavity, before;  // before: those taken when the side began

  bool taken(Record r) const {
    return before.contains(static_cast<std::uint32_t>(r)) || grown.contains(static_cast<std::uint32_t>(r));
  }
};

// The front of a side grown by the records `grown` (sorted): its outer
// faces but those behind which a record was grown, and the grown records'
// faces towards neither another grown record nor this side's part of the
// cavity (`own`: its outer faces by key). A face's record beyond is kept
// where it may be taken.
std::vector<HoleFace> grown_front(const TetMesh& mesh, const Side& side, const std::vector<Record>& grown,
                                  const Growth& sets, const std::vector<FaceKey>& own) {
  const auto is_grown = [&](Record r) { return sets.grown.contains(static_cast<std::uint32_t>(r)); };
  std::vector<HoleFace> outer;
  for (const HoleFace& o : side.outer)
    if (!(o.beyond >= 0 && is_grown(o.beyond))) outer.push_back(o);
  faces_out_of(mesh, grown, is_grown, [&](const Tri& f, bool constrained, Record n) {
    if (n >= 0 && sets.cavity.contains(static_cast<std::uint32_t>(n)) &&
        std::binary_search(own.begin(), own.end(), face_key(f)))
      return;
    outer.push_back({f, n >= 0 && !constrained && !sets.taken(n) ? n : -1});
  });
  return outer;
}

// Fills a side by the cones from a new point a little off the patch's
// middle on its side, the side grown across each face the point does not
// see (a face between a record grown on one side and the other side's
// region bounds both), from ever nearer points while the surface or the
// hull is in the way. The records grown join `taken` (sorted); false, with
// `taken` as it was, where no point works.
bool cone_side(WorkMesh& w, const Patch& patch, const Side& side, const std::vector<Record>& cavity,
               std::vector<Record>& taken, std::vector<Quad>& part) {
  std::vector<FaceKey> own;
  for (const HoleFace& o : side.outer) own.push_back(face_key(o.f));
  std::sort(own.begin(), own.end());
  const std::vector<Record> before = taken;
  Growth sets;
  sets.cavity.start(cavity.size());
  for (const Record r : cavity) sets.cavity.insert(static_cast<std::uint32_t>(r));
  sets.before.start(before.size());
  for (const Record r : before) sets.before.insert(static_cast<std::uint32_t>(r));
  const PointIndex x = w.add_point(patch.centre());
  for (int halving = 1; halving < 40; ++halving) {
    taken = before;
    std::vector<Record> grown;
    sets.grown.start(64);
    const double height = (side.patch_as_is ? 1.0 : -1.0) * patch.reach() * std::ldexp(1.0, -halving);
    w.mesh.points[x] = patch.off_middle(height);
    w.coords[x] = w.frame.to_true(w.mesh.points[x]);
    for (std::size_t round = 0; round < 16384; ++round) {
      std::sort(grown.begin(), grown.end());
      bool blocked = false, all_seen = true;
      part.clear();
      std::vector<Record> next;
      for (const HoleFace& o : grown_front(w.mesh, side, grown, sets, own)) {
        const Quad q{o.f[0], o.f[1], o.f[2], x};
        if (w.positive(q)) {
          part.push_back(q);
          continue;
        }
        all_seen = false;
        if (o.beyond < 0) {
          blocked = true;
          break;
        }
        next.push_back(o.beyond);
      }
      if (blocked) break;
      if (!all_seen) {
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        for (const Record r : next) {
          grown.push_back(r);
          sets.grown.insert(static_cast<std::uint32_t>(r));
          taken.insert(std::lower_bound(taken.begin(), taken.end(), r), r);
        }
        continue;
      }
      for (const Tri& f : patch.faces()) {
        const Tri g = turned(f, side.patch_as_is);
        const Quad q{g[0], g[1], g[2], x};
        if (!w.positive(q)) {
          all_seen = false;
          break;
        }
        part.push_back(q);
      }
      if (all_seen) return true;
      break;
    }
  }
  taken = before;
  return false;
}

// Whether every point of the records `old` that must stay (the envelope's,
// the lattice's, those on the surface) is a point of some record of `made`.
// A point an earlier refill made inside may go with the records about it:
// the hole's new records fill its place, and a point no record holds is not
// output.
bool keeps_lasting_points(const WorkMesh& w, std::span<const Record> old, std::span<const Quad> made) {
  std::vector<PointIndex> kept;
  for (const Quad& q : made) kept.insert(kept.end(), q.begin(), q.end());
  std::sort(kept.begin(), kept.end());
  for (const Record r : old)
    for (const PointIndex v : w.mesh.tet(r).v)
      if ((v < w.first_added || w.on_surface[v]) && !std::binary_search(kept.begin(), kept.end(), v)) return false;
  return true;
}

// The least shape (tet_shape) of the records, those on the bounding
// tetrahedron's vertices aside (they go with the outside).
double least_shape(const WorkMesh& w, std::span<const Quad> quads) {
  double least = 1.0;
  for (const Quad& q : quads) {
    if (std::any_of(q.begin(), q.end(), [&](PointIndex v) { return v >= w.mesh.super && v < w.first_added; })) continue;
    least = std::min(least, tet_shape(w.point(q[0]), w.point(q[1]), w.point(q[2]), w.point(q[3])));
  }
  return least;
}
double least_shape(const WorkMesh& w, std::span<const Record> records) {
  std::vector<Quad> quads;
  for (const Record r : records) quads.push_back(w.mesh.tet(r).v);
  return least_shape(w, quads);
}

// The missing subedge (a, b) made by one flip: the 2-3 flip across the face
// its segment crosses next to an end, or the removal of the edge it crosses
// there (its ring coned to the ends of the best triangulation holding the
// subedge), where it makes each of `faces` a face too; false, with the mesh
// unchanged, where no such flip makes them, or where the records the flip
// makes are worse, by their worst, than those it takes out.
bool flip_in_one_step(WorkMesh& w, PointIndex a, PointIndex b, std::span<const Tri> faces) {
  std::int64_t budget = kFlipBudget;
  const auto value = [&](const Quad& q) { return worth_to_edge(w.mesh, a, b, q); };
  const auto is_face = [&](const Tri& f) {
    std::array<Record, 2> holders;
    std::array<int, 2> local;
    return face_holders(w, f, holders, local) > 0;
  };
  Journal journal;
  for (const bool from_a : {true, false}) {
    if (step_from(w, from_a ? a : b, from_a ? b : a, value, budget, 0, journal) && w.has_edge(a, b) &&
        journal.steps.size() == 1 && std::all_of(faces.begin(), faces.end(), is_face) &&
        least_shape(w, journal.steps[0].made) >= least_shape(w, journal.steps[0].old))
      return true;
    journal.undo(w);
  }
  return false;
}

// Recovers the patch of subfaces `subfaces` (joined across subedges the
// mesh does not hold, its rim held) whole: the records that meet it go, and
// each side of it is filled again with the patch among its boundary. The
// hole is first grown until its boundary is a surface (grow_to_surface).
// The sides are told apart on the hole's boundary: its faces, joined across
// edges but for the rim's, part into one piece per side (one where the
// patch is on the boundary of what stands). A side is filled by
// fill_region, else by the cones from a new point off the patch (cone_side).
// False, with the mesh unchanged but for points appended and left unused,
// where the hole does not part so, a side has no fill, the fill would take
// out a held edge or lose a point that must stay, or, with `no_worse`, its
// worst record is worse than the worst of those it replaces.
bool recover_patch(WorkMesh& w, std::span<const std::uint32_t> subfaces, bool no_worse) {
  const Patch patch(w, subfaces);
  std::vector<Record> cavity = patch_cavity(w, patch);
  std::vector<Side> sides;
  if (cavity.empty() || !grow_to_surface(w, patch, cavity, kMaxPatchCavity)) return false;
  if (!sides_of(w.mesh, patch, cavity, sides) || !patch.has_normal()) return false;
  std::vector<Record> taken = cavity;  // every record going, sorted
  std::vector<Quad> made, part;
  std::vector<Tri> front;
  for (const Side& side : sides) {
    front.clear();
    for (const HoleFace& o : side.outer) front.push_back(o.f);
    for (const Tri& f : patch.faces()) front.push_back(turned(f, side.patch_as_is));
    if (!fill_region(w, front, part, true) && !cone_side(w, patch, side, cavity, taken, part)) return false;
    made.insert(made.end(), part.begin(), part.end());
  }
  if (no_worse && least_shape(w, made) < least_shape(w, taken)) return false;
  // The sides' fills together must fill exactly the hole, but on the patch.
  const auto on_patch = [&](const Tri& f) { return patch.holds(f); };
  if (!same_boundary(w.mesh, taken, made, on_patch) || !keeps_held(w, taken, made) ||
      !keeps_lasting_points(w, taken, made))
    return false;
  w.replace(taken, made);
  return true;
}

// --- Splits ---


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
        // Both new triangles well turned: a point split onto an edge between
        // two others of it lies on their segment, and a triangle of the three
        // would be flat.
        const auto d2 = [](const Point2& p, const Point2& q) {
          return (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]);
        };
        const double scale = std::max({d2(X, Y), d2(Z, V), d2(X, Z), d2(X, V), d2(Y, Z), d2(Y, V)});
        if (!(orient2d(Z, X, V) > 1e-9 * scale && orient2d(Z, V, Y) > 1e-9 * scale)) continue;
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

namespace {

// Recovery's rounds over the surface: the subedges flipped in, the patches
// of those still missing restored by their cavities, and what neither
// restores split by points on the surface. Each round starts from the
// subfaces as the splits of the one before left them.
class BoundaryRecovery {
 public:
  BoundaryRecovery(WorkMesh& w, std::span<const std::uint32_t> names)
      : w_(w), s_(w.surface), names_(names), budget_(64 * w.surface.envelope.size() + 100000) {}

  // Holds every subedge the records hold (the patches are joined across
  // the others).
  void hold_present(const SubedgeMap& map) {
    map.for_each([&](std::uint64_t d, std::uint32_t) {
      const auto a = static_cast<PointIndex>(d >> 32), b = static_cast<PointIndex>(d & 0xffffffffu);
      if (a < b) hold_if_present(edge_key(a, b));
    });
  }

  // The subedges the records hold are held; the others are flipped in, in
  // passes while a pass restores more than it takes out, each held once its
  // flips restore it. Returns those still missing, sorted.
  std::vector<std::uint64_t> flip_in_subedges(const SubedgeMap& map) {
    std::vector<std::uint64_t> missing;
    map.for_each([&](std::uint64_t d, std::uint32_t) {
      const auto a = static_cast<PointIndex>(d >> 32), b = static_cast<PointIndex>(d & 0xffffffffu);
      if (a < b) missing.push_back(edge_key(a, b));
    });
    std::sort(missing.begin(), missing.end());
    // The subedges the records hold already are held before any flip: the
    // flips for the others would take them out as freely as any edge in
    // their way (those for the chords of a fanned cap took the cap's rim
    // out), and a subedge lost joins the faces on both its sides into one
    // patch, planar or not, that its cavity seldom restores.
    const auto held = [&](std::uint64_t e) { return hold_if_present(e); };
    std::erase_if(missing, held);
    // Passes of flips over the missing subedges while a pass restores more
    // than it takes out. Each one its own flips restore is held at once, for
    // the reason above: left free, the next ones' flips took it out again (on
    // a fanned cap of 256 segments each pass restored about 150 chords and
    // took 140 out, pass after pass, and what the passes left was split
    // round after round). One that appears in passing, made by the flips for
    // another, is left free until the passes end: it is often a step of
    // those flips rather than their end, and held at once it blocked the
    // later ones (the fanned caps of 256 segments 2 s -> 45 s to over 60 s).
    std::vector<std::uint64_t> pending = missing;
    // A subedge whose flips failed at the deepest level is not tried again
    // while the records its segment meets and those beside them are the
    // same (near_word): its search starts there and seldom reaches further,
    // so it would most likely fail again. On the fine hollow pipe tee nine
    // in ten tries of the later passes were such repeats, and recovery's
    // time falls by a third.
    FlatMap<std::uint64_t, std::uint64_t, WordHash> failed_deepest(pending.size());
    std::size_t fewest = SIZE_MAX;
    for (int pass = 0; pass < 8; ++pass) {
      const int level = std::min(pass, kDeepestLevel);
      for (const std::uint64_t e : pending) {
        const auto [a, b] = ends(e);
        if (w_.has_edge(a, b)) continue;
        const std::uint64_t* before = level == kDeepestLevel ? failed_deepest.find(e) : nullptr;
        if (before != nullptr && *before == near_word(w_, a, b)) continue;
        if (flip_in_edge(w_, a, b, level))
          w_.hold(a, b);
        else if (level == kDeepestLevel)
          *failed_deepest.try_emplace(e).first = near_word(w_, a, b);
      }
      std::erase_if(pending, [&](std::uint64_t e) { return has(e); });
      // Every subedge there now counts: one a pass took out is back in.
      std::size_t now = 0;
      for (const std::uint64_t e : missing) now += !has(e);
      if (now >= fewest) break;
      fewest = now;
      pending.clear();
      for (const std::uint64_t e : missing)
        if (!has(e)) pending.push_back(e);
    }
    std::erase_if(missing, held);
    return missing;
  }

  // The patches (subfaces joined across missing subedges, their rims
  // held): each whole one is constrained; each other one, if not too large,
  // is restored whole by its cavity, smallest first (each restored one is
  // constrained, and the cavities of the larger ones after stop there).
  // Returns the missing subedges of the patches not restored, sorted, and in
  // `lone` a subface of each such patch whose every edge is held. With
  // `planar_only` (before any flip), the patches whose faces are not on one
  // plane are left as they are (and out of what is returned), and a refill
  // whose worst record is worse than those it replaces is not made: the
  // flips, which may do better, come first there (on extruded combs the
  // cones over a toothed cap joined its points to the far cap by slivers
  // twice as thin as the flips leave).
  std::vector<std::uint64_t> restore_patches(const SubedgeMap& map, std::vector<std::uint32_t>& lone,
                                             bool planar_only = false) {
    std::vector<std::uint64_t> unrestored;
    for (const std::vector<std::uint32_t>& patch : patches(map)) {
      if (planar_only && !planar(patch)) continue;
      bool whole = true;
      for (const std::uint32_t f : patch) {
        std::array<Record, 2> holders;
        std::array<int, 2> local;
        if (face_holders(w_, s_.faces[f], holders, local) == 0) whole = false;
      }
      const bool restored =
          !whole && patch.size() <= kMaxPatch && (one_flip(patch) || recover_patch(w_, patch, planar_only));
      if (whole || restored) {
        for (const std::uint32_t f : patch) {
          const Tri& t = s_.faces[f];
          for (int k = 0; k < 3; ++k) w_.hold(t[k], t[(k + 1) % 3]);
          constrain(t);
        }
        continue;
      }
      bool inner = false;
      for (const std::uint32_t f : patch) {
        const Tri& t = s_.faces[f];
        for (int k = 0; k < 3; ++k)
          if (!w_.is_held(t[k], t[(k + 1) % 3])) {
            unrestored.push_back(edge_key(t[k], t[(k + 1) % 3]));
            inner = true;
          }
      }
      if (!inner) lone.push_back(patch.front());
    }
    std::sort(unrestored.begin(), unrestored.end());
    unrestored.erase(std::unique(unrestored.begin(), unrestored.end()), unrestored.end());
    return unrestored;
  }

  // Splits each missing subedge: by a point inside the records in its way
  // that sees them all (both pieces are edges at once), else at its middle
  // (or on a shell about its end at an envelope point, see split_share),
  // else at its first crossing from an end, where the point goes in by
  // splitting what the segment crosses there. The first crossing only takes
  // a piece off a long edge near its end: the rest stays as long and as
  // missing, and the faces beside it gain an edge as long from the point to
  // their far corner, so along thin walls the missing pieces grew from round
  // to round.
  void split_subedges(SubedgeMap& map, const std::vector<std::uint64_t>& missing) {
    for (const std::uint64_t e : missing) {
      const auto [a, b] = ends(e);
      if (w_.has_edge(a, b)) {
        w_.hold(a, b);
        continue;
      }
      const std::uint32_t fab = *map.find(directed(a, b)), fba = *map.find(directed(b, a));
      if (++splits_ > budget_) refuse(fab);
      const std::int64_t m = split_point(a, b);
      if (m < 0) refuse(fab);
      touched_.push_back(s_.origin[fab]);
      touched_.push_back(s_.origin[fba]);
      split_subface_edge(s_, map, fab, a, b, static_cast<PointIndex>(m));
      split_subface_edge(s_, map, fba, b, a, static_cast<PointIndex>(m));
    }
  }

  // A lone subface (every edge held) whose cavity found no fill gets a
  // point where an edge crosses it, else at its centroid.
  void split_lone_subfaces(SubedgeMap& map, const std::vector<std::uint32_t>& lone) {
    for (const std::uint32_t i : lone) {
      const Tri f = s_.faces[i];
      std::array<Record, 2> holders;
      std::array<int, 2> local;
      if (s_.dead[i] || face_holders(w_, f, holders, local) > 0) continue;
      if (++splits_ > budget_) refuse(i);
      const std::int64_t m = lone_point(f);
      if (m < 0) refuse(i);
      const auto mp = static_cast<PointIndex>(m);
      s_.dead[i] = 1;
      touched_.push_back(s_.origin[i]);
      for (const Tri& g : {Tri{f[0], f[1], mp}, Tri{f[1], f[2], mp}, Tri{f[2], f[0], mp}}) {
        const std::uint32_t j = s_.add(g, s_.origin[i]);
        for (int k = 0; k < 3; ++k) *map.try_emplace(directed(g[k], g[(k + 1) % 3])).first = j;
      }
    }
  }

  // The faces the splits touched are made Delaunay again in their planes.
  void retriangulate_touched(SubedgeMap& map) {
    delaunay_in_faces(w_, map, std::move(touched_));
    touched_.clear();
  }

 private:
  static std::pair<PointIndex, PointIndex> ends(std::uint64_t e) noexcept {
    return {static_cast<PointIndex>(e >> 32), static_cast<PointIndex>(e & 0xffffffffu)};
  }
  bool has(std::uint64_t e) const {
    const auto [a, b] = ends(e);
    return w_.has_edge(a, b);
  }
  // Holds the subedge e where it is an edge of the mesh (true where it is
  // held, now or before).
  bool hold_if_present(std::uint64_t e) {
    const auto [a, b] = ends(e);
    if (w_.is_held(a, b)) return true;
    if (!w_.has_edge(a, b)) return false;
    w_.hold(a, b);
    return true;
  }

  // Constrains the subface f on the records holding it, when it is a face:
  // no flip takes it out after.
  void constrain(const Tri& f) {
    std::array<Record, 2> holders;
    std::array<int, 2> local;
    const int n = face_holders(w_, f, holders, local);
    for (int k = 0; k < n; ++k)
      w_.mesh.tet(holders[static_cast<std::size_t>(k)]).c[local[static_cast<std::size_t>(k)]] = true;
  }

  // Whether the patch is two subfaces whose one missing subedge a single
  // flip makes, with both subfaces (flip_in_one_step). That flip is a
  // refill of the smallest cavity the patch can have, the records about the
  // edge its subedge crosses (or the two beside the face it crosses), by
  // their best triangulation holding the subedge; where it is no worse, it
  // is made in place of the patch's own cavity and fills, at a tenth of
  // their cost (the cube skin of 32 squares a side has 5 274 such patches:
  // 0.55 s by their cavities, 0.05 s by flips).
  bool one_flip(const std::vector<std::uint32_t>& patch) {
    if (patch.size() != 2) return false;
    const Tri& f = s_.faces[patch[0]];
    for (int k = 0; k < 3; ++k) {
      const PointIndex a = f[k], b = f[(k + 1) % 3];
      if (!w_.is_held(a, b)) {
        const std::array<Tri, 2> faces{s_.faces[patch[0]], s_.faces[patch[1]]};
        return flip_in_one_step(w_, a, b, faces);
      }
    }
    return false;
  }

  // Whether the subfaces lie on one plane, exactly.
  bool planar(const std::vector<std::uint32_t>& patch) const {
    const Tri& g = s_.faces[patch.front()];
    for (const std::uint32_t f : patch)
      for (const PointIndex v : s_.faces[f])
        if (w_.mesh.orient(g[0], g[1], g[2], v) != 0.0) return false;
    return true;
  }

  // The live subfaces grouped by patch, smallest patch first.
  std::vector<std::vector<std::uint32_t>> patches(const SubedgeMap& map) const {
    const std::vector<std::uint32_t> patch_of = missing_edge_patches(w_, map);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> members;  // (patch, subface)
    for (std::uint32_t i = 0; i < s_.faces.size(); ++i)
      if (!s_.dead[i]) members.push_back({patch_of[i], i});
    std::sort(members.begin(), members.end());
    std::vector<std::vector<std::uint32_t>> out;
    for (std::size_t i = 0; i < members.size();) {
      std::vector<std::uint32_t> patch;
      std::size_t j = i;
      while (j < members.size() && members[j].first == members[i].first) patch.push_back(members[j++].second);
      i = j;
      out.push_back(std::move(patch));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.size() < y.size(); });
    return out;
  }

  // The point that splits the missing subedge (a, b), in the mesh and on
  // the surface; -1 where none goes in.
  std::int64_t split_point(PointIndex a, PointIndex b) {
    std::int64_t m = split_in_pipe(w_, a, b);
    if (m < 0) {
      const double t = split_share(w_, a, b);
      m = put_on_surface(w_, along(w_.point(a), w_.point(b), t), along(w_.coords[a], w_.coords[b], t), w_.anchor[a]);
    }
    const Crossing cross = m >= 0 ? Crossing{} : first_crossing(w_, a, b);
    if (cross.share > 0.0) {
      const double t = cross.share;
      const PointIndex x = w_.add_point(along(w_.point(a), w_.point(b), t), along(w_.coords[a], w_.coords[b], t));
      w_.on_surface[x] = 1;
      if (cross.face >= 0 ? insert_on_face(w_, x, cross.record, cross.face) : insert_on_edge(w_, x, cross.u, cross.v))
        m = x;
    }
    for (const double t : {0.5, 0.375, 0.625}) {
      if (m >= 0) break;
      m = put_on_surface(w_, along(w_.point(a), w_.point(b), t), along(w_.coords[a], w_.coords[b], t), w_.anchor[a]);
    }
    return m;
  }

  // The point that splits the lone subface f: where the first edge crossing
  // it meets its plane, else its centroid; -1 where none goes in.
  std::int64_t lone_point(const Tri& f) {
    std::vector<std::uint64_t> crossing;
    std::int64_t m = -1;
    if (crossing_edges(w_, f, crossing) && !crossing.empty()) {
      const auto [p, q] = ends(crossing.front());
      const double hp = orient3d(w_.point(f[0]), w_.point(f[1]), w_.point(f[2]), w_.point(p));
      const double hq = orient3d(w_.point(f[0]), w_.point(f[1]), w_.point(f[2]), w_.point(q));
      const double share = hp / (hp - hq);
      if (share > 0.0 && share < 1.0) {
        const PointIndex x = w_.add_point(along(w_.point(p), w_.point(q), share), along(w_.coords[p], w_.coords[q], share));
        w_.on_surface[x] = 1;
        if (insert_on_edge(w_, x, p, q)) m = x;
      }
    }
    if (m < 0) {
      const auto third = [](const Point3& a, const Point3& b, const Point3& c) {
        return Point3{(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0, (a[2] + b[2] + c[2]) / 3.0};
      };
      m = put_on_surface(w_, third(w_.point(f[0]), w_.point(f[1]), w_.point(f[2])),
                         third(w_.coords[f[0]], w_.coords[f[1]], w_.coords[f[2]]), w_.anchor[f[0]]);
    }
    return m;
  }

  [[noreturn]] void refuse(std::uint32_t subface) const {
    const Tri& f = s_.envelope[s_.origin[subface]];
    auto name = [&](PointIndex v) { return names_.empty() ? v : names_[v]; };
    throw Error::message(
        "volume: cannot conform the surface without adding a boundary node — face ({}, {}, {}) is unrecoverable "
        "(points added inside could not restore it: a near-degenerate envelope?)",
        name(f[0]), name(f[1]), name(f[2]));
  }

  WorkMesh& w_;
  Subfaces& s_;
  std::span<const std::uint32_t> names_;
  // A bound on the splits far above what any envelope has needed: beyond
  // it the recovery is a defect, refused rather than left running.
  std::size_t budget_;
  std::size_t splits_ = 0;
  std::vector<std::uint32_t> touched_;  // the envelope faces the splits touched
};

}  // namespace

void recover_boundary(WorkMesh& w, const store::InterruptCheck& interrupt, std::span<const std::uint32_t> names) {
  BoundaryRecovery recovery(w, names);
  for (;;) {
    interrupt();
    SubedgeMap map = subedge_map(w.surface);
    // 1. Subedges: held where present; the planar patches of those missing
    // restored whole by their cavities; then the rest flipped in.
    std::vector<std::uint32_t> lone;
    recovery.hold_present(map);
    recovery.restore_patches(map, lone, true);
    std::vector<std::uint64_t> missing = recovery.flip_in_subedges(map);
    // 2. The patches of the subedges still missing: restored whole by
    // their cavities where they can be.
    lone.clear();
    missing = recovery.restore_patches(map, lone);
    if (missing.empty() && lone.empty()) break;
    // 3. and 4. What is still missing gets points on the surface.
    recovery.split_subedges(map, missing);
    recovery.split_lone_subfaces(map, lone);
    recovery.retriangulate_touched(map);
  }
}

}  // namespace quenlith::ops::mesher::vol
