#include "ops/mesher/volume/quality.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ops/mesher/vec3.hpp"
#include "ops/mesher/volume/flat_cells.hpp"
#include "ops/mesher/volume/recover.hpp"
#include "parallel/kept.hpp"
#include "parallel/pool.hpp"

namespace quenlith::ops::mesher::vol {

double face_ceiling(const Point3& a, const Point3& b, const Point3& c, const std::array<Point3, 2>& box) noexcept {
  const Point3 normal = cross(sub(b, a), sub(c, a));
  const double twice_area = norm(normal);
  const double l2 = std::max({dot(sub(b, a), sub(b, a)), dot(sub(c, b), sub(c, b)), dot(sub(a, c), sub(a, c))});
  if (!(twice_area > 0.0) || !(l2 > 0.0)) return std::numeric_limits<double>::infinity();
  double height = 0.0;
  for (int m = 0; m < 8; ++m) {
    const Point3 corner{box[m & 1][0], box[(m >> 1) & 1][1], box[(m >> 2) & 1][2]};
    height = std::max(height, std::fabs(dot(normal, sub(corner, a))) / twice_area);
  }
  const double l = std::sqrt(l2);
  return (1.0 + 1e-9) * std::sqrt(2.0) * twice_area * std::min(height, l) / (l2 * l);
}

namespace {

// Records worse than this are worked on (a sliver of about 12 degrees, a cap
// of radius-edge ratio about 2.5); a few passes take out nearly all, and the
// last ones left are rare and far better than what the fill gave.
constexpr double kBad = 0.3;
// The least factor by which the repairs' last resort (an ascent of a
// point's star) must raise the worst record of the mesh.
constexpr double kAscentGain = 1.01;
// The most of those per mesh: each lets the repairs go on, every one of
// them dear (a long box's end takes two).
constexpr std::size_t kMaxAscents = 4;
// Records below this measure (6 sqrt(2) V / l_max^3) are all repaired (see
// repair), none of a lattice's cells among them.
constexpr double kRepair = 0.1;
constexpr int kPasses = 8;
constexpr std::size_t kMaxRing = 8;
// The most records a new point's cavity takes.
constexpr std::size_t kMaxCavity = 96;
// The longest ring of a boundary point that a point's removal takes out.
constexpr std::size_t kMaxRemoveRing = 10;
// The most records a point's star grown for its removal takes, and the
// most layers of records it is grown by.
constexpr std::size_t kMaxGrown = 256;
constexpr std::size_t kGrownLayers = 8;
// The most layers of whole rings a point's star is grown by for its
// removal (see plan_remove_ringed): a plate's fan of 24 wedges a quadrant
// leaves a point whose star must reach a dozen wedges to one side.
constexpr std::size_t kRingedLayers = 16;
// The most times the peel of a grown star goes back to a step's next best
// choice (a greedy peel ends in a twisted prism on some plates' wedges).
constexpr std::size_t kPeelBacktracks = 48;
// The region of a point's wide removal (plan_remove_wide): its star grown
// by at most kWideLayers layers (kMinWideLayers at least), of at most
// kMaxWide records, and the work its search may do (records measured or
// tried, triangles scanned): a failing search costs some milliseconds.
constexpr std::size_t kWideLayers = 4;
constexpr std::size_t kMinWideLayers = 2;
constexpr std::size_t kMaxWide = 96;
constexpr std::size_t kWideBudget = 400000;
// Records worse than this are flat for the purpose of the last resort below
// (four nearly coplanar points: the corners of a planar quad of the
// envelope), and so are those not positive on the true coordinates.
constexpr double kFlat = 1e-3;
// The ring taken out around a flat record's edge, at most.
constexpr std::size_t kMaxFlatRing = 64;
// A record of this working quality or more is positive on the true
// coordinates too (see sound_quality).
constexpr double kSure = 1e-4;
// A radius-edge ratio and the cosine of a smallest dihedral angle (14
// degrees) that a repair of the worst records which takes a point out, or
// raises a record below kFreeBelow (well below the lattice's cells), may
// make even where the mesh has none as bad: well clear of a cap's (2.5 and
// more) and a sliver's (10 degrees and less), and often what takes out the
// last lattice point between envelope faces that fit the lattice badly.
constexpr double kFreeRatio = 2.0;
constexpr double kFreeCosine = 0.9702957262759965;
constexpr double kFreeBelow = 0.2;

// The quality of the record on the working coordinates w, when it is positive
// there and on the true coordinates t of the output; else -1. The two differ
// by roundings and by the snap of envelope coordinates to lattice planes
// (1e-9 of a spacing), which move a quality by far less than kSure: only
// records below it (near-flat ones, as the corners of a planar envelope quad,
// which may differ in sign between the two) are decided exactly, on both.
// A caller that takes only qualities above `bar` (at least -1) gets -1 for
// the others without the exact tests.
double sound_quality(const std::array<const Point3*, 4>& w, const std::array<const Point3*, 4>& t,
                     double bar = -1.0) {
  const double quality = tet_quality(*w[0], *w[1], *w[2], *w[3]);
  if (!(quality > bar)) return -1.0;
  if (quality >= kSure) return quality;
  if (!(orient3d_sign(*w[0], *w[1], *w[2], *w[3]) > 0.0) || !(orient3d_sign(*t[0], *t[1], *t[2], *t[3]) > 0.0))
    return -1.0;
  return quality;
}

// The longest polygon the triangulations below take.
constexpr std::size_t kMaxPolygon = std::max(kMaxRing, kMaxRemoveRing);

// The triangulation of a polygon of m points (3 <= m <= kMaxPolygon) whose
// least triangle value is greatest, by dynamic programming over the
// polygon's triangulations: `value(i, j, k, floor)` is the value of the
// triangle (i, j, k), i < j < k, where it is above `floor`, else -inf (or
// any value not above `floor`). Returns that least value, or -inf when no
// triangulation is above `bar`, and then its triangles in `triangles`.
// Only triangulations above `bar` are wanted: a triangle not above it may be
// refused before it is decided exactly, which leaves the best one above it
// as it is.
template <class Value>
double best_triangulation(std::size_t m, double bar, Value&& value, std::vector<std::array<std::size_t, 3>>& triangles) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::array<std::array<double, kMaxPolygon + 1>, kMaxPolygon + 1> best{};
  std::array<std::array<std::size_t, kMaxPolygon + 1>, kMaxPolygon + 1> apex{};
  for (std::size_t i = 0; i + 1 < m; ++i) best[i][i + 1] = std::numeric_limits<double>::infinity();
  for (std::size_t len = 2; len < m; ++len)
    for (std::size_t i = 0; i + len < m; ++i) {
      const std::size_t k = i + len;
      best[i][k] = kNone;
      for (std::size_t j = i + 1; j < k; ++j) {
        const double inner = std::min(best[i][j], best[j][k]);
        if (!(inner > best[i][k])) continue;
        const double both = std::min(inner, value(i, j, k, std::max(best[i][k], bar)));
        if (both > best[i][k]) best[i][k] = both, apex[i][k] = j;
      }
    }
  const double result = best[0][m - 1];
  if (result == kNone) return kNone;
  triangles.clear();
  std::vector<std::array<std::size_t, 2>> todo{{0, m - 1}};
  while (!todo.empty()) {
    const auto [i, k] = todo.back();
    todo.pop_back();
    const std::size_t j = apex[i][k];
    triangles.push_back({i, j, k});
    if (j - i > 1) todo.push_back({i, j});
    if (k - j > 1) todo.push_back({j, k});
  }
  return result;
}

struct Improver {
  TetMesh& mesh;
  std::vector<Point3>& coords;
  PointIndex first_free;
  const Frame& frame;
  std::vector<Record> anchor;
  // The envelope's box: the least and the greatest of its points'
  // coordinates (every point of the mesh lies in it).
  std::array<Point3, 2> box{};
  // The points from first_free up to this one stay where they are and in
  // the mesh through the repairs (see improve_quality).
  PointIndex kept_end = 0;

  double q(const Quad& v) const {
    return tet_quality(mesh.point(v[0]), mesh.point(v[1]), mesh.point(v[2]), mesh.point(v[3]));
  }
  double q(Record r) const { return q(mesh.tet(r).v); }
  // The quality of a record positive on the working coordinates and on the
  // true ones (see sound_quality), else -1.
  double q_sound(const Quad& v, double bar = -1.0) const {
    return sound_quality({&mesh.point(v[0]), &mesh.point(v[1]), &mesh.point(v[2]), &mesh.point(v[3])},
                         {&coords[v[0]], &coords[v[1]], &coords[v[2]], &coords[v[3]]}, bar);
  }
  bool flat(Record r) const { return !(q_sound(mesh.tet(r).v) >= kFlat); }

  void note(Record r) {
    for (PointIndex v : mesh.tet(r).v) {
      if (v >= anchor.size()) anchor.resize(v + 1, -1);
      anchor[v] = r;
    }
  }

  // Replaces the records `old` by `made`: surface flags follow the faces,
  // links are rebuilt locally.
  void replace(const std::vector<Record>& old, const std::vector<Quad>& made) {
    for (Record r : replace_records(mesh, old, made)) note(r);
  }

  // The ring around the edge (u, v) of record r0, in order: records and the
  // polygon's vertices (record i joins vertices i and i + 1). Fails on an edge
  // of the surface (a constrained face or the solid's end on the way).
  bool ring(Record r0, PointIndex u, PointIndex v, std::vector<Record>& recs, std::vector<PointIndex>& poly,
            std::size_t cap = kMaxRing) const {
    recs.assign(1, r0);
    poly.clear();
    const Tet& T0 = mesh.tet(r0);
    PointIndex a = 0, b = 0;
    {
      int n = 0;
      for (PointIndex x : T0.v)
        if (x != u && x != v) (n++ == 0 ? a : b) = x;
    }
    poly.push_back(a);
    poly.push_back(b);
    Record r = r0;
    PointIndex from = a, to = b;  // leave r across the face (u, v, to)
    for (std::size_t step = 0; step < cap + 1; ++step) {
      const Tet& T = mesh.tet(r);
      int k = 0;
      while (T.v[k] != from) ++k;  // the face opposite `from` holds u, v and `to`
      if (T.c[k] || T.n[k] < 0) return false;
      const Record n = T.n[k];
      if (n == r0) {
        poly.pop_back();  // back at the start: `to` is poly[0]
        return true;
      }
      PointIndex next = 0;
      for (PointIndex x : mesh.tet(n).v)
        if (x != u && x != v && x != to) next = x;
      recs.push_back(n);
      poly.push_back(next);
      from = to;
      to = next;
      r = n;
      if (recs.size() > cap) return false;
    }
    return false;
  }

  // The best replacement of the ring of (u, v): triangles of the polygon
  // coned to u and to v, by dynamic programming over the polygon's
  // triangulations; returns its worst quality (or -inf). Only replacements
  // above `bar` are wanted: a triangle whose cones are not is left out
  // before its exact tests, which leaves the best one above it as it is.
  double best_ring(PointIndex u, PointIndex v, const std::vector<PointIndex>& poly, std::vector<Quad>& made,
                   double bar) const {
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    return best_ring_by(u, v, poly, made, bar, [&](const Quad& x, double floor) {
      const double value = q_sound(x, floor);
      return value > 0.0 ? value : kNone;
    });
  }
  // The same, each record made valued by `cone_value(record, floor)`: its
  // value where above `floor`, else any value not above it.
  template <class Value>
  double best_ring_by(PointIndex u, PointIndex v, const std::vector<PointIndex>& poly, std::vector<Quad>& made,
                      double bar, Value&& cone_value) const {
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    // The ring turns one way about u -> v: a triangle in ring order has v on
    // its positive side when the ring runs counter-clockwise seen from v.
    const bool ccw = mesh.orient(poly[0], poly[1], v, u) < 0.0;
    const PointIndex above = ccw ? v : u, below = ccw ? u : v;
    auto cones = [&](std::size_t i, std::size_t j, std::size_t k) {
      const PointIndex x = poly[i], y = poly[j], z = poly[k];
      return std::array<Quad, 2>{Quad{x, y, z, above}, Quad{x, z, y, below}};
    };
    std::vector<std::array<std::size_t, 3>> triangles;
    const double result = best_triangulation(
        poly.size(), bar,
        [&](std::size_t i, std::size_t j, std::size_t k, double floor) {
          const std::array<Quad, 2> pair = cones(i, j, k);
          const double q0 = cone_value(pair[0], floor);
          if (!(q0 > floor)) return kNone;
          return std::min(q0, cone_value(pair[1], floor));
        },
        triangles);
    if (result == kNone) return kNone;
    made.clear();
    for (const auto& [i, j, k] : triangles) {
      const std::array<Quad, 2> pair = cones(i, j, k);
      made.push_back(pair[0]);
      made.push_back(pair[1]);
    }
    return result;
  }

  // A move planned on the mesh as it stood: the records it replaces and the
  // ones it makes (none when no move helps).
  struct Move {
    std::vector<Record> old;
    std::vector<Quad> made;
    std::vector<Record> read;  // every record the plan looked at
  };

  // The three records about d -> e that replace record T and its neighbour
  // N across T's face k (d the vertex of T off it, e that of N): the face
  // turned so that d is on its positive side and e on its negative one, each
  // replaces the vertex of the face it misses by e, and they are all
  // positive exactly when the segment de crosses the face's inside.
  static std::array<Quad, 3> flip_23(const Tet& T, int k, const Tet& N) {
    Tri f = T.face(k);
    const PointIndex d = T.v[k];
    if (kInward[k] < 0.0) std::swap(f[1], f[2]);
    PointIndex e = N.v[0];
    for (PointIndex x : N.v)
      if (x != f[0] && x != f[1] && x != f[2]) e = x;
    return {Quad{f[0], f[1], e, d}, Quad{f[1], f[2], e, d}, Quad{f[2], f[0], e, d}};
  }

