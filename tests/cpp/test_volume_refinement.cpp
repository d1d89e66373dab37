// The volume mesher's refinement stage on a hand-made solid: a box whose
// corners are the envelope, a lattice inside it, the Delaunay records of
// both. What must hold after the stage, at a size and without one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "ops/mesher/predicates.hpp"
#include "ops/mesher/volume/optimization.hpp"
#include "ops/mesher/volume/refinement.hpp"
#include "ops/mesher/volume/tet_mesh.hpp"
#include "ops/mesher/volume/work_mesh.hpp"
#include "volume_work_mesh.hpp"
#include "parallel/pool.hpp"

namespace {

using namespace quenlith::ops::mesher;
using namespace quenlith::ops::mesher::vol;
using quenlith::testing::kNever;
using quenlith::testing::surface_of;

// The box [0, a] x [0, b] x [0, c] in working units, its corners the
// envelope (or, with `cuts`, every point of its sides on a grid of 1 / cuts:
// a surface that fine), the integer points inside it at h / 2 or more from
// its faces (h one working unit) the lattice, four super vertices after them
// as the pipeline has; true = origin + unit * working. Pruned: the hull's
// faces (two per side of the box, or two per square of the grid) are the
// constrained surface.
WorkMesh lattice_box(const std::array<double, 3>& box, const Frame& frame, int cuts = 0) {
  const auto [a, b, c] = box;
  std::vector<Point3> work;
  if (cuts == 0) {
    for (int k = 0; k < 8; ++k) work.push_back({(k & 1) * a, (k >> 1 & 1) * b, (k >> 2 & 1) * c});
  } else {
    const auto steps = [&](double side) { return static_cast<int>(std::lround(side * cuts)); };
    const int na = steps(a), nb = steps(b), nc = steps(c);
    for (int i = 0; i <= na; ++i)
      for (int j = 0; j <= nb; ++j)
        for (int k = 0; k <= nc; ++k)
          if (i == 0 || j == 0 || k == 0 || i == na || j == nb || k == nc)
            work.push_back({1.0 * i / cuts, 1.0 * j / cuts, 1.0 * k / cuts});
  }
  const auto envelope = static_cast<PointIndex>(work.size());
  for (int i = 1; i <= a - 0.5; ++i)
    for (int j = 1; j <= b - 0.5; ++j)
      for (int k = 1; k <= c - 0.5; ++k) work.push_back({1.0 * i, 1.0 * j, 1.0 * k});
  const auto super = static_cast<PointIndex>(work.size());
  const Point3 centre{0.5 * a, 0.5 * b, 0.5 * c};
  const double extent = std::max({a, b, c});
  std::vector<Quad> quads = delaunay_tetrahedralize(work, centre, extent, kNever);
  work = with_super_vertices(work, centre, extent);

  WorkMesh w;
  w.mesh.points = work;
  w.mesh.super = super;
  w.frame = frame;
  w.n_envelope = envelope;
  w.first_added = super + 4;
  for (const Point3& p : work) w.coords.push_back(frame.to_true(p));
  w.on_surface.assign(work.size(), 0);
  quenlith::testing::set_pruned_records(w, std::move(quads));
  return w;
}

double volume(const WorkMesh& w) {
  double v = 0.0;
  for (const Tet& t : w.mesh.tets)
    if (!t.dead) v += triple_product(w.coords[t.v[0]], w.coords[t.v[1]], w.coords[t.v[2]], w.coords[t.v[3]]) / 6.0;
  return v;
}

double distance(const Point3& p, const Point3& q) {
  return std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
}

// The circumradius of four points (working units), by the 3 x 3 solve of
// the centre's equations |x - a|^2 = |x - p|^2.
double circumradius(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  std::array<std::array<double, 4>, 3> m;
  const std::array<const Point3*, 3> rows{&b, &c, &d};
  for (int i = 0; i < 3; ++i) {
    const Point3& p = *rows[i];
    double rhs = 0.0;
    for (int k = 0; k < 3; ++k) {
      m[i][k] = 2.0 * (p[k] - a[k]);
      rhs += p[k] * p[k] - a[k] * a[k];
    }
    m[i][3] = rhs;
  }
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int i = col + 1; i < 3; ++i)
      if (std::fabs(m[i][col]) > std::fabs(m[pivot][col])) pivot = i;
    std::swap(m[col], m[pivot]);
    for (int i = 0; i < 3; ++i) {
      if (i == col) continue;
      const double f = m[i][col] / m[col][col];
      for (int k = col; k < 4; ++k) m[i][k] -= f * m[col][k];
    }
  }
  const Point3 x{m[0][3] / m[0][0], m[1][3] / m[1][1], m[2][3] / m[2][2]};
  return distance(x, a);
}

