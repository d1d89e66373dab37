// The volume mesher's internals: the fast phases against their literal forms,
// Delaunay properties, links, the inside test and the lattice rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <random>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "parallel/pool.hpp"
#include "ops/mesher/volume/fill.hpp"
#include "ops/mesher/volume/final_check.hpp"
#include "ops/mesher/volume/intersect.hpp"
#include "ops/mesher/volume/recovery.hpp"
#include "ops/mesher/volume/tet_mesh.hpp"
#include "ops/mesher/volume/volume.hpp"
#include "test_support.hpp"

namespace {

using namespace quenlith::ops::mesher;
using namespace quenlith::ops::mesher::vol;
using quenlith::store::InterruptCheck;

const InterruptCheck kNever;

struct Envelope {
  std::vector<Point3> points;
  std::vector<Tri> faces;
};

// The unit cube as 12 outward triangles.
Envelope cube(double lo = 0.0, double hi = 1.0) {
  Envelope e;
  for (int x = 0; x < 2; ++x)
    for (int y = 0; y < 2; ++y)
      for (int z = 0; z < 2; ++z) e.points.push_back({x ? hi : lo, y ? hi : lo, z ? hi : lo});
  auto id = [](int x, int y, int z) { return static_cast<PointIndex>(4 * x + 2 * y + z); };
  const std::vector<std::array<PointIndex, 4>> quads{
      {id(0, 0, 0), id(0, 1, 0), id(1, 1, 0), id(1, 0, 0)}, {id(0, 0, 1), id(1, 0, 1), id(1, 1, 1), id(0, 1, 1)},
      {id(0, 0, 0), id(1, 0, 0), id(1, 0, 1), id(0, 0, 1)}, {id(0, 1, 0), id(0, 1, 1), id(1, 1, 1), id(1, 1, 0)},
      {id(0, 0, 0), id(0, 0, 1), id(0, 1, 1), id(0, 1, 0)}, {id(1, 0, 0), id(1, 1, 0), id(1, 1, 1), id(1, 0, 1)}};
  for (const auto& q : quads) {
    e.faces.push_back({q[0], q[1], q[2]});
    e.faces.push_back({q[0], q[2], q[3]});
  }
  // Points numbered by first appearance over the faces, as the driver does.
  std::vector<int> index(8, -1);
  std::vector<Point3> ordered;
  for (Tri& f : e.faces)
    for (PointIndex& v : f) {
      if (index[v] < 0) {
        index[v] = static_cast<int>(ordered.size());
        ordered.push_back(e.points[v]);
      }
      v = static_cast<PointIndex>(index[v]);
    }
  e.points = ordered;
  return e;
}

// A subdivided octahedron pushed onto a sphere whose radius is modulated by
// `bump` (0: a convex sphere; larger: dents that the Delaunay phase cuts across).
Envelope bumpy_sphere(int n, double bump) {
  Envelope e;
  const std::array<Point3, 6> v{{{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
  const std::array<std::array<int, 3>, 8> oct{{{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                                               {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}}};
  std::map<std::array<long, 3>, PointIndex> ids;
  auto point = [&](const Point3& p) {
    const double l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    const Point3 u{p[0] / l, p[1] / l, p[2] / l};
    const std::array<long, 3> key{std::lround(u[0] * 1e9), std::lround(u[1] * 1e9), std::lround(u[2] * 1e9)};
    auto [it, added] = ids.try_emplace(key, static_cast<PointIndex>(e.points.size()));
    if (added) {
      const double r = 1.0 + bump * std::sin(3.0 * std::atan2(u[1], u[0])) * (1.0 - u[2] * u[2]);
      e.points.push_back({r * u[0], r * u[1], r * u[2]});
    }
    return it->second;
  };
  for (const auto& f : oct) {
    const Point3 &a = v[f[0]], &b = v[f[1]], &c = v[f[2]];
    auto at = [&](int i, int j) {
      const double s = static_cast<double>(i) / n, t = static_cast<double>(j) / n;
      return point({a[0] + (b[0] - a[0]) * s + (c[0] - a[0]) * t, a[1] + (b[1] - a[1]) * s + (c[1] - a[1]) * t,
                    a[2] + (b[2] - a[2]) * s + (c[2] - a[2]) * t});
    };
    for (int i = 0; i < n; ++i)
      for (int j = 0; i + j < n; ++j) {
        e.faces.push_back({at(i, j), at(i + 1, j), at(i, j + 1)});
        if (i + j + 1 < n) e.faces.push_back({at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)});
      }
  }
  return e;
}

double orient(const std::vector<Point3>& p, const Quad& t) { return orient3d(p[t[0]], p[t[1]], p[t[2]], p[t[3]]); }

std::vector<Point3> random_points(unsigned seed, int n) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Point3> p;
  for (int i = 0; i < n; ++i) p.push_back({u(rng), u(rng), u(rng)});
  return p;
}

// --- Delaunay phase -----------------------------------------------------------

// The open-addressed set of indices the stages keep stars, rings and
// cavities in: what it holds, through its growth, against std::set, with
// indices close together (a cavity's records) and far apart.
TEST(VolumeIndexSet, HoldsWhatWasInsertedThroughItsGrowth) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    IndexSet set;
    set.start(static_cast<std::size_t>(rng() % 8));
    std::set<std::uint32_t> truth;
    const std::uint32_t spread = trial % 2 ? 1000u : 0xfffffffeu;
    for (int i = 0; i < 2000; ++i) {
      const auto x = static_cast<std::uint32_t>(rng() % spread);
      ASSERT_EQ(set.contains(x), truth.count(x) == 1);
      ASSERT_EQ(set.insert(x), truth.insert(x).second);
      ASSERT_TRUE(set.contains(x));
    }
    EXPECT_EQ(set.count, truth.size());
    for (int i = 0; i < 500; ++i) {
      const auto x = static_cast<std::uint32_t>(rng() % spread);
      EXPECT_EQ(set.contains(x), truth.count(x) == 1);
    }
  }
}

TEST(VolumeDelaunay, FastEqualsLiteralAndIsDelaunay) {
  std::vector<std::vector<Point3>> inputs;
  for (unsigned seed : {1u, 2u, 3u}) inputs.push_back(random_points(seed, 80));
  inputs.push_back(cube().points);                // cospherical corners, coplanar faces
  inputs.push_back(bumpy_sphere(3, 0.0).points);  // one sphere
  std::vector<Point3> grid;                       // a 4 x 4 x 4 lattice: ties everywhere
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) grid.push_back({double(i), double(j), double(k)});
  inputs.push_back(grid);
  for (const auto& pts : inputs) {
    const Point3 c{0.5, 0.5, 0.5};
    const auto fast = delaunay_tetrahedralize(pts, c, 3.5, kNever);
    const auto literal = delaunay_tetrahedralize(pts, c, 3.5, kNever, true);
    ASSERT_EQ(fast, literal);
    ASSERT_FALSE(fast.empty());
    for (const Quad& t : fast) {
      EXPECT_GT(orient(pts, t), 0.0);  // never flat, even on four coplanar points
      for (PointIndex v : t) EXPECT_LT(v, pts.size());
      for (std::size_t p = 0; p < pts.size(); ++p) {
        if (std::find(t.begin(), t.end(), p) == t.end()) {
          EXPECT_LE(insphere(pts[t[0]], pts[t[1]], pts[t[2]], pts[t[3]], pts[p]), 0.0);
          EXPECT_FALSE(in_circumsphere(pts, static_cast<PointIndex>(p), t));
        }
      }
    }
  }
}

// The staged signs against the predicates they stand for, on the inputs that
// pass the floating-point filter: points on one sphere (nearly cospherical,
// decided in extended precision), exactly cospherical and coplanar sets
// (exact zeros), and coordinates of many magnitudes (inexact differences).
TEST(VolumePredicates, StagedSignsAgreeWithTheExactPredicates) {
  auto sign = [](double x) { return (x > 0.0) - (x < 0.0); };
  std::vector<std::vector<Point3>> sets;
  sets.push_back(bumpy_sphere(4, 0.0).points);
  std::vector<Point3> shifted;  // the same sphere where the mesher's units put it
  for (const Point3& p : bumpy_sphere(4, 0.0).points)
    shifted.push_back({(p[0] + 1.0) / 0.07, (p[1] + 1.0) / 0.07, (p[2] + 1.0) / 0.07});
  sets.push_back(shifted);
  std::vector<Point3> lattice;  // squares of a lattice with points off it
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) lattice.push_back({double(i), double(j), 0.0});
  for (const Point3& p : random_points(5, 6)) lattice.push_back({1 + p[0], 1 + p[1], 0.7 * p[2]});
  lattice.push_back({0.1, 0.2, 0.0});  // coplanar, not on the lattice
  lattice.push_back({0.3, 0.1, 0.0});
  sets.push_back(lattice);
  std::vector<Point3> scales;  // differences that round
  for (const Point3& p : random_points(6, 12)) {
    const double k = std::ldexp(1.0, static_cast<int>(12 * p[0]));
    scales.push_back({p[0] * k, p[1] * 3.0, p[2] / 7.0});
  }
  scales.push_back({0.1, 0.2, 0.3});
  scales.push_back({0.2, 0.4, 0.6});  // collinear with the one before and the origin
  scales.push_back({0.0, 0.0, 0.0});
  sets.push_back(scales);
  for (const auto& pts : sets) {
    const std::size_t n = pts.size();
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    for (int trial = 0; trial < 4000; ++trial) {
      const Point3 &a = pts[pick(rng)], &b = pts[pick(rng)], &c = pts[pick(rng)], &d = pts[pick(rng)],
                   &e = pts[pick(rng)];
      const int o = sign(orient3d(a, b, c, d));
      ASSERT_EQ(sign(orient3d_sign(a, b, c, d)), o);
      const int s = sign(insphere(a, b, c, d, e));
      ASSERT_EQ(sign(insphere_sign(a, b, c, d, e)), s);
    }
  }
}