  // The best move that takes record r out: an edge removal or a 2-3 flip,
  // kept when it raises the worst quality of what it replaces. Reads the
  // mesh only, so plans for many records run in parallel.
  void plan_mend(Record r, Move& move) const {
    const Tet T = mesh.tet(r);
    // The records next to r come up in several of its rings and again in
    // its flips: each is measured once per plan.
    std::array<std::pair<Record, double>, 64> measured{};
    std::size_t n_measured = 0;
    auto q_once = [&](Record x) {
      for (std::size_t i = 0; i < n_measured; ++i)
        if (measured[i].first == x) return measured[i].second;
      const double value = q(x);
      if (n_measured < measured.size()) measured[n_measured++] = {x, value};
      return value;
    };
    const double q_r = q_once(r);
    double gain_to = q_r;
    move.read.assign(1, r);
    std::vector<Record> old_best;
    std::vector<Quad> made_best;
    std::vector<Record> recs;
    std::vector<PointIndex> poly;
    std::vector<Quad> made;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) {
        const PointIndex u = T.v[i], v = T.v[j];
        const bool closed = ring(r, u, v, recs, poly);
        move.read.insert(move.read.end(), recs.begin(), recs.end());
        if (!closed || poly.size() < 3) continue;
        double now = std::numeric_limits<double>::infinity();
        for (Record x : recs) now = std::min(now, q_once(x));
        const double after = best_ring(u, v, poly, made, std::max(now, gain_to));
        if (after > now && after > gain_to) {
          gain_to = after;
          old_best = recs;
          made_best = made;
        }
      }
    for (int k = 0; k < 4; ++k) {
      const Record n = T.n[k];
      if (n < 0 || T.c[k]) continue;
      move.read.push_back(n);
      const Tet& N = mesh.tet(n);
      const std::array<Quad, 3> three = flip_23(T, k, N);
      double after = std::numeric_limits<double>::infinity();
      const double now = std::min(q_r, q_once(n));
      for (int s = 0; s < 3; ++s) {
        const Quad& x = three[static_cast<std::size_t>(s)];
        const double qx = q_sound(x, std::max(now, gain_to));
        if (!(qx > 0.0)) {
          after = -2.0;
          break;
        }
        after = std::min(after, qx);
      }
      if (after <= -1.0) continue;
      if (after > now && after > gain_to) {
        gain_to = after;
        old_best = {r, n};
        made_best.assign(three.begin(), three.end());
      }
    }
    move.old = std::move(old_best);
    move.made = std::move(made_best);
  }

  Record find_anchor(PointIndex v) const {
    if (v < anchor.size() && mesh.live(anchor[v]) && mesh.tet(anchor[v]).has(v)) return anchor[v];
    return -1;
  }

  // The records around v, across faces through v; with `inside`, false as
  // soon as a face through v is on the surface (v is not inside the solid).
  bool star(PointIndex v, std::vector<Record>& out, bool inside = false) const {
    return star_from(v, find_anchor(v), out, inside);
  }
  // The same, from record r0 on v (none: -1).
  bool star_from(PointIndex v, Record r0, std::vector<Record>& out, bool inside = false) const {
    return point_star(mesh, v, r0, out, inside);
  }

  // The best of the moves of v towards the centroid of its neighbours, or
  // part of the way, that keeps every record around it positive and raises
  // their worst quality; false when none does (or `around`, v's star, is
  // empty: v is used by no record). Reads the mesh only: the trial positions
  // stand in for v's own without being stored.
  bool plan_smooth(PointIndex v, const std::vector<Record>& around, Point3& to) const {
    if (around.empty()) return false;
    double now = std::numeric_limits<double>::infinity();
    Point3 centroid{0.0, 0.0, 0.0};
    std::size_t count = 0;
    // The star's worst record: tried first at each place, as it sinks most
    // of the places that fail (any record that fails sinks the place, so
    // the order changes nothing else).
    Record worst_record = around.front();
    for (Record r : around) {
      if (const double value = q(r); value < now) now = value, worst_record = r;
      for (PointIndex x : mesh.tet(r).v)
        if (x != v) {
          for (int d = 0; d < 3; ++d) centroid[d] += mesh.point(x)[d];
          ++count;
        }
    }
    for (double& c : centroid) c /= static_cast<double>(count);
    const Point3 old = mesh.point(v);
    Point3 best = old;
    double best_q = now;
    for (const double t : {1.0, 0.5, 0.25}) {
      const Point3 trial{old[0] + t * (centroid[0] - old[0]), old[1] + t * (centroid[1] - old[1]),
                         old[2] + t * (centroid[2] - old[2])};
      const Point3 trial_true = frame.to_true(trial);
      auto measure = [&](Record r) {
        std::array<const Point3*, 4> x{}, y{};
        const Quad& w = mesh.tet(r).v;
        for (int i = 0; i < 4; ++i) {
          x[i] = w[i] == v ? &trial : &mesh.point(w[i]);
          y[i] = w[i] == v ? &trial_true : &coords[w[i]];
        }
        return sound_quality(x, y, best_q);
      };
      double worst = std::numeric_limits<double>::infinity();
      const double first = measure(worst_record);
      if (!(first > 0.0)) continue;
      for (Record r : around) {
        const double quality = r == worst_record ? first : measure(r);
        if (!(quality > 0.0)) {
          worst = -1.0;
          break;
        }
        worst = std::min(worst, quality);
      }
      if (worst > best_q) best_q = worst, best = trial;
    }
    to = best;
    return best != old;
  }