struct RefineCase {
  const char* name;
  std::array<double, 3> box;
  Frame frame;
  double h;  // true units
  bool sized;
};

class Refinement : public ::testing::TestWithParam<RefineCase> {};

TEST_P(Refinement, KeepsTheSurfaceAndPutsPointsInsideAtTheSize) {
  const RefineCase& c = GetParam();
  const WorkMesh before = lattice_box(c.box, c.frame);
  ASSERT_EQ(before.audit(), "");
  WorkMesh w = lattice_box(c.box, c.frame);
  refine(w, c.h, c.sized, kNever);
  const double hw = c.h / c.frame.unit;

  // Sound, the surface and the solid as they were, the envelope unmoved.
  EXPECT_EQ(w.audit(), "");
  EXPECT_EQ(surface_of(w), surface_of(before));
  EXPECT_EQ(w.surface.live(), before.surface.live());
  EXPECT_NEAR(volume(w), volume(before), 1e-12 * volume(before));
  for (PointIndex p = 0; p < before.mesh.points.size(); ++p) {
    EXPECT_EQ(w.mesh.points[p], before.mesh.points[p]) << p;
    EXPECT_EQ(w.coords[p], before.coords[p]) << p;
  }
  ASSERT_EQ(w.coords.size(), w.mesh.points.size());

  std::vector<std::uint8_t> used(w.mesh.points.size(), 0);
  for (const Tet& t : w.mesh.tets)
    if (!t.dead)
      for (const PointIndex v : t.v) used[v] = 1;
  for (PointIndex p = before.first_added; p < w.mesh.points.size(); ++p) {
    if (!used[p]) continue;
    const Point3& x = w.point(p);
    // Inside, and no nearer the surface than the share of the size it keeps
    // (the box's faces are far wider than that).
    double gap = std::numeric_limits<double>::infinity();
    for (std::size_t d = 0; d < 3; ++d) gap = std::min({gap, x[d], c.box[d] - x[d]});
    EXPECT_GE(gap, kSurfaceGap * hw * (1.0 - 1e-9)) << p;
    // Its true coordinates follow the frame.
    const Point3 truth = w.frame.to_true(x);
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(w.coords[p][d], truth[d], 1e-12 * c.frame.unit) << p;
  }

  for (const Tet& t : w.mesh.tets) {
    if (t.dead) continue;
    const Point3 &a = w.point(t.v[0]), &b = w.point(t.v[1]), &cc = w.point(t.v[2]), &d = w.point(t.v[3]);
    const double radius = circumradius(a, b, cc, d);
    double shortest = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) {
        const double l = distance(w.point(t.v[i]), w.point(t.v[j]));
        shortest = std::min(shortest, l);
        // Edges between two points inside: at most twice the size.
        if (c.sized && t.v[i] >= w.n_envelope && t.v[j] >= w.n_envelope) {
          EXPECT_LE(l, 2.0 * kSizeRadius * hw * (1.0 + 1e-9));
        }
      }
    // Records of points inside alone: within the size and the radius-edge
    // bound (those with an envelope point are as large as a surface coarser
    // than the size forces).
    if (std::any_of(t.v.begin(), t.v.end(), [&](PointIndex v) { return v < w.n_envelope; })) continue;
    if (c.sized) {
      EXPECT_LE(radius, kSizeRadius * hw * (1.0 + 1e-9));
    }
    EXPECT_LE(radius / shortest, kRadiusEdge * (1.0 + 1e-9));
  }
}

// The same points, coordinates and records, bit for bit.
void expect_same_bits(const WorkMesh& one, const WorkMesh& all) {
  EXPECT_EQ(one.mesh.points, all.mesh.points);
  EXPECT_EQ(one.coords, all.coords);
  ASSERT_EQ(one.mesh.tets.size(), all.mesh.tets.size());
  for (std::size_t r = 0; r < all.mesh.tets.size(); ++r) {
    EXPECT_EQ(one.mesh.tets[r].dead, all.mesh.tets[r].dead) << r;
    if (!all.mesh.tets[r].dead) {
      EXPECT_EQ(one.mesh.tets[r].v, all.mesh.tets[r].v) << r;
    }
  }
}

TEST_P(Refinement, TheSameBitsOnOneThreadAndAll) {
  const RefineCase& c = GetParam();
  WorkMesh all = lattice_box(c.box, c.frame);
  refine(all, c.h, c.sized, kNever);
  WorkMesh one = lattice_box(c.box, c.frame);
  {
    quenlith::parallel::ThreadLimit limit(1);
    refine(one, c.h, c.sized, kNever);
  }
  expect_same_bits(one, all);
}

