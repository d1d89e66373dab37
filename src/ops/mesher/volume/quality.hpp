#pragma once
// Quality improvement of the volume mesher's tetrahedra, after the fill: on a
// mesh whose live records are exactly the solid (surface faces constrained,
// with no neighbour), badly shaped records (slivers, caps, needles) are
// removed by local moves that each raise the worst quality of the records
// they touch:
//   - edge removal: the ring of records around an interior edge is replaced
//     by the best triangulation of the ring polygon coned to the edge's two
//     ends (a 3-2 flip for a ring of three, up to rings of eight);
//   - face flips: two records on an interior face become three around the
//     segment joining their apexes (2-3);
//   - smoothing: a point off the envelope moves towards the centroid of its
//     neighbours, or part of the way, when every record around it stays
//     positive and its worst quality rises.
// Envelope points never move and the surface faces stay: the boundary is
// still exactly the envelope. Each pass makes the moves of its bad records,
// then of their points, in list order, each as planned on the mesh of its
// turn (plans drawn ahead in parallel serve while nothing they read has
// changed). Every move is decided by exact orientation tests on the working
// coordinates, so the result is the same bits on every run and for any
// number of threads.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "ops/mesher/volume/measure.hpp"
#include "ops/mesher/volume/steiner.hpp"
#include "ops/mesher/volume/tet_mesh.hpp"
#include "store/interrupt.hpp"

namespace quenlith::ops::mesher::vol {

// The most a tetrahedron on the triangle (a, b, c) can measure by tet_shape,
// whatever its apex in the box `box` (least and greatest corners):
// 2 sqrt(2) A min(H, l) / l^3 (A the triangle's area, l its longest edge, H
// the farthest a corner of the box lies from its plane), since the apex's
// height is at most H and at most the tetrahedron's longest edge, itself at
// least l; a little more, so that roundings never bring it below a measure
// it bounds. No bound (infinity) on a triangle whose area or edges round to
// zero.
double face_ceiling(const Point3& a, const Point3& b, const Point3& c, const std::array<Point3, 2>& box) noexcept;

// The best way to take out the free point v, strictly inside the solid and
// a vertex of record r, with no new point: its star merged into one of its
// neighbours, emptied one point of its boundary at a time, or refilled by
// the Delaunay tetrahedralisation of its boundary's points. Returns the
// worst measure of the records made, above the worst of the star, with the
// star in `old` and the records that fill it in `made`; or -1 (none, or v
// not inside). Reads `mesh` and `coords` only.
double plan_point_removal(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                          const std::array<Point3, 2>& box, PointIndex v, Record r, std::vector<Record>& old,
                          std::vector<Quad>& made);

// How a caller values a record that a flip would make: its vertices, which
// of its faces (opposite each vertex) are the envelope's, and a floor; the
// value where above the floor, else any value not above it (the record not
// positive on both coordinates: never above it).
using FlipValue = std::function<double(const Quad&, const std::array<bool, 4>&, double)>;

// The best edge removal (the ring of records about an edge of record r,
// retriangulated and coned to the edge's ends) or 2-3 flip (r and a
// neighbour across an inner face) that takes r out, a move valued by the
// least `value` of the records it makes. Returns that value, above `bar`,
// with the records replaced in `old` and those made in `made`; or -inf
// (none above `bar`). Reads `mesh` only.
double plan_flip_out(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame, Record r,
                     double bar, const FlipValue& value, std::vector<Record>& old, std::vector<Quad>& made);

// What improve_quality's passes leave, before its repairs: the mesh, the
// worst measure the first passes left, and the mesh they left where it
// holds a flat record (the repairs may go back to it).
struct PassedQuality {
  TetMesh mesh;
  std::vector<Point3> coords;
  double before = 0.0;
  std::optional<TetMesh> flat_mesh;
  std::vector<Point3> flat_coords;
};

// Improves the records of `mesh` in place. Points from `first_free` on may
// move; their true coordinates in `coords` follow through `frame`. Points
// from `first_free` up to `kept_end` (a lattice that holds a size) are left
// to the passes alone: the repairs neither move them nor take them out, so
// that what they leave keeps the lattice's spacing. Polls `interrupt` once
// per pass. With `passed`, what the passes left goes there too: they do
// not depend on kept_end, and a second improvement of the same mesh with
// another one starts from there (resume_quality), as the same bits.
void improve_quality(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                     const store::InterruptCheck& interrupt, PointIndex kept_end = 0,
                     PassedQuality* passed = nullptr);

// improve_quality of the mesh `passed` was taken from, with `kept_end`,
// from where its passes left it: the result in `mesh` and `coords`.
void resume_quality(PassedQuality passed, TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free,
                    const Frame& frame, const store::InterruptCheck& interrupt, PointIndex kept_end);

}  // namespace quenlith::ops::mesher::vol