  // The last resort for a flat record r: the ring around one of its
  // interior edges (u, v) is coned from a new point inside, near the edge's
  // midpoint, towards the ring's other vertices: every record of the ring
  // (u, v, x, y) gives (P, v, x, y) and (u, P, x, y), which are positive
  // exactly when P lies on u's side of (v, x, y) and on v's side of (u, x, y),
  // as points of the open segment uv do, and strictly inside the envelope's
  // faces that the ring holds. Of the points tried (from the ring's centroid
  // halfway back to the midpoint, and so on) the one whose worst new record
  // is best is taken. False when no edge of r allows it.
  bool unflatten(Record r) {
    const Tet T = mesh.tet(r);
    std::vector<Record> recs;
    std::vector<PointIndex> poly;
    std::vector<Quad> made, best_made;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) {
        const PointIndex u = T.v[i], v = T.v[j];
        if (!ring(r, u, v, recs, poly, kMaxFlatRing)) continue;
        const auto p = static_cast<PointIndex>(mesh.points.size());
        Point3 target{0.0, 0.0, 0.0};
        for (PointIndex x : poly)
          for (int d = 0; d < 3; ++d) target[d] += mesh.point(x)[d] / static_cast<double>(poly.size());
        const Point3 &U = mesh.point(u), &V = mesh.point(v);
        const Point3 mid{(U[0] + V[0]) * 0.5, (U[1] + V[1]) * 0.5, (U[2] + V[2]) * 0.5};
        mesh.points.push_back(mid);
        coords.push_back(frame.to_true(mid));
        double best = -1.0;
        Point3 best_at = mid;
        double t = 1.0;
        for (int step = 0; step < 48 && !(best > 0.0 && step > 8); ++step, t *= 0.5) {
          mesh.points[p] = {mid[0] + t * (target[0] - mid[0]), mid[1] + t * (target[1] - mid[1]),
                            mid[2] + t * (target[2] - mid[2])};
          coords[p] = frame.to_true(mesh.points[p]);
          made.clear();
          double worst = std::numeric_limits<double>::infinity();
          for (Record x : recs) {
            for (PointIndex end : {u, v}) {
              Quad w = mesh.tet(x).v;
              for (PointIndex& y : w)
                if (y == end) y = p;
              const double qw = q_sound(w);
              if (!(qw > 0.0)) {
                worst = -1.0;
                break;
              }
              worst = std::min(worst, qw);
              made.push_back(w);
            }
            if (worst < 0.0) break;
          }
          if (worst > best) best = worst, best_at = mesh.points[p], best_made = made;
        }
        if (!(best > 0.0)) {
          mesh.points.pop_back();
          coords.pop_back();
          continue;
        }
        mesh.points[p] = best_at;
        coords[p] = frame.to_true(best_at);
        replace(recs, best_made);
        return true;
      }
    return false;
  }

  void move_point(PointIndex v, const Point3& to) {
    mesh.points[v] = to;
    coords[v] = frame.to_true(to);
  }

  // --- Repair of the worst records (see repair below) ---------------------

  // Scratch of the cavities: per record the stamp of the last cavity that
  // held it (the repairs run on one thread).
  mutable std::vector<std::uint32_t> stamp;
  mutable std::uint32_t round = 0;
  // Per record whether the new point of the current plan sees each face
  // (-1: not tested yet), valid when its `seen_in` is that plan's number:
  // both cavities test the same faces sweep after sweep.
  mutable std::vector<std::array<std::int8_t, 4>> seen;
  mutable std::vector<std::uint32_t> seen_in;
  // Per record the plan whose new point its sphere was found not to hold.
  mutable std::vector<std::uint32_t> outside_in;
  mutable std::uint32_t plan_number = 0;
  // Scratch of plan_insert: tens of thousands of plans near a fanned cap's
  // hub, each of which would otherwise allocate its own.
  mutable std::vector<Record> insert_cavity;
  mutable std::vector<Quad> insert_made;
  mutable std::vector<std::uint8_t> insert_out;

  // The output's measure of a live record (positive on both coordinates).
  double shape(Record r) const {
    const Quad& v = mesh.tet(r).v;
    return tet_shape(mesh.point(v[0]), mesh.point(v[1]), mesh.point(v[2]), mesh.point(v[3]));
  }
  // The measure of a record to be made when it is above `bar` and the
  // record is positive, exactly, on the working coordinates and on the true
  // ones; else -1 (every caller asks for more than its bar, and bars are at
  // least -1). Most records tried fall short of their bar: the measure comes
  // first, and only those above it pay for the exact tests.
  static double shape_sound(const std::array<const Point3*, 4>& w, const std::array<const Point3*, 4>& t,
                            double bar = -1.0) {
    const double s = tet_shape(*w[0], *w[1], *w[2], *w[3]);
    if (!(s > bar)) return -1.0;
    if (!(orient3d_sign(*w[0], *w[1], *w[2], *w[3]) > 0.0) || !(orient3d_sign(*t[0], *t[1], *t[2], *t[3]) > 0.0))
      return -1.0;
    return s;
  }
  // The same with point `moved` standing at w (working) and t (true).
  double shape_sound(const Quad& v, PointIndex moved, const Point3& w, const Point3& t, double bar = -1.0) const {
    std::array<const Point3*, 4> x{}, y{};
    for (int i = 0; i < 4; ++i) {
      x[i] = v[i] == moved ? &w : &mesh.point(v[i]);
      y[i] = v[i] == moved ? &t : &coords[v[i]];
    }
    return shape_sound(x, y, bar);
  }
  // The measure alone of the record v with point `moved` at w: the same
  // bits as shape_sound's measure.
  double cone_shape(const Quad& v, PointIndex moved, const Point3& w) const {
    const auto at = [&](PointIndex x) -> const Point3& { return x == moved ? w : mesh.point(x); };
    return tet_shape(at(v[0]), at(v[1]), at(v[2]), at(v[3]));
  }
  double shape_sound(const Quad& v, double bar = -1.0) const {
    return shape_sound({&mesh.point(v[0]), &mesh.point(v[1]), &mesh.point(v[2]), &mesh.point(v[3])},
                       {&coords[v[0]], &coords[v[1]], &coords[v[2]], &coords[v[3]]}, bar);
  }

  // A repair planned on the mesh as it stands: the records it replaces and
  // the ones it makes, or a point's new place, or a new point; `value` is
  // the worst measure of what it makes (-1: none).
  struct Repair {
    std::vector<Record> old;
    std::vector<Quad> made;
    PointIndex moved = 0;
    Point3 to{};
    bool smooth = false, insert = false;
    double value = -1.0;
    bool free = false;  // within kFreeCosine and kFreeRatio (see keeps_angles)
  };

  double worst_of(const std::vector<Record>& records) const {
    double worst = std::numeric_limits<double>::infinity();
    for (Record x : records) worst = std::min(worst, shape(x));
    return worst;
  }

  // What the plans on a point's star read of it as a whole: its points
  // but the centre (star_neighbours), its worst measure, and the least
  // ceiling of its envelope faces. Near the hub of a fanned cap a star runs
  // to hundreds of records and is planned on again and again as it stands:
  // these are found once per star.
  struct StarSummary {
    std::vector<PointIndex> ends;
    double worst = 0.0, ceiling = 0.0;
  };
  void summarize(PointIndex v, const std::vector<Record>& around, StarSummary& summary) const {
    summary.ends = star_neighbours(mesh, around, v);
    summary.worst = worst_of(around);
    summary.ceiling = ceiling(around);
  }

  // The star of a free point that lies strictly inside the solid (every
  // face through it has a record on the other side), else false.
  bool inner_star(PointIndex v, std::vector<Record>& around) const {
    return v >= first_free && star(v, around, true);
  }

  // The best of the moves that take out point v, inside, by merging it into
  // one of its neighbours u (`around` is v's star): the records on v and u
  // go, the others on v take u in its place. The result fills the star
  // exactly when every new record is positive (their boundary is the
  // star's).
  void plan_collapse(PointIndex v, const std::vector<Record>& around, Repair& best) const {
    StarSummary summary;
    summarize(v, around, summary);
    plan_collapse(v, around, summary, best);
  }
  // The same with the star's summary.
  void plan_collapse(PointIndex v, const std::vector<Record>& around, const StarSummary& summary,
                     Repair& best) const {
    const std::vector<PointIndex>& ends = summary.ends;
    const double now = summary.worst;
    std::vector<Quad> made;
    for (PointIndex u : ends) {
      const double bar = std::max(now, best.value);
      made.clear();
      double worst = std::numeric_limits<double>::infinity();
      bool whole = true;
      for (Record x : around) {
        Quad w = mesh.tet(x).v;
        if (std::find(w.begin(), w.end(), u) != w.end()) continue;
        for (PointIndex& y : w)
          if (y == v) y = u;
        if (!take_above(w, bar, made, worst)) {
          whole = false;
          break;
        }
      }
      if (whole && worst > bar) best = Repair{around, made, 0, {}, false, false, worst, true};
    }
  }

  // Record w appended to `made`, and `worst` lowered to its measure, when it
  // is sound and above `bar`; false when not. The records of a move are
  // made one at a time through it, so the first one not above the bar ends
  // the move before the rest are made: about a fan's hub, a move has
  // hundreds of records and the hub hundreds of moves.
  bool take_above(const Quad& w, double bar, std::vector<Quad>& made, double& worst) const {
    if (!lower_above(w, bar, worst)) return false;
    made.push_back(w);
    return true;
  }

  // Whether record w is sound and above `bar`; if so, `worst` is lowered to
  // its measure.
  bool lower_above(const Quad& w, double bar, double& worst) const {
    const double s = shape_sound(w, bar);
    if (!(s > bar)) return false;
    worst = std::min(worst, s);
    return true;
  }

  // The worst measure of the records `cones` when every one is sound and
  // above `bar` (checked in order, up to the first that is not); else -1.
  double worst_above(const std::vector<Quad>& cones, double bar) const {
    double worst = std::numeric_limits<double>::infinity();
    for (const Quad& w : cones)
      if (!lower_above(w, bar, worst)) return -1.0;
    return worst;
  }

  // The boundary of v's star `around`: each record's face opposite v,
  // turned so that (face, v) is positive.
  std::vector<Tri> star_hull(PointIndex v, const std::vector<Record>& around) const {
    std::vector<Tri> hull;
    for (Record x : around) {
      Quad w = mesh.tet(x).v;
      const auto k = static_cast<std::size_t>(std::find(w.begin(), w.end(), v) - w.begin());
      if (k != 3) {
        std::swap(w[k], w[3]);
        std::swap(w[0], w[1]);
      }
      hull.push_back({w[0], w[1], w[2]});
    }
    return hull;
  }

  // Point v taken out, inside (`around` is its star), its star refilled by
  // the Delaunay tetrahedralisation of its boundary's points when that holds
  // the boundary's faces: where the star spans a thin region (a plate, a
  // disc), its records on one face find their apexes on the other, which
  // neither a merge nor the emptying below may reach. Kept as plan_remove's.
  void plan_refill(PointIndex v, const std::vector<Record>& around, Repair& best) const {
    const double bar = std::max(worst_of(around), best.value);
    if (!(ceiling(around) > bar)) return;
    const std::vector<Tri> hull = star_hull(v, around);
    std::vector<Quad> made;
    std::vector<std::size_t> missing;
    if (!delaunay_region(mesh, hull, made, missing)) return;
    const double worst = worst_above(made, bar);
    if (worst > bar) best = Repair{around, made, 0, {}, false, false, worst, true};
  }

  // The best of the ways to take out point v, inside (`around` is its
  // star), with no new point: the star is emptied one point of its boundary
  // at a time. The boundary's triangles t are turned so that (t, v) is
  // positive; any point c for which every (t, c) is positive may stand in
  // for v, the boundary being the same. A boundary point x goes by an edge
  // removal of (c, x), c the centroid of the other boundary points: its
  // ring of boundary triangles gives way to a triangulation T of the
  // polygon of its neighbours, the records (t, x) for t in T are made, and
  // T joins the boundary; every (t, c) positive, the boundary still bounds
  // a star (of c). The point whose made records are best goes first; at
  // four points left the boundary is the last record. Kept when every
  // record made beats the star's worst and the best plan so far. It takes
  // out points whose star no cone from one of its own points fills (a
  // merge).
  void plan_remove(PointIndex v, const std::vector<Record>& around, Repair& best) const {
    refill_without(v, around, star_hull(v, around), best);
  }

  // Whether record x is one of `list`.
  static bool held(const std::vector<Record>& list, Record x) {
    return std::find(list.begin(), list.end(), x) != list.end();
  }
  // The boundary of the records `cells` (no repeats) in `hull`: each face
  // without a neighbour among them, turned so that their inside is on its
  // positive side.
  void boundary_of(const std::vector<Record>& cells, std::vector<Tri>& hull) const {
    hull.clear();
    for (Record x : cells) {
      const Tet& t = mesh.tet(x);
      for (int k = 0; k < 4; ++k) {
        if (t.n[k] >= 0 && !t.c[k] && held(cells, t.n[k])) continue;
        Tri f = t.face(k);
        if (kInward[k] < 0.0) std::swap(f[1], f[2]);
        hull.push_back(f);
      }
    }
  }

  // The same on v's star grown by the records across its boundary that v
  // sees whole (every face of theirs but those on the star seen from their
  // inside): the boundary still bounds a star of v, and takes the faces
  // across which the star alone has no refill. A star of wedges between a
  // plate's fans, whose walls' diagonals turn one way, is such a star: the
  // records beyond its ends let the diagonals of its end faces turn too.
  void plan_remove_grown(PointIndex v, const std::vector<Record>& around, Repair& best) const {
    std::vector<Record> cells = around;
    std::vector<Tri> hull;
    // Layer after layer (the records across the boundary of the last), each
    // grown star tried: the peel is greedy, and a larger star is not always
    // emptied where a smaller one is.
    for (std::size_t layer = 0, from = 0; layer < kGrownLayers && cells.size() < kMaxGrown; ++layer) {
      const std::size_t to = cells.size();
      for (std::size_t i = from; i < to && cells.size() < kMaxGrown; ++i) {
        const Tet& t = mesh.tet(cells[i]);
        for (int k = 0; k < 4; ++k) {
          const Record n = t.n[k];
          if (n < 0 || t.c[k] || held(cells, n)) continue;
          const Tet& N = mesh.tet(n);
          bool whole = true;
          for (int j = 0; j < 4 && whole; ++j)
            if (N.n[j] < 0 || N.c[j] || !held(cells, N.n[j])) whole = sees(N, j, mesh.point(v), coords[v]);
          if (whole) cells.push_back(n);
        }
      }
      if (cells.size() == to) return;
      from = to;
      boundary_of(cells, hull);
      refill_without(v, cells, hull, best, true);
    }
  }

  // Point v taken out with its star grown by whole rings: the records
  // around an edge of its boundary (off the surface) join it together when
  // v sees every face of theirs on the grown star's boundary; layer after
  // layer, the grown star is refilled by the cones from one of v's
  // neighbours (cone_from_boundary), the least star that has one kept. A
  // star of wedges between a plate's fans, whose end faces' diagonals turn
  // against the walls' (the walls' all turn one way), has no refill, nor has
  // any star grown from it record by record (each record beyond an end face
  // hides a face inside its wedge from v): the wedges beyond, taken whole up
  // to wedges whose end faces turn with the walls', are coned from a corner
  // of the plate.
  void plan_remove_ringed(PointIndex v, const std::vector<Record>& around, Repair& best) const {
    std::vector<Record> cells = around, recs, joined;
    std::vector<PointIndex> poly;
    std::vector<Tri> hull;
    std::unordered_set<std::uint64_t> tried;
    // The cones come from v's neighbours only (a plate's corner is on every
    // wedge): the grown star's other points seldom see it whole, and each
    // one tried costs a pass over its boundary.
    const std::vector<PointIndex> ends = star_neighbours(mesh, around, v);
    for (std::size_t layer = 0; layer < kRingedLayers && cells.size() < kMaxGrown; ++layer) {
      bool grew = false;
      const std::size_t to = cells.size();
      for (std::size_t i = 0; i < to && cells.size() < kMaxGrown; ++i) {
        const Tet& t = mesh.tet(cells[i]);
        for (int k = 0; k < 4; ++k) {
          // A face on the boundary of the cells: its edges' rings.
          if (t.n[k] >= 0 && !t.c[k] && held(cells, t.n[k])) continue;
          const Tri f = t.face(k);
          for (int e = 0; e < 3; ++e) {
            const auto [a, b] = std::minmax(f[e], f[(e + 1) % 3]);
            if (a == v || b == v || !tried.insert((std::uint64_t{a} << 32) | b).second) continue;
            if (!ring(cells[i], a, b, recs, poly)) continue;
            joined.clear();
            for (Record x : recs)
              if (!held(cells, x)) joined.push_back(x);
            if (joined.empty() || cells.size() + joined.size() > kMaxGrown) continue;
            bool whole = true;
            for (std::size_t j = 0; j < joined.size() && whole; ++j) {
              const Tet& N = mesh.tet(joined[j]);
              for (int m = 0; m < 4 && whole; ++m)
                if (N.n[m] < 0 || N.c[m] || (!held(cells, N.n[m]) && !held(joined, N.n[m])))
                  whole = sees(N, m, mesh.point(v), coords[v]);
            }
            if (!whole) continue;
            cells.insert(cells.end(), joined.begin(), joined.end());
            grew = true;
          }
        }
      }
      if (!grew) return;
      boundary_of(cells, hull);
      // The least star that has a refill: a larger one changes more
      // records for a like worst.
      const double bar = best.value;
      cone_from_boundary(cells, hull, ends, best);
      if (best.value > bar) return;
    }
  }

  // The records `cells`, bounded by `hull` (each triangle turned so that
  // their inside is on its positive side), refilled by the cones from one
  // of the points `from` (on the hull) over the hull's triangles not on it:
  // they fill the cells exactly when every one is positive (their boundary
  // is the hull), as a merge's do. The best, kept when it beats the cells'
  // worst and `best`.
  void cone_from_boundary(const std::vector<Record>& cells, const std::vector<Tri>& hull,
                          const std::vector<PointIndex>& from, Repair& best) const {
    double bar = std::max(worst_of(cells), best.value);
    if (!(ceiling(cells) > bar)) return;
    std::vector<Quad> made;
    for (PointIndex u : from) {
      made.clear();
      double worst = std::numeric_limits<double>::infinity();
      bool whole = true;
      for (const Tri& t : hull)
        if (t[0] != u && t[1] != u && t[2] != u && !take_above({t[0], t[1], t[2], u}, bar, made, worst)) {
          whole = false;
          break;
        }
      if (!whole || !(worst > bar)) continue;
      best = Repair{cells, made, 0, {}, false, false, worst, true};
      bar = worst;
    }
  }

  // Point v taken out, inside (`around` is its star), with its star grown
  // by every record across its boundary, layer after layer (off the
  // envelope): near the end of a long box jittered off its planes the star,
  // and the star grown by one layer, hold nearly planar quads of the
  // envelope that only a flat record closes, and the records v sees whole
  // go no further. The grown region need not be a star of any point, so
  // neither the peel nor the cones fill it: the exact search below does
  // (fill_region). The last resort for the worst record, where every other
  // repair of it fails.
  void plan_remove_wide(PointIndex v, const std::vector<Record>& around, Repair& best, double cos_bound,
                        double ratio_bound) const {
    // The widest region within kMaxWide records, of kMinWideLayers layers
    // at least: the more points it holds, the more refills it has (a long
    // box's end needed four layers for one that keeps the angles).
    std::vector<Record> cells = around;
    for (std::size_t layer = 0, from = 0; layer < kWideLayers; ++layer) {
      const std::size_t to = cells.size();
      for (std::size_t i = from; i < to && cells.size() <= kMaxWide; ++i) {
        const Tet& t = mesh.tet(cells[i]);
        for (int k = 0; k < 4; ++k)
          if (t.n[k] >= 0 && !t.c[k] && !held(cells, t.n[k])) cells.push_back(t.n[k]);
      }
      if (cells.size() > kMaxWide) {
        if (layer < kMinWideLayers) return;
        cells.resize(to);
        break;
      }
      if (cells.size() == to) break;
      from = to;
    }
    std::vector<Tri> hull;
    boundary_of(cells, hull);
    std::vector<PointIndex> points;
    for (const Tri& t : hull) points.insert(points.end(), t.begin(), t.end());
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    // Every point of the region but v stays: on its boundary.
    for (Record x : cells)
      for (PointIndex p : mesh.tet(x).v)
        if (p != v && !std::binary_search(points.begin(), points.end(), p)) return;
    double bar = std::max(worst_of(cells), best.value);
    if (!(ceiling(cells) > bar)) return;
    std::vector<Quad> made;
    // The bounds of keeps_angles on a plan that takes a point out, which the
    // refill is held to record by record (a refill found past them is lost).
    double most_cos = std::max(cos_bound, kFreeCosine), most_ratio = std::max(ratio_bound, kFreeRatio);
    for (Record x : cells) {
      const Quad& w = mesh.tet(x).v;
      const auto [c, r] = angle_and_ratio(mesh.point(w[0]), mesh.point(w[1]), mesh.point(w[2]), mesh.point(w[3]));
      most_cos = std::max(most_cos, c), most_ratio = std::max(most_ratio, r);
    }
    const bool ok = fill_region(cells, hull, points, most_cos, most_ratio, bar, made);
    if (ok) best = Repair{cells, std::move(made), 0, {}, false, false, bar, true};
  }

  // An exact search for the refill of a region bounded by `hull` (each
  // triangle turned so that the region is on its positive side) by records
  // on the points `points`, each above `bar` and within the bounds of
  // keeps_angles (most_cos, most_ratio): a front of open triangles, first
  // `hull`; the triangle with the fewest apexes left takes one, best first,
  // the record's other faces closing the front's where they meet and
  // opening the rest. Records all positive (on both coordinates) whose
  // faces pair off but for the hull's cover each point of the region once,
  // so a closed front is a refill. The best found, its worst in `bar`, its
  // records in `made`; the search stops after kWideBudget records measured
  // or taken.
  bool fill_region(const std::vector<Record>& cells, const std::vector<Tri>& hull,
                   const std::vector<PointIndex>& points, double most_cos, double most_ratio, double& bar,
                   std::vector<Quad>& made) const {
    auto volume = [&](const Quad& w) {
      return orient3d(mesh.point(w[0]), mesh.point(w[1]), mesh.point(w[2]), mesh.point(w[3]));
    };
    double room = 0.0;
    for (Record x : cells) room += volume(mesh.tet(x).v);
    // A triangle by its turn that starts at its least point (not its flip).
    auto key = [](const Tri& t) {
      const std::size_t i = t[0] < t[1] ? (t[0] < t[2] ? 0 : 2) : (t[1] < t[2] ? 1 : 2);
      return Tri{t[i], t[(i + 1) % 3], t[(i + 2) % 3]};
    };
    // Per triangle met, its apexes above the first bar, best first: the bar
    // only rises, and those still above it are a prefix.
    using Apexes = std::vector<std::pair<double, PointIndex>>;
    std::map<Tri, Apexes> known;
    std::size_t budget = kWideBudget;
    const double first_bar = bar;
    auto apexes = [&](const Tri& t) -> const Apexes& {
      auto [at, fresh] = known.try_emplace(t);
      if (!fresh) return at->second;
      Apexes& out = at->second;
      for (PointIndex p : points) {
        if (p == t[0] || p == t[1] || p == t[2]) continue;
        budget -= budget > 0 ? 1 : 0;
        const double s = shape_sound(Quad{t[0], t[1], t[2], p}, first_bar);
        if (!(s > first_bar)) continue;
        const auto [c, r] = angle_and_ratio(mesh.point(t[0]), mesh.point(t[1]), mesh.point(t[2]), mesh.point(p));
        if (c <= most_cos && r <= most_ratio) out.push_back({s, p});
      }
      std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
      return out;
    };
    auto above = [&](const Apexes& list) {
      return static_cast<std::size_t>(
          std::partition_point(list.begin(), list.end(), [&](const auto& x) { return x.first > bar; }) - list.begin());
    };
    // The open triangles with their apexes.
    using Open = std::pair<Tri, const Apexes*>;
    std::vector<Open> front;
    for (const Tri& t : hull) front.push_back({key(t), &apexes(key(t))});
    std::vector<Quad> now;
    double filled = 0.0;
    bool found = false;
    auto step = [&](auto&& self, double worst) -> void {
      if (!(worst > bar) || budget == 0) return;
      if (front.empty()) {
        bar = worst;
        made = now;
        found = true;
        return;
      }
      // The triangle with the fewest apexes above the bar: none, and the
      // branch ends.
      std::size_t pick = 0, fewest = std::numeric_limits<std::size_t>::max();
      for (std::size_t i = 0; i < front.size() && fewest > 1; ++i) {
        const std::size_t n = above(*front[i].second);
        if (n < fewest) fewest = n, pick = i;
      }
      budget -= std::min(budget, front.size());
      if (fewest == 0) return;
      const Tri t = front[pick].first;
      const Apexes& list = *front[pick].second;
      for (const auto& [value, p] : list) {
        if (budget == 0 || !(value > bar)) return;
        --budget;
        const Quad w{t[0], t[1], t[2], p};
        const double size = volume(w);
        if (filled + size > room * (1.0 + 1e-9)) continue;
        // The record's faces with its inside on their positive side; each
        // closes the front's like one or opens its flip.
        std::vector<Open> next = front;
        next.erase(next.begin() + static_cast<std::ptrdiff_t>(pick));
        bool sound = true;
        for (const Tri& f : {Tri{t[1], t[0], p}, Tri{t[0], t[2], p}, Tri{t[2], t[1], p}}) {
          const Tri same = key(f), flip = key(Tri{f[0], f[2], f[1]});
          auto is = [](const Tri& k) { return [&k](const Open& o) { return o.first == k; }; };
          if (auto at = std::find_if(next.begin(), next.end(), is(same)); at != next.end()) {
            next.erase(at);
          } else if (std::find_if(next.begin(), next.end(), is(flip)) != next.end()) {
            sound = false;  // two records on one side of a face
            break;
          } else {
            next.push_back({flip, &apexes(flip)});
          }
        }
        if (!sound) continue;
        std::swap(next, front);
        now.push_back(w);
        filled += size;
        self(self, std::min(worst, value));
        filled -= size;
        now.pop_back();
        std::swap(next, front);
      }
    };
    step(step, std::numeric_limits<double>::infinity());
    return found;
  }

  // The refill of `around` (the records on v, or more) without v, its
  // boundary `hull` turned so that (t, v) is positive for each triangle t:
  // see plan_remove.
  void refill_without(PointIndex v, const std::vector<Record>& around, std::vector<Tri> hull, Repair& best,
                      bool from_v = false) const {
    const double bar = std::max(worst_of(around), best.value);
    if (!(ceiling(around) > bar)) return;
    std::vector<PointIndex> points;
    for (const Tri& t : hull) points.insert(points.end(), t.begin(), t.end());
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    // Every record of the refill is on the boundary's points, and each
    // boundary triangle is on one: none is better than its best apex there
    // (a little more, for the roundings of the measure taken in another
    // order). One apex above the bar is enough to go on: the allowance grows
    // with the measure, so the best apex would pass too.
    for (const Tri& t : hull) {
      bool room = false;
      for (PointIndex p : points) {
        if (p == t[0] || p == t[1] || p == t[2]) continue;
        const double s = tet_shape(mesh.point(t[0]), mesh.point(t[1]), mesh.point(t[2]), mesh.point(p));
        if (s + 1e-9 * std::fabs(s) > bar) {
          room = true;
          break;
        }
      }
      if (!room) return;
    }
    Peel peel{v, from_v, from_v ? kPeelBacktracks : 0, bar, {}, {}};
    std::vector<Quad> made;
    peel_from(peel, hull, points, made, std::numeric_limits<double>::infinity());
    if (peel.floor > bar && !peel.found.empty())
      best = Repair{around, std::move(peel.found), 0, {}, false, false, peel.floor, true};
  }

  // The search of refill_without: which boundary point goes next. The best
  // first, as a greedy peel would; where that ends with no way on (a
  // twisted prism left, whose three quads' diagonals turn round), the
  // next best at the steps above, while `backtracks` lasts. `floor` is
  // the worst of the best refill found (or the bar to beat), `found` its
  // records.
  struct Peel {
    PointIndex v;
    bool from_v;
    std::size_t backtracks;
    double floor;
    std::vector<Quad> found;
    std::vector<PointIndex> poly;
  };

  // `hull_seen`: every (t, v) of the hull is known positive (see below).
  void peel_from(Peel& peel, const std::vector<Tri>& hull, const std::vector<PointIndex>& points,
                 std::vector<Quad>& made, double worst, bool hull_seen = false) const {
    const PointIndex v = peel.v;
    if (points.size() <= 4) {
      if (hull.size() != 4) return;
      const Tri& t = hull.front();
      PointIndex d = points.front();
      for (PointIndex x : points)
        if (x != t[0] && x != t[1] && x != t[2]) d = x;
      const Quad last{t[0], t[1], t[2], d};
      const double value = std::min(worst, shape_sound(last, peel.floor));
      if (!(value > peel.floor)) return;
      peel.floor = value;
      peel.found = made;
      peel.found.push_back(last);
      return;
    }
    struct Step {
      double value;
      PointIndex x;
      std::vector<Quad> made;
      std::vector<Tri> cover;
    };
    std::vector<Step> steps;
    std::vector<Quad> made_now;
    std::vector<Tri> cover;
    // With no backtrack left only the best step is wanted, and the bar
    // rises with it (the triangulations prune on it).
    double step_bar = peel.floor;
    // Seen from v itself, whether every (t, c) is positive does not depend
    // on the point taken: it is decided once, for the first step that needs
    // it. A step's hull is the triangles of this one it keeps and its cover,
    // each found positive from v here or by remove_point: so it holds for
    // every hull below.
    std::optional<bool> seen_from_v;
    if (peel.from_v && hull_seen) seen_from_v = true;
    auto hull_positive = [&](const Point3& c, const Point3& c_true) {
      auto all = [&] {
        return std::all_of(hull.begin(), hull.end(), [&](const Tri& t) {
          return shape_sound(Quad{t[0], t[1], t[2], v}, v, c, c_true) > 0.0;
        });
      };
      if (!peel.from_v) return all();
      if (!seen_from_v) seen_from_v = all();
      return *seen_from_v;
    };
    // Every boundary point's ring in one sweep of the hull (points is
    // ascending and holds every point of the hull): per point, the edges
    // (b, c) of its triangles (x, b, c), in the hull's order.
    std::vector<std::uint32_t> ring_start(points.size() + 1, 0);
    std::vector<std::array<PointIndex, 2>> ring_edges(3 * hull.size());
    {
      std::vector<std::size_t> place(3 * hull.size());
      for (std::size_t i = 0; i < place.size(); ++i) {
        const PointIndex x = hull[i / 3][i % 3];
        place[i] = static_cast<std::size_t>(std::lower_bound(points.begin(), points.end(), x) - points.begin());
        if (place[i] < points.size() && points[place[i]] == x) ++ring_start[place[i] + 1];
      }
      for (std::size_t i = 1; i < ring_start.size(); ++i) ring_start[i] += ring_start[i - 1];
      std::vector<std::uint32_t> at(ring_start.begin(), ring_start.end() - 1);
      for (std::size_t i = 0; i < place.size(); ++i) {
        const Tri& t = hull[i / 3];
        if (place[i] < points.size() && points[place[i]] == t[i % 3])
          ring_edges[at[place[i]]++] = {t[(i % 3 + 1) % 3], t[(i % 3 + 2) % 3]};
      }
    }
    for (std::size_t xi = 0; xi < points.size(); ++xi) {
      const PointIndex x = points[xi];
      const std::span<const std::array<PointIndex, 2>> ring(ring_edges.data() + ring_start[xi],
                                                            ring_start[xi + 1] - ring_start[xi]);
      // The star stands as seen from a point c inside it, in place of v:
      // the centroid of its other points, when every (t, c) is positive;
      // or (`from_v`) v itself, which sees every triangle of the grown
      // star's boundary where the centroid of a long one may not.
      Point3 c{0.0, 0.0, 0.0};
      if (peel.from_v) {
        c = mesh.point(v);
      } else {
        for (PointIndex y : points)
          if (y != x)
            for (int d = 0; d < 3; ++d) c[d] += mesh.point(y)[d] / static_cast<double>(points.size() - 1);
      }
      const Point3 c_true = peel.from_v ? coords[v] : frame.to_true(c);
      const double value = remove_point(v, x, ring, c, c_true, step_bar, peel.poly, made_now, cover);
      if (!(value > step_bar)) continue;
      // Seen from v, a hull that fails fails for every later point too.
      if (!hull_positive(c, c_true)) {
        if (peel.from_v) break;
        continue;
      }
      if (peel.backtracks == 0) {
        step_bar = value;
        steps.clear();
      }
      steps.push_back({value, x, made_now, cover});
    }
    // Best first; among equals, the boundary's order (the same bits on any
    // run).
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.value > b.value; });
    const std::size_t kept = made.size();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      if (!(std::min(worst, step.value) > peel.floor)) break;
      if (i > 0) {
        if (peel.backtracks == 0) break;
        --peel.backtracks;
      }
      std::vector<Tri> next_hull;
      next_hull.reserve(hull.size() + step.cover.size());
      for (const Tri& t : hull)
        if (t[0] != step.x && t[1] != step.x && t[2] != step.x) next_hull.push_back(t);
      next_hull.insert(next_hull.end(), step.cover.begin(), step.cover.end());
      std::vector<PointIndex> next_points = points;
      std::erase(next_points, step.x);
      made.insert(made.end(), step.made.begin(), step.made.end());
      peel_from(peel, next_hull, next_points, made, std::min(worst, step.value), true);
      made.resize(kept);
    }
  }

  // One step of plan_remove: the best triangulation of the polygon around
  // boundary point x (`ring`: the edges (b, c) of the boundary's triangles
  // (x, b, c), in the boundary's order; by dynamic programming, as
  // best_ring), its records
  // with x in `made` and its triangles in `cover`; returns the worst of
  // `made` (or -inf: none above `bar`, none with every (t, c) positive, c
  // standing at c (working) and c_true (true) in place of v, or x's ring
  // too long or not one polygon).
  double remove_point(PointIndex v, PointIndex x, std::span<const std::array<PointIndex, 2>> ring, const Point3& c,
                      const Point3& c_true, double bar, std::vector<PointIndex>& poly, std::vector<Quad>& made,
                      std::vector<Tri>& cover) const {
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    // The ring of x: the triangles (x, b, c), followed from c to the next.
    const std::size_t m = ring.size();
    if (m < 3 || m > kMaxRemoveRing) return kNone;
    std::array<std::array<PointIndex, 2>, kMaxRemoveRing> next{};
    std::copy(ring.begin(), ring.end(), next.begin());
    poly.assign(1, next[0][0]);
    for (std::size_t step = 0; step < m; ++step) {
      const PointIndex at = poly.back();
      const auto* edge = std::find_if(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(m),
                                      [&](const auto& e) { return e[0] == at; });
      if (edge == next.begin() + static_cast<std::ptrdiff_t>(m)) return kNone;
      poly.push_back((*edge)[1]);
    }
    if (poly.back() != poly.front()) return kNone;
    poly.pop_back();
    {
      std::array<PointIndex, kMaxRemoveRing> sorted{};
      std::copy(poly.begin(), poly.end(), sorted.begin());
      std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(m));
      if (std::adjacent_find(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(m)) !=
          sorted.begin() + static_cast<std::ptrdiff_t>(m))
        return kNone;
    }
    // The triangle (i, j, k) of the polygon: (t, c) must be positive, and
    // (t, x), made, is measured.
    std::vector<std::array<std::size_t, 3>> triangles;
    const double result = best_triangulation(
        m, bar,
        [&](std::size_t i, std::size_t j, std::size_t k, double floor) {
          const double s = shape_sound(Quad{poly[i], poly[k], poly[j], x}, floor);
          if (!(s > floor) || !(shape_sound(Quad{poly[i], poly[j], poly[k], v}, v, c, c_true) > 0.0)) return kNone;
          return s;
        },
        triangles);
    if (!(result > bar)) return kNone;
    made.clear();
    cover.clear();
    for (const auto& [i, j, k] : triangles) {
      made.push_back({poly[i], poly[k], poly[j], x});
      cover.push_back({poly[i], poly[j], poly[k]});
    }
    return result;
  }

  // The gradient of the output's measure of the record of points q with
  // respect to its point v, standing at w (working coordinates, on which
  // the measure is the one of the true coordinates: a translation and one
  // scale away). Where two edges are longest, the first one's.
  Point3 shape_gradient(const Quad& q, PointIndex v, const Point3& w) const {
    std::array<const Point3*, 4> p{};
    int k = 0;
    for (int i = 0; i < 4; ++i) {
      p[i] = q[i] == v ? &w : &mesh.point(q[i]);
      if (q[i] == v) k = i;
    }
    // Six times the volume is (x - a) . ((b - a) x (c - a)) with x = v and
    // (a, b, c) the other points in order, up to the sign of taking v to
    // the end (3 - k transpositions).
    std::array<const Point3*, 3> o{};
    for (int i = 0, n = 0; i < 4; ++i)
      if (i != k) o[static_cast<std::size_t>(n++)] = p[i];
    Point3 grad = cross(sub(*o[1], *o[0]), sub(*o[2], *o[0]));
    if ((3 - k) % 2 != 0)
      for (double& x : grad) x = -x;
    int li = 0, lj = 1;
    double l2 = -1.0;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) {
        const Point3 e = sub(*p[j], *p[i]);
        if (dot(e, e) > l2) l2 = dot(e, e), li = i, lj = j;
      }
    const double l = std::sqrt(l2);
    const double factor = std::sqrt(2.0) / (l2 * l);
    const double shape = factor * triple_product(*p[0], *p[1], *p[2], *p[3]);
    for (double& x : grad) x *= factor;
    if (li == k || lj == k) {
      // The longest edge grows as v moves away from its other end.
      const Point3 along = sub(w, *p[li == k ? lj : li]);
      for (int d = 0; d < 3; ++d) grad[d] -= 3.0 * shape * along[d] / l2;
    }
    return grad;
  }

  // The shortest vector of the hull of the gradients g: it raises every
  // measure of theirs at once (g . d >= |d|^2 for each), and is zero where
  // none exists (a place the worst of them cannot leave upwards). In three
  // dimensions a shortest one that is not zero lies on a point, a segment or
  // a triangle of theirs: each is tried, the shortest that holds is kept.
  static std::optional<Point3> rising(std::span<const Point3> g) {
    std::optional<Point3> found;
    auto consider = [&](const Point3& d) {
      const double dd = dot(d, d);
      if (found && !(dd < dot(*found, *found))) return;
      for (const Point3& x : g)
        if (!(dot(x, d) >= dd * (1.0 - 1e-9))) return;
      found = d;
    };
    for (std::size_t a = 0; a < g.size(); ++a) {
      consider(g[a]);
      for (std::size_t b = a + 1; b < g.size(); ++b) {
        const Point3 ab = sub(g[b], g[a]);
        const double t = -dot(g[a], ab) / dot(ab, ab);
        if (t > 0.0 && t < 1.0) consider({g[a][0] + t * ab[0], g[a][1] + t * ab[1], g[a][2] + t * ab[2]});
        for (std::size_t c = b + 1; c < g.size(); ++c) {
          // The nearest point to the origin of the triangle's plane,
          // g[a] + s (g[b] - g[a]) + t (g[c] - g[a]), kept when inside.
          const Point3 ac = sub(g[c], g[a]);
          const double m00 = dot(ab, ab), m01 = dot(ab, ac), m11 = dot(ac, ac);
          const double r0 = -dot(g[a], ab), r1 = -dot(g[a], ac);
          const double det = m00 * m11 - m01 * m01;
          if (!(det > 0.0)) continue;
          const double u = (r0 * m11 - r1 * m01) / det, w = (m00 * r1 - m01 * r0) / det;
          if (u > 0.0 && w > 0.0 && u + w < 1.0)
            consider({g[a][0] + u * ab[0] + w * ac[0], g[a][1] + u * ab[1] + w * ac[1],
                      g[a][2] + u * ab[2] + w * ac[2]});
        }
      }
    }
    return found;
  }

  // An ascent of the worst measure of v's star from `at` (where it is
  // `value`): the records within a hair of the worst are the active ones;
  // the point steps along the direction that raises them all (see rising),
  // from the star's own scale down, to the first place where every record
  // is above the worst (see star_above). The steps of plan_move stop at a
  // ridge where two records trade measure (a point between a long box's
  // end and its next section): this one follows it.
  template <class Accept>
  void ascend(PointIndex v, const std::vector<Record>& around, Point3& at, double& value, const Accept& accept) const {
    constexpr int kAscentSteps = 32;
    constexpr std::size_t kActive = 8;
    constexpr double kActiveShare = 1e-3;
    double reach = 0.0;
    std::size_t count = 0;
    for (Record x : around)
      for (PointIndex y : mesh.tet(x).v)
        if (y != v) reach += norm(sub(mesh.point(y), at)), ++count;
    if (count == 0) return;
    reach /= static_cast<double>(count);
    std::vector<std::pair<double, Record>> measured;
    std::vector<Point3> gradients;
    for (int step = 0; step < kAscentSteps; ++step) {
      measured.clear();
      for (Record x : around) measured.push_back({shape_of(mesh.tet(x).v, v, at), x});
      std::sort(measured.begin(), measured.end());
      const double worst = measured.front().first;
      if (!(worst > 0.0)) return;
      gradients.clear();
      for (const auto& [s, x] : measured) {
        if (gradients.size() == kActive || s > worst * (1.0 + kActiveShare)) break;
        gradients.push_back(shape_gradient(mesh.tet(x).v, v, at));
      }
      const std::optional<Point3> d = rising(gradients);
      if (!d) return;
      const double length = norm(*d);
      if (!(length > 0.0)) return;
      bool moved = false;
      for (double t = reach; t > 1e-6 * reach; t *= 0.5) {
        const Point3 trial{at[0] + t * (*d)[0] / length, at[1] + t * (*d)[1] / length,
                           at[2] + t * (*d)[2] / length};
        const double s = star_above(v, around, trial, value);
        if (s > value && accept(trial)) {
          value = s, at = trial, moved = true;
          break;
        }
      }
      if (!moved) return;
    }
  }

  // The output's measure of the record of points q with its point v at w
  // (working coordinates), not checked for sign.
  double shape_of(const Quad& q, PointIndex v, const Point3& w) const {
    std::array<const Point3*, 4> p{};
    for (int i = 0; i < 4; ++i) p[i] = q[i] == v ? &w : &mesh.point(q[i]);
    return tet_shape(*p[0], *p[1], *p[2], *p[3]);
  }

  // The worst measure of v's star `around` with v at `trial` (working), when
  // every record there is sound and above `bar`; else -1. With `worst_at`,
  // the place in `around` of the first record that measures it. The record
  // at place `first` (when one) is measured before the others: the star's
  // worst where v stood sinks most trials that fail, and the answer is the
  // same in any order.
  double star_above(PointIndex v, const std::vector<Record>& around, const Point3& trial, double bar,
                    std::size_t* worst_at = nullptr, std::size_t first = kNoPlace) const {
    const Point3 t = frame.to_true(trial);
    double first_value = -1.0;
    if (first < around.size()) {
      first_value = shape_sound(mesh.tet(around[first]).v, v, trial, t, bar);
      if (!(first_value > bar)) return -1.0;
    }
    double worst = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < around.size(); ++i) {
      const double s = i == first ? first_value : shape_sound(mesh.tet(around[i]).v, v, trial, t, bar);
      if (!(s > bar)) return -1.0;
      if (s < worst) {
        worst = s;
        if (worst_at) *worst_at = i;
      }
    }
    return worst;
  }
  static constexpr std::size_t kNoPlace = std::numeric_limits<std::size_t>::max();

  // A new place for point v that raises the worst measure of its star: from
  // its place, steps towards the centroid of its neighbours and away from
  // the plane of the face that its worst record has opposite it, kept while
  // they raise that worst measure. None when an envelope face of the star
  // (each opposite v, which lies inside) caps it at what is to be beaten.
  void plan_move(PointIndex v, const std::vector<Record>& around, const StarSummary& summary, Repair& best) const {
    const double now = summary.worst;
    if (!(summary.ceiling > std::max(now, best.value))) return;
    Point3 centroid{0.0, 0.0, 0.0};
    std::size_t count = 0;
    for (Record x : around)
      for (PointIndex y : mesh.tet(x).v)
        if (y != v) {
          for (int d = 0; d < 3; ++d) centroid[d] += mesh.point(y)[d];
          ++count;
        }
    for (double& c : centroid) c /= static_cast<double>(count);
    Point3 at = mesh.point(v);
    double value = now;
    // The place in `around` of the star's worst record where v stands; after
    // a step, the one star_above found at the new place (where every record
    // is sound: the same record as measured again).
    std::size_t worst_place = 0;
    {
      double worst = std::numeric_limits<double>::infinity();
      const Point3 t_at = frame.to_true(at);
      for (std::size_t i = 0; i < around.size(); ++i) {
        const double s = shape_sound(mesh.tet(around[i]).v, v, at, t_at);
        if (s < worst) worst = s, worst_place = i;
      }
    }
    std::size_t next_worst = 0;
    for (int round = 0; round < 8; ++round) {
      const Record worst_record = around[worst_place];
      // Away from the opposite face's plane, by the height a regular
      // tetrahedron on that face would have.
      const Tet& T = mesh.tet(worst_record);
      std::array<PointIndex, 3> f{};
      int n = 0;
      for (PointIndex y : T.v)
        if (y != v) f[static_cast<std::size_t>(n++)] = y;
      const Point3 &a = mesh.point(f[0]), &b = mesh.point(f[1]), &c = mesh.point(f[2]);
      Point3 normal = cross(sub(b, a), sub(c, a));
      const double area2 = norm(normal);
      if (!(area2 > 0.0)) break;
      for (double& x : normal) x /= area2;
      const Point3 mid{(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0, (a[2] + b[2] + c[2]) / 3.0};
      double side = dot(normal, sub(at, mid));
      if (side < 0.0) {
        for (double& x : normal) x = -x;
        side = -side;
      }
      const double edge = (norm(sub(b, a)) + norm(sub(c, b)) + norm(sub(a, c))) / 3.0;
      const double lift = std::sqrt(2.0 / 3.0) * edge - side;
      std::array<Point3, 3> directions{sub(centroid, at), Point3{lift * normal[0], lift * normal[1], lift * normal[2]},
                                       Point3{}};
      for (int d = 0; d < 3; ++d) directions[2][d] = mid[d] + std::sqrt(2.0 / 3.0) * edge * normal[d] - at[d];
      Point3 next = at;
      double next_value = value;
      for (const Point3& dir : directions)
        for (double t = 1.0; t > 0.1; t *= 0.5) {
          const Point3 trial{at[0] + t * dir[0], at[1] + t * dir[1], at[2] + t * dir[2]};
          // Only a place above the best so far is kept: measured against
          // that, a place that is not fails at its first record below it.
          std::size_t trial_worst = 0;
          const double s = star_above(v, around, trial, next_value, &trial_worst, worst_place);
          if (s > next_value) next_value = s, next = trial, next_worst = trial_worst;
        }
      if (!(next_value > value)) break;
      value = next_value;
      at = next;
      worst_place = next_worst;
    }
    offer_move(v, around, at, now, value, best);
  }

  // v's star `around` with v moved to `at`, where its worst measure is
  // `value` (`now` where v stands), as `best` when it beats both.
  static void offer_move(PointIndex v, const std::vector<Record>& around, const Point3& at, double now, double value,
                         Repair& best) {
    if (!(value > now && value > best.value)) return;
    best = Repair{};
    best.old = around;
    best.smooth = true;
    best.moved = v;
    best.to = at;
    best.value = value;
  }

  // The last resort for a record that no other repair raises: a new place
  // for its point v found by an ascent of its star's worst measure (see
  // ascend) from where it stands. Last, since a point that goes as far as
  // the ascent takes it is one that a merge or a removal would rather have
  // taken out (a fill's points near the faces).
  template <class Accept>
  void plan_ascent(PointIndex v, const std::vector<Record>& around, Repair& best, const Accept& accept) const {
    const double now = worst_of(around);
    if (!(ceiling(around) > std::max(now, best.value))) return;
    Point3 at = mesh.point(v);
    double value = now;
    ascend(v, around, at, value, accept);
    // A gain by roundings' worth after another (the steps that keep the
    // angles may be that short) would let the repairs creep on for long.
    if (value > now * kAscentGain) offer_move(v, around, at, now, value, best);
  }

  // Whether point p (working) lies strictly inside the sphere of record x.
  bool in_sphere(Record x, const Point3& p) const {
    const Quad& v = mesh.tet(x).v;
    return insphere_sign(mesh.point(v[0]), mesh.point(v[1]), mesh.point(v[2]), mesh.point(v[3]), p) > 0.0;
  }

  // A new point p inside the solid whose cavity holds record r: the records
  // whose sphere holds p, grown from r and from the record that holds p
  // across faces of the solid's inside, less those whose faces on the
  // cavity's boundary p does not see; the cavity is coned from p. The cones
  // fill the cavity exactly when all are positive (their boundary is the
  // cavity's), so every one is checked exactly on both coordinates.
  // The record that holds point p (working), found by a walk from r
  // across the faces p lies beyond; -1 when the walk meets the solid's end
  // (p is outside, or beyond an envelope face: that face is `exit`) or
  // takes too long. `path` gets the records walked, r first.
  Record locate(Record r, const Point3& p, std::vector<Record>& path, Tri& exit, bool& exited) const {
    Record at = r, from = -1;
    path.assign(1, r);
    exited = false;
    for (int step = 0; step < 64; ++step) {
      const Tet& T = mesh.tet(at);
      const int beyond = face_beyond(mesh, at, p, from);
      if (beyond < 0) return at;
      if (T.n[beyond] < 0 || T.c[beyond]) {
        exit = T.face(beyond);
        exited = true;
        return -1;
      }
      from = at;
      at = T.n[beyond];
      path.push_back(at);
    }
    return -1;
  }

  // The most a tetrahedron on the envelope triangle f can measure.
  double ceiling(const Tri& f) const {
    return face_ceiling(mesh.point(f[0]), mesh.point(f[1]), mesh.point(f[2]), box);
  }
  // The least ceiling of the envelope faces of the records (infinity when
  // none holds one): every record on them measures at most that.
  double ceiling(std::span<const Record> records) const {
    double least = std::numeric_limits<double>::infinity();
    for (Record x : records) {
      const Tet& t = mesh.tet(x);
      for (int k = 0; k < 4; ++k)
        if (t.c[k]) least = std::min(least, ceiling(t.face(k)));
    }
    return least;
  }

  // Whether the face k of record x is seen strictly from its inside by p
  // (working) and pt (true).
  bool sees(const Tet& x, int k, const Point3& p, const Point3& pt) const {
    const Tri f = x.face(k);
    return kInward[k] * orient3d_sign(mesh.point(f[0]), mesh.point(f[1]), mesh.point(f[2]), p) > 0.0 &&
           kInward[k] * orient3d_sign(coords[f[0]], coords[f[1]], coords[f[2]], pt) > 0.0;
  }

  // Whether the Delaunay cavity of p may still beat `bar`, given the least
  // cavity held in `insert_cavity` (every record of it `held`). The Delaunay
  // cavity, when its boundary is all seen, holds the least one; a record in
  // it off the path has p in its sphere; and a face of it that p does not
  // see, or whose cone is not above `bar`, is inside it, with the record
  // behind in it too. Those records are added to the least cavity until
  // they close it (true: the Delaunay cavity is worth making) or one of
  // them cannot be in it (false: it fails, in any case). Most insertions
  // near a fanned cap's hub end here, before the sphere's growth, which
  // otherwise runs to its limit. The spheres p is found outside of are
  // noted for that growth.
  template <class Held, class Hold, class Looks, class OnPath>
  bool delaunay_may_beat(const Point3& p, const Point3& pt, PointIndex np, const std::vector<Record>& path,
                         double bar, Held&& held, Hold&& hold, Looks&& looks, OnPath&& on_path) const {
    std::vector<Record>& cavity = insert_cavity;
    auto inside = [&](Record n) {
      const auto idx = static_cast<std::size_t>(n);
      if (outside_in[idx] == plan_number) return false;
      if (in_sphere(n, p)) return true;
      outside_in[idx] = plan_number;
      return false;
    };
    for (std::size_t i = 0; i < cavity.size(); ++i) {
      const Record x = cavity[i];
      if (!on_path(x) && !inside(x)) return false;
      const Tet& T = mesh.tet(x);
      for (int k = 0; k < 4; ++k) {
        const Record n = T.n[k];
        const bool open = n >= 0 && !T.c[k];
        if (open && held(n)) continue;
        if (looks(x, k)) {
          Quad w = T.v;
          w[static_cast<std::size_t>(k)] = np;
          if (shape_sound(w, np, p, pt, bar) > bar) continue;
        }
        if (!open || cavity.size() == kMaxCavity || !inside(n)) return false;
        hold(n);
      }
    }
    return true;
  }

  // A new point p inside the solid whose cavity holds record r and the
  // records `path` leads through to the one that holds p; the cavity is
  // coned from p. Two cavities are tried: the records whose sphere holds p,
  // grown across the solid's inside, less those whose faces on the cavity's
  // boundary p does not see (the Delaunay one); and `path` grown across the
  // faces p does not see until it sees all (the least). The cones fill a
  // cavity exactly when all are positive (their boundary is the cavity's),
  // so every one is checked exactly on both coordinates. Kept when the
  // worst cone beats twice the cavity's worst record.
  void plan_insert(const Point3& p, const std::vector<Record>& path, Repair& best) const {
    const Point3 pt = frame.to_true(p);
    const auto np = static_cast<PointIndex>(mesh.points.size());
    // The cones on the envelope faces of the records walked are in either
    // cavity: a quick test first.
    const double floor = 2.0 * shape(path.front());
    for (Record x : path) {
      const Tet& T = mesh.tet(x);
      for (int k = 0; k < 4; ++k) {
        if (!T.c[k] && T.n[k] >= 0) continue;
        Quad w = T.v;
        w[static_cast<std::size_t>(k)] = np;
        const double bar = std::max(floor, best.value);
        if (!(shape_sound(w, np, p, pt, bar) > bar)) return;
      }
    }
    std::vector<Record>& cavity = insert_cavity;
    std::vector<Quad>& made = insert_made;
    std::vector<std::uint8_t>& out = insert_out;
    // Membership by a stamp per record.
    if (stamp.size() < mesh.tets.size()) stamp.resize(mesh.tets.size(), 0);
    if (seen_in.size() < mesh.tets.size()) {
      seen_in.resize(mesh.tets.size(), 0);
      seen.resize(mesh.tets.size());
      outside_in.resize(mesh.tets.size(), 0);
    }
    if (++plan_number == 0) {
      std::fill(seen_in.begin(), seen_in.end(), 0);
      std::fill(outside_in.begin(), outside_in.end(), 0);
      plan_number = 1;
    }
    auto looks = [&](Record x, int k) {
      const auto idx = static_cast<std::size_t>(x);
      if (seen_in[idx] != plan_number) seen_in[idx] = plan_number, seen[idx] = {-1, -1, -1, -1};
      std::int8_t& s = seen[idx][static_cast<std::size_t>(k)];
      if (s < 0) s = sees(mesh.tet(x), k, p, pt) ? 1 : 0;
      return s == 1;
    };
    auto held = [&](Record x) { return stamp[static_cast<std::size_t>(x)] == round; };
    auto hold = [&](Record x) {
      stamp[static_cast<std::size_t>(x)] = round;
      cavity.push_back(x);
    };
    auto start = [&] {
      if (++round == 0) {
        std::fill(stamp.begin(), stamp.end(), 0);
        round = 1;
      }
      cavity.clear();
      for (Record x : path)
        if (!held(x)) hold(x);
    };
    // Kept when every cone is above the bar and positive. The bar is at
    // least best.value: most cavities have a cone below that, found by the
    // measures alone before the cavity's own worst and the exact tests.
    auto consider = [&] {
      double worst = std::numeric_limits<double>::infinity();
      for (const Quad& w : made) {
        const double value = cone_shape(w, np, p);
        if (!(value > best.value)) return;
        worst = std::min(worst, value);
      }
      if (!(worst > 2.0 * worst_of(cavity))) return;
      for (const Quad& w : made)
        if (!(shape_sound(w, np, p, pt) > -1.0)) return;
      best = Repair{cavity, made, np, p, false, true, worst};
    };
    // The least cavity: each record's faces are looked at once, when it
    // joins (a face it sees stays seen, one it does not brings the record
    // behind it in), then the cones on the faces of the whole.
    auto cone = [&](const Tet& T, int k) {
      Quad w = T.v;
      w[static_cast<std::size_t>(k)] = np;
      made.push_back(w);
    };
    // Any cavity whose boundary p sees holds the least one: it takes in the
    // record behind each face p does not see, from the path on. So when the
    // least one cannot be made (an envelope face p does not see, or no
    // room), neither can the Delaunay one.
    // The envelope faces of a record that joins stay on the boundary of
    // either cavity (the Delaunay one holds the least one, below): a cone on
    // one not above best.value, the least bar of both, ends the plan before
    // the rest of the growth.
    start();
    bool doomed = false;
    const auto hold_least = [&](Record x) {
      hold(x);
      const Tet& T = mesh.tet(x);
      for (int k = 0; k < 4 && !doomed; ++k) {
        if (!T.c[k] && T.n[k] >= 0) continue;
        Quad w = T.v;
        w[static_cast<std::size_t>(k)] = np;
        doomed = !(cone_shape(w, np, p) > best.value);
      }
    };
    const auto looks_least = [&](Record x, int k) { return !doomed && looks(x, k); };
    const auto room = [&] { return !doomed && cavity.size() < kMaxCavity; };
    if (!grow_until_seen(mesh, cavity, held, hold_least, looks_least, room) || doomed) return;
    made.clear();
    for_cavity_faces(mesh, cavity, held, cone);
    consider();
    const auto on_path = [&](Record x) { return std::find(path.begin(), path.end(), x) != path.end(); };
    if (!delaunay_may_beat(p, pt, np, path, best.value, held, hold, looks, on_path)) return;
    // The Delaunay cavity.
    start();
    for (std::size_t i = 0; i < cavity.size(); ++i) {
      const Tet& T = mesh.tet(cavity[i]);
      for (int k = 0; k < 4; ++k) {
        const Record n = T.n[k];
        if (n < 0 || T.c[k] || held(n) || outside_in[static_cast<std::size_t>(n)] == plan_number) continue;
        if (!in_sphere(n, p)) {
          outside_in[static_cast<std::size_t>(n)] = plan_number;
          continue;
        }
        if (cavity.size() == kMaxCavity) return;
        hold(n);
      }
    }
    // Records with a face on the boundary that p does not see strictly
    // leave the cavity, all of one sweep at once, until none is left.
    const auto release = [&](Record x) { stamp[static_cast<std::size_t>(x)] = 0; };
    if (!prune_unseen(mesh, cavity, out, held, looks, on_path, release)) return;
    made.clear();
    for_cavity_faces(mesh, cavity, held, cone);
    consider();
  }

  // The points tried for record r, each with the point it falls back
  // towards: its circumcentre (from its centroid), and over each of its
  // faces the apex of a regular tetrahedron on r's side (from the face's
  // centroid); and the centroid itself.
  std::vector<std::array<Point3, 2>> insert_candidates(Record r) const {
    const Quad& v = mesh.tet(r).v;
    std::vector<std::array<Point3, 2>> out;
    const Point3 &a = mesh.point(v[0]), &b = mesh.point(v[1]), &c = mesh.point(v[2]), &d = mesh.point(v[3]);
    const Point3 g{(a[0] + b[0] + c[0] + d[0]) / 4.0, (a[1] + b[1] + c[1] + d[1]) / 4.0,
                   (a[2] + b[2] + c[2] + d[2]) / 4.0};
    if (const auto centre = circumcentre(a, b, c, d)) out.push_back({*centre, g});
    out.push_back({g, g});
    for (int k = 0; k < 4; ++k) {
      const Tri f = mesh.tet(r).face(k);
      const Point3 &x = mesh.point(f[0]), &y = mesh.point(f[1]), &z = mesh.point(f[2]);
      Point3 normal = cross(sub(y, x), sub(z, x));
      const double length = norm(normal);
      if (!(length > 0.0)) continue;
      const Point3 mid{(x[0] + y[0] + z[0]) / 3.0, (x[1] + y[1] + z[1]) / 3.0, (x[2] + y[2] + z[2]) / 3.0};
      const double towards = dot(normal, sub(mesh.point(v[static_cast<std::size_t>(k)]), mid)) < 0.0 ? -1.0 : 1.0;
      const double height = std::sqrt(2.0 / 3.0) * (norm(sub(y, x)) + norm(sub(z, y)) + norm(sub(x, z))) / 3.0;
      const double step = towards * height / length;
      out.push_back({Point3{mid[0] + step * normal[0], mid[1] + step * normal[1], mid[2] + step * normal[2]}, mid});
    }
    return out;
  }

  // The insertions for record r: each candidate, or when it lies beyond
  // an envelope face, the points at 0.8 and 0.4 of the way from its
  // fallback to where that segment meets the face's plane, or halfway
  // back, up to 12 times, until one lies inside; that one and the next.
  void plan_inserts(Record r, Repair& best) const {
    // A cone on an envelope face is at most its ceiling: when r holds a
    // face whose ceiling is below twice r's measure, no new point doubles it.
    if (ceiling(std::span(&r, 1)) <= 2.0 * shape(r)) return;
    std::vector<Record> path;
    Tri exit{};
    bool exited = false;
    std::vector<Point3> tries;
    for (const auto& [far, near] : insert_candidates(r)) {
      tries.assign(1, far);
      int found = 0;
      for (std::size_t i = 0; i < tries.size() && i < 12 && found < 2; ++i) {
        const Point3 p = tries[i];
        if (locate(r, p, path, exit, exited) >= 0) {
          plan_insert(p, path, best);
          ++found;
          if (i + 1 == tries.size() && found < 2 && far != near)
            tries.push_back({near[0] + 0.5 * (p[0] - near[0]), near[1] + 0.5 * (p[1] - near[1]),
                             near[2] + 0.5 * (p[2] - near[2])});
          continue;
        }
        if (found > 0 || far == near) break;
        const Point3 step = sub(p, near);
        if (exited) {
          const Point3 &x = mesh.point(exit[0]), &y = mesh.point(exit[1]), &z = mesh.point(exit[2]);
          const Point3 normal = cross(sub(y, x), sub(z, x));
          const double along = dot(normal, step);
          const double t = along != 0.0 ? dot(normal, sub(x, near)) / along : -1.0;
          if (t > 0.0 && t < 1.0) {
            for (const double share : {0.8, 0.4})
              tries.push_back({near[0] + share * t * step[0], near[1] + share * t * step[1],
                               near[2] + share * t * step[2]});
            continue;
          }
        }
        tries.push_back({near[0] + 0.5 * step[0], near[1] + 0.5 * step[1], near[2] + 0.5 * step[2]});
      }
    }
  }

  static Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
  static Point3 cross(const Point3& a, const Point3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  }
  static double dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
  static double norm(const Point3& a) { return std::sqrt(dot(a, a)); }
  static std::optional<Point3> circumcentre(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
    const Point3 u = sub(b, a), v = sub(c, a), w = sub(d, a);
    const double det = 2.0 * dot(u, cross(v, w));
    if (!(std::fabs(det) > 0.0)) return std::nullopt;
    const Point3 vw = cross(v, w), wu = cross(w, u), uv = cross(u, v);
    const double uu = dot(u, u), vv = dot(v, v), ww = dot(w, w);
    Point3 centre{};
    for (int i = 0; i < 3; ++i) centre[i] = a[i] + (uu * vw[i] + vv * wu[i] + ww * uv[i]) / det;
    if (!std::isfinite(centre[0]) || !std::isfinite(centre[1]) || !std::isfinite(centre[2])) return std::nullopt;
    return centre;
  }

  // The cosine of the smallest dihedral angle and the radius-edge ratio of
  // a tetrahedron (working coordinates).
  static std::pair<double, double> angle_and_ratio(const Point3& a, const Point3& b, const Point3& c,
                                                   const Point3& d) {
    const std::array<const Point3*, 4> p{&a, &b, &c, &d};
    std::array<Point3, 4> normal{};
    for (int k = 0; k < 4; ++k) {
      const Point3 &x = *p[kFace[k][0]], &y = *p[kFace[k][1]], &z = *p[kFace[k][2]];
      Point3 n = cross(sub(y, x), sub(z, x));
      // Outward: away from the opposite vertex.
      if (dot(n, sub(*p[k], x)) > 0.0) n = {-n[0], -n[1], -n[2]};
      const double l = norm(n);
      normal[k] = {n[0] / l, n[1] / l, n[2] / l};
    }
    double cosine = -1.0;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) cosine = std::max(cosine, -dot(normal[i], normal[j]));
    double shortest = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) shortest = std::min(shortest, norm(sub(*p[i], *p[j])));
    const auto centre = circumcentre(a, b, c, d);
    const double ratio = centre ? norm(sub(*centre, a)) / shortest : std::numeric_limits<double>::infinity();
    return {cosine, ratio};
  }
  // Whether the records a plan makes are within the bounds: the cosine of
  // their smallest dihedral angle at most `cos_bound`, their radius-edge
  // ratio at most `ratio_bound` (or no worse than those of the records it
  // replaces), or for a plan that takes a point out or repairs a record
  // below kFreeBelow, kFreeCosine and kFreeRatio. The same shape measured from its corners in another order
  // may differ in the last bits: a little more is allowed.
  bool keeps_angles(const Repair& plan, double cos_bound, double ratio_bound) const {
    double old_cos = cos_bound, old_ratio = ratio_bound, new_cos = -1.0, new_ratio = 0.0;
    auto at = [&](PointIndex x) -> const Point3& {
      const bool planned = (plan.smooth && x == plan.moved) || (plan.insert && x == mesh.points.size());
      return planned ? plan.to : mesh.point(x);
    };
    for (Record x : plan.old) {
      const Quad& v = mesh.tet(x).v;
      const auto [c, r] = angle_and_ratio(mesh.point(v[0]), mesh.point(v[1]), mesh.point(v[2]), mesh.point(v[3]));
      old_cos = std::max(old_cos, c), old_ratio = std::max(old_ratio, r);
    }
    auto add = [&](const Quad& v) {
      const auto [c, r] = angle_and_ratio(at(v[0]), at(v[1]), at(v[2]), at(v[3]));
      new_cos = std::max(new_cos, c), new_ratio = std::max(new_ratio, r);
    };
    if (plan.smooth) {
      for (Record x : plan.old) add(mesh.tet(x).v);
    } else {
      for (const Quad& v : plan.made) add(v);
    }
    constexpr double kRounding = 1e-9;
    if (plan.free) old_cos = std::max(old_cos, kFreeCosine), old_ratio = std::max(old_ratio, kFreeRatio);
    return new_cos <= old_cos + kRounding && new_ratio <= old_ratio * (1.0 + kRounding);
  }

  // Applies a planned repair.
  void apply(const Repair& plan) {
    if (plan.smooth) {
      move_point(plan.moved, plan.to);
      return;
    }
    if (plan.insert) {
      mesh.points.push_back(plan.to);
      coords.push_back(frame.to_true(plan.to));
    }
    replace(plan.old, plan.made);
  }
};

