#pragma once
// The last check of a domain's mesh before anything of it is emitted, on the
// points the mesher worked on (the domain's own 2-D coordinates, without the
// perturbation): every triangle turns counter-clockwise, exactly (so its area
// is above zero); every edge is run by two triangles, once each way, that
// name each other as neighbours, but for the boundary segments, each run by
// one triangle in its own direction; and the triangles' areas add up to the
// domain's, to rounding. The first two say that the triangles tile the domain
// (their boundary is the contour and none is turned over, so each point inside
// is covered once); the construction guarantees it, this makes sure. The
// quadrilaterals paired from them are checked after: strictly convex, and
// made of the triangles.
//
// Failure: "triangulate_surface: internal check failed — {}" with what failed.
// Time: linear in the cells, on the worker pool (the triangles' neighbours
// lie close by in the inside mesh's storage).
#include <span>

#include "ops/mesher/triangulate_surface/constrain.hpp"
#include "ops/mesher/triangulate_surface/improve.hpp"
#include "ops/mesher/triangulate_surface/inside_mesh.hpp"

namespace quenlith::ops::mesher::tri {

// The inside mesh of a domain whose boundary points (the first of the
// Triangulation's) are joined by `segments`, each directed with the domain on
// its left (loops that meet at points share them: a point may start several).
void check_inside_mesh(const InsideMesh& mesh, std::span<const Segment> segments);
// The pairing of the final triangles `f` into `quads` and `leftover`.
void check_quads(std::span<const Point2> points, std::span<const Triple> f, std::span<const Quad> quads,
                 std::span<const Triple> leftover);

}  // namespace quenlith::ops::mesher::tri
