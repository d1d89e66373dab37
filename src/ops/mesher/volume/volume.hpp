#pragma once
// volume: fills the inside of a closed, consistently oriented TRI3 surface (the
// envelope) with TET4 cells. The envelope's nodes are the boundary nodes; new
// interior nodes, spaced by a target edge length, are added to the envelope's
// Coords; no node is ever added on the boundary: the output's boundary is
// exactly the envelope. An envelope that crosses itself bounds no solid and is
// refused.
//
// Stages, each a unit of its own with its contract at its head (docs/volume.md
// is the map): the checks of the envelope (closed, oriented, not crossing
// itself, not degenerate); the interior lattice at the size (fill); the
// Delaunay tetrahedralisation of the envelope's points (tet_mesh), the
// lattice's coarser levels inserted in it (fill); boundary
// recovery, by flips and then points on the missing edges and faces
// (recovery); the lattice inserted and the solid carved out (fill, carve);
// recovery's points moved off the surface or taken out (suppression);
// Delaunay refinement of the inside to the radius-edge bound and the size
// (refinement); the worst cells raised by flips, smoothing, insertion and
// removal (optimization); the exact check of the result (final_check). New
// nodes are created only at the end, so a failure before it leaves the Coords
// unchanged.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "containers/mesh/mesh.hpp"
#include "ops/mesher/volume/tet_mesh.hpp"
#include "store/interrupt.hpp"

namespace quenlith::ops::mesher::vol {

// The tetrahedra of an envelope given as points and faces (point indices).
// `points` grows by the interior points, in insertion order; each emitted
// tetrahedron lists point indices, positively oriented on the true points.
struct VolumeResult {
  std::vector<Point3> points;
  std::vector<Quad> tets;
  std::size_t n_boundary = 0;
};

// Everything after the gathering: the envelope checks, the size, the phases.
// `literal` runs the reference form of every phase (small inputs only);
// `names` are the points' names in messages that speak of the user's nodes
// (their indices where empty).
VolumeResult mesh_volume(std::vector<Point3> points, const std::vector<Tri>& faces, std::optional<double> size,
                         const store::InterruptCheck& interrupt, bool literal = false,
                         std::span<const std::uint32_t> names = {});

}  // namespace quenlith::ops::mesher::vol

namespace quenlith::ops::mesher {

containers::mesh::Mesh volume(const containers::mesh::Mesh& envelope, std::optional<double> size,
                              const store::InterruptCheck& interrupt);

}  // namespace quenlith::ops::mesher
