#pragma once
// Interior fill of the volume mesher: the lattice of candidate interior points,
// their insertion by a Bowyer-Watson step that never crosses an envelope face,
// and the selection of the tetrahedra inside the envelope (seed, flood, emission
// as positively oriented TET4 cells).
#include <cstdint>
#include <span>
#include <vector>

#include "ops/mesher/volume/tet_mesh.hpp"
#include "store/interrupt.hpp"

namespace quenlith::ops::mesher::vol {

// Winding-number test by solid angles on true coordinates: inside when the sum
// of the faces' signed solid angles exceeds 2 pi in magnitude (either orientation
// of a closed surface works), or when p lies within eps of a face's vertex.
bool point_inside_surface(const Point3& p, std::span<const Tri> faces, std::span<const Point3> coords, double eps);

// Whether the triangle (a, b, c) is thin: its height over its longest edge
// below a fifth of that edge (no cell on it measures much, and its cells
// gain most from an apex far from it).
bool thin_face(const Point3& a, const Point3& b, const Point3& c) noexcept;

// Squared distance from p to the closed triangle (a, b, c).
double squared_distance_to_triangle(const Point3& p, const Point3& a, const Point3& b, const Point3& c) noexcept;

struct LatticeSpec {
  Point3 min;                  // the envelope's box minimum
  std::int64_t nx, ny, nz;     // floor(extent / h) per axis, saturated
  double h;
  double eps_in;               // inside tolerance
  bool from_envelope = false;  // h is the envelope's mean edge, not a size asked for
};

// The accepted candidates min + (i, j, k) * h, i, j, k from 1 to the counts (x
// outermost, z innermost): inside the envelope, and at least h / 2 from every
// face and every envelope point (at least eps_in from a face when h / 2 is
// smaller). With `from_envelope` (no size was asked for) also at least half
// its longest edge from a thin face (its height over its longest edge below a
// fifth of that edge) and at least its longest edge over sqrt(2) from a face
// longer than 2 h. Polls `interrupt` once per value of i. `literal` tests every candidate against every face and point (the
// reference form); otherwise each column of candidates along z sees only the
// faces and points whose boxes reach it, and the inside answer is the winding
// number counted along the column's line: its crossings with the faces, found
// exactly (the line moved infinitely little off every edge and vertex), with
// the sign of each face's normal along z. Away from the faces, where every
// accepted candidate is, both answers agree.
std::vector<Point3> lattice_points(const LatticeSpec& spec, std::span<const Tri> faces,
                                   std::span<const Point3> coords, const store::InterruptCheck& interrupt,
                                   bool literal = false);

// Inserts the points first .. end - 1 of the mesh (already in its point list):
// each located in the first live record that contains it (on the boundary
// counts as inside; a point no record contains is skipped), then a cavity
// grown from there across unconstrained faces to the records whose sphere
// holds it, cut back until every boundary face is seen from the point, and
// refilled by cones on the cavity's boundary. Polls `interrupt` once per
// point. `literal` scans every record to locate and rebuilds every link;
// otherwise a walk and local relinking give the same result on a
// tetrahedralisation whose live records do not overlap.
void insert_interior_points(TetMesh& mesh, PointIndex first, PointIndex end, const store::InterruptCheck& interrupt,
                            bool literal = false);
// The same for the points of `order`, in that order. `walls` (per record,
// records past its end counting as 0): records no cavity takes; a point
// inside one is skipped, as one that no record contains.
void insert_interior_points(TetMesh& mesh, std::span<const PointIndex> order, const store::InterruptCheck& interrupt,
                            bool literal = false, std::span<const std::uint8_t> walls = {});
// The points first .. end - 1 in an order of insertion that keeps cavities
// small on a lattice: coarse levels first (every 2^k-th point along each
// axis, k from the largest down), each level in index order. A sweep in
// index order instead drags a front of large records along, rebuilt at
// every point.
std::vector<PointIndex> coarse_to_fine(std::span<const Point3> points, PointIndex first, PointIndex end);
// How many points lead `order` (coarse to fine) above the finest level: the
// lattice's points with every coordinate even, an eighth of it.
std::size_t coarser_levels(std::span<const Point3> points, std::span<const PointIndex> order);

// Below this many points insert_lattice puts them all in on one thread.
constexpr std::size_t kMinRegions = 4096;
// How many points lead `order` (a tail of coarse_to_fine) that
// insert_lattice puts in on one thread before any region: all of them below
// `min_regions` points or where `literal`, else those above the two finest
// levels.
std::size_t lattice_lead(std::span<const Point3> points, std::span<const PointIndex> order, bool literal,
                         std::size_t min_regions = kMinRegions);

// The lattice points of `order`, coarse to fine (a tail of coarse_to_fine:
// what comes before it is already in the mesh). The lead (lattice_lead) on
// one thread; from `min_regions` points on (and not `literal`), the two finest levels go in
// parallel regions: columns (along z) of four colours, every column owning
// the records inside itself grown by half its width, so that the columns of
// a colour never share a record. A column runs once the columns before it
// (by level, then colour) that share its records have run, and never beside
// them; a point whose walk or cavity leaves its column's records is left to
// a later column whose box holds it, or to the finer level's column that
// holds it, and at last to one thread at the end. Columns and their order
// depend on the points alone, so the records are the same for any number of
// threads; they then come out without the dead ones, in slot order. Polls
// `interrupt` before and after the regions and once per point inserted on
// one thread.
void insert_lattice(TetMesh& mesh, std::span<const PointIndex> order, const store::InterruptCheck& interrupt,
                    bool literal = false, std::size_t min_regions = kMinRegions);

// The live inside records in record order, as they are (positive: checked
// before, see final_check.hpp).
std::vector<Quad> emit_tet4(const TetMesh& mesh);

}  // namespace quenlith::ops::mesher::vol