TEST(VolumePredicates, PowerTestMovesTiesByWeightsAndIgnoresEqualOnes) {
  auto sign = [](double x) { return (x > 0.0) - (x < 0.0); };
  // (1, 1, 1) is on the unit tetrahedron's sphere: weights decide.
  const Point3 a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0}, d{0, 0, 1}, e{1, 1, 1};
  const int o = sign(orient3d_sign(a, b, c, d));
  ASSERT_NE(o, 0);
  EXPECT_EQ(insphere_weighted(a, b, c, d, e, {0, 0, 0, 0, 0}), 0.0);
  EXPECT_EQ(sign(insphere_weighted(a, b, c, d, e, {0, 0, 0, 0, 0.5})), o);   // e raised: in conflict
  EXPECT_EQ(sign(insphere_weighted(a, b, c, d, e, {0, 0, 0, 0, -0.5})), -o);
  // e = b + c + d - 2a: raising b lowers the lifted plane under e (clear),
  // raising a lifts it (in conflict).
  EXPECT_EQ(sign(insphere_weighted(a, b, c, d, e, {0, 0.5, 0, 0, 0})), -o);
  EXPECT_EQ(sign(insphere_weighted(a, b, c, d, e, {0.5, 0, 0, 0, 0})), o);
  // Equal weights on all five change nothing, ties included.
  std::mt19937 rng(5);
  const std::vector<Point3> pts = random_points(7, 9);
  std::uniform_int_distribution<std::size_t> pick(0, pts.size() - 1);
  for (int trial = 0; trial < 500; ++trial) {
    const Point3 &p = pts[pick(rng)], &q = pts[pick(rng)], &r = pts[pick(rng)], &s = pts[pick(rng)],
                 &t = pts[pick(rng)];
    const double w = 0.25 * (trial % 5);
    ASSERT_EQ(sign(insphere_weighted(p, q, r, s, t, {w, w, w, w, w})), sign(insphere_sign(p, q, r, s, t)));
  }
}

// The power test's floating-point filter against the lifted determinant in
// 128-bit integers, on integer points and weights: small ranges full of
// exact ties, large ones where the weights or the coordinates dominate, and
// the same scaled by powers of two (the signs unchanged, the values no
// longer integers).
TEST(VolumePredicates, PowerTestFilterAgreesWithTheExactLift) {
  using Wide = __int128;
  auto sign = [](auto x) { return (x > 0) - (x < 0); };
  auto det = [](const std::array<std::array<std::int64_t, 3>, 5>& p, const std::array<std::int64_t, 5>& w) {
    std::array<std::array<Wide, 3>, 4> x;
    std::array<Wide, 4> lift;
    for (int k = 0; k < 4; ++k) {
      for (int d = 0; d < 3; ++d) x[k][d] = p[k][d] - p[4][d];
      lift[k] = x[k][0] * x[k][0] + x[k][1] * x[k][1] + x[k][2] * x[k][2] - (w[k] - w[4]);
    }
    auto cross = [&](int i, int j) { return x[i][0] * x[j][1] - x[j][0] * x[i][1]; };
    const Wide abc = x[0][2] * cross(1, 2) - x[1][2] * cross(0, 2) + x[2][2] * cross(0, 1);
    const Wide bcd = x[1][2] * cross(2, 3) - x[2][2] * cross(1, 3) + x[3][2] * cross(1, 2);
    const Wide cda = x[2][2] * cross(3, 0) + x[3][2] * cross(0, 2) + x[0][2] * cross(2, 3);
    const Wide dab = x[3][2] * cross(0, 1) + x[0][2] * cross(1, 3) + x[1][2] * cross(3, 0);
    return (lift[3] * abc - lift[2] * dab) + (lift[1] * cda - lift[0] * bcd);
  };
  // Each range's values times `scale` (weights times its square): ties of
  // small values scaled up, where the products round in doubles.
  struct Range {
    std::int64_t coordinate, weight, scale;
  };
  std::mt19937 rng(17);
  int ties = 0;
  const std::int64_t k = (1 << 20) + 1;
  for (const Range r : {Range{2, 2, 1}, Range{3, 0, 1}, Range{1 << 10, 1 << 4, 1}, Range{1 << 4, 1 << 20, 1},
                        Range{1 << 20, 1 << 30, 1}, Range{2, 2, k}, Range{3, 0, k}}) {
    std::uniform_int_distribution<std::int64_t> c(-r.coordinate, r.coordinate), w(-r.weight, r.weight);
    for (int trial = 0; trial < 3000; ++trial) {
      std::array<std::array<std::int64_t, 3>, 5> p;
      std::array<std::int64_t, 5> q;
      for (auto& x : p)
        for (auto& v : x) v = c(rng) * r.scale;
      for (auto& v : q) v = w(rng) * r.scale * r.scale;
      if (r.scale > 1 && trial % 2) {
        // e's weight that brings the determinant nearest zero (it is
        // linear in that weight): a near tie, or a tie.
        q[4] = 0;
        const Wide zero = det(p, q);
        q[4] = 1;
        const Wide slope = det(p, q) - zero;
        q[4] = slope == 0 ? 1 : static_cast<std::int64_t>(-zero / slope);
      }
      if (std::all_of(q.begin(), q.end(), [](std::int64_t v) { return v == 0; })) q[4] = 1;
      const int s = -sign(det(p, q));
      ties += s == 0;
      for (const int shift : {0, -7, 9}) {
        std::array<Point3, 5> pt;
        std::array<double, 5> wt;
        for (int k = 0; k < 5; ++k) {
          for (int d = 0; d < 3; ++d) pt[k][d] = std::ldexp(static_cast<double>(p[k][d]), shift);
          wt[k] = std::ldexp(static_cast<double>(q[k]), 2 * shift);
        }
        ASSERT_EQ(sign(insphere_weighted(pt[0], pt[1], pt[2], pt[3], pt[4], wt)), s) << trial << " " << shift;
      }
    }
  }
  EXPECT_GT(ties, 100);
}

TEST(VolumeDelaunay, FourPointsGiveOnePositiveTetrahedron) {
  const std::vector<Point3> pts{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}};
  const auto t = delaunay_tetrahedralize(pts, {0.5, 0.5, 0.5}, std::sqrt(3.0), kNever);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_GT(orient(pts, t[0]), 0.0);
}

TEST(VolumeDelaunay, CircumsphereTiesGoByPointIndex) {
  // The unit tetrahedron's sphere passes through (1, 1, 1).
  const std::vector<Point3> pts{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1},
                                {1, 1, 1.0001}, {1, 1, 0.9999}, {1, 1, 0}};
  EXPECT_FALSE(in_circumsphere(pts, 5, {0, 1, 2, 3}));
  EXPECT_TRUE(in_circumsphere(pts, 6, {0, 1, 2, 3}));
  EXPECT_TRUE(in_circumsphere(pts, 6, {0, 2, 1, 3}));  // either orientation
  EXPECT_TRUE(in_circumsphere(pts, 5, {0, 1, 2, 7}));  // flat: always
  // Five cospherical points 0 to 4 have two tetrahedralisations: two cells on
  // the triangle (1, 2, 3), or three around the edge (0, 4). The point with
  // the highest index counts as outside, so the two cells pass each other's
  // test and a cell of the other choice fails.
  EXPECT_FALSE(in_circumsphere(pts, 4, {0, 1, 2, 3}));
  EXPECT_FALSE(in_circumsphere(pts, 4, {0, 2, 1, 3}));
  EXPECT_FALSE(in_circumsphere(pts, 0, {4, 1, 2, 3}));
  EXPECT_TRUE(in_circumsphere(pts, 3, {0, 4, 1, 2}));
}

TEST(VolumeDelaunay, LinksAreMutualAndMatchTheRebuild) {
  std::vector<Point3> pts = random_points(7, 60);
  for (const Point3& p : random_points(8, 40)) pts.push_back({p[0] * 0.3, p[1] * 0.3, p[2] * 0.3});
  const auto all = with_super_vertices(pts, {0, 0, 0}, 3.5);
  TetMesh m = rebuild_after_delaunay(delaunay_tets(all, 60, 100, {}, kNever), all);
  m.super = 100;
  insert_interior_points(m, 60, 100, kNever);
  TetMesh rebuilt = m;
  tet_adjacency(rebuilt);
  for (std::size_t r = 0; r < m.tets.size(); ++r) {
    const Tet& t = m.tets[r];
    if (t.dead) continue;
    EXPECT_GT(orient(m.points, t.v), 0.0);
    EXPECT_EQ(t.n, rebuilt.tets[r].n) << r;
    for (int k = 0; k < 4; ++k) {
      if (t.n[k] < 0) {
        EXPECT_TRUE(m.outside(t));  // only the super-tetrahedron's faces are open
        continue;
      }
      const Tet& o = m.tet(t.n[k]);
      EXPECT_FALSE(o.dead);
      EXPECT_EQ(std::count(o.n.begin(), o.n.end(), static_cast<Record>(r)), 1);
    }
  }
  const FaceTable table = FaceTable::of(m);
  for (const auto& e : table.entries) EXPECT_FALSE(m.tet(e.record).dead);
}

