#pragma once
// Cavities: a closed region given by the triangles of its boundary, filled
// again with records. Boundary recovery takes out the records about a piece
// of the envelope that flips could not restore and fills each side of it
// afresh, the piece now among the sides' boundaries.
#include <span>
#include <vector>

#include "ops/mesher/volume/work_mesh.hpp"
#include "parallel/function_ref.hpp"

namespace quenlith::ops::mesher::vol {

// Fills the closed region bounded by `front` (each triangle turned so that
// the region lies on its positive side: orient3d(triangle, x) > 0 for x
// inside) with records, into `out`: of
//   1. the cones from each of its vertices that sees every triangle not
//      through it (a region star-shaped from its own vertex),
//   2. the Delaunay tetrahedralisation of its vertices (ties broken as the
//      mesh's), where it holds every triangle of the front: its records
//      inside the front,
// and
//   3. when `new_point`, the cones from a new point at the deepest place of
//      the triangles' half-spaces (a linear programme), appended to w's
//      points (not on the surface),
// those whose worst record (tet_shape) is best. Measured with the new point
// only where neither of the others works, the worst cell of the fanned
// cylinder of 512 segments at 1.0 in float32 fell from 1e-4 to 2e-14.
// Every record is positive (WorkMesh::positive). False, with nothing added,
// when no way works.
bool fill_region(WorkMesh& w, std::span<const Tri> front, std::vector<Quad>& out, bool new_point);

// Whether the records `made` (positive) bound exactly the region the
// records `old` bound: the faces of each set that no two of its records
// share, turned outwards, are the same, but for those `ignored` (faces on
// the boundary of what stands that the change may retriangulate in their
// plane). A replacement that passes fills the hole it leaves, no more and no
// less.
bool same_boundary(const TetMesh& mesh, std::span<const Record> old, std::span<const Quad> made,
                   parallel::FunctionRef<bool(const Tri&)> ignored);

// Whether every point of the records `old` but `apex` is a point of some
// record of `made`: a refill that leaves a point out loses it from the mesh
// (a point of the surface lost so leaves its subedges missing for good).
bool keeps_points(const TetMesh& mesh, std::span<const Record> old, std::span<const Quad> made, PointIndex apex);

// The point inside every face of a front (each turned to face into the
// region) deepest from their planes, within the box of the front's points;
// false when the kernel is empty.
bool deepest_inside(const WorkMesh& w, std::span<const Tri> front, Point3& x);

}  // namespace quenlith::ops::mesher::vol