// Takes out the flat records: by the moves of the passes when one helps,
// else by a point inside (Improver::unflatten). What is still flat after
// that is left to the final check, which refuses it.
bool remove_flat(Improver& im, const store::InterruptCheck& interrupt) {
  TetMesh& mesh = im.mesh;
  std::vector<std::uint8_t> is_flat(mesh.tets.size(), 0);
  parallel::for_chunks(mesh.tets.size(), 4096, [&](parallel::Index begin, parallel::Index end) {
    for (parallel::Index r = begin; r < end; ++r)
      is_flat[r] = !mesh.tets[r].dead && im.flat(static_cast<Record>(r));
  });
  std::vector<Record> flat;
  for (std::size_t r = 0; r < is_flat.size(); ++r)
    if (is_flat[r]) flat.push_back(static_cast<Record>(r));
  Improver::Move move;
  // A move whose records are not all flat-free is not taken; a point inside
  // may still leave a flat record on a thin ring, looked at in its turn, up
  // to a bound.
  const std::size_t budget = 4 * flat.size();
  bool changed = false;
  for (std::size_t i = 0; i < flat.size() && i < budget; ++i) {
    const Record r = flat[i];
    if (mesh.tet(r).dead) continue;
    interrupt();
    const auto before = static_cast<Record>(mesh.tets.size());
    im.plan_mend(r, move);
    const bool mends = !move.old.empty() && std::all_of(move.made.begin(), move.made.end(), [&](const Quad& v) {
      return im.q(v) >= kFlat;
    });
    if (mends) {
      im.replace(move.old, move.made);
    } else if (!im.unflatten(r)) {
      continue;
    }
    changed = true;
    for (auto x = before; x < static_cast<Record>(mesh.tets.size()); ++x)
      if (!mesh.tet(x).dead && im.flat(x)) flat.push_back(x);
  }
  return changed;
}