// A region of records replaced by records of the same quads relinks as a
// rebuild links the whole mesh: from one record (a handful of faces, paired
// directly) to dozens (sorted), records about the region touching it across
// several faces (listed more than once).
TEST(VolumeDelaunay, ReplacedRegionsLinkAsTheRebuild) {
  const auto all = with_super_vertices(random_points(11, 80), {0, 0, 0}, 3.5);
  TetMesh m = rebuild_after_delaunay(delaunay_tets(all, 80, 80, {}, kNever), all);
  m.super = 80;
  for (const std::size_t size : {1, 2, 3, 5, 8, 13, 21, 34}) {
    std::vector<Record> region;
    for (Record r = 0; region.empty(); ++r)
      if (!m.tet(r).dead && !m.outside(m.tet(r))) region.push_back(r);
    for (std::size_t i = 0; i < region.size() && region.size() < size; ++i)
      for (const Record n : m.tet(region[i]).n)
        if (n >= 0 && region.size() < size && std::find(region.begin(), region.end(), n) == region.end())
          region.push_back(n);
    ASSERT_EQ(region.size(), size);
    std::vector<Quad> quads;
    for (const Record r : region) quads.push_back(m.tet(r).v);
    replace_records(m, region, quads);
    TetMesh rebuilt = m;
    tet_adjacency(rebuilt);
    for (std::size_t r = 0; r < m.tets.size(); ++r) {
      if (!m.tets[r].dead) {
        EXPECT_EQ(m.tets[r].n, rebuilt.tets[r].n) << size << " " << r;
      }
    }
  }
}

// The pruning of a cavity by whole sweeps, as the quality passes first
// wrote it: the reference for prune_unseen, which looks again only at the
// neighbours of the records that left.
template <class Held, class Sees, class Pinned, class Release>
bool prune_by_sweeps(const TetMesh& mesh, std::vector<Record>& cavity, Held&& held, Sees&& sees, Pinned&& pinned,
                     Release&& release) {
  for (bool pruned = true; pruned;) {
    pruned = false;
    std::vector<std::uint8_t> out(cavity.size(), 0);
    for (std::size_t i = 0; i < cavity.size(); ++i) {
      const Tet& t = mesh.tet(cavity[i]);
      for (int k = 0; k < 4 && !out[i]; ++k) {
        const Record n = t.n[k];
        if ((n >= 0 && !t.c[k] && held(n)) || sees(cavity[i], k)) continue;
        if (pinned(cavity[i])) return false;
        out[i] = 1;
        pruned = true;
      }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < cavity.size(); ++i) {
      if (!out[i]) {
        cavity[kept++] = cavity[i];
      } else {
        release(cavity[i]);
      }
    }
    cavity.resize(kept);
  }
  return true;
}

// Cavities grown at random around a record hold a point that sees some of
// their faces and not others: both prunings keep the same records in the
// same order, give the same answer where a pinned record would leave, and
// ask `sees` the same new faces in the same order (a plan's budget counts
// them).
TEST(VolumeCavity, PruningLooksAtTheFacesWholeSweepsWould) {
  const auto all = with_super_vertices(random_points(11, 150), {0, 0, 0}, 3.5);
  const TetMesh m = rebuild_after_delaunay(delaunay_tets(all, 150, 150, {}, kNever), all);
  std::mt19937 rng(12);
  std::vector<Record> live;
  for (std::size_t r = 0; r < m.tets.size(); ++r)
    if (!m.tets[r].dead) live.push_back(static_cast<Record>(r));
  int pruned_some = 0, refused = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const Record start = live[rng() % live.size()];
    const std::size_t want = 2 + rng() % 90;
    std::vector<Record> grown{start};
    std::set<Record> in{start};
    for (std::size_t i = 0; i < grown.size() && grown.size() < want; ++i)
      for (const Record n : m.tet(grown[i]).n)
        if (n >= 0 && grown.size() < want && rng() % 3 != 0 && in.insert(n).second) grown.push_back(n);
    // A point near the start record's centroid, or anywhere.
    const Quad& v = m.tet(start).v;
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    Point3 p{};
    for (int d = 0; d < 3; ++d)
      p[d] = (all[v[0]][d] + all[v[1]][d] + all[v[2]][d] + all[v[3]][d]) / 4.0 + (trial % 2 ? u(rng) : 0.0);
    const bool pin = trial % 3 == 0;
    struct Run {
      std::vector<Record> cavity;
      std::vector<std::pair<Record, int>> asked;
      std::vector<Record> released;
      bool kept = false;
    };
    const auto run = [&](bool literal) {
      Run out{grown, {}, {}, false};
      std::set<Record> held(grown.begin(), grown.end());
      std::map<std::pair<Record, int>, bool> known;
      const auto is_held = [&](Record x) { return held.count(x) > 0; };
      const auto sees = [&](Record x, int k) {
        const auto [at, fresh] = known.try_emplace({x, k}, false);
        if (fresh) {
          const Tri f = m.tet(x).face(k);
          at->second = kInward[k] * orient3d_sign(all[f[0]], all[f[1]], all[f[2]], p) > 0.0;
          out.asked.push_back({x, k});
        }
        return at->second;
      };
      const auto pinned = [&](Record x) { return pin && x == start; };
      const auto release = [&](Record x) {
        held.erase(x);
        out.released.push_back(x);
      };
      if (literal) {
        out.kept = prune_by_sweeps(m, out.cavity, is_held, sees, pinned, release);
      } else {
        std::vector<std::uint8_t> scratch;
        out.kept = prune_unseen(m, out.cavity, scratch, is_held, sees, pinned, release);
      }
      return out;
    };
    const Run sweeps = run(true), fast = run(false);
    ASSERT_EQ(fast.kept, sweeps.kept) << trial;
    EXPECT_EQ(fast.asked, sweeps.asked) << trial;
    EXPECT_EQ(fast.released, sweeps.released) << trial;
    if (fast.kept) {
      EXPECT_EQ(fast.cavity, sweeps.cavity) << trial;
    }
    pruned_some += fast.kept && fast.cavity.size() < grown.size() / 2 ? 1 : 0;
    refused += fast.kept ? 0 : 1;
  }
  // The cases that matter occur: cavities that lose most of their records
  // over several sweeps, and pinned records that would have to leave.
  EXPECT_GT(pruned_some, 20);
  EXPECT_GT(refused, 20);
}

std::vector<Quad> live_sorted(const TetMesh& m) {
  std::vector<Quad> out;
  for (const Tet& t : m.tets)
    if (!t.dead) {
      Quad q = t.v;
      std::sort(q.begin(), q.end());
      out.push_back(q);
    }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(VolumeDelaunay, PointsInsertedFirstGiveTheSameTetrahedraWithTheirOwnLinks) {
  // Cospherical points (nearly all ties, broken by index) and a few interior
  // lattice points: the tie rule makes the tetrahedralisation unique, so
  // inserting the interior ones first changes the order of the records, never
  // the set; the insertions' own links equal a rebuild's.
  std::vector<Point3> pts;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 5; ++k)
        if (i == 0 || i == 4 || j == 0 || j == 4 || k == 0 || k == 4) pts.push_back({double(i), double(j), double(k)});
  const auto nb = static_cast<PointIndex>(pts.size());
  for (int i = 1; i < 4; ++i)
    for (int j = 1; j < 4; ++j) pts.push_back({double(i), double(j), 2.0});
  const auto super = static_cast<PointIndex>(pts.size());
  const auto all = with_super_vertices(pts, {2, 2, 2}, 7.0);
  std::vector<PointIndex> inner;
  for (PointIndex p = nb; p < super; ++p) inner.push_back(p);
  for (const bool literal : {false, true}) {
    TetMesh plain = rebuild_after_delaunay(delaunay_tets(all, super, super, {}, kNever, literal), all);
    const TetMesh first = delaunay_mesh(all, nb, super, {}, kNever, literal, inner);
    EXPECT_EQ(live_sorted(first), live_sorted(plain)) << literal;
    TetMesh relinked = first;
    tet_adjacency(relinked);
    ASSERT_EQ(relinked.tets.size(), first.tets.size());
    for (std::size_t r = 0; r < first.tets.size(); ++r) {
      EXPECT_FALSE(first.tets[r].dead);
      EXPECT_EQ(first.tets[r].n, relinked.tets[r].n) << r;
    }
  }
}

