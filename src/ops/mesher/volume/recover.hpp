#pragma once
// Boundary recovery of the volume mesher, the part without new points: a
// missing envelope edge is restored by removing the records its segment
// crosses (the pipe) and refilling that cavity from its own vertices by an
// advancing front; the face check then flags every envelope face as
// constrained, so that later insertions and the fill never cross it. What the
// flips cannot restore (a Schönhardt-type polyhedron, flat faces whose
// diagonals disagree) is left to the Steiner points of steiner.hpp.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ops/mesher/volume/tet_mesh.hpp"
#include "store/interrupt.hpp"

namespace quenlith::ops::mesher::vol {

// Whether the segment pq crosses the triangle's interior: p and q strictly on
// opposite sides of its plane and the line pq strictly inside its three edges
// (through a vertex or an edge does not count).
bool segment_crosses_triangle(const Point3& p, const Point3& q, const Point3& t0, const Point3& t1, const Point3& t2);

// Restores missing envelope edges by flips; polls `interrupt` between batches
// of edges. Constrained faces are never crossed and stay faces, constrained.
// Returns the edges still missing (smaller index first, ascending) when the
// passes stop improving, or when the work of the refills, counted in
// candidate-face tests in edge order, has spent `budget` (when given: what is
// left of it stays there, possibly negative, for the next call). `literal`
// scans every record for presence and starts and rebuilds every link after a
// refill (the reference form); otherwise per-edge counts, per-vertex record
// lists and local relinking give the same records in the same order.
std::vector<std::pair<PointIndex, PointIndex>> recover_edges(TetMesh& mesh, std::span<const Tri> faces,
                                                             const store::InterruptCheck& interrupt,
                                                             bool literal = false, std::int64_t* budget = nullptr);
// Restores missing envelope edges by single flips, where the refills of
// recover_edges stall (long strips converging on a narrow waist, whose
// cavities the advancing front cannot close): for each missing edge, flip
// after flip, the one among the records its segment meets (the pipe) that
// leaves the fewest there, a 2-3 flip across a face of the pipe or the
// removal of an edge of it (its ring retriangulated); where no one flip
// shrinks the pipe, two that do together; until the edge is there or no
// flip shrinks its pipe. Envelope edges and faces, and constrained faces,
// stay. Passes go on while they restore edges and `budget` (work: tests of
// the segment against a record, and records read) lasts; no flip starts
// once it is spent, and what is spent is taken from it. The same records
// in both forms (`literal` as recover_edges). With `deep` above 0, where no
// flip or pair shrinks a pipe, an edge of it that cannot be removed as it
// stands is removed after the edges from its ends to its ring that block it
// (those in turn after theirs, `deep` levels down), kept when the pipe
// shrinks, else undone. Returns how many edges were restored; polls
// `interrupt` before each flip.
std::size_t recover_edges_by_pipe_flips(TetMesh& mesh, std::span<const Tri> faces,
                                        const store::InterruptCheck& interrupt, bool literal, std::int64_t& budget,
                                        int deep = 0);
using InteriorPoint = std::function<std::int64_t(std::span<const Tri> front)>;
// Appends the point x (working coordinates) where it lies strictly inside
// every face of `front` (each turned to face into the region), and returns
// its index; else -1 and nothing is appended.
using PointAt = std::function<std::int64_t(const Point3& x, std::span<const Tri> front)>;
// Each flip of recover_planar_edges that failed, by its edge, with the records
// it read as they were then and the refill work before and in it: it fails
// again, at the same work, from the same work before, while every one of
// those records stands (live, the same vertices, the same constrained
// faces), as a refill reads nothing else. Round after round of splits, the
// same flips came back about a hub, each refilling a large cavity in vain.
struct FailedFlip {
  struct Read {
    Record record;
    Quad v;
    std::array<bool, 4> c;
  };
  std::vector<Read> read;
  std::size_t work_before = 0, work = 0;
};
using FailedFlips = std::unordered_map<std::uint64_t, FailedFlip>;
// Restores missing envelope edges that lie on a plane of the
// tetrahedralisation's faces (a flat cap on the hull, triangulated there as
// the Delaunay triangulation of its points, not as the envelope's long
// triangles): the edges of that plane crossing a missing one are flipped in
// the plane one by one, each by replacing the records about it, as a
// triangulation in two dimensions takes a constrained edge. Constrained
// faces stay. Where no flip of the records about an edge of the plane
// takes it out (points of an extrusion's sides right above its ends), each
// side of the plane is coned from `interior_point` instead. Returns how many
// edges were restored; polls `interrupt` once per missing edge.
// `failed`, where given, keeps the flips that failed from one call to the
// next on the same mesh (see FailedFlips). `budget`, where given, is the
// work its refills may still spend (candidate-face tests, as recover_edges
// counts them): each refill's work is taken from it, and once it is spent
// no refill starts and the call ends with the flip at hand (what is left,
// possibly negative, stays for the next call).
std::size_t recover_planar_edges(TetMesh& mesh, std::span<const Tri> faces, const store::InterruptCheck& interrupt,
                                 const InteriorPoint& interior_point, FailedFlips* failed = nullptr,
                                 std::int64_t* budget = nullptr);
// The work the planar flips may spend on an envelope of `faces` faces, in one
// call or in the rounds of one conforming: the combs and gears that conform
// by them spend at most a fifth of it, while a solid of revolution with a
// narrow waist refilled the same large cavities round after round, for
// minutes, before it was refused anyway.
std::int64_t planar_flip_budget(std::size_t faces);
// Restores groups of faces without new points: each group (the subfaces of
// one envelope face, a polygon whose rim edges the tetrahedralisation must
// hold; the edges inside it need not be there) is recovered whole: the
// records it cuts are removed, and the cavity, parted by the polygon into
// its two sides, is refilled side by side from its own vertices by the
// advancing front of the edges' refills, each new record checked (positive,
// glued in pairs, the cavity's boundary as its own). Constrained faces stay
// faces, constrained. A side that its own vertices do not fill is coned from
// `interior_point`, when given: it appends a point strictly on the inner
// side of every face of the front it is handed (turned to face into the
// side) and returns its index, or returns -1. A group whose cavity has a
// vertex on it, is too large or has a side with no fill is left. Returns
// how many groups were restored; polls `interrupt` every 64 groups (and
// every round of the star refill).
// With `delaunay`, each side is first refilled by the Delaunay
// tetrahedralisation of its own vertices (ties broken as the mesh's), the
// cavity grown across the faces of its boundary that one misses, a layer at
// a time; the other refills follow where that does not close. With
// `across`, a group may be several faces, not on one plane (see
// recover_edges_by_face_groups).
// With `apex_at` (the star refill), a side that neither its own Delaunay
// records nor one of its vertices fills is coned from one new point a
// little off the group on that side, on the normal through the middle of
// its points: the cavity grows across each face of the side that the point
// does not see strictly, until the point sees all of them (the cavity is
// then star-shaped from it); where a constrained face or the hull is in the
// way, it starts again from a shallower point, and where the other side is,
// the group is left. On a curved group (a strip round a solid of
// revolution) the cavity takes no record on an edge between two of its
// points that runs beside it, not across it.
std::size_t recover_face_groups(TetMesh& mesh, std::span<const std::vector<Tri>> groups,
                                const store::InterruptCheck& interrupt, const InteriorPoint& interior_point = {},
                                bool delaunay = false, bool across = false, const PointAt& apex_at = {});
// Restores missing envelope edges by refilling the faces about them whole:
// the faces joined across missing edges, a few at a time, are one group of
// recover_face_groups (Delaunay refills, `interior_point` for a side they do
// not fill, and `across`: the records on an edge between two of the group's
// points that is none of its edges go with the cavity, flat group or not).
// A planar strip quad whose coordinates were rounded is bent a hair, and the
// tetrahedralisation may hold its other diagonal over slivers that no flip
// of the pipe's ring removes. Returns how many groups were restored.
// With `apex_at`, parts of any size are refilled by the star refill of
// recover_face_groups (a flat cap fanned from a rim node, each of whose
// spokes is missing, under records that the splits and flips left), the
// envelope faces already there constrained first so that no cavity takes
// one out.
std::size_t recover_edges_by_face_groups(TetMesh& mesh, std::span<const Tri> faces,
                                         const store::InterruptCheck& interrupt, const InteriorPoint& interior_point = {},
                                         const PointAt& apex_at = {});
// Splits the missing edge (a, b) by a point on it from which the records in
// its way (the pipe) are seen whole: they are replaced by the cone of their
// boundary from the point, which so joins a and b at once. `make(t)`
// appends the point a + t (b - a) (t the preferred share `prefer` when it
// sees the pipe with room, else the middle of the shares that see it) and
// returns its index. `by_vertex` lists records by vertex (dead ones
// allowed) and is kept up to date. Returns the point, or -1 when no point of
// the segment sees the pipe (a point made and found wanting stays unused).
std::int64_t split_in_pipe(TetMesh& mesh, std::vector<std::vector<Record>>& by_vertex, PointIndex a, PointIndex b,
                           double prefer, const std::function<PointIndex(double)>& make);
// Fills the closed region bounded by `front` (triangles turned to face into
// it: orient3d of a face and a point beyond it inside is positive) by the
// Delaunay tetrahedralisation of the front's own vertices, ties broken as
// the mesh's (or by `own_bias`, and as the regular one of `own_weight`):
// its records inside the front, in `out`. False when a face of the front is
// not one of that tetrahedralisation's (its indices in `missing`) or the
// front bounds no closed region. Reads the mesh's points only.
bool delaunay_region(const TetMesh& mesh, std::span<const Tri> front, std::vector<Quad>& out,
                     std::vector<std::size_t>& missing, std::span<const std::pair<PointIndex, double>> own_bias = {},
                     std::span<const std::pair<PointIndex, double>> own_weight = {});
// For each of `faces`, whether some live record holds it; `holders`, when
// given, receives each (record, local face) holding one of them.
std::vector<std::uint8_t> held_faces(const TetMesh& mesh, std::span<const Tri> faces,
                                     std::vector<std::pair<Record, int>>* holders = nullptr);
// Whether every face is a face of some live record.
bool faces_recovered(const TetMesh& mesh, std::span<const Tri> faces);
// Flags every envelope face as constrained on each record holding it, and
// returns none; when some face is held by no record, returns the first such
// face's index and flags nothing.
std::optional<std::size_t> check_faces_recovered(TetMesh& mesh, std::span<const Tri> faces);

}  // namespace quenlith::ops::mesher::vol