// Then the worst records, while repairs raise them, up to kRaise (a little
// above the cube lattice's cells, 0.25).
constexpr double kRaise = 0.3;
constexpr int kRepairRounds = 4;

// Repairs of single records, each by the best of: an edge removal or a 2-3
// flip, a free point's merge into a neighbour, a new place for a free point,
// a free point taken out (for the worst records only), and a new point
// inside; the best is the one whose worst new record is
// best, taken when it beats the worst of what it replaces (and so the
// record's own measure).
struct Repairer {
  Improver& im;
  const store::InterruptCheck& interrupt;
  Improver::Move move;
  Improver::Repair best;
  std::array<std::vector<Record>, 4> stars;  // of the record's points
  // Per point the clock of the last repair that changed a record on it;
  // per record the clock of its last failed repair.
  std::vector<std::uint64_t> touched, failed;
  std::uint64_t clock = 1;
  std::size_t inserted = 0, polls = 0, max_inserted = 0, ascents = 0;
  double cos_bound = 1.0, ratio_bound = 0.0;

  Repairer(Improver& i, const store::InterruptCheck& check) : im(i), interrupt(check) {
    touched.assign(im.mesh.points.size(), 0);
    max_inserted = im.mesh.tets.size() + 1024;
  }

  // Whether record r failed and nothing around it changed since.
  bool failed_before(Record r) const {
    const auto idx = static_cast<std::size_t>(r);
    if (idx >= failed.size() || failed[idx] == 0) return false;
    const Quad& v = im.mesh.tet(r).v;
    return std::all_of(v.begin(), v.end(),
                       [&](PointIndex x) { return x >= touched.size() || touched[x] <= failed[idx]; });
  }