// A box's 8 corners and the integer lattice strictly inside it, n[0] x n[1]
// x n[2], in a super-tetrahedron; the corners tetrahedralised, the lattice
// not yet inserted (points 8 ..).
TetMesh lattice_in_a_box(std::array<int, 3> n) {
  std::vector<Point3> pts;
  for (int c = 0; c < 8; ++c)
    pts.push_back({(c & 4) ? n[0] + 1.0 : 0.0, (c & 2) ? n[1] + 1.0 : 0.0, (c & 1) ? n[2] + 1.0 : 0.0});
  for (int i = 1; i <= n[0]; ++i)
    for (int j = 1; j <= n[1]; ++j)
      for (int k = 1; k <= n[2]; ++k) pts.push_back({double(i), double(j), double(k)});
  const auto super = static_cast<PointIndex>(pts.size());
  const auto all = with_super_vertices(pts, {n[0] / 2.0, n[1] / 2.0, n[2] / 2.0}, n[0] + n[1] + n[2] + 3.0);
  TetMesh m = rebuild_after_delaunay(delaunay_tets(all, 8, super, {}, kNever), all);
  m.super = super;
  return m;
}

TEST(VolumeRegions, SameRecordsForAnyThreadsAndTheDelaunayOfOneThread) {
  // 20 x 20 x 6: the finest level in nine columns of four colours. Without an
  // envelope the result is the Delaunay tetrahedralisation (ties broken by
  // index), which is unique: the regions must give the same tetrahedra as
  // one insertion after the other, and the same records, links included,
  // for one thread and for all.
  const TetMesh start = lattice_in_a_box({20, 20, 6});
  const auto end = start.super;
  TetMesh one_by_one = start;
  const std::vector<PointIndex> order = coarse_to_fine(start.points, 8, end);
  insert_lattice(one_by_one, order, kNever, false, std::size_t(-1));
  TetMesh single = start, all = start;
  {
    quenlith::parallel::ThreadLimit limit(1);
    insert_lattice(single, order, kNever, false, 0);
  }
  insert_lattice(all, order, kNever, false, 0);

  ASSERT_EQ(single.tets.size(), all.tets.size());
  for (std::size_t r = 0; r < all.tets.size(); ++r) {
    EXPECT_EQ(single.tets[r].v, all.tets[r].v) << r;
    EXPECT_EQ(single.tets[r].n, all.tets[r].n) << r;
  }
  EXPECT_EQ(live_sorted(all), live_sorted(one_by_one));
  // Every lattice point is a vertex, the records are positive, come out
  // without the dead, and link as a rebuild links them.
  std::vector<int> used(all.points.size(), 0);
  TetMesh rebuilt = all;
  tet_adjacency(rebuilt);
  for (std::size_t r = 0; r < all.tets.size(); ++r) {
    const Tet& t = all.tets[r];
    EXPECT_FALSE(t.dead);
    EXPECT_GT(orient(all.points, t.v), 0.0) << r;
    EXPECT_EQ(t.n, rebuilt.tets[r].n) << r;
    for (PointIndex v : t.v) used[v] = 1;
  }
  for (PointIndex p = 8; p < end; ++p) EXPECT_TRUE(used[p]) << p;
}

// --- the whole pipeline, fast against literal ------------------------------------

struct Case {
  const char* name;
  Envelope envelope;
  std::optional<double> size;
};

TEST(VolumePipeline, FastEqualsLiteral) {
  const std::vector<Case> cases{
      {"cube 0.3", cube(), 0.3},
      {"cube 0.25", cube(), 0.25},
      {"cube 0.5", cube(), 0.5},
      {"sphere", bumpy_sphere(3, 0.0), 0.45},
      {"bumpy sphere", bumpy_sphere(4, 0.25), 0.4},
      {"bumpy sphere, no lattice", bumpy_sphere(5, 0.3), 10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VolumeResult fast = mesh_volume(c.envelope.points, c.envelope.faces, c.size, kNever, false);
    const VolumeResult literal = mesh_volume(c.envelope.points, c.envelope.faces, c.size, kNever, true);
    EXPECT_EQ(fast.points, literal.points);
    EXPECT_EQ(fast.tets, literal.tets);
    EXPECT_FALSE(fast.tets.empty());
    for (const Quad& t : fast.tets) EXPECT_GT(orient(fast.points, t), 0.0);
  }
}

TEST(VolumePipeline, ConcaveEnvelopeKeepsEveryFaceAndItsVolume) {
  const Envelope e = bumpy_sphere(5, 0.3);
  // Interior volume equals the envelope's (divergence theorem).
  const VolumeResult r = mesh_volume(e.points, e.faces, 0.35, kNever);
  double enclosed = 0.0;
  for (const Tri& f : e.faces) {
    const Point3 &a = e.points[f[0]], &b = e.points[f[1]], &c = e.points[f[2]];
    enclosed += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                 a[2] * (b[0] * c[1] - b[1] * c[0])) / 6.0;
  }
  double sum = 0.0;
  for (const Quad& t : r.tets) sum += orient(r.points, t) / 6.0;
  EXPECT_NEAR(sum, enclosed, 1e-12);
}

// --- recovery ----------------------------------------------------------------------

// A subdivided octahedron on the unit sphere, each point moved along its
// radius by up to `noise` of it (from a seeded generator): still embedded,
// but strongly wavy at 0.25 and more.
Envelope wavy_sphere(int n, double noise, unsigned seed) {
  Envelope e = bumpy_sphere(n, 0.0);
  std::mt19937 rng(seed);
  for (Point3& p : e.points) {
    const double s = 1.0 + noise * (2.0 * static_cast<double>(rng()) / 4294967296.0 - 1.0);
    for (double& x : p) x *= s;
  }
  return e;
}

TEST(VolumeRecovery, WavySphereConformsAlikeInBothForms) {
  // Several rounds of splits, in which faces take the tetrahedralisation's
  // own faces as subfaces: the same records in the fast and literal forms,
  // every cell positive, the envelope's volume.
  const Envelope e = wavy_sphere(8, 0.35, 18);
  const VolumeResult fast = mesh_volume(e.points, e.faces, 0.3, kNever, false);
  const VolumeResult literal = mesh_volume(e.points, e.faces, 0.3, kNever, true);
  EXPECT_EQ(fast.points, literal.points);
  EXPECT_EQ(fast.tets, literal.tets);
  double enclosed = 0.0, sum = 0.0;
  for (const Tri& f : e.faces) {
    const Point3 &a = e.points[f[0]], &b = e.points[f[1]], &c = e.points[f[2]];
    enclosed += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                 a[2] * (b[0] * c[1] - b[1] * c[0])) / 6.0;
  }
  for (const Quad& t : fast.tets) {
    EXPECT_GT(orient(fast.points, t), 0.0);
    sum += orient(fast.points, t) / 6.0;
  }
  EXPECT_NEAR(sum, enclosed, 1e-12);
}

