#pragma once
// Suppression: the points recovery put on the envelope are moved inside, so
// that the solid's boundary is exactly the envelope and its nodes the
// envelope's own.
//
// Takes: a WorkMesh holding the solid alone (pruned: its surface faces
// constrained, with no neighbour), points flagged on_surface, the surface's
// subfaces around them.
//
// Does, for each such point s in index order: in each envelope face about
// s, the subfaces around s are triangulated again without it (once the last
// point of a face has gone, the face is whole again): of the triangulations
// of their polygon whose triangles turn strictly as the face does in its
// plane, the one whose worst triangle is best shaped, by dynamic programming.
// Another point recovery put on the face's edge is a corner flat in truth;
// a triangle on it and its neighbours along the edge is flat but for
// rounding, tilted anyhow about the edge, and s may lie beyond its plane,
// where no point near s sees it: such a triangle is made only when nothing
// else tiles the polygon. Then the records around s give way to the cones,
// from a new point p inside the solid near s, over the faces of their
// boundary that do not hold s and over the new subfaces. p is tried along
// the mean inward normal of the faces about s (one face's normal where the
// mean is short), at heights halving from half the shortest edge at s, then
// towards the centroid of each record about s, at shares halving from half
// the way (where the envelope folds back at s its faces' normals are
// opposed; the way to a record's centroid stays inside that record), then,
// where the mean was short, along it: it points into a fold's wedge
// narrower than the records about s are thin. Where p does not see a face
// of the boundary strictly, the
// record beyond it joins (never across the surface). A point for which no
// try works is left as it was and tried again after the others, pass after
// pass while a pass takes any off: its cavity may reach a record flat on the
// surface (four points recovery put in one envelope plane, tilted outwards
// by the working coordinates' rounding, its constrained face seen from
// inside by no point), which goes once the points on that plane are off.
//
// Guarantees: no point flagged on_surface stays in a record; the live
// subfaces are the envelope's faces; every record is positive on both
// coordinates. The cells about the new points are often thin: the
// optimisation stage moves those points.
//
// May refuse: with an internal-check message when a pass over the points
// left takes none off (a point close enough to s sees the star and the new
// subfaces unless one of them is flat but for rounding), or when no
// triangulation of a face's polygon turns right.
#include "ops/mesher/volume/work_mesh.hpp"
#include "store/interrupt.hpp"

namespace quenlith::ops::mesher::vol {

void suppress_surface_points(WorkMesh& w, const store::InterruptCheck& interrupt);

}  // namespace quenlith::ops::mesher::vol
