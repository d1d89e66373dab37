#pragma once
// One point put into the records by splitting what holds it, then flips
// towards the Delaunay records about it: the insertion of the points that
// boundary recovery makes, which must keep every envelope face and edge
// already recovered (a Bowyer-Watson cavity would take them out).
#include "ops/mesher/volume/work_mesh.hpp"

namespace quenlith::ops::mesher::vol {

// Inserts point p (already in the point lists): the record holding it
// (found by a walk from `hint`, a live record) is split in four, or the two
// records on the face it lies on in six, or the ring of the edge it lies on
// in twice as many; then each face opposite p whose record across holds p
// in its sphere is flipped (2-3, or 3-2 about an edge of that face), unless
// that takes out a constrained face or a held edge. Returns false, with the
// mesh unchanged, when p lies on a constrained face, a held edge or a point,
// outside every record, or when a record the split makes would not be
// positive (WorkMesh::positive).
bool insert_point(WorkMesh& w, PointIndex p, Record hint);

// Inserts p by splitting the given simplex, wherever p lies near it: the
// ring of records about the edge (u, v) (each record split in two), or the
// two records on face k of record r (split in three each). Then the flips
// of insert_point. False, with the mesh unchanged, when the edge is held or
// on a constrained face, the face is constrained, or a record made would
// not be positive.
bool insert_on_edge(WorkMesh& w, PointIndex p, PointIndex u, PointIndex v);
bool insert_on_face(WorkMesh& w, PointIndex p, Record r, int k);

// The live record whose closure holds the working point x, by a walk from
// `hint` (a linear scan when the walk fails); -1 when none does.
Record locate(const WorkMesh& w, const Point3& x, Record hint);

}  // namespace quenlith::ops::mesher::vol