TEST(VolumeRecovery, FourPointsAreFlatOnlyOnOnePlaneOfTheEnvelope) {
  // Envelope faces 0 = (0, 1, 2) and 1 = (0, 2, 3) on one plane, face 2 =
  // (2, 1, 4) on another; points made from 10 on: 10 inside face 0, 11 on
  // the edge (1, 2) of faces 0 and 2, 12 inside face 2; point 5 lies on none.
  SurfacePlanes planes;
  planes.face_plane = {0, 0, 2};
  planes.start = {0, 1, 3, 5, 6, 7};
  planes.planes = {0, 0, 2, 0, 2, 0, 2};
  planes.first_made = 10;
  planes.made = {{0, 0}, {0, 2}, {2, 2}};
  struct Row {
    Quad q;
    bool flat;
  };
  const std::vector<Row> rows{
      {{0, 1, 2, 3}, true},    // the two faces of one plane
      {{10, 0, 1, 3}, true},   // a point made inside
      {{11, 1, 2, 4}, true},   // a point on an edge, with the other face
      {{3, 11, 0, 10}, true},  // and with the first, in any order
      {{12, 0, 1, 2}, false},  // other planes
      {{0, 1, 2, 4}, false},
      {{5, 0, 1, 2}, false},   // a point of neither kind
      {{0, 1, 2, 5}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(planes.flat(r.q[0], r.q[1], r.q[2], r.q[3]), r.flat) << r.q[0] << r.q[3];
  TetMesh m;
  EXPECT_FALSE(m.flat(0, 1, 2, 3));  // without planes lent, nothing is flat
  m.planes = &planes;
  EXPECT_TRUE(m.flat(0, 1, 2, 3));
}

TEST(VolumeRecovery, SchonhardtPrismIsFilledWithInteriorPointsAlike) {
  // A triangular prism whose top is twisted by 30 degrees: each side quad is
  // split along its reflex diagonal, and no tetrahedralisation of the six
  // corners exists. Points made on the envelope must all end up inside, the
  // fast and literal forms alike.
  Envelope e;
  for (int level = 0; level < 2; ++level)
    for (int i = 0; i < 3; ++i) {
      const double a = 2.0 * M_PI * i / 3.0 + (level ? M_PI / 6.0 : 0.0);
      e.points.push_back({std::cos(a), std::sin(a), level ? 1.0 : 0.0});
    }
  e.faces = {{0, 2, 1}, {3, 4, 5}};
  for (PointIndex i = 0; i < 3; ++i) {
    const PointIndex j = (i + 1) % 3;
    e.faces.push_back({i, j, static_cast<PointIndex>(3 + j)});
    e.faces.push_back({i, static_cast<PointIndex>(3 + j), static_cast<PointIndex>(3 + i)});
  }
  for (const std::optional<double> size : {std::optional<double>{}, std::optional<double>{0.2}}) {
    const VolumeResult fast = mesh_volume(e.points, e.faces, size, kNever, false);
    const VolumeResult literal = mesh_volume(e.points, e.faces, size, kNever, true);
    EXPECT_EQ(fast.points, literal.points);
    EXPECT_EQ(fast.tets, literal.tets);
    EXPECT_GT(fast.points.size(), e.points.size());
    std::map<FaceKey, int> uses;
    for (const Quad& t : fast.tets) {
      EXPECT_GT(orient(fast.points, t), 0.0);
      for (int k = 0; k < 4; ++k) ++uses[face_key({t[kFace[k][0]], t[kFace[k][1]], t[kFace[k][2]]})];
    }
    std::set<FaceKey> once;
    for (const auto& [key, n] : uses) {
      EXPECT_LE(n, 2);
      if (n == 1) once.insert(key);
    }
    std::set<FaceKey> envelope;
    for (const Tri& f : e.faces) envelope.insert(face_key(f));
    EXPECT_EQ(once, envelope);
  }
}

TEST(VolumeRecovery, TwistedPrismsOfManySidesAreFilledWithInteriorPoints) {
  // Prisms over n-gons whose side quads are all cut along diagonals that
  // turn the same way (as CAD programs cut long strips): none has a
  // tetrahedralisation of its corners alone. The output's free faces are
  // exactly the envelope's, the fast and literal forms alike.
  for (const int n : {4, 8, 16}) {
    Envelope e;
    for (int level = 0; level < 2; ++level)
      for (int i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n;
        e.points.push_back({std::cos(a), std::sin(a), level ? 0.3 : 0.0});
      }
    const auto P = [&](int level, int i) { return static_cast<PointIndex>(level * n + (i % n)); };
    for (int i = 1; i + 1 < n; ++i) {
      e.faces.push_back({P(0, 0), P(0, i + 1), P(0, i)});
      e.faces.push_back({P(1, 0), P(1, i), P(1, i + 1)});
    }
    for (int i = 0; i < n; ++i) {
      e.faces.push_back({P(0, i), P(0, i + 1), P(1, i + 1)});
      e.faces.push_back({P(0, i), P(1, i + 1), P(1, i)});
    }
    const VolumeResult fast = mesh_volume(e.points, e.faces, std::nullopt, kNever, false);
    const VolumeResult literal = mesh_volume(e.points, e.faces, std::nullopt, kNever, true);
    EXPECT_EQ(fast.tets, literal.tets) << n;
    std::map<FaceKey, int> uses;
    double six = 0.0;
    for (const Quad& t : fast.tets) {
      EXPECT_GT(orient(fast.points, t), 0.0);
      six += orient(fast.points, t);
      for (int k = 0; k < 4; ++k) ++uses[face_key({t[kFace[k][0]], t[kFace[k][1]], t[kFace[k][2]]})];
    }
    std::set<FaceKey> once, envelope;
    for (const auto& [key, count] : uses) {
      EXPECT_LE(count, 2);
      if (count == 1) once.insert(key);
    }
    for (const Tri& f : e.faces) envelope.insert(face_key(f));
    EXPECT_EQ(once, envelope) << n;
    EXPECT_NEAR(six / 6.0, 0.3 * 0.5 * n * std::sin(2.0 * M_PI / n), 1e-12) << n;
  }
}

TEST(VolumeRecovery, FacesIntersectOnlyBeyondWhatTheyShare) {
  const std::vector<Point3> p{{0, 0, 0},    {1, 0, 0},     {0, 1, 0},   {1, 1, 0},     {0.2, 0.3, -1},
                              {0.2, 0.3, 1}, {0.5, 0.5, 0}, {-1, -1, 0}, {0.2, 0.3, 0}, {0, 0, 1}};
  struct Row {
    Tri f, g;
    bool meet;
  };
  const std::vector<Row> rows{
      {{0, 1, 2}, {4, 5, 9}, true},   // an edge of one through the other
      {{0, 1, 2}, {1, 2, 3}, false},  // sharing an edge, side by side in one plane
      {{0, 1, 2}, {1, 2, 6}, true},   // sharing an edge, folded onto each other
      {{0, 1, 2}, {1, 2, 9}, false},  // sharing an edge at an angle
      {{0, 1, 2}, {0, 4, 7}, false},  // sharing a vertex, apart
      {{0, 1, 2}, {0, 3, 9}, true},   // sharing a vertex, cutting across the other
      {{0, 1, 2}, {0, 6, 9}, true},   // sharing a vertex, an edge running into the other
      {{0, 1, 2}, {0, 7, 9}, false},  // sharing a vertex, an edge pointing away in the plane
      {{0, 1, 2}, {8, 5, 9}, true},   // a vertex on the other's inside: touching counts
      {{0, 1, 2}, {0, 1, 2}, true},   // the same triangle twice
      {{0, 1, 3}, {4, 5, 9}, false},  // apart
  };
  for (const Row& r : rows) {
    EXPECT_EQ(faces_intersect(p, r.f, r.g), r.meet) << r.g[0] << " " << r.g[1] << " " << r.g[2];
    EXPECT_EQ(faces_intersect(p, r.g, r.f), r.meet);
  }
  // The sweep reports the first pair in face order.
  const std::vector<Tri> faces{{0, 1, 3}, {8, 5, 9}, {0, 1, 2}, {4, 5, 9}};
  const auto hit = find_self_intersection(p, faces);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, (std::pair<std::size_t, std::size_t>{0, 2}));  // folded onto each other
  EXPECT_FALSE(find_self_intersection(p, std::vector<Tri>{{0, 1, 3}, {4, 5, 9}}).has_value());
}

TEST(VolumeRecovery, CoplanarFacesSharingAVertexMeetWhereTheirAnglesDo) {
  // In the tilted plane z = x + y (exact in doubles): f spans the angle from
  // +x to +y at the origin; each g shares the origin only.
  auto at = [](double x, double y) { return Point3{x, y, x + y}; };
  const std::vector<Point3> p{at(0, 0),  at(2, 0),  at(0, 2),   at(-2, 0), at(0, -2), at(2, 2),  at(-2, 2),
                              at(1, 0),  at(1, -1), at(-1, 0),  at(-1, -1), at(1, 1), at(1, 2),  at(3, -1),
                              at(-1, 3), at(2, -2), at(0, 3),   at(-1, 2), at(-2, 1), at(2, 2.0 + 1e-9)};
  struct Row {
    Tri g;
    bool meet;
  };
  const std::vector<Row> rows{
      {{0, 3, 4}, false},   // the opposite quarter
      {{0, 5, 6}, true},    // overlapping angles
      {{0, 7, 8}, true},    // along f's edge, the same way: touching counts
      {{0, 9, 10}, false},  // along f's edge the other way
      {{0, 11, 12}, true},  // inside f's angle
      {{0, 13, 14}, true},  // holding f's angle
      {{0, 8, 15}, false},  // flat, pointing away
      {{0, 11, 5}, true},   // flat, into f
      {{0, 16, 17}, true},  // along f's other edge
      {{0, 17, 18}, false}, // beyond f's other edge
      {{0, 19, 11}, true},  // a sliver of an angle inside f's
  };
  const Tri f{0, 1, 2};
  for (const Row& r : rows) {
    EXPECT_EQ(faces_intersect(p, f, r.g), r.meet) << r.g[1] << " " << r.g[2];
    EXPECT_EQ(faces_intersect(p, r.g, f), r.meet) << r.g[1] << " " << r.g[2];
    EXPECT_EQ(faces_intersect(p, Tri{f[1], f[2], f[0]}, Tri{r.g[2], r.g[0], r.g[1]}), r.meet);
  }
  // A cap fanned from one rim point is sound; one rim point moved past its
  // neighbour folds two of the fan's faces onto each other.
  constexpr int kSides = 64;
  std::vector<Point3> rim;
  std::vector<Tri> fan;
  for (int i = 0; i < kSides; ++i) {
    const double a = 2.0 * M_PI * i / kSides;
    rim.push_back({std::cos(a), std::sin(a), 0.0});
  }
  for (PointIndex i = 1; i + 1 < kSides; ++i) fan.push_back({0, i, i + 1});
  EXPECT_FALSE(find_self_intersection(rim, fan).has_value());
  const double past = 2.0 * M_PI * 30.5 / kSides;
  rim[29] = {std::cos(past), std::sin(past), 0.0};
  EXPECT_TRUE(find_self_intersection(rim, fan).has_value());
}

TEST(VolumeIntersect, FacesIntersectWhicheverOrderTheyAreGiven) {
  // Pairs of triangles with area on a small integer grid, most in one plane
  // (the exact tests' zero orientations, the angles at a shared vertex),
  // sharing no vertex, one or two: the answer is the same with the faces
  // swapped and their vertices turned. (Faces without area are refused
  // before the checks ask.)
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> u(-2, 2);
  int meets = 0, apart = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<Point3> p(6);
    const bool flat = round % 4 != 3;
    for (Point3& x : p) {
      x = {double(u(rng)), double(u(rng)), flat ? 0.0 : double(u(rng))};
      if (round % 5 == 0) x[2] += 0.5 * x[0] - 0.25 * x[1];  // a tilted plane, exact in doubles
    }
    Tri f{0, 1, 2}, g{3, 4, 5};
    if (round % 3 >= 1) g[0] = 0;
    if (round % 3 == 2) g[1] = 1;
    if (!has_area(p[f[0]], p[f[1]], p[f[2]]) || !has_area(p[g[0]], p[g[1]], p[g[2]])) continue;
    const bool meet = faces_intersect(p, f, g);
    EXPECT_EQ(faces_intersect(p, g, f), meet) << round;
    EXPECT_EQ(faces_intersect(p, Tri{f[1], f[2], f[0]}, Tri{g[2], g[0], g[1]}), meet) << round;
    EXPECT_EQ(faces_intersect(p, Tri{f[2], f[1], f[0]}, Tri{g[1], g[0], g[2]}), meet) << round;
    (meet ? meets : apart) += 1;
  }
  EXPECT_GT(meets, 1000);
  EXPECT_GT(apart, 1000);
}

