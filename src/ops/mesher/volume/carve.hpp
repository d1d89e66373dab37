#pragma once
// Carving: the records inside the envelope stay, the others go.
//
// Takes: a WorkMesh over the hull of its points (no super records), every
// live subface constrained on the records holding it.
//
// Does: the regions of records joined across unconstrained faces are parted
// by subfaces; the void beyond the hull's open faces is outside, and crossing
// a subface goes from outside to inside or back. Decided on links alone: no
// tolerance, whatever the sizes of the parts.
//
// Guarantees: the live records are exactly the solid's; their faces on the
// surface are constrained with no neighbour (WorkMesh::pruned); anchors are
// rebuilt.
//
// May refuse: a shell inside another that faces the same way (its inside
// would be wound twice), or nothing inside.
#include "ops/mesher/volume/work_mesh.hpp"
#include "store/interrupt.hpp"

namespace quenlith::ops::mesher::vol {

void carve(WorkMesh& w, const store::InterruptCheck& interrupt);

}  // namespace quenlith::ops::mesher::vol
