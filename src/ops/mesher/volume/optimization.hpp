#pragma once
// Optimisation: the last stage that changes the mesh, raising its worst cell.
//
// Takes: a WorkMesh holding the solid alone (pruned: its surface faces
// constrained, with no neighbour), no point left on the surface, every
// record positive on the working coordinates. A few records may be flat or
// inverted on the true coordinates (four points coplanar in truth whose
// working coordinates were snapped apart); those count as the worst of all.
//
// Objective: the worst record by `optimization_measure` (tet_shape on the
// true coordinates, the output's measure; -1 for a record not positive in
// truth), ties broken by the next worst. Every move is judged by one rule,
// `improves`: the measures of the records it makes against those of the
// records it takes out, both sorted worst first, the first place where one
// beats the other by a relative margin deciding. A move never lowers the
// worst of what it touches, and the margin keeps moves from cycling.
//
// Does: a queue of the records below kOptimizationTarget (a higher target
// for those about a point recovery put in: it carries no size, and the
// moves about it, its removal among them, most often reach a lattice's
// measure) that a move could still raise (a record on the envelope measures
// no more than its face there allows), worst first; for each, the first kind
// of move that passes the rule:
//   1. flips: the 2-3 flip of each face with a record across, the removal of
//      each edge (3-2, 4-4, n to 2n - 4: the triangulation of its ring whose
//      worst record is best); the best of them;
//   2. smoothing of each movable point of the record: a short non-smooth
//      ascent of the worst record of its star (the direction of least norm in
//      the hull of the worst records' gradients, a line search on the true
//      worst), from the point and from the centre of its ring;
//   3. removal of each point the stages made (never an envelope point,
//      never a lattice point or one refinement put in: those carry the size
//      asked for, and the output lists every lattice point): its star coned
//      again from one of its
//      neighbours, the best one;
//   4. insertion of a new point in the record: the records about it whose
//      spheres hold it, cut back until the point sees every face of their
//      boundary (a vertex whose every record the cavity took costs the cavity
//      the first of them it may give back), coned from the point, the point
//      then smoothed in its cones. A face of the record itself (or of a
//      record joined so) that the point does not see is crossed instead,
//      when open: the record beyond joins and is never cut back. The point is
//      the record's centroid. A record with two faces on the envelope, or
//      flat but for rounding (below kFlatShape), or not positive in truth,
//      may hold no point that sees its faces: then points off its plane are
//      tried, the centroid of it and of the records across its open faces,
//      and halfway from its centroid to each apex across them, the first
//      that passes the rule made. One flat or not positive must go: all are
//      tried, and for one with two faces (the four corners of a planar
//      envelope quad, bent apart by rounding) the removal of its edge across
//      them too, which lies in their plane: every record about that edge
//      taken, the point halfway from the edge's middle to the centroid of
//      the rest of its ring. The best insertion of them is made.
// Each move is planned without changing the mesh (a point moved or added
// is measured where it would stand) and applied only when it passes. The
// records a move makes that are below the target join the queue; a record
// that no move improved is tried again once a move has changed a record
// about one of its points, until a round changes nothing. Its flips and its
// insertion are then skipped while none of the records each read (those
// about its edges; the cavity and what borders it) has been taken out or
// had a point moved: they would fail again. With more than one thread, the
// next records queued are planned ahead side by side; a plan made ahead is
// used in its record's turn only if no star it read has changed since
// (none of its record's points, nor of the records an insertion's cavity
// read, was stamped by a move), so it is the plan the turn would make. The tries
// are bounded in proportion to the records below the target, and end sooner
// once two passes of tries (a pass: about one try per record below the
// target at the start; where the worst is 1e-2 or more, one pass, and after
// the first pass a quarter of one) have raised neither the worst record nor
// the worst few per cent of them by a tenth; those below kFlatShape (which
// the final check refuses) or not positive in truth have a bound of their
// own, so that tries spent on the others never leave one of them untried. A point is
// smoothed a few times at most; once the tries end, the worst few records
// are tried again, in rounds while the worst rises, with that cap lifted
// for their points that carry no size and their remembered failures
// forgotten.
//
// Guarantees: envelope points never move and constrained faces are never
// taken out; every record made or moved is positive on the working and true
// coordinates (WorkMesh::positive); anchors are kept (WorkMesh::replace);
// the worst measure never falls. The work is in proportion to the records
// below the target (one parallel scan of every record to find them, cheap
// per record); the result is the same for any number of threads (the scan
// gives each record its own value; a plan made ahead is used only where it
// is the one its turn would make; moves are applied on the calling thread).
//
// Never: refuses, adds a point on the surface, removes a record outside the
// moves above. Polls `interrupt` every few thousand records looked at.
#include <span>

#include "ops/mesher/volume/work_mesh.hpp"
#include "store/interrupt.hpp"

namespace quenlith::ops::mesher::vol {

// The records looked at: those measuring below this. A lattice's records
// measure at least 0.27 (the worst of a cube's corners, the Kuhn
// tetrahedron), so a mesh filled from a lattice is left alone but for the
// layer at its envelope; a record under 0.2 has an angle a move can open.
inline constexpr double kOptimizationTarget = 0.2;

// The measure of the record `q` (its vertices in record order): tet_shape on
// the true coordinates when it is positive there, exactly (the least
// positive double when rounding gives no more), -1 otherwise.
double optimization_measure(const WorkMesh& w, const Quad& q);

// Whether records measuring `made` may replace records measuring `removed`:
// both sorted worst first, the first place where one beats the other (by a
// relative margin of kImproveMargin) decides; no such place: no.
inline constexpr double kImproveMargin = 1e-3;
bool improves(std::span<const double> made, std::span<const double> removed);

// Points in [kept_from, kept_to) are moved but never removed: the driver
// passes those refinement put in, which carry the size asked for as the
// lattice's do.
void optimize(WorkMesh& w, const store::InterruptCheck& interrupt, PointIndex kept_from = 0, PointIndex kept_to = 0);

}  // namespace quenlith::ops::mesher::vol