  // A point's merge (plan 0) or new place (plan 1) depends on its star
  // alone, and is taken only when it beats the bar it is given: one that
  // failed at a bar fails again at any bar as high while nothing on the
  // point's star has changed (a fanned cap's records near its hub share
  // their points many times over). Per point and plan the clock and the
  // bar of its last failure.
  std::vector<std::array<std::uint64_t, 2>> failed_at;
  std::vector<std::array<double, 2>> failed_bar;

  bool fails_again(PointIndex v, std::size_t plan) const {
    return v < failed_at.size() && failed_at[v][plan] != 0 && v < touched.size() &&
           touched[v] <= failed_at[v][plan] && best.value >= failed_bar[v][plan];
  }
  void note_failure(PointIndex v, std::size_t plan, double bar) {
    if (failed_at.size() <= v) {
      failed_at.resize(im.mesh.points.size(), {0, 0});
      failed_bar.resize(im.mesh.points.size(), {0.0, 0.0});
    }
    failed_at[v][plan] = clock;
    failed_bar[v][plan] = bar;
  }

  // Per point its star as last found (Improver::inner_star) and the clock
  // then. A star is the records on its point in the order they are reached
  // from the point's anchor: it stands while no record on the point was
  // made since (a repair that takes records on v out makes new ones on v,
  // unless it takes v out, and then its records are all dead), so it is the
  // same as found again. Near the hub of a fanned cap the stars run to
  // hundreds of records, each asked for by every repair of a record on it.
  struct KnownStar {
    std::uint64_t at = 0;
    bool inner = false;
    std::vector<Record> records;
    Improver::StarSummary summary;  // of an inner one
  };
  std::vector<KnownStar> known_stars;