TEST(VolumeIntersect, ClosestPointsOfDisjointFaces) {
  // The unit right triangle in z = 0, and triangles placed so that the
  // nearest pair is face to vertex, edge to edge (skew), vertex to vertex or
  // face to face, at known distances.
  const std::vector<Point3> p{{0, 0, 0},        {1, 0, 0},       {0, 1, 0},       // 0-2: the base
                              {0.2, 0.2, 0.5},  {3, 0.2, 4},     {0.2, 3, 4},     // 3-5: apex over the inside
                              {0.5, -1, 1e-13}, {0.5, 1, 2e-13}, {0.5, 0, 9},     // 6-8: an edge across the hypotenuse's side
                              {-1, -1, -1},     {-2, -1, -1},    {-1, -2, -1},    // 9-11: beyond the corner
                              {0, 0, 1e-12},    {1, 0, 1e-12},   {0, 1, 1e-12}};  // 12-14: the base lifted
  struct Row {
    Tri g;
    double distance;
  };
  const std::vector<Row> rows{
      {{3, 4, 5}, 0.5},
      {{6, 7, 8}, 1.5e-13},  // the edge 6-7 passes over the base at x = 0.5, y = 0
      {{9, 10, 11}, std::sqrt(3.0)},
      {{12, 13, 14}, 1e-12},
  };
  for (const Row& r : rows) {
    const ClosestPoints c = closest_between(p, {0, 1, 2}, r.g);
    EXPECT_NEAR(c.distance, r.distance, 1e-15 + 1e-12 * r.distance) << r.g[0];
    const ClosestPoints back = closest_between(p, r.g, {0, 1, 2});
    EXPECT_NEAR(back.distance, c.distance, 1e-15);
    const double dx = c.q[0] - c.p[0], dy = c.q[1] - c.p[1], dz = c.q[2] - c.p[2];
    EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), c.distance, 1e-15);
  }
  // Only faces sharing no vertex count; the first pair in face order.
  const std::vector<Tri> faces{{0, 1, 2}, {3, 4, 5}, {12, 13, 14}, {0, 13, 14}};
  const auto near = find_near_faces(p, faces, 2e-12);
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ(*near, (std::pair<std::size_t, std::size_t>{0, 2}));
  EXPECT_FALSE(find_near_faces(p, faces, 0.5e-12).has_value());
}

TEST(VolumeIntersect, FirstPairsMatchEveryPairTried) {
  // Small triangles strewn through a slab thin along one axis, a few
  // sharing corners, and a few long ones across it: the first pair found by
  // the grid of boxes is the first of all pairs in face order, for every
  // prefix of the list (a prefix of few faces meets nothing), whichever
  // axis the slab is thin along.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Point3> p;
  std::vector<Tri> faces;
  const auto point = [&](const Point3& x) {
    p.push_back(x);
    return static_cast<PointIndex>(p.size() - 1);
  };
  for (int k = 0; k < 400; ++k) {
    const Point3 c{0.5 * u(rng), 40.0 * u(rng), 40.0 * u(rng)};
    const PointIndex a = k % 5 == 4 ? faces.back()[1] : point(c);
    const Point3 at = p[a];  // a copy: point() grows p
    if (k % 50 == 49) {
      faces.push_back({a, point({at[0] + 0.01, at[1] + 30.0 * u(rng), at[2]}), point({at[0], at[1], at[2] + 30.0 * u(rng)})});
      continue;
    }
    faces.push_back({a, point({at[0] + 0.3 * u(rng), at[1] + u(rng), at[2]}), point({at[0], at[1] + u(rng), at[2] + u(rng)})});
  }
  using Pair = std::pair<std::size_t, std::size_t>;
  const auto shares = [](const Tri& f, const Tri& g) {
    return std::any_of(f.begin(), f.end(), [&](PointIndex v) { return v == g[0] || v == g[1] || v == g[2]; });
  };
  int hits = 0, misses = 0;
  for (int turn = 0; turn < 3; ++turn, std::for_each(p.begin(), p.end(), [](Point3& x) { x = {x[2], x[0], x[1]}; }))
  for (std::size_t n = 2; n <= faces.size(); n += 7) {
    const std::span<const Tri> some(faces.data(), n);
    std::optional<Pair> crossing, near;
    for (std::size_t i = 0; i < n && !crossing; ++i)
      for (std::size_t j = i + 1; j < n && !crossing; ++j)
        if (faces_intersect(p, faces[i], faces[j])) crossing = Pair{i, j};
    for (std::size_t i = 0; i < n && !near; ++i)
      for (std::size_t j = i + 1; j < n && !near; ++j)
        if (!shares(faces[i], faces[j]) && closest_between(p, faces[i], faces[j]).distance < 0.05) near = Pair{i, j};
    EXPECT_EQ(find_self_intersection(p, some), crossing) << turn << " " << n;
    EXPECT_EQ(find_near_faces(p, some, 0.05), near) << turn << " " << n;
    // Both in one pass, its boxes grown by the bound for the crossings too.
    const CrossingAndNear both = find_crossing_and_near(p, some, 0.05);
    EXPECT_EQ(both.crossing, crossing) << turn << " " << n;
    EXPECT_EQ(both.near, near) << turn << " " << n;
    (crossing ? hits : misses) += 1;
  }
  EXPECT_GT(hits, 0);
  EXPECT_GT(misses, 0);
}

// --- inside test and lattice ---------------------------------------------------------

TEST(VolumeFill, InsideTestEitherOrientationAndVertexTolerance) {
  Envelope e = cube();
  std::vector<Tri> reversed;
  for (const Tri& f : e.faces) reversed.push_back({f[0], f[2], f[1]});
  for (const auto* faces : {&e.faces, &reversed}) {
    EXPECT_TRUE(point_inside_surface({0.5, 0.5, 0.5}, *faces, e.points, 1e-9));
    EXPECT_TRUE(point_inside_surface({0.01, 0.99, 0.5}, *faces, e.points, 1e-9));
    EXPECT_FALSE(point_inside_surface({1.5, 0.5, 0.5}, *faces, e.points, 1e-9));
    EXPECT_FALSE(point_inside_surface({-0.01, 0.5, 0.5}, *faces, e.points, 1e-9));
    EXPECT_TRUE(point_inside_surface({1.0 + 1e-10, 1.0, 1.0}, *faces, e.points, 1e-9));  // at a vertex
  }
  EXPECT_FALSE(point_inside_surface({0.5, 0.5, 0.5}, {}, e.points, 1e-9));
}

TEST(VolumeFill, DistanceToTriangleRegions) {
  const Point3 a{0, 0, 0}, b{2, 0, 0}, c{0, 2, 0};
  struct Row {
    Point3 p;
    double d2;
  };
  const std::vector<Row> rows{{{0.5, 0.5, 3}, 9},      {{-1, -1, 0}, 2},   {{3, 0, 1}, 2},  {{0, 3, 0}, 1},
                              {{1, -2, 0}, 4},         {{-3, 1, 0}, 9},    {{2, 2, 0}, 2},  {{1, 1, 0}, 0}};
  for (const Row& r : rows) EXPECT_NEAR(squared_distance_to_triangle(r.p, a, b, c), r.d2, 1e-12);
  EXPECT_NEAR(squared_distance_to_triangle({1, 1, 1}, a, b, {4, 0, 0}), 2.0, 1e-12);  // flat triangle
}

