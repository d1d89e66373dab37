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
// Does, in two passes:
//   1. With a size and a lattice (the working unit is then h): the centres
//      of the lattice's cubes that lack a corner, inside the solid. The
//      lattice keeps h / 2 from the surface; this second lattice, body-
//      centred with the first, fills the band between it and a surface finer
//      than h at the lattice's spacing, where circumcentres lie beyond the
//      surface or too near it (beside a coarse face its centres lie nearer
//      than the size and are refused).
//   2. Delaunay refinement. A record is bad when its circumradius R exceeds
//        - kSizeRadius * h, with `sized`, or
//        - kRadiusEdge times its shortest edge,
//      unless R is within kSurfaceSlack of what its surface faces and edges
//      force on it (a constrained face's circle, half a surface edge): such
//      a record cannot shrink while the envelope stays whole, and is bad
//      only when, with a size, an edge between two points inside it is
//      longer than 2 kSizeRadius h. Bad records are taken largest excess
//      first; for each, its circumcentre is tried; when that is refused and
//      the record has such a long inside edge, the edge's middle is tried.
// A point is inserted by a constrained Bowyer-Watson step (the records
// whose spheres hold it, grown from the record holding it across
// unconstrained faces, cut back until star-shaped from it and until no
// vertex is lost), and refused, with nothing changed, when
//   - it lies beyond the surface seen from the record (outside the solid),
//     or on a surface face,
//   - it comes closer to a surface face than min(kSurfaceGap * h, the
//     radius of that face's circle) (any face of the surface, found by
//     columns of the envelope's box: the faces near a point are found
//     however many records lie between),
//   - it comes closer than kTooClose times the local spacing (min(R, h)
//     with a size, R without) to a point of the step,
//   - with a size, for a point of pass 2, it would be joined to a point
//     inside farther than 2 kSizeRadius h and than the longest edge between
//     points inside of the records it takes out (a cavity cut back beside
//     a coarse surface face reaches far),
//   - the step would not take the bad record out, would open more than a
//     thousand records, or would make a record not positive on both
//     coordinates (WorkMesh::positive) or flat to roundings.
// A bad record whose points are all refused is left to the optimiser.
//
// What the size then means. Inside, points at a spacing of about h: the
// lattice and the band's points, and every record of points inside alone
// within kSizeRadius * h of circumradius (but slivers whose centres are
// refused), so that an edge between two points inside is at most about
// 2 h. Beside a surface coarser than h, the records holding an envelope
// point are as large as its faces and edges force (no point comes nearer
// such a face than kSurfaceGap * h), the points inside still at h. Beside a
// surface finer than h, its records keep the surface's spacing, grading to
// h inside. Where the solid is thinner than h (no lattice point fits) the
// records are those the surface forces and the radius-edge bound shapes;
// the size holds wherever the solid is thick enough for it.
//
// Never: splits or touches a surface face, moves or removes a point (the
// envelope's above all), adds a point on or outside the surface, refuses.
//
// Guarantees: every record made is positive on both coordinates; the
// anchors are kept; w.audit() stays empty; the result is the same on any
// number of threads (the scans in parallel give each record its own value,
// the insertions run on one thread in a fixed order). With more than one
// thread, the band's centres and the records queued at the start have their
// early refusals found ahead, side by side (the walk to the point leaves
// the solid, or the point lies near the surface): a walk's turns are drawn
// from its point, so it reads nothing but the records it crosses, and a
// refusal found ahead is used in its turn only while each of those stands
// as it was, when the turn would find it again.
//
// Bounded, whatever the input: the band tries one point per lattice cube
// met; the refinement inserts at most kPointsPerCube * V / h^3 +
// kPointsPerRecord * T + kPointsAtLeast points (V the solid's volume, T its
// records after the band), each step opening at most a thousand records.
// Polls `interrupt` after each scan and every 256 points or records tried.
#include <cstddef>

#include "ops/mesher/volume/work_mesh.hpp"
#include "store/interrupt.hpp"

namespace quenlith::ops::mesher::vol {

// Radius-edge bound: 2, the classic one with which Delaunay refinement ends; slivers are the optimiser's.
inline constexpr double kRadiusEdge = 2.0;
// Size bound, circumradius in units of h: lattice records (sqrt(3) / 2) pass.
inline constexpr double kSizeRadius = 1.0;
// A record within this factor of the radius its surface forces is left.
inline constexpr double kSurfaceSlack = 1.5;
// Encroachment share: no point nearer a surface face than this times h, or
// than the face's circle where that is smaller. The cell on a face coarser
// than h takes a point this near as its apex and measures in proportion to
// its height: half a size coned a thin plate's caps to half what a point
// halfway gives them.
inline constexpr double kSurfaceGap = 1.0;
// No point nearer another than this share of the local spacing.
inline constexpr double kTooClose = 0.5;
// Cap on points: two body-centred lattices hold 2 per h^3; twice that for grading.
inline constexpr double kPointsPerCube = 4.0;
// Cap on points: the records a coarse surface forces may each be split about twice.
inline constexpr double kPointsPerRecord = 2.0;
// Cap on points: a floor so that tiny solids still get their few points.
inline constexpr std::size_t kPointsAtLeast = 1024;

void refine(WorkMesh& w, double h, bool sized, const store::InterruptCheck& interrupt);

}  // namespace quenlith::ops::mesher::vol
