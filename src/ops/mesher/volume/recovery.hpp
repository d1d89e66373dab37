#pragma once
// Boundary recovery: makes every face of the envelope a face of the
// tetrahedralisation.
//
// Takes: a WorkMesh holding a tetrahedralisation of the envelope's points
// and of points inside (the lattice's coarser levels, none on the
// envelope), within the super-tetrahedron, its surface the envelope, nothing
// held or constrained.
//
// Does, in rounds until nothing is missing:
//   1. every subedge (an edge of a subface) that is an edge of the mesh is
//      held; the planar patches of the missing ones (subfaces on one plane
//      joined across them) are restored whole by their cavities, as in 2
//      (a planar cap's chords, flipped in one by one, need the records
//      across the whole part changed), a patch of two subfaces by the one
//      flip that makes its subedge and both where there is one, no worse
//      than what it takes out; each missing one left is flipped in
//      (and held once its flips restore it): flips (2-3, edge removals) that
//      shrink the set of records its segment meets, one at a time, taken
//      back where they fail, or where they come back to the records of a
//      step before (the steps from either end undo each other: they would
//      only cycle);
//   2. the subfaces joined across subedges still missing make patches; each
//      subface that is a face of the mesh is constrained, and each patch not
//      yet whole is restored by its cavity (the records meeting it, grown
//      about each edge of the hole's boundary that more than two of its
//      faces share until that boundary is a surface, refilled on either
//      side with the patch among their faces; a point an earlier refill
//      made inside may go with them);
//   3. a subedge of a patch not restored is split by a point on it (inside
//      the records its segment meets where one point sees them all, else at
//      its middle, or at a power-of-two distance from its end at an envelope
//      point where the other end is a point made: splits about a sharp
//      corner then fall on shared spheres, not ever closer to each other;
//      else at its first crossing), which splits the subfaces beside it; a
//      lone subface still missing is split where an edge crosses it.
// Points are inserted by insert_point: what is held or constrained stays.
// A cavity refilled (a patch's, a segment's pipe given to cones) may hold a
// held edge inside it, not on its boundary (along thin, crumpled walls the
// records a later patch meets reach past recovered subedges): a refill that
// does not make every such edge again is not made, as any other failed
// refill, and the patch or edge goes on to the next means.
//
// Guarantees: every live subface is a face of two live records, constrained
// on both; every subedge is held. The points put on the envelope are flagged
// in on_surface; the suppression stage moves them inside.
//
// May refuse: with the unrecoverable-face message, when the splits exceed a
// bound far above what any envelope has needed, or no point can be put on a
// missing subedge or subface (a defect to report, never a property of a
// valid envelope).
#include <span>

#include "ops/mesher/volume/work_mesh.hpp"
#include "store/interrupt.hpp"

namespace quenlith::ops::mesher::vol {

void recover_boundary(WorkMesh& w, const store::InterruptCheck& interrupt, std::span<const std::uint32_t> names = {});

// The records holding the face (a, b, c) (one or two), with the local index
// of the face in each; the count found.
int face_holders(const WorkMesh& w, const Tri& f, std::array<Record, 2>& records, std::array<int, 2>& faces);

}  // namespace quenlith::ops::mesher::vol