TEST(VolumeFill, LatticeCountsAndTheHalfSizeRule) {
  const Envelope e = cube();
  auto count = [&](double h) {
    const auto n = static_cast<std::int64_t>(std::floor(1.0 / h));
    return lattice_points({{0, 0, 0}, n, n, n, h, 1e-9 * std::sqrt(3.0)}, e.faces, e.points, kNever).size();
  };
  // Candidates closer than h / 2 to a face are refused: at 0.3 the layer at
  // 0.9 (0.1 from the faces), at 0.5 the candidates on the faces; at 0.4 the
  // layer at 0.8 is h / 2 away up to rounding and stays.
  EXPECT_EQ(count(0.3), 8u);
  EXPECT_EQ(count(0.4), 8u);
  EXPECT_EQ(count(0.5), 1u);
  EXPECT_EQ(count(0.25), 27u);
  // A candidate exactly h/2 from an envelope point is kept; a closer one is not.
  Envelope far = cube(-4.0, 4.0);
  far.points.push_back({1.0, 1.0, 1.5});
  const auto kept = lattice_points({{0, 0, 0}, 1, 1, 1, 1.0, 1e-9}, far.faces, far.points, kNever);
  EXPECT_EQ(kept.size(), 1u);
  far.points.back() = {1.0, 1.0, 1.4999};
  EXPECT_TRUE(lattice_points({{0, 0, 0}, 1, 1, 1, 1.0, 1e-9}, far.faces, far.points, kNever).empty());
  // With ny = 0 the interrupt is still polled once per value of i.
  int polls = 0;
  const InterruptCheck counting([&] {
    ++polls;
    return false;
  });
  EXPECT_TRUE(lattice_points({{0, 0, 0}, 5, 0, 3, 0.1, 1e-9}, e.faces, e.points, counting).empty());
  EXPECT_EQ(polls, 5);
}

TEST(VolumeFill, RecordsAreEmittedAsTheyAre) {
  TetMesh m;
  m.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  m.tets = {Tet{{0, 1, 2, 3}}, Tet{{1, 2, 3, 4}}, Tet{{0, 1, 2, 4}}};
  m.tets[2].dead = true;
  m.inside = {1, 0, 1};
  EXPECT_EQ(emit_tet4(m), (std::vector<Quad>{{0, 1, 2, 3}}));
}

// Two tetrahedra on the face (1, 2, 3), one on each side, linked: sound with
// their six free faces as the envelope; then one defect at a time.
TEST(VolumeFinalCheck, NamesTheFirstDefect) {
  struct Row {
    const char* name;
    std::vector<Point3> coords;
    std::vector<Quad> tets;
    std::vector<std::array<Record, 4>> links;
    std::vector<Tri> envelope;
    std::string text;
  };
  const std::vector<Point3> two{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  const std::vector<Tri> skin{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 4}, {2, 3, 4}, {3, 1, 4}};
  const std::vector<Quad> pair{{0, 1, 2, 3}, {4, 3, 2, 1}};
  const std::vector<std::array<Record, 4>> linked{{1, -1, -1, -1}, {0, -1, -1, -1}};
  std::vector<Point3> flat = two;
  flat[3] = {0.5, 0.5, 0};  // in the plane of 0, 1, 2: cell 0 flat
  std::vector<Point3> folded = two;
  folded[4] = {0.1, 0.1, 0.1};  // apex 4 on the side of 0: cell 1 turned over
  const std::string tail = "; please report this envelope";
  const std::vector<Row> rows{
      {"sound", two, pair, linked, skin, "<no error>"},
      {"flat", flat, pair, linked, skin, "volume: internal check failed — cell (0, 1, 2, 3) is flat or inverted" + tail},
      {"one side", folded, {{0, 1, 2, 3}, {4, 1, 2, 3}}, linked, skin,
       "volume: internal check failed — face (1, 2, 3) has both its cells on one side" + tail},
      {"one way", two, pair, {{1, -1, -1, -1}, {-1, -1, -1, -1}}, skin,
       "volume: internal check failed — face (1, 2, 3) is linked one way only" + tail},
      {"hole", two, pair, {{-1, -1, -1, -1}, {-1, -1, -1, -1}}, skin,
       "volume: internal check failed — face (1, 2, 3) is on one cell and not on the envelope (a hole)" + tail},
      {"three", two, {{0, 1, 2, 3}, {4, 3, 2, 1}, {4, 3, 2, 1}}, {{1, -1, -1, -1}, {0, -1, -1, -1}, {-1, -1, -1, -1}},
       skin, "volume: internal check failed — face (1, 2, 3) is shared by 3 cells" + tail},
      {"missing", two, {{0, 1, 2, 3}}, {{-1, -1, -1, -1}}, {{1, 2, 3}, {0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 4}},
       "volume: internal check failed — envelope face (1, 2, 4) is on no cell" + tail},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TetMesh m;
    m.points = r.coords;
    for (std::size_t i = 0; i < r.tets.size(); ++i) {
      Tet t{r.tets[i]};
      t.n = r.links[i];
      m.tets.push_back(t);
    }
    m.inside.assign(m.tets.size(), 1);
    EXPECT_EQ(quenlith::testing::error_text([&] { check_result(m, r.coords, r.envelope); }), r.text);
  }
}