  bool inner_star(PointIndex v, std::vector<Record>& around) {
    if (v < im.kept_end || v < im.first_free) return false;
    if (known_stars.size() <= v) known_stars.resize(im.mesh.points.size());
    KnownStar& known = known_stars[v];
    const bool current = known.at != 0 && (v >= touched.size() || touched[v] <= known.at) &&
                         std::all_of(known.records.begin(), known.records.end(),
                                     [&](Record x) { return im.mesh.live(x); });
    if (!current) {
      known.inner = im.inner_star(v, known.records);
      if (known.inner) im.summarize(v, known.records, known.summary);
      known.at = clock;
    }
    around = known.records;
    return known.inner;
  }

  // Repairs record r when a move raises it; false otherwise.
  bool fix(Record r, double target, bool guard = false) {
    TetMesh& mesh = im.mesh;
    if (++polls % 64 == 0) interrupt();
    best = Improver::Repair{};
    // r stands until the repair is applied.
    const double shape_r = im.shape(r);
    best.value = shape_r;
    im.plan_mend(r, move);
    if (!move.old.empty()) {
      // One record not above the bar sinks the move: the rest need no
      // measure (nor their exact tests).
      const double worst = im.worst_above(move.made, best.value);
      if (worst > best.value && worst > im.worst_of(move.old))
        best = Improver::Repair{move.old, move.made, 0, {}, false, false, worst};
    }
    // Every repair of r makes a record on each envelope face of r: none
    // raises r past the least of their ceilings.
    const Quad vertices = mesh.tet(r).v;
    std::array<bool, 4> inner{};
    const bool room = im.ceiling(std::span(&r, 1)) > best.value;
    if (room) {
      for (std::size_t i = 0; i < 4; ++i) inner[i] = inner_star(vertices[i], stars[i]);
      for (std::size_t i = 0; i < 4; ++i)
        if (inner[i] && !fails_again(vertices[i], 0)) {
          const double bar = best.value;
          im.plan_collapse(vertices[i], stars[i], known_stars[vertices[i]].summary, best);
          if (!(best.value > bar)) note_failure(vertices[i], 0, bar);
        }
      for (std::size_t i = 0; i < 4; ++i)
        if (inner[i] && !fails_again(vertices[i], 1)) {
          const double bar = best.value;
          im.plan_move(vertices[i], stars[i], known_stars[vertices[i]].summary, best);
          if (!(best.value > bar)) note_failure(vertices[i], 1, bar);
        }
      // Taking a point out is the dearest plan: only for the worst records;
      // with its star grown, only for records below kRepair, which no
      // lattice makes (the cells of a fill at the size asked for stay).
      const bool grow = guard && shape_r < kRepair;
      if (guard)
        for (std::size_t i = 0; i < 4; ++i)
          if (inner[i]) {
            im.plan_remove(vertices[i], stars[i], best);
            if (grow) im.plan_remove_grown(vertices[i], stars[i], best);
          }
      if (best.value < target && inserted < max_inserted) im.plan_inserts(r, best);
      // The last resort, where no other repair of r is taken: a point's star
      // grown by whole rings (dear, and it changes many records). Taking it
      // before the others where it measures best led the repairs that
      // follow to a worse end on some long boxes; as a last resort it only
      // lets them go on. Not for flat cells, which mend_flat_cells mends by
      // points above them: a cylinder of 256 segments 50 high ended worse
      // where the rings had gone first.
      const bool taken = !best.old.empty() && (!guard || im.keeps_angles(best, cos_bound, ratio_bound));
      if (grow && !taken && shape_r >= kFlatCell) {
        Improver::Repair ringed;
        for (std::size_t i = 0; i < 4; ++i)
          if (inner[i]) {
            ringed.value = std::max(ringed.value, shape_r);
            im.plan_remove_ringed(vertices[i], stars[i], ringed);
          }
        if (!ringed.old.empty() && im.keeps_angles(ringed, cos_bound, ratio_bound)) best = std::move(ringed);
      }
      // Then, where still none is taken, a point's star grown wide and
      // refilled by an exact search (the dearest plan of all).
      const bool none = best.old.empty() || !im.keeps_angles(best, cos_bound, ratio_bound);
      if (grow && !taken && none && shape_r >= kFlatCell) {
        Improver::Repair wide;
        wide.value = shape_r;
        for (std::size_t i = 0; i < 4; ++i)
          if (inner[i]) im.plan_remove_wide(vertices[i], stars[i], wide, cos_bound, ratio_bound);
        if (!wide.old.empty() && im.keeps_angles(wide, cos_bound, ratio_bound)) best = std::move(wide);
      }
    }
    if (shape_r < kFreeBelow) best.free = true;
    auto taken = [&] { return !best.old.empty() && (!guard || im.keeps_angles(best, cos_bound, ratio_bound)); };
    // The repairs of the worst records end where none of the above raises
    // the worst: the last resort is an ascent of its points' stars.
    if (guard && room && !taken() && ascents < kMaxAscents) {
      best = Improver::Repair{};
      best.value = shape_r;
      // Each step of the ascent keeps the angles (see keeps_angles).
      for (std::size_t i = 0; i < 4; ++i)
        if (inner[i]) {
          Improver::Repair step{};
          step.old = stars[i];
          step.smooth = true;
          step.moved = vertices[i];
          step.free = shape_r < kFreeBelow;
          im.plan_ascent(vertices[i], stars[i], best, [&](const Point3& to) {
            step.to = to;
            return im.keeps_angles(step, cos_bound, ratio_bound);
          });
        }
      if (shape_r < kFreeBelow) best.free = true;
      ascents += best.old.empty() ? 0 : 1;
    }
    if (!taken()) {
      const auto idx = static_cast<std::size_t>(r);
      if (failed.size() <= idx) failed.resize(mesh.tets.size(), 0);
      failed[idx] = clock;
      return false;
    }
    const auto before = static_cast<Record>(mesh.tets.size());
    inserted += best.insert ? 1 : 0;
    im.apply(best);
    ++clock;
    touched.resize(mesh.points.size(), 0);
    if (best.smooth)
      for (Record x : best.old)
        for (PointIndex v : mesh.tet(x).v) touched[v] = clock;
    for (auto x = before; x < static_cast<Record>(mesh.tets.size()); ++x)
      for (PointIndex v : mesh.tet(x).v) touched[v] = clock;
    return true;
  }
};

// The least output measure of the live records.
double worst_shape(const Improver& im) {
  const TetMesh& mesh = im.mesh;
  double worst = std::numeric_limits<double>::infinity();
  for (std::size_t r = 0; r < mesh.tets.size(); ++r)
    if (!mesh.tets[r].dead) worst = std::min(worst, im.shape(static_cast<Record>(r)));
  return worst;
}

// The live records below `below`, by measure then record.
std::vector<std::pair<double, Record>> records_below(const Improver& im, double below) {
  const TetMesh& mesh = im.mesh;
  std::vector<double> value(mesh.tets.size(), 0.0);
  parallel::for_chunks(mesh.tets.size(), 4096, [&](parallel::Index begin, parallel::Index end) {
    for (parallel::Index r = begin; r < end; ++r)
      value[r] = mesh.tets[r].dead ? below : im.shape(static_cast<Record>(r));
  });
  std::vector<std::pair<double, Record>> list;
  for (std::size_t r = 0; r < value.size(); ++r)
    if (value[r] < below) list.push_back({value[r], static_cast<Record>(r)});
  return list;
}

// First every record below kRepair, worst first, in rounds (the records a
// repair makes go to the end of the round's list) while one changes
// something; then the worst record of the mesh, again and again, while a
// repair raises it and it is below kRaise, within a budget of repairs.
void repair(Improver& im, const store::InterruptCheck& interrupt) {
  TetMesh& mesh = im.mesh;
  im.anchor = last_live_records(mesh);
  Repairer fixer(im, interrupt);
  for (int round = 0; round < kRepairRounds; ++round) {
    std::vector<std::pair<double, Record>> list = records_below(im, kRepair);
    std::sort(list.begin(), list.end());
    bool changed = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Record r = list[i].second;
      if (mesh.tet(r).dead || !(im.shape(r) < kRepair) || fixer.failed_before(r)) continue;
      const auto before = static_cast<Record>(mesh.tets.size());
      if (!fixer.fix(r, kRepair)) continue;
      changed = true;
      for (auto x = before; x < static_cast<Record>(mesh.tets.size()); ++x)
        if (!mesh.tet(x).dead && im.shape(x) < kRepair) list.push_back({0.0, x});
    }
    if (!changed) break;
  }
  // A heap of (measure, record), the least on top; entries whose record
  // died are dropped, those whose measure changed (a point moved) go back
  // with the new one.
  std::vector<std::pair<double, Record>> heap = records_below(im, kRaise);
  const std::greater<> later;
  std::make_heap(heap.begin(), heap.end(), later);
  std::size_t budget = heap.size() / 8 + 64;
  // The mesh's smallest dihedral angle and largest radius-edge ratio as they
  // stand bound what these repairs make: they raise the worst measure
  // without making either worse.
  {
    std::vector<std::pair<double, double>> bound(mesh.tets.size(), {-1.0, 0.0});
    parallel::for_chunks(mesh.tets.size(), 4096, [&](parallel::Index begin, parallel::Index end) {
      for (parallel::Index r = begin; r < end; ++r)
        if (!mesh.tets[r].dead) {
          const Quad& v = mesh.tets[r].v;
          bound[r] = Improver::angle_and_ratio(mesh.point(v[0]), mesh.point(v[1]), mesh.point(v[2]), mesh.point(v[3]));
        }
    });
    fixer.cos_bound = -1.0;
    for (const auto& [c, ratio] : bound) {
      fixer.cos_bound = std::max(fixer.cos_bound, c);
      fixer.ratio_bound = std::max(fixer.ratio_bound, ratio);
    }
  }
  while (!heap.empty() && budget > 0) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const auto [value, r] = heap.back();
    heap.pop_back();
    if (mesh.tet(r).dead) continue;
    if (const double now = im.shape(r); now != value) {
      heap.push_back({now, r});
      std::push_heap(heap.begin(), heap.end(), later);
      continue;
    }
    --budget;
    const auto before = static_cast<Record>(mesh.tets.size());
    if (!fixer.fix(r, kRaise, true)) break;
    for (auto x = before; x < static_cast<Record>(mesh.tets.size()); ++x)
      if (!mesh.tet(x).dead) {
        const double s = im.shape(x);
        if (s < kRaise) {
          heap.push_back({s, x});
          std::push_heap(heap.begin(), heap.end(), later);
        }
      }
    if (!mesh.tet(r).dead) {
      heap.push_back({im.shape(r), r});
      std::push_heap(heap.begin(), heap.end(), later);
    }
  }
}

void run_passes(Improver& im, const store::InterruptCheck& interrupt, Record from = 0);

}  // namespace

double plan_point_removal(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                          const std::array<Point3, 2>& box, PointIndex v, Record r, std::vector<Record>& old,
                          std::vector<Quad>& made) {
  // A larger star is a hub's (a fanned cap's): emptying it costs the square
  // of its points, and it is left as it is.
  constexpr std::size_t kMaxStar = 96;
  Improver im{mesh, coords, first_free, frame, {}, box};
  std::vector<Record> around;
  if (v < first_free || !mesh.tet(r).has(v) || !im.star_from(v, r, around, true) || around.size() > kMaxStar)
    return -1.0;
  Improver::Repair best;
  im.plan_collapse(v, around, best);
  im.plan_remove(v, around, best);
  im.plan_refill(v, around, best);
  if (best.old.empty()) return -1.0;
  old = std::move(best.old);
  made = std::move(best.made);
  return best.value;
}

