#pragma once
// Solids whose envelope is a planar triangulation swept along a straight
// line (a disc or plate cut from a sketch, a revolved slab): the bottom
// triangulation, its copy moved by one vector on top, and a wall of two
// triangles on each boundary edge. Such a solid is filled by the prisms
// over the bottom triangles, each cut into three tetrahedra whose longest
// edges are those of its triangle (thin slabs: far better than a point of
// the fill between the faces, which halves the height of every face cell).
// A prism is cut by the diagonals of its three quads, each from the bottom
// of one end to the top of the other (an edge oriented from the first to
// the second); the walls' diagonals are the envelope's, the others follow a
// ranking of the points, or are set outward from one triangle so that only
// its prism turns round. A prism whose three edges turn round (a cycle: a
// fan whose walls all turn one way has one) cannot be cut: it takes a point
// at its middle and the cones of its eight triangles.
//
// Only the records are built here; whether they beat the mesh is the
// caller's to judge (a tall extrusion's prisms are worse than its fill).
#include <cstddef>
#include <vector>

#include "ops/mesher/volume/tet_mesh.hpp"

namespace quenlith::ops::mesher::vol {

// One way to fill the solid by prisms: its records (positively oriented on
// the working coordinates), on the mesh's points and on `points`, new
// points numbered from the mesh's point count on.
struct PrismFill {
  std::vector<Quad> cells;
  std::vector<Point3> points;
};

// The prism fills of the solid whose envelope is the faces flagged on the
// live records of `mesh` (on the points before `first_free`), one per
// ranking tried (at most `most`), then one per triangle tried as the one
// that turns round (a few), in a fixed order; none when the envelope is no
// extrusion.
std::vector<PrismFill> prism_fills(const TetMesh& mesh, PointIndex first_free, std::size_t most);

}  // namespace quenlith::ops::mesher::vol
