// The volume mesher's optimisation stage: its acceptance rule and its
// moves on small hand-made meshes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ops/mesher/volume/ascent.hpp"
#include "ops/mesher/volume/measure.hpp"
#include "ops/mesher/volume/optimization.hpp"
#include "ops/mesher/volume/tet_mesh.hpp"
#include "ops/mesher/volume/work_mesh.hpp"
#include "volume_work_mesh.hpp"

namespace {

using namespace quenlith::ops::mesher;
using namespace quenlith::ops::mesher::vol;
using quenlith::testing::kNever;
using quenlith::testing::surface_of;

struct RuleCase {
  const char* name;
  std::vector<double> made, removed;
  bool taken;
};

class ImprovesRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ImprovesRule, WorstFirstThenTheNextBeyondTheMargin) {
  const RuleCase& c = GetParam();
  EXPECT_EQ(improves(c.made, c.removed), c.taken);
}

const double kJust = 1.0 + 2.0 * kImproveMargin;  // beyond the margin
const double kHair = 1.0 + 0.5 * kImproveMargin;  // within it

INSTANTIATE_TEST_SUITE_P(
    Optimization, ImprovesRule,
    ::testing::Values(
        RuleCase{"worst_rises", {0.3, 0.6, 0.3}, {0.5, 0.01}, true},
        RuleCase{"worst_falls", {0.6, 0.005}, {0.01, 0.5}, false},
        RuleCase{"tie_then_next_rises", {0.6, 0.01}, {0.01, 0.5}, true},
        RuleCase{"tie_then_next_falls", {0.01, 0.02, 0.9}, {0.01, 0.5}, false},
        RuleCase{"within_the_margin_is_a_tie", {0.1 * kHair, 0.2}, {0.1, 0.2}, false},
        RuleCase{"beyond_the_margin_counts", {0.1 * kJust, 0.2}, {0.1, 0.2}, true},
        RuleCase{"tiny_values_by_their_own_scale", {1e-17 * kJust}, {1e-17}, true},
        RuleCase{"inverted_is_worst_of_all", {1e-300}, {-1.0, 0.9}, true},
        RuleCase{"one_inverted_fewer", {-1.0, 0.4, 0.5}, {-1.0, -1.0}, true},
        RuleCase{"the_same_records", {0.2, 0.4}, {0.4, 0.2}, false},
        RuleCase{"a_longer_list_alike", {0.2, 0.4, 0.05}, {0.2, 0.4}, false},
        RuleCase{"nothing_made", {}, {0.1}, false}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// A pruned WorkMesh of the records `quads` over `truth` (each turned to be
// positive on the working coordinates `work`, which default to the truth):
// the faces with no neighbour are the envelope's, the first `n_envelope`
// points are envelope points, the others movable (as a lattice's).
WorkMesh make_mesh(const std::vector<Point3>& truth, std::vector<Quad> quads, PointIndex n_envelope,
                   std::vector<Point3> work = {}) {
  if (work.empty()) work = truth;
  WorkMesh w;
  w.mesh.points = work;
  w.mesh.super = static_cast<PointIndex>(work.size());
  w.coords = truth;
  w.n_envelope = n_envelope;
  w.first_added = static_cast<PointIndex>(work.size());
  w.on_surface.assign(work.size(), 0);
  quenlith::testing::set_pruned_records(w, std::move(quads));
  return w;
}

double worst(const WorkMesh& w) {
  double m = std::numeric_limits<double>::infinity();
  for (const Tet& t : w.mesh.tets)
    if (!t.dead) m = std::min(m, optimization_measure(w, t.v));
  return m;
}

std::size_t live(const WorkMesh& w) {
  return static_cast<std::size_t>(std::count_if(w.mesh.tets.begin(), w.mesh.tets.end(), [](const Tet& t) { return !t.dead; }));
}

// The envelope faces of the live records, each as its sorted key.
// The volume of the live records on the coordinates `x` (the true or the
// working ones).
double volume(const WorkMesh& w, const std::vector<Point3>& x) {
  double v = 0.0;
  for (const Tet& t : w.mesh.tets)
    if (!t.dead) v += triple_product(x[t.v[0]], x[t.v[1]], x[t.v[2]], x[t.v[3]]) / 6.0;
  return v;
}

// The volume the envelope faces of the live records enclose on `x`, each
// face turned away from its record's fourth vertex. Equal to the records'
// volume only when they tile the inside: records that overlap (a fold, each
// record positive on its own) count some of it twice.
double enclosed(const WorkMesh& w, const std::vector<Point3>& x) {
  const Point3 o{0.0, 0.0, 0.0};
  double v = 0.0;
  for (const Tet& t : w.mesh.tets)
    if (!t.dead)
      for (int k = 0; k < 4; ++k)
        if (t.c[k]) {
          Tri f = t.face(k);
          if (triple_product(x[f[0]], x[f[1]], x[f[2]], x[t.v[static_cast<std::size_t>(k)]]) > 0.0) std::swap(f[1], f[2]);
          v += triple_product(o, x[f[0]], x[f[1]], x[f[2]]) / 6.0;
        }
  return std::fabs(v);
}

void expect_tiles(const WorkMesh& w) {
  for (const auto* x : {&w.coords, &w.mesh.points}) {
    const double v = volume(w, *x);
    EXPECT_NEAR(v, enclosed(w, *x), 1e-13 * std::fabs(v)) << (x == &w.coords ? "true" : "working") << " coordinates";
  }
}

// What every run of the stage keeps: a sound structure whose records tile
// the inside, the same surface and volume, the envelope's points where they
// were, the worst not lower.
void expect_kept(const WorkMesh& before, const WorkMesh& after) {
  EXPECT_EQ(after.audit(), "");
  expect_tiles(after);
  EXPECT_EQ(surface_of(after), surface_of(before));
  const double v = volume(before, before.coords);
  EXPECT_NEAR(volume(after, after.coords), v, 1e-12 * std::fabs(v));
  for (PointIndex p = 0; p < before.n_envelope; ++p) {
    EXPECT_EQ(after.coords[p], before.coords[p]);
    EXPECT_EQ(after.mesh.points[p], before.mesh.points[p]);
  }
  EXPECT_GE(worst(after), worst(before));
  for (const Tet& t : after.mesh.tets) {
    if (!t.dead) {
      EXPECT_TRUE(after.positive(t.v));
    }
  }
}

TEST(Optimization, MeasureIsTheShapeOnTheTruthAndMinusOneWhereFlatThere) {
  const double s = std::sqrt(0.5);
  const std::vector<Point3> regular{{1, 0, -s}, {-1, 0, -s}, {0, 1, s}, {0, -1, s}};
  WorkMesh w = make_mesh(regular, {{0, 1, 2, 3}}, 4);
  EXPECT_NEAR(optimization_measure(w, w.mesh.tets[0].v), 1.0, 1e-12);
  // Positive on the working coordinates, flat on the true ones.
  const std::vector<Point3> flat{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  const std::vector<Point3> lifted{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1e-9}};
  WorkMesh f = make_mesh(flat, {{0, 1, 2, 3}}, 4, lifted);
  EXPECT_EQ(optimization_measure(f, f.mesh.tets[0].v), -1.0);
}

// A bipyramid over a triangle, apexes p (4) and q (3): two records on the
// triangle or three about the edge pq. No point may move: flips alone.
struct Bipyramid {
  const char* name;
  std::vector<Point3> points;  // a, b, c, q, p
};

class BipyramidFlips : public ::testing::TestWithParam<Bipyramid> {};

TEST_P(BipyramidFlips, EndsWithTheBetterOfItsTwoTriangulations) {
  const std::vector<Point3>& x = GetParam().points;
  const std::vector<Quad> two{{0, 1, 2, 4}, {0, 1, 2, 3}};
  const std::vector<Quad> three{{4, 3, 0, 1}, {4, 3, 1, 2}, {4, 3, 2, 0}};
  auto least_of = [&](const std::vector<Quad>& records) {
    double m = 1.0;
    for (const Quad& q : records) m = std::min(m, std::fabs(tet_shape(x[q[0]], x[q[1]], x[q[2]], x[q[3]])));
    return m;
  };
  const double best = std::max(least_of(two), least_of(three));
  ASSERT_LT(std::min(least_of(two), least_of(three)), kOptimizationTarget);
  ASSERT_GT(best, kOptimizationTarget);
  for (const auto& start : {two, three}) {
    const WorkMesh before = make_mesh(x, start, 5);
    WorkMesh w = before;
    optimize(w, kNever);
    expect_kept(before, w);
    EXPECT_NEAR(worst(w), best, 1e-12);
    EXPECT_EQ(live(w), least_of(two) > least_of(three) ? 2u : 3u);
    EXPECT_EQ(w.mesh.points.size(), before.mesh.points.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Optimization, BipyramidFlips,
    ::testing::Values(
        // Long apexes: the edge pq goes (3-2).
        Bipyramid{"three_to_two", {{1, 0, 0}, {-0.5, 0.8660254037844386, 0}, {-0.5, -0.8660254037844386, 0}, {0, 0, -2}, {0, 0, 2}}},
        // A long thin triangle between near apexes: it goes (2-3).
        Bipyramid{"two_to_three", {{0.9, -1, 0}, {1, 0.8, 0}, {-0.6, 0, 0}, {0.45, -0.07, -0.17}, {0.45, -0.07, 1.4}}}),
    [](const ::testing::TestParamInfo<Bipyramid>& info) { return std::string(info.param.name); });

// The unit cube's corners and one movable point inside it, far off centre.
TEST(Optimization, AnInnerPointPressedAgainstAFaceIsMovedOut) {
  std::vector<Point3> x;
  for (int i = 0; i < 8; ++i) x.push_back({double(i & 1), double(i >> 1 & 1), double(i >> 2 & 1)});
  x.push_back({0.97, 0.4, 0.55});
  const std::vector<Quad> quads = delaunay_tetrahedralize(x, {0.5, 0.5, 0.5}, 2.0, kNever);
  const WorkMesh before = make_mesh(x, quads, 8);
  ASSERT_LT(worst(before), 0.05);
  WorkMesh w = before;
  optimize(w, kNever);
  expect_kept(before, w);
  EXPECT_NE(w.coords[8], before.coords[8]);
  EXPECT_GT(worst(w), 0.2);
}

// A square's corners coplanar in truth, pulled apart in the working
// coordinates: the record on them, between the pyramid above (split along
// 0-2) and the one below (split along 1-3), is positive there, flat in
// truth, and must go. Corner 3 goes down: the diagonal 1-3 then lies under
// 0-2 and the sliver fits between the two pyramids (up, it would overlap
// the one above). No point may move: the removal of a diagonal leaves the
// octahedron in four records of 0.5, the best it has.
TEST(Optimization, ARecordFlatInTruthGoesFirst) {
  const std::vector<Point3> truth{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5, 0.5, 1}, {0.5, 0.5, -1}};
  std::vector<Point3> work = truth;
  work[3][2] = -1e-9;
  const std::vector<Quad> quads{{0, 1, 2, 3}, {0, 1, 2, 4}, {0, 2, 3, 4}, {0, 1, 3, 5}, {1, 2, 3, 5}};
  const WorkMesh before = make_mesh(truth, quads, 6, work);
  ASSERT_EQ(before.audit(), "");
  expect_tiles(before);
  ASSERT_EQ(worst(before), -1.0);
  WorkMesh w = before;
  optimize(w, kNever);
  expect_kept(before, w);
  EXPECT_NEAR(worst(w), 0.5, 1e-12);
  EXPECT_EQ(live(w), 4u);
}

// A closed cavity about a point: its faces turned so that a point inside
// makes positive cones.
struct ConeCavity {
  const char* name;
  std::vector<Vec3> points;
  std::vector<std::array<int, 3>> faces;  // counter-clockwise seen from outside
};

std::ostream& operator<<(std::ostream& os, const ConeCavity& c) { return os << c.name; }

ConeCavity icosahedron(const char* name, Vec3 stretch, Vec3 shift, double jitter, unsigned seed) {
  const double t = (1.0 + std::sqrt(5.0)) / 2.0;
  std::vector<Vec3> p{{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                      {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(1.0 - jitter, 1.0 + jitter);
  for (Vec3& v : p) {
    const double r = jitter > 0.0 ? u(rng) : 1.0;
    for (int k = 0; k < 3; ++k) v[k] = v[k] * r * stretch[k] + shift[k];
  }
  return {name, p, {{0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                    {11, 10, 2}, {10, 7, 6}, {7, 1, 8}, {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8},
                    {3, 8, 9}, {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1}}};
}

std::vector<Cone> cones_of(const ConeCavity& c) {
  std::vector<Cone> out;
  for (const auto& f : c.faces) out.push_back(cone_over(c.points[f[0]], c.points[f[2]], c.points[f[1]]));
  return out;
}

class ConesBound : public ::testing::TestWithParam<ConeCavity> {};

// Wherever the point stands with every cone positive, the worst cone is at
// most the bound; the ascent from the centre reaches no higher; the bound
// is no looser than the cavity's volume over the sum of its faces' longest
// edges cubed (the weights it starts from), and asked for one under a
// value above it, it still bounds.
TEST_P(ConesBound, HoldsWhereverThePointStands) {
  const ConeCavity& cavity = GetParam();
  const std::vector<Cone> cones = cones_of(cavity);
  const double bound = cones_bound(cones, -std::numeric_limits<double>::infinity());
  Vec3 lo = cavity.points[0], hi = lo, centre{0, 0, 0};
  for (const Vec3& v : cavity.points) {
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], v[k]), hi[k] = std::max(hi[k], v[k]);
    centre = add(centre, scaled(v, 1.0 / static_cast<double>(cavity.points.size())));
  }
  double six_volume = 0.0, cubes = 0.0;
  for (const Cone& c : cones) {
    six_volume += dot(sub(centre, c.a), c.n);
    cubes += c.fixed * std::sqrt(c.fixed);
  }
  const double at_centre = worst_of(cones, centre);
  ASSERT_GT(at_centre, 0.0);
  EXPECT_GE(bound, at_centre);
  EXPECT_LE(bound, kSqrt2 * six_volume / cubes * (1.0 + 1e-6));
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int inside = 0;
  for (int i = 0; i < 20000; ++i) {
    const Vec3 x{lo[0] + u(rng) * (hi[0] - lo[0]), lo[1] + u(rng) * (hi[1] - lo[1]), lo[2] + u(rng) * (hi[2] - lo[2])};
    const double w = worst_of(cones, x);
    if (!(w > 0.0)) continue;
    ++inside;
    EXPECT_LE(w, bound);
  }
  EXPECT_GT(inside, 1000);
  double worst = 0.0;
  ascend(cones, centre, 0.25 * (hi[0] - lo[0]), worst);
  EXPECT_LE(worst, bound);
  EXPECT_GE(worst, at_centre);
  const double early = cones_bound(cones, 2.0 * bound);
  EXPECT_LT(early, 2.0 * bound);
  EXPECT_GE(early, at_centre);
}

INSTANTIATE_TEST_SUITE_P(
    Cavities, ConesBound,
    ::testing::Values(icosahedron("regular", {1, 1, 1}, {0, 0, 0}, 0.0, 1),
                      icosahedron("jittered", {1, 1, 1}, {0, 0, 0}, 0.15, 2),
                      icosahedron("jittered_again", {1, 1, 1}, {0, 0, 0}, 0.15, 3),
                      icosahedron("flat", {1, 1, 0.01}, {0, 0, 0}, 0.05, 4),
                      icosahedron("needle", {20, 1, 1}, {0, 0, 0}, 0.05, 5),
                      icosahedron("far_in_millimetres", {1e-3, 1e-3, 1e-3}, {1e3, -2e3, 5e2}, 0.1, 6)),
    [](const auto& info) { return std::string(info.param.name); });

// Where the point is the centre of a regular cavity, no place is better:
// the bound is the worst there. A flat cavity's bound is as flat.
TEST(ConesBound, IsTightAtARegularCentreAndSmallInAFlatCavity) {
  const std::vector<Cone> regular = cones_of(icosahedron("regular", {1, 1, 1}, {0, 0, 0}, 0.0, 1));
  EXPECT_NEAR(cones_bound(regular, -1.0), worst_of(regular, {0, 0, 0}), 1e-9);
  const std::vector<Cone> flat = cones_of(icosahedron("flat", {1, 1, 0.01}, {0, 0, 0}, 0.0, 1));
  EXPECT_LT(cones_bound(flat, -1.0), 0.02);
}

}  // namespace