double plan_flip_out(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame, Record r,
                     double bar, const FlipValue& value, std::vector<Record>& old, std::vector<Quad>& made) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  const Improver im{mesh, coords, first_free, frame, {}};
  const Tet T = mesh.tet(r);
  double best = bar;
  std::vector<Record> recs;
  std::vector<PointIndex> poly;
  std::vector<Quad> cells;
  std::vector<FaceKey> envelope;
  // The envelope's faces among those of `around`: a record made holds one
  // only where a record it replaces did.
  const auto envelope_of = [&](std::span<const Record> around) {
    envelope.clear();
    for (const Record x : around)
      for (int k = 0; k < 4; ++k)
        if (mesh.tet(x).c[k]) envelope.push_back(face_key(mesh.tet(x).face(k)));
  };
  const auto cone_value = [&](const Quad& x, double floor) {
    std::array<bool, 4> on{};
    for (int k = 0; k < 4; ++k)
      on[static_cast<std::size_t>(k)] =
          std::find(envelope.begin(), envelope.end(), face_key({x[kFace[k][0]], x[kFace[k][1]], x[kFace[k][2]]})) !=
          envelope.end();
    return value(x, on, floor);
  };
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) {
      if (!im.ring(r, T.v[i], T.v[j], recs, poly) || poly.size() < 3) continue;
      envelope_of(recs);
      const double after = im.best_ring_by(T.v[i], T.v[j], poly, cells, best, cone_value);
      if (after > best) best = after, old = recs, made = cells;
    }
  for (int k = 0; k < 4; ++k) {
    const Record n = T.n[k];
    if (n < 0 || T.c[k]) continue;
    const std::array<Record, 2> pair{r, n};
    envelope_of(pair);
    const std::array<Quad, 3> three = Improver::flip_23(T, k, mesh.tet(n));
    double after = std::numeric_limits<double>::infinity();
    for (const Quad& x : three) after = std::min(after, cone_value(x, best));
    if (after > best) best = after, old.assign(pair.begin(), pair.end()), made.assign(three.begin(), three.end());
  }
  return best > bar ? best : kNone;
}

namespace {

// The envelope's box (see Improver::box): its points are the first
// `first_free` of the mesh.
std::array<Point3, 2> envelope_box(const TetMesh& mesh, PointIndex first_free) {
  std::array<Point3, 2> box{};
  if (first_free > 0) {
    box = {mesh.point(0), mesh.point(0)};
    for (PointIndex v = 1; v < first_free; ++v)
      for (int d = 0; d < 3; ++d) {
        box[0][d] = std::min(box[0][d], mesh.point(v)[d]);
        box[1][d] = std::max(box[1][d], mesh.point(v)[d]);
      }
  }
  return box;
}

// The repairs that follow the passes, on im's mesh; `before` the worst
// measure the first passes left and `flat_mesh` the mesh they left where
// it holds a flat record (see improve_quality).
void repair_passed(Improver& im, double before, std::optional<TetMesh> flat_mesh, std::vector<Point3> flat_coords,
                   const store::InterruptCheck& interrupt) {
  repair(im, interrupt);
  if (flat_mesh && worst_shape(im) < before) {
    im.mesh = std::move(*flat_mesh);
    im.coords = std::move(flat_coords);
    // A new improver: the scratch of the first is stamped with its records.
    Improver again{im.mesh, im.coords, im.first_free, im.frame, {}, im.box, im.kept_end};
    repair(again, interrupt);
  }
}

}  // namespace

void improve_quality(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                     const store::InterruptCheck& interrupt, PointIndex kept_end, PassedQuality* passed) {
  Improver im{mesh, coords, first_free, frame, {}, envelope_box(mesh, first_free), kept_end};
  // The passes take out most flat records with the rest; what they leave
  // goes by a move or a point inside, whose cells the passes then improve.
  run_passes(im, interrupt);
  // The last resort for flat records may leave cones worse than the ring
  // they replace, which the passes and the repairs then raise past it;
  // where the envelope forces the cells flat (the sides of a long cylinder
  // coned to its caps' centres) nothing can, and the mesh as the passes
  // left it is kept, repaired alone. (Only a mesh with a flat record is
  // worked on by that resort.)
  const double before = worst_shape(im);
  std::optional<TetMesh> kept_mesh;
  std::vector<Point3> kept_coords;
  if (before < kFlat) kept_mesh = mesh, kept_coords = coords;
  const auto made_from = static_cast<Record>(mesh.tets.size());
  if (remove_flat(im, interrupt)) run_passes(im, interrupt, made_from);
  // Nothing above reads kept_end: the repairs alone keep its points.
  if (passed) *passed = PassedQuality{mesh, coords, before, kept_mesh, kept_coords};
  repair_passed(im, before, std::move(kept_mesh), std::move(kept_coords), interrupt);
}

void resume_quality(PassedQuality passed, TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free,
                    const Frame& frame, const store::InterruptCheck& interrupt, PointIndex kept_end) {
  mesh = std::move(passed.mesh);
  coords = std::move(passed.coords);
  Improver im{mesh, coords, first_free, frame, {}, envelope_box(mesh, first_free), kept_end};
  repair_passed(im, passed.before, std::move(passed.flat_mesh), std::move(passed.flat_coords), interrupt);
}

namespace {

// The passes; the first looks at the live records from `from` on (all of
// them, or those the removal of flat records made).
void run_passes(Improver& im, const store::InterruptCheck& interrupt, Record from) {
  TetMesh& mesh = im.mesh;
  const PointIndex first_free = im.first_free;
  // Only records made or moved since a pass can have turned bad: each pass
  // looks at those and at the ones still bad. A move that failed is tried
  // again only once something it looked at has changed: `touched` holds,
  // per point, the clock of the last move that made a record on it or moved
  // it or a neighbour; `failed` the clock of a record's or a point's last
  // failed attempt.
  std::vector<Record> bad, seen;
  std::vector<std::uint8_t> low, listed;
  std::vector<PointIndex> movable;
  std::uint64_t clock = 1;
  std::vector<std::uint64_t> touched(mesh.points.size(), 0), failed_point(mesh.points.size(), 0);
  std::vector<std::uint64_t> failed_record;
  std::vector<Improver::Move> moves;
  std::vector<Point3> targets;
  std::vector<std::vector<Record>> stars;
  std::vector<std::uint8_t> planned;  // 0: not tried, 1: a move, 2: none
  std::vector<std::uint32_t> wave, place, by_wave, order;
  constexpr std::uint32_t kNowhere = 0xffffffffu;
  auto newer = [&](const Quad& v, std::uint64_t since) {
    return touched[v[0]] > since || touched[v[1]] > since || touched[v[2]] > since || touched[v[3]] > since;
  };
  // The first pass looks at the live records from `from` on, already in
  // order. Each point's anchor is the last live record on it, as noting them
  // in order leaves it.
  {
    const auto first = static_cast<std::size_t>(from);
    const std::size_t n = mesh.tets.size() - first;
    const auto live = [&](std::size_t r) { return !mesh.tets[first + r].dead; };
    const std::vector<std::size_t> start = parallel::kept_starts(n, live);
    seen.resize(start.back());
    parallel::place_kept(n, live, start,
                         [&](std::size_t r, std::size_t k) { seen[k] = static_cast<Record>(first + r); });
    im.anchor = last_live_records(mesh);
  }
  for (int pass = 0; pass < kPasses; ++pass) {
    interrupt();
    bad.clear();
    if (pass > 0) {
      // In record order without repeats: a flag per record and one scan,
      // cheaper than sorting the list, where each star comes many times.
      listed.resize(mesh.tets.size(), 0);
      for (Record r : seen) listed[static_cast<std::size_t>(r)] = 1;
      seen.clear();
      for (std::size_t r = 0; r < listed.size(); ++r)
        if (listed[r]) {
          seen.push_back(static_cast<Record>(r));
          listed[r] = 0;
        }
    }
    // The measure of every record looked at, in parallel (the first pass
    // looks at them all); the list of the bad ones keeps their order.
    low.assign(seen.size(), 0);
    parallel::for_chunks(seen.size(), 4096, [&](parallel::Index begin, parallel::Index end) {
      for (parallel::Index i = begin; i < end; ++i)
        low[i] = !mesh.tet(seen[i]).dead && im.q(seen[i]) < kBad;
    });
    for (std::size_t i = 0; i < seen.size(); ++i)
      if (low[i]) bad.push_back(seen[i]);
    if (bad.empty()) return;
    failed_record.resize(mesh.tets.size(), 0);
    const auto made_from = static_cast<Record>(mesh.tets.size());
    bool changed = false;
    movable.clear();
    // Moves are made one record after the other, in the order of the list,
    // each planned on the mesh as the moves before it left it. With more
    // than one thread the plans are first drawn in parallel on the mesh as
    // the pass found it: a plan stays good while every record it looked at
    // lives (points do not move before the smoothing), and is drawn again
    // when an earlier move took one of them. Either way each move is the one
    // planned on the mesh of its turn: the same bits for any threads.
    const bool ahead = parallel::max_threads() > 1;
    moves.resize(bad.size());
    if (ahead)
      parallel::for_chunks(bad.size(), 16, [&](parallel::Index begin, parallel::Index end) {
        for (parallel::Index i = begin; i < end; ++i) im.plan_mend(bad[i], moves[i]);
      });
    for (std::size_t i = 0; i < bad.size(); ++i) {
      const Record r = bad[i];
      const Tet& t = mesh.tet(r);
      if (t.dead) continue;
      for (PointIndex v : t.v)
        if (v >= first_free) movable.push_back(v);
      const auto idx = static_cast<std::size_t>(r);
      if (failed_record[idx] != 0 && !newer(t.v, failed_record[idx])) continue;
      Improver::Move& m = moves[i];
      if (!ahead || !std::all_of(m.read.begin(), m.read.end(), [&](Record x) { return mesh.live(x); }))
        im.plan_mend(r, m);
      if (m.old.empty()) {
        failed_record[idx] = clock;
        continue;
      }
      const auto before = static_cast<Record>(mesh.tets.size());
      im.replace(m.old, m.made);
      changed = true;
      ++clock;
      for (auto x = before; x < static_cast<Record>(mesh.tets.size()); ++x)
        for (PointIndex v : mesh.tet(x).v) touched[v] = clock;
    }
    std::sort(movable.begin(), movable.end());
    movable.erase(std::unique(movable.begin(), movable.end()), movable.end());
    // By the parities of the nearest lattice point, then by index: two
    // lattice neighbours (one spacing apart along each axis at most) differ
    // in parity, so a colour's points hardly depend on each other and the
    // waves below number about eight; in index order they ran along the
    // lattice's lines, in hundreds of waves.
    {
      // A counting sort: stable, one colour per point.
      std::array<std::vector<PointIndex>, 8> by_colour;
      for (const PointIndex v : movable) {
        int c = 0;
        for (int d = 0; d < 3; ++d) {
          const double x = mesh.point(v)[d];
          if (std::fabs(x) < 0x1p52) c |= static_cast<int>(static_cast<std::int64_t>(std::nearbyint(x)) & 1) << d;
        }
        by_colour[static_cast<std::size_t>(c)].push_back(v);
      }
      movable.clear();
      for (const auto& group : by_colour) movable.insert(movable.end(), group.begin(), group.end());
    }
    seen = bad;
    // Smoothing, in that order: each point moves as planned on the
    // positions the points before it left. A plan reads only the point's
    // star and its neighbours, so a point whose earlier neighbours have all
    // moved is planned exactly as in that order, while the others wait: the
    // points go in waves, a point's wave one past the latest of its earlier
    // neighbours', each wave planned in parallel and applied in order. The
    // clock a move or failure gets is its place in the list (above the
    // clock of the pass), which orders them as the list does.
    const std::uint64_t base = clock;
    targets.resize(movable.size());
    stars.resize(movable.size());
    planned.assign(movable.size(), 0);
    wave.assign(movable.size(), 0);
    parallel::for_chunks(movable.size(), 64, [&](parallel::Index begin, parallel::Index end) {
      for (parallel::Index i = begin; i < end; ++i)
        if (!im.star(movable[i], stars[i])) stars[i].clear();
    });
    if (place.size() < mesh.points.size()) place.resize(mesh.points.size(), kNowhere);
    for (std::size_t i = 0; i < movable.size(); ++i) place[movable[i]] = static_cast<std::uint32_t>(i);
    std::uint32_t waves = 0;
    for (std::size_t i = 0; i < movable.size(); ++i) {
      std::uint32_t w = 0;
      for (Record x : stars[i])
        for (PointIndex u : mesh.tet(x).v)
          if (place[u] < i) w = std::max(w, wave[place[u]] + 1);
      wave[i] = w;
      waves = std::max(waves, w + 1);
    }
    for (PointIndex v : movable) place[v] = kNowhere;
    // The places of each wave, in list order (a counting sort).
    by_wave.assign(waves + std::size_t{1}, 0);
    for (std::uint32_t w : wave) ++by_wave[w + std::size_t{1}];
    for (std::size_t w = 1; w < by_wave.size(); ++w) by_wave[w] += by_wave[w - 1];
    order.resize(movable.size());
    {
      std::vector<std::uint32_t> next(by_wave.begin(), by_wave.end() - 1);
      for (std::size_t i = 0; i < movable.size(); ++i) order[next[wave[i]]++] = static_cast<std::uint32_t>(i);
    }
    for (std::uint32_t w = 0; w < waves; ++w) {
      const std::span<const std::uint32_t> members(order.data() + by_wave[w], by_wave[w + 1] - by_wave[w]);
      // A point that failed and whose neighbourhood has not changed since
      // fails again: it is not planned.
      auto tried = [&](std::size_t i) {
        const PointIndex v = movable[i];
        return !(failed_point[v] != 0 && touched[v] <= failed_point[v]);
      };
      parallel::for_chunks(members.size(), 8, [&](parallel::Index begin, parallel::Index end) {
        for (parallel::Index k = begin; k < end; ++k) {
          const std::size_t i = members[k];
          planned[i] = tried(i) ? (im.plan_smooth(movable[i], stars[i], targets[i]) ? 1 : 2) : 0;
        }
      });
      for (const std::uint32_t i : members) {
        if (planned[i] == 0) continue;
        const PointIndex v = movable[i];
        if (planned[i] == 2) {
          failed_point[v] = base + i;
          continue;
        }
        const std::uint64_t at = base + i + 1;
        im.move_point(v, targets[i]);
        changed = true;
        seen.insert(seen.end(), stars[i].begin(), stars[i].end());
        for (Record x : stars[i])
          for (PointIndex u : mesh.tet(x).v) touched[u] = std::max(touched[u], at);
      }
    }
    clock = base + movable.size() + 1;
    for (auto r = made_from; r < static_cast<Record>(mesh.tets.size()); ++r) seen.push_back(r);
    if (!changed) return;
  }
}

}  // namespace

}  // namespace quenlith::ops::mesher::vol