// The optimiser plans moves ahead on other threads and uses a plan only
// where it is the one the record's turn would make: the band beside a
// surface finer than the lattice holds thousands of records below its
// target, near enough each other that many plans made ahead are spoilt by
// the moves before them.
TEST(VolumeOptimization, TheSameBitsOnOneThreadAndAll) {
  const auto filled = [] {
    WorkMesh w = lattice_box({9, 7, 6}, Frame{{0.5, -1.0, 2.0}, 0.5}, 3);
    refine(w, 1.0, true, kNever);
    return w;
  };
  WorkMesh all = filled();
  const auto worst = [](const WorkMesh& w) {
    double m = 1.0;
    for (const Tet& t : w.mesh.tets)
      if (!t.dead) m = std::min(m, optimization_measure(w, t.v));
    return m;
  };
  const double before = worst(all);
  ASSERT_LT(before, kOptimizationTarget);
  optimize(all, kNever);
  EXPECT_GT(worst(all), before);
  EXPECT_EQ(all.audit(), "");
  WorkMesh one = filled();
  {
    quenlith::parallel::ThreadLimit limit(1);
    optimize(one, kNever);
  }
  expect_same_bits(one, all);
}

INSTANTIATE_TEST_SUITE_P(
    Volume, Refinement,
    ::testing::Values(
        // The lattice at the size: the band between it and the surface.
        RefineCase{"at_the_lattice_size", {4, 3, 3}, Frame{{0, 0, 0}, 1.0}, 1.0, true},
        // Records enough for the parallel scans to cut them in chunks.
        RefineCase{"a_larger_box", {14, 11, 9}, Frame{{0, 0, 0}, 1.0}, 1.0, true},
        RefineCase{"at_the_lattice_size_in_a_frame", {3, 3, 5}, Frame{{-1.5, 2.0, 0.25}, 0.25}, 0.25, true},
        // Sides no whole number of steps (a unit cube at 0.15): the band's
        // centres a sixth of a step from the surface are refused.
        RefineCase{"margins_uneven", {20.0 / 3.0, 20.0 / 3.0, 20.0 / 3.0}, Frame{{0, 0, 0}, 1.0}, 1.0, true},
        // A size finer than the lattice: the queue alone.
        RefineCase{"finer_than_the_lattice", {3, 3, 3}, Frame{{0, 0, 0}, 1.0}, 0.6, true},
        // No size: the radius-edge bound alone.
        RefineCase{"without_a_size", {4, 3, 3}, Frame{{0, 0, 0}, 1.0}, 1.0, false}),
    [](const ::testing::TestParamInfo<RefineCase>& info) { return std::string(info.param.name); });

// The band: at the lattice's size, beside a surface finer than it (squares
// of an eighth: the faces' circles far under h / 2), every centre of a
// lattice cube lacking a corner is a point of the mesh (none is nearer the
// surface than h / 2 in a box of whole cubes), so that the spacing holds up
// to the surface. Many small records lie within a size of each centre: the
// faces near a point are found whatever their number.
TEST(VolumeRefinement, TheBandHoldsTheCentresOfTheCubesTheLatticeLeavesOpen) {
  const int a = 4, b = 3, c = 3;
  WorkMesh w = lattice_box({a, b, c}, Frame{{0, 0, 0}, 1.0}, 8);
  ASSERT_EQ(w.audit(), "");
  refine(w, 1.0, true, kNever);
  EXPECT_EQ(w.audit(), "");
  std::set<std::array<double, 3>> live_points;
  for (const Tet& t : w.mesh.tets)
    if (!t.dead)
      for (const PointIndex v : t.v) live_points.insert(w.point(v));
  for (int i = 0; i < a; ++i)
    for (int j = 0; j < b; ++j)
      for (int k = 0; k < c; ++k) {
        const bool whole = i > 0 && j > 0 && k > 0 && i + 1 < a && j + 1 < b && k + 1 < c;
        if (whole) continue;
        const Point3 centre{i + 0.5, j + 0.5, k + 0.5};
        EXPECT_TRUE(live_points.count(centre)) << i << " " << j << " " << k;
      }
}

// A slab thinner than twice the size, each side two faces far wider than
// it: no point fits a size from both sides, so none is put in (the band's
// centres and the circumcentres all lie nearer a face); the records against
// the faces reach across to the lattice's one layer or the far side, rather
// than cone them from a point half a size in.
TEST(VolumeRefinement, NoPointComesNearerACoarseFaceThanTheSize) {
  WorkMesh w = lattice_box({6, 5, 1.5}, Frame{{0, 0, 0}, 1.0});
  const auto before = w.mesh.points.size();
  refine(w, 1.0, true, kNever);
  EXPECT_EQ(w.audit(), "");
  EXPECT_EQ(w.mesh.points.size(), before);
}

}  // namespace
