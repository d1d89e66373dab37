#pragma once
// The last check of the volume mesher, run on every result before it is
// returned, in every build: the tetrahedra must fill the envelope exactly.
//
// On the live records of a mesh that holds the solid alone (after the fill,
// the outside pruned), with the true coordinates of the output:
//   - every record is positively oriented, exactly (orient3d on the true
//     coordinates, not the working ones the mesher decided on);
//   - every face is either linked to one other live record that links back,
//     holds the same face and has its apex strictly on the other side, or is
//     an envelope face;
//   - every envelope face is the unlinked face of exactly one record.
// Positive cells glued in pairs along opposite sides, whose free faces are
// exactly the faces of an envelope that does not cross itself, cover its
// inside exactly once: no overlap, no gap, no flat cell, and so no vertex on
// the envelope (or beyond it) other than the envelope's own.
//
// A failure is a defect of the mesher, never of the input: it names the check
// and the place (point indices) and asks for the envelope.
#include <cstdint>
#include <span>

#include "ops/mesher/volume/tet_mesh.hpp"

namespace quenlith::ops::mesher::vol {

// Throws the "internal check failed" message on the first failure, in record
// order (the same for any number of threads). `coords` holds the true
// coordinates of every point of the mesh; an envelope face is named by
// `names` of its points (their indices when empty).
void check_result(const TetMesh& mesh, std::span<const Point3> coords, std::span<const Tri> faces,
                  std::span<const std::uint32_t> names = {});

}  // namespace quenlith::ops::mesher::vol
