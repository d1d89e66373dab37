// The mending of flat cells that the envelope does not force: a point inside
// at the cell's own scale, the mesh sound and the same bits on any number of
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "ops/mesher/volume/final_check.hpp"
#include "ops/mesher/volume/flat_cells.hpp"
#include "ops/mesher/volume/quality.hpp"
#include "ops/mesher/volume/tet_mesh.hpp"
#include "parallel/pool.hpp"

namespace {

using namespace quenlith::ops::mesher;
using namespace quenlith::ops::mesher::vol;

const quenlith::store::InterruptCheck kNever;

// A box [0, a] x [0, b] x [0, c] as 12 outward triangles, filled by the
// cones of its faces from `apex` (point 8): a linked mesh whose live records
// are exactly the solid.
struct Coned {
  std::vector<Tri> faces;
  TetMesh mesh;
  std::vector<Point3> coords;
};

Coned coned_box(double a, double b, double c, const Point3& apex) {
  Coned out;
  std::vector<Point3> points;
  for (int x = 0; x < 2; ++x)
    for (int y = 0; y < 2; ++y)
      for (int z = 0; z < 2; ++z) points.push_back({x ? a : 0.0, y ? b : 0.0, z ? c : 0.0});
  auto id = [](int x, int y, int z) { return static_cast<PointIndex>(4 * x + 2 * y + z); };
  const std::vector<std::array<PointIndex, 4>> quads{
      {id(0, 0, 0), id(0, 1, 0), id(1, 1, 0), id(1, 0, 0)}, {id(0, 0, 1), id(1, 0, 1), id(1, 1, 1), id(0, 1, 1)},
      {id(0, 0, 0), id(1, 0, 0), id(1, 0, 1), id(0, 0, 1)}, {id(0, 1, 0), id(0, 1, 1), id(1, 1, 1), id(1, 1, 0)},
      {id(0, 0, 0), id(0, 0, 1), id(0, 1, 1), id(0, 1, 0)}, {id(1, 0, 0), id(1, 1, 0), id(1, 1, 1), id(1, 0, 1)}};
  for (const auto& q : quads) {
    out.faces.push_back({q[0], q[1], q[2]});
    out.faces.push_back({q[0], q[2], q[3]});
  }
  points.push_back(apex);
  out.mesh.points = points;
  for (const Tri& f : out.faces) {
    Tet t;
    t.v = {f[0], f[1], f[2], 8};
    if (orient3d_sign(points[f[0]], points[f[1]], points[f[2]], apex) < 0.0) std::swap(t.v[0], t.v[1]);
    out.mesh.tets.push_back(t);
  }
  tet_adjacency(out.mesh);
  for (Tet& t : out.mesh.tets) t.c[3] = true;
  out.mesh.inside.assign(out.mesh.tets.size(), 1);
  out.coords = points;
  return out;
}

double worst(const TetMesh& m) {
  double least = 1.0;
  for (const Tet& t : m.tets)
    if (!t.dead) least = std::min(least, tet_shape(m.point(t.v[0]), m.point(t.v[1]), m.point(t.v[2]), m.point(t.v[3])));
  return least;
}

double volume(const TetMesh& m) {
  double sum = 0.0;
  for (const Tet& t : m.tets)
    if (!t.dead) sum += triple_product(m.point(t.v[0]), m.point(t.v[1]), m.point(t.v[2]), m.point(t.v[3])) / 6.0;
  return sum;
}

TEST(VolumeFlatCells, ACellWithRoomAboveItGetsAPointAndTheMeshStaysSound) {
  // The cones from a point a thousandth above the bottom: the two on the
  // bottom are flat, and nothing forces them (the box is a unit cube).
  Coned c = coned_box(1.0, 1.0, 1.0, {0.55, 0.45, 1e-3});
  ASSERT_LT(worst(c.mesh), kFlatCell);
  ASSERT_NO_THROW(check_result(c.mesh, c.coords, c.faces));
  const std::size_t made = mend_flat_cells(c.mesh, c.coords, 8, Frame{}, kNever);
  EXPECT_GE(made, 1u);
  EXPECT_EQ(c.coords.size(), c.mesh.points.size());
  EXPECT_GE(worst(c.mesh), kFlatCell);
  EXPECT_NEAR(volume(c.mesh), 1.0, 1e-12);
  EXPECT_NO_THROW(check_result(c.mesh, c.coords, c.faces));
}

TEST(VolumeFlatCells, CellsAThinEnvelopeForcesAreLeftAsTheyAre) {
  // A plate a millionth thick: every cone is flat, and forced.
  Coned c = coned_box(1.0, 1.0, 1e-6, {0.55, 0.45, 5e-7});
  const std::size_t records = c.mesh.tets.size(), points = c.mesh.points.size();
  EXPECT_EQ(mend_flat_cells(c.mesh, c.coords, 8, Frame{}, kNever), 0u);
  EXPECT_EQ(c.mesh.tets.size(), records);
  EXPECT_EQ(c.mesh.points.size(), points);
  EXPECT_EQ(c.coords.size(), points);
}

TEST(VolumeFlatCells, SameBitsOnOneThreadAndOnAll) {
  // A long box coned from near one side, in a working frame: the points
  // made, their true coordinates and the records are the same bits.
  auto run = [] {
    Coned c = coned_box(10.0, 1.0, 1.0, {5.1, 0.02, 0.47});
    const Frame frame{{-3.0, 2.0, 0.5}, 0.125};
    for (Point3& p : c.coords) p = frame.to_true(p);
    EXPECT_GE(mend_flat_cells(c.mesh, c.coords, 8, frame, kNever), 1u);
    EXPECT_GE(worst(c.mesh), kFlatCell);
    EXPECT_NO_THROW(check_result(c.mesh, c.coords, c.faces));
    return c;
  };
  Coned one;
  {
    quenlith::parallel::ThreadLimit limit(1);
    one = run();
  }
  const Coned all = run();
  EXPECT_EQ(one.mesh.points, all.mesh.points);
  EXPECT_EQ(one.coords, all.coords);
  ASSERT_EQ(one.mesh.tets.size(), all.mesh.tets.size());
  for (std::size_t r = 0; r < one.mesh.tets.size(); ++r) {
    EXPECT_EQ(one.mesh.tets[r].v, all.mesh.tets[r].v);
    EXPECT_EQ(one.mesh.tets[r].dead, all.mesh.tets[r].dead);
  }
}

}  // namespace
