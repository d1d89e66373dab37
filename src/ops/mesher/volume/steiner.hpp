#pragma once
// Boundary recovery with Steiner points, for what the flips of recover.hpp
// leave missing (a Schönhardt-type polyhedron, twisted prisms as CAD strips
// make them, flat faces whose diagonals the Delaunay phase did not pick).
//
// conform_surface works in rounds: each envelope face with a piece missing
// is recovered whole when the edges around it are there (recover_face_groups:
// its cavity refilled on both sides, with a new point inside a side that its
// own vertices cannot fill); a missing subedge on an envelope edge is split
// (at a power-of-two distance from an envelope point, else at its middle),
// the point inserted or coned into the records in the edge's way; the pieces
// of each face are kept Delaunay in its plane. The points so made on edges lie
// on the envelope; once the outside is gone, relocate_steiner_points takes
// each one out again: the records around it are removed, the subfaces around
// it are triangulated again without it (so the envelope's own faces come back
// once the last point of a face has gone), and the cavity is coned from a new
// point strictly inside the volume, which the cavity's every face sees. The
// output thus has exactly the envelope as its boundary and adds nodes only
// inside.
#include <cstdint>
#include <span>
#include <vector>

#include "ops/mesher/volume/recover.hpp"
#include "ops/mesher/volume/tet_mesh.hpp"
#include "ops/mesher/volume/work_mesh.hpp"
#include "store/interrupt.hpp"

namespace quenlith::ops::mesher::vol {

// The envelope as recovery sees it: subfaces, each inside one envelope face
// and oriented as it.
struct Surface {
  std::vector<Tri> envelope;          // the envelope's faces, by origin
  std::vector<Tri> faces;
  std::vector<std::uint32_t> origin;  // the envelope face of each subface
  std::vector<std::uint8_t> dead;     // subfaces split or replaced
  // The caller's names of the envelope's points (their indices when empty):
  // a refusal names the envelope face a subface lies on, as the user knows it.
  std::span<const std::uint32_t> names;

  static Surface of(std::span<const Tri> envelope, std::span<const std::uint32_t> names = {});
  // The live subfaces; `index`, when given, receives each one's subface index.
  std::vector<Tri> live(std::vector<std::uint32_t>* index = nullptr) const;
};

// Refuses the envelope with the unrecoverable-face message, naming the
// envelope face that `subface` lies on (never a point recovery made).
[[noreturn]] void refuse_unrecoverable(const Surface& surface, std::uint32_t subface);

// A point strictly inside every face of a front (each turned to face into
// the region), the deepest point of their half-spaces, taken when the exact
// tests agree on the working and the true coordinates: appended to
// mesh.points and `coords`, its index returned (-1 for none).
InteriorPoint interior_points(TetMesh& mesh, std::vector<Point3>& coords, const Frame& frame);
// The point x (working coordinates) where the exact tests agree on the
// working and the true coordinates that it lies strictly inside every face
// of a front: appended as interior_points appends.
PointAt points_at(TetMesh& mesh, std::vector<Point3>& coords, const Frame& frame);

// Recovers faces and splits subedges until every subface is a face of the
// tetrahedralisation;
// each new point is appended to mesh.points (working) and `coords` (true),
// which must have the same length. `surface` is as Surface::of made it. Each
// round the subfaces already held are constrained before the points go in
// (never taken out again), no record is made flat on a plane of the
// envelope (see SurfacePlanes), and a face the tetrahedralisation tiles with
// faces on its own points takes them as its subfaces. Polls `interrupt` once
// per round. Fails with the unrecoverable-face message when the splits run
// past a budget or keep growing. The flips between rounds spend `flips` (see
// recover_edges).
// How a split point goes into the tetrahedralisation: by the insertion's
// cavity (the records about it stay Delaunay); coned into the records in its
// edge's way when it sees them all, for the pieces of edges split before
// (ConeAgain) or for every split (Cone), which joins the edge's pieces at
// once where insertions keep missing them.
// With `planar`, each round ends by flipping in the missing subedges that
// lie on a plane of the tetrahedralisation's faces (recover_planar_edges):
// a split point on a flat face that the records there triangulate
// otherwise.
// Segments: the mesh is the plain Delaunay tetrahedralisation of its points
// (no flip since); the subedges on envelope edges are split first, by
// insertion, until each is an edge, and faces are refilled from the
// Delaunay records of each side's own vertices.
enum class SplitWay : std::uint8_t { Insert, ConeAgain, Cone, Segments };
void conform_surface(TetMesh& mesh, std::vector<Point3>& coords, Surface& surface, const Frame& frame,
                     const store::InterruptCheck& interrupt, bool literal = false, std::int64_t* flips = nullptr,
                     SplitWay way = SplitWay::Insert, bool planar = false);

// Moves every point from `first` on that lies on the surface into the
// interior, on a mesh whose live records are exactly the inside ones (faces
// on the surface constrained, with no neighbour). New points are appended as
// above; the old ones stay in the lists, used by no record. Fails when a point
// cannot be moved (never seen: a point close enough to the old one always
// qualifies).
void relocate_steiner_points(TetMesh& mesh, std::vector<Point3>& coords, Surface& surface, const Frame& frame,
                             PointIndex first, const store::InterruptCheck& interrupt);

// The share of the distinct edges of `faces` that no live record of `mesh`
// has as an edge (0 when there is none).
double missing_edge_share(const TetMesh& mesh, std::span<const Tri> faces);

// Fills an envelope each of whose parts (faces joined across edges) one
// point inside sees whole (star-shaped solids: convex shapes, thin plates
// whose nodes moved a little, shallow dents), no part inside another: the
// records become the cones of each part's faces from its point, the points
// appended to mesh.points and `coords`, every record inside, its envelope
// face constrained, nothing outside. A part's point is the centre of its
// box, its centroid or else (up to a few thousand faces) the deepest point
// of its faces' half-spaces, taken when the exact tests on both working and
// true coordinates find it strictly inside every face. Returns false, with
// the mesh unchanged, when some part has none or lies inside another.
// `faces`: the envelope, either turn. Polls `interrupt` once per part.
bool cone_from_kernel(TetMesh& mesh, std::vector<Point3>& coords, std::span<const Tri> faces, const Frame& frame,
                      const store::InterruptCheck& interrupt);

}  // namespace quenlith::ops::mesher::vol