TEST(VolumePipeline, ChecksOfTheEnvelope) {
  const Envelope c = cube();
  std::vector<Tri> twice = c.faces;
  twice.push_back(c.faces[0]);
  std::vector<Tri> open(c.faces.begin() + 1, c.faces.end());
  struct Row {
    std::vector<Point3> points;
    std::vector<Tri> faces;
    std::optional<double> size;
    std::string text;
  };
  const std::vector<Row> rows{
      {c.points, {c.faces.begin(), c.faces.begin() + 3}, {}, "volume: envelope must have ≥ 4 triangular faces, got 3"},
      {c.points, twice, {}, "volume: surface is non-manifold — directed edge (0, 1) used 2 times (each must appear once)"},
      {c.points, open, {}, "volume: surface is open or inconsistently oriented — edge (0, 2) has no matching opposite face"},
      {std::vector<Point3>(8, Point3{1, 1, 1}), c.faces, 0.5, "volume: envelope is degenerate (zero extent)"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(quenlith::testing::error_text([&] { mesh_volume(r.points, r.faces, r.size, kNever); }), r.text);
}

TEST(VolumePipeline, InterruptStopsEveryPhase) {
  const Envelope e = bumpy_sphere(4, 0.2);
  for (int stop_at : {1, 5, 40, 200, 2000}) {
    int polls = 0;
    const InterruptCheck check([&] { return ++polls >= stop_at; });
    EXPECT_THROW(mesh_volume(e.points, e.faces, 0.1, check), quenlith::Error);
  }
}

}  // namespace

namespace {

TEST(VolumeFill, CubeCornersGiveCellsOnTheEnvelopeTriangles) {
  // The corners of a cube are cospherical and its faces coplanar: the
  // tetrahedralisation must still come out without a flat cell, and every
  // envelope triangle must be the face of one cell (the face diagonals that
  // the tie rule did not choose are recovered).
  for (std::optional<double> size : {std::optional<double>{}, std::optional<double>{0.5}, std::optional<double>{0.3}}) {
    const Envelope e = cube();
    const VolumeResult r = mesh_volume(e.points, e.faces, size, kNever);
    std::map<FaceKey, int> uses;
    double sum = 0.0;
    for (const Quad& t : r.tets) {
      const double o = orient(r.points, t);
      EXPECT_GT(o, 1e-9);
      sum += o / 6.0;
      for (int k = 0; k < 4; ++k) ++uses[face_key({t[kFace[k][0]], t[kFace[k][1]], t[kFace[k][2]]})];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    std::set<FaceKey> envelope;
    for (const Tri& f : e.faces) envelope.insert(face_key(f));
    for (const auto& [key, n] : uses) EXPECT_EQ(n, envelope.count(key) ? 1 : 2);
    if (!size) {
      EXPECT_EQ(r.tets.size(), 6u);
    }
  }
}

}  // namespace

namespace {

// The unit cube's skin with its corners numbered by their (x, y, z) bits,
// each face cut along the diagonal from its smallest corner, outward.
Envelope corner_numbered_cube() {
  Envelope e;
  for (int k = 0; k < 8; ++k) e.points.push_back({double(k >> 2), double(k >> 1 & 1), double(k & 1)});
  const int quads[6][4] = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};
  for (const auto& q : quads) {
    e.faces.push_back({PointIndex(q[0]), PointIndex(q[1]), PointIndex(q[2])});
    e.faces.push_back({PointIndex(q[0]), PointIndex(q[2]), PointIndex(q[3])});
  }
  return e;
}

// A cylinder of radius 1 whose ends are fans from their first rim point, as
// envelopes.cylinder: every point lies on one sphere and each end's on one
// circle, so rounding decides the Delaunay records, and nearly every chord
// of the fans is missing from them.
Envelope fanned_cylinder(int n, double height) {
  Envelope e;
  for (const double z : {0.0, height})
    for (int i = 0; i < n; ++i) {
      const double a = 2.0 * M_PI * i / n;
      e.points.push_back({std::cos(a), std::sin(a), z});
    }
  const auto bottom = [](int i) { return static_cast<PointIndex>(i); };
  const auto top = [n](int i) { return static_cast<PointIndex>(n + i); };
  for (int i = 0; i < n; ++i) {
    const int j = (i + 1) % n;
    e.faces.push_back({bottom(i), bottom(j), top(j)});
    e.faces.push_back({bottom(i), top(j), top(i)});
  }
  for (int i = 1; i + 1 < n; ++i) {
    e.faces.push_back({bottom(0), bottom(i + 1), bottom(i)});
    e.faces.push_back({top(0), top(i), top(i + 1)});
  }
  return e;
}

// The Delaunay records of the envelope's points alone in the bounding
// tetrahedron, as recovery takes them (working frame: the unit cube's
// corner at the box's least corner, the diagonal as unit).
WorkMesh delaunay_of(const Envelope& e) {
  Point3 lo = e.points[0], hi = lo;
  for (const Point3& p : e.points)
    for (int d = 0; d < 3; ++d) lo[d] = std::min(lo[d], p[d]), hi[d] = std::max(hi[d], p[d]);
  const double diagonal = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                    (hi[2] - lo[2]) * (hi[2] - lo[2]));
  const Frame frame{lo, diagonal};
  std::vector<Point3> work;
  for (const Point3& p : e.points) work.push_back(frame.to_work(p));
  const auto n = static_cast<PointIndex>(work.size());
  work = with_super_vertices(work, frame.to_work({(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2}), 1.0);
  const std::vector<double> bias(work.size(), 0.0);
  WorkMesh w;
  w.mesh = delaunay_mesh(work, n, n, bias, kNever);
  w.mesh.super = n;
  w.mesh.bias = bias;
  w.frame = frame;
  w.n_envelope = n;
  w.first_added = n + 4;
  w.coords = e.points;
  for (PointIndex k = 0; k < 4; ++k) w.coords.push_back(frame.to_true(w.mesh.point(n + k)));
  w.on_surface.assign(w.coords.size(), 0);
  w.surface = Subfaces::of(e.faces);
  w.rebuild_anchors();
  return w;
}

TEST(VolumeRecovery, PlanarFannedCapsAreRestoredWholeWithoutPointsOnTheSurface) {
  // Each end is one planar patch of chords the records miss. Its cavity's
  // boundary is not a surface at first: thin records from the cap's points
  // to an edge of the far side alternate in and out of it about that edge.
  // Grown about such edges, the cavity is refilled on each side with the
  // cap among its faces, so no chord is split: no point goes on the surface
  // and every face of the envelope is a face of two records, as given.
  for (const auto& [n, height] : {std::pair{32, 1.0}, std::pair{64, 3.0}, std::pair{128, 3.0}, std::pair{96, 10.0}}) {
    const Envelope e = fanned_cylinder(n, height);
    WorkMesh w = delaunay_of(e);
    recover_boundary(w, kNever);
    EXPECT_EQ(w.audit(), "") << n << " " << height;
    EXPECT_EQ(w.surface.faces.size(), e.faces.size()) << n << " " << height;
    EXPECT_EQ(std::count(w.on_surface.begin(), w.on_surface.end(), 1), 0) << n << " " << height;
    for (const Tri& f : e.faces) {
      std::array<Record, 2> records;
      std::array<int, 2> local;
      ASSERT_EQ(face_holders(w, f, records, local), 2) << n << " " << height;
    }
  }
}

TEST(VolumeRecovery, CubeNumberedByCornerRecoversItsFaceDiagonals) {
  // Numbered by corner (x, y, z bits) rather than by first appearance, the tie
  // rule picks other face diagonals: each missing one crosses a diagonal of
  // the tetrahedralisation exactly, in the plane of the face.
  const Envelope e = corner_numbered_cube();
  for (std::optional<double> size : {std::optional<double>{}, std::optional<double>{0.3}}) {
    const VolumeResult fast = mesh_volume(e.points, e.faces, size, kNever);
    const VolumeResult literal = mesh_volume(e.points, e.faces, size, kNever, true);
    EXPECT_EQ(fast.tets, literal.tets);
    std::map<FaceKey, int> uses;
    double sum = 0.0;
    for (const Quad& t : fast.tets) {
      sum += orient(fast.points, t) / 6.0;
      for (int k = 0; k < 4; ++k) ++uses[face_key({t[kFace[k][0]], t[kFace[k][1]], t[kFace[k][2]]})];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    for (const Tri& f : e.faces) EXPECT_EQ(uses[face_key(f)], 1);
  }
}

}  // namespace

namespace {

// The skin of [0, 1]^3 with each side an m x m grid of squares cut along one
// diagonal, outward: lattice columns at multiples of 1 / m run through its
// vertices and along its edges.
Envelope grid_cube(int m) {
  Envelope e;
  std::map<std::array<int, 3>, PointIndex> ids;
  auto point = [&](std::array<int, 3> g) {
    auto [it, added] = ids.try_emplace(g, static_cast<PointIndex>(e.points.size()));
    if (added) e.points.push_back({double(g[0]) / m, double(g[1]) / m, double(g[2]) / m});
    return it->second;
  };
  for (int ax = 0; ax < 3; ++ax)
    for (int side = 0; side <= m; side += m) {
      const int u = (ax + 1) % 3, v = (ax + 2) % 3;
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
          auto at = [&](int a, int b) {
            std::array<int, 3> g{};
            g[ax] = side, g[u] = a, g[v] = b;
            return point(g);
          };
          const PointIndex q0 = at(i, j), q1 = at(i + 1, j), q2 = at(i + 1, j + 1), q3 = at(i, j + 1);
          // (u, v, ax) is right-handed: counter-clockwise in (u, v) faces +ax.
          if (side == m) {
            e.faces.push_back({q0, q1, q2});
            e.faces.push_back({q0, q2, q3});
          } else {
            e.faces.push_back({q0, q2, q1});
            e.faces.push_back({q0, q3, q2});
          }
        }
    }
  return e;
}

// The octahedron |x| + |y| + |z| <= 1, outward: a column through an apex
// only touches the surface there.
Envelope octahedron() {
  Envelope e;
  e.points = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  e.faces = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
  return e;
}

TEST(VolumeFill, LatticeByColumnsEqualsTheLiteralScan) {
  struct Row {
    Envelope e;
    double h;
  };
  std::vector<Row> rows;
  for (double h : {0.5, 0.3, 0.25, 0.1, 1.0 / 7.0}) rows.push_back({cube(), h});
  for (int m : {3, 4}) {
    rows.push_back({grid_cube(m), 1.0 / m});
    rows.push_back({grid_cube(m), 0.5 / m});
  }
  for (double h : {0.5, 0.25, 0.2}) rows.push_back({octahedron(), h});
  for (double h : {0.3, 0.17, 0.08}) rows.push_back({bumpy_sphere(5, 0.3), h});
  rows.push_back({bumpy_sphere(3, 0.0), 0.2});
  for (const Row& r : rows) {
    Point3 lo = r.e.points[0], hi = r.e.points[0];
    for (const Point3& p : r.e.points)
      for (int d = 0; d < 3; ++d) lo[d] = std::min(lo[d], p[d]), hi[d] = std::max(hi[d], p[d]);
    double l2 = 0.0;
    for (int d = 0; d < 3; ++d) l2 += (hi[d] - lo[d]) * (hi[d] - lo[d]);
    LatticeSpec spec{lo, 0, 0, 0, r.h, 1e-9 * std::sqrt(l2)};
    spec.nx = static_cast<std::int64_t>(std::floor((hi[0] - lo[0]) / r.h));
    spec.ny = static_cast<std::int64_t>(std::floor((hi[1] - lo[1]) / r.h));
    spec.nz = static_cast<std::int64_t>(std::floor((hi[2] - lo[2]) / r.h));
    const auto fast = lattice_points(spec, r.e.faces, r.e.points, kNever);
    EXPECT_EQ(fast, lattice_points(spec, r.e.faces, r.e.points, kNever, true)) << r.h;
    EXPECT_FALSE(fast.empty());
  }
}

}  // namespace

namespace {

TEST(VolumeRecovery, ShuffledCubesRecoverTheirDiagonalsAndMatchTheLiteralForm) {
  // Shuffled and rotated faces renumber the corners, so the tie rule picks
  // other diagonals on the coplanar face pairs; each missing one is recovered
  // through the records on both sides of the hull face.
  const Envelope base = cube();
  for (unsigned seed = 0; seed < 24; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Tri> faces = base.faces;
    std::shuffle(faces.begin(), faces.end(), rng);
    for (Tri& f : faces) std::rotate(f.begin(), f.begin() + rng() % 3, f.end());
    // Numbered by first appearance, as the driver numbers an envelope's nodes.
    std::vector<int> index(base.points.size(), -1);
    std::vector<Point3> points;
    for (Tri& f : faces)
      for (PointIndex& v : f) {
        if (index[v] < 0) {
          index[v] = static_cast<int>(points.size());
          points.push_back(base.points[v]);
        }
        v = static_cast<PointIndex>(index[v]);
      }
    const VolumeResult fast = mesh_volume(points, faces, std::nullopt, kNever);
    const VolumeResult literal = mesh_volume(points, faces, std::nullopt, kNever, true);
    EXPECT_EQ(fast.tets, literal.tets) << seed;
    std::map<FaceKey, int> uses;
    for (const Quad& t : fast.tets)
      for (int k = 0; k < 4; ++k) ++uses[face_key({t[kFace[k][0]], t[kFace[k][1]], t[kFace[k][2]]})];
    for (const Tri& f : faces) EXPECT_EQ(uses[face_key(f)], 1) << seed;
  }
}

}  // namespace


