#pragma once
// Refinement: points added inside the solid until its records are small
// enough for the size asked and none is needle- or cap-shaped beyond a
// radius-edge bound, without ever splitting the envelope.
//
// Takes: a WorkMesh holding the solid alone (pruned: its surface faces
// constrained, with no neighbour), no point left on the surface, every
// record positive on the working coordinates (a few may be flat in truth:
// the optimiser's work, not this stage's). `h` is the size in true units
// (the size asked, or the envelope's mean edge without one); `sized` tells
// that a size was asked.
//
// Does: Delaunay refinement. A record is bad when its circumradius R exceeds
//   - kSizeRadius * h, with `sized` (so that edges between points added
//     stay under about 2 h), or
//   - kRadiusEdge times its shortest edge,
// unless R is within kSurfaceSlack of what its surface faces and edges force
// on it (the radius of a constrained face's circle, half a surface edge):
// such a record cannot shrink while the envelope stays whole. Bad records
// are taken largest excess first; for each, its circumcentre is inserted by
// a constrained Bowyer-Watson step (the records whose spheres hold it,
// grown from the record holding it across unconstrained faces, cut back
// until star-shaped from it and until no vertex is swallowed), unless
//   - it lies beyond the surface seen from the record (outside the solid),
//   - it comes closer to a surface face the step touches than
//     min(kSurfaceGap * h, the radius of that face's circle): the surface
//     is not split, so a point there would only make flat records on it,
//   - it comes closer than kTooClose times the local spacing (min(R, h)
//     with a size, R without) to a point of the step,
//   - the step would not take the bad record out, or would make a record
//     that is not positive on both coordinates (WorkMesh::positive).
// A record too large for the size whose circumcentre is refused tries
// points pulled from the circumcentre towards its centroid instead, under
// the same rules; one refused everything is left to the optimiser.
//
// What the size then means: inside, points at a spacing of about h (the
// lattice's, and the points added between it and the surface); every
// record off the surface within kSizeRadius * h of circumradius. Records on
// a surface coarser than h are as large as their surface faces and edges
// force (no point comes nearer such a face than kSurfaceGap * h); a surface
// finer than h keeps its own spacing beside it, grading to h inside. A
// size coarser than the solid is thick (no lattice point inside) leaves the
// records the surface forces, the size holding where the solid is thick
// enough.
//
// Guarantees: envelope points and constrained faces are never touched; every
// record made is positive on both coordinates; anchors are kept (every
// change goes through WorkMesh::replace); w.audit() stays empty. Bounded:
// at most 4 V / h^3 + 2 T + 1024 points (V the solid's volume, T its records
// at the start), whatever the input. Deterministic: one scan of every
// record in parallel, each record's value its own, then one thread in a
// fixed order. Polls `interrupt` after the scan and every 256 records taken.
//
// Never: refuses, moves a point, adds a point on or outside the surface.
#include "ops/mesher/volume/work_mesh.hpp"
#include "store/interrupt.hpp"

namespace quenlith::ops::mesher::vol {

// The radius-edge bound: 2 is the least for which a circumcentre's distance
// to its nearest point is never below the shortest edge it removes (its
// empty sphere has a radius above twice that edge, and the too-close rule
// keeps half of it), so chains of insertions cannot shrink the spacing and
// the refinement ends on its own away from the surface. A cube cell of the
// lattice split in six has sqrt(3) / 2: the lattice is never refined.
inline constexpr double kRadiusEdge = 2.0;
// The largest circumradius, in units of h, of a record off the surface:
// the lattice's records have sqrt(3) / 2 and stay as they are.
inline constexpr double kSizeRadius = 1.0;
// A record whose circumradius is within this factor of what its surface
// faces and edges force is left as it is.
inline constexpr double kSurfaceSlack = 1.5;
// The nearest a point comes to a surface face, in units of h (the lattice's
// margin), or the radius of the face's circle when that is smaller.
inline constexpr double kSurfaceGap = 0.5;
// The nearest a point comes to another, as a share of the local spacing.
inline constexpr double kTooClose = 0.5;

void refine(WorkMesh& w, double h, bool sized, const store::InterruptCheck& interrupt);

}  // namespace quenlith::ops::mesher::vol
