#pragma once
// The last step of the volume mesher's quality work: cells still nearly flat
// (measure 6 sqrt(2) V / l_max^3 below 1e-3) where the envelope leaves room
// for better ones. Most sit on a long envelope triangle or edge (the side of
// a cylinder, a long box) with their other nodes close to it, while the
// solid goes on far beyond: the local moves of the quality passes only
// reshuffle the points around, none of which stands at the height that a
// cell on so long a triangle needs. Each such cell gets a new point inside,
// above its envelope triangle, edge or longest edge at a height of the cell's
// own scale, put in by the cavity of the records whose spheres hold it
// (grown across the solid's inside, never across an envelope face) less those
// whose faces it does not see; the one whose cones are best is kept, when
// they beat the worst record they replace. Where a point of the fill stands
// between such a cell and the far side that its apex wants (thin discs and
// plates), no new point helps: once the new points are in, a flat cell's
// point of the fill is taken out, when the records that fill its star
// (merged into a neighbour, emptied point by point, or the Delaunay records
// of its boundary) beat the star's worst record and leave no unforced flat
// cell below its worst unforced one. A solid whose envelope is an extrusion
// (a thin disc) is then filled by its prisms instead (see extrusion.hpp),
// when they raise the worst unforced flat cell. Then the points of the fill on
// the flat cells left move to where the worst unforced cell of their star is
// best (a needle's apex in a cone's tip, held between the needle and the cells
// about its short rim edge), no cell of the star dropping to its worst one
// before (the points of a large star, a fanned cap's hub, last of all, their
// neighbours following them); the points whose stars the moves changed are
// tried for removal again, and the flat cells left (some the refills made of
// envelope nodes alone, a plate's corner triangle coned to a rim node just
// below it) get a new point again, on a share of the work bound of their own,
// the moves following. The jumps of points along a long box's axis come next,
// then new points once more, also above the corners of the cells' envelope
// triangles (an end square coned whole to a far point of the axis is fanned
// only from above its middle node), and a last sweep of moves in which the
// forced cells of a star may fall to just above the mesh's worst cell (a point
// then slides along the axis to its middle, its side cells each changing by a
// hair; on a slender solid, a point whose star's worst cell is forced also
// slides along the plane of that cell's face, and the jumps and these moves
// come once more). On a long bar, points of the fill that fan one ring between
// them (a few a hair apart about its centre, or one either side of a ring the
// jitter bent along the bar) then become one, with the relaxed moves after it,
// where that lifts the worst unforced flat cell and lowers no cell below the
// mesh's worst. Last, a flat cell left whose edge's ring, retriangulated, or
// whose 2-3 flip with a neighbour makes no unforced cell below it and no
// forced one below the mesh's worst is flipped out: a long bar's cell of four
// nodes of a ring or an end, where the cones of the segments on either side
// triangulate it differently (their cells reach along the bar, too narrow
// across for a cell that long not to be flat). Cells flat because the envelope
// forces them (a cell on a thin envelope triangle, inside a thin plate, or
// along a long bar) are left as they are.
// A thin plate, whose rim strips' cells want an apex well in from the rim,
// where the fill's points do not stand, is mended a second time from a row
// of points along its rims (one per rim segment) put in first, and that
// mesh is kept where it raises the worst unforced flat cell and lowers no
// cell below the mesh's worst. Last, on a plate still short of the bar, the
// points of the fill on its worst unforced cell move together along the
// steepest ascent of that cell and those tied with it (a point alone may
// stand on a kink among three cells); where they stall, the cell is flipped
// out first, on a copy kept where the worst unforced cell rises; where
// that stalls too, two points of the fill flanking the cell become one or
// get a third between them, or a lone point held between a face cell and
// a rim cell gets a second, then the ascents again, on copies likewise.
//
// The cells are taken in order of measure then record, one by one on the
// calling thread, and every decision is an exact orientation or sphere test
// on the working coordinates (the cones also on the true ones): the same
// bits on every run and for any number of threads.
#include <vector>

#include "ops/mesher/volume/steiner.hpp"
#include "ops/mesher/volume/tet_mesh.hpp"
#include "store/interrupt.hpp"

namespace quenlith::ops::mesher::vol {

// Below this measure a cell is flat.
inline constexpr double kFlatCell = 1e-3;

// The worst measure of the live records of `mesh` and the worst of those
// flat that the envelope does not force (infinity: none), with the envelope
// faces that this last one holds; -1 for both when a record is not
// positive on both coordinates. The arguments as mend_flat_cells reads them.
struct FlatStanding {
  double worst = -1.0, free = -1.0;
  std::vector<FaceKey> faces;
};
FlatStanding flat_standing(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame);

// The best measure of the live records of `mesh` that hold one of the
// envelope faces `faces` (-1: none).
double best_on_faces(const TetMesh& mesh, const std::vector<FaceKey>& faces);

// Mends the flat cells of `mesh` (live records exactly the solid, the points
// before `first_free` the envelope's) by points inside, appended to the
// points and, through `frame`, to `coords`. Returns the number of points
// made, taken out and moved. Polls `interrupt` now and then. An extruded
// solid is filled by prisms only where no size's lattice stands inside
// (`sized` false): the prisms keep none of the fill's spacing.
std::size_t mend_flat_cells(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                            bool sized, const store::InterruptCheck& interrupt);

// Where unforced flat cells are left on a solid that is not slender (see
// mend_flat_cells), the points of the fill about each move together: each
// point's own best place lowers a neighbour's cell (the side triangles of a
// fanned cylinder coned to points near its axis, a hub's fan), so a group
// of up to four climbs along the direction that raises every cell of the
// union of their stars near its worst at once, every cell kept positive by
// exact orientation tests on both coordinates. Where the worst unforced
// flat cell stands far below the bar (a tenth to a half of it: a point
// beside a fanned cap's hub), no step may take an unforced cell from the
// bar to below it. Kept where the mesh's worst unforced flat cell rises,
// its worst cell does not fall and no more of its cells are flat; the
// points stand as they stood otherwise. Where that cell is still so far
// below, the moves go once or twice more with the bar let go (a hub's rim
// edge coned to points nearly in line with it stalls them there), kept for
// a gain of a fifth at least, then of a hundredth: the cells they push
// below the bar are many. Sequential: the same bits for any number of
// threads. Returns the moves kept.
std::size_t settle_jointly(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                           const store::InterruptCheck& interrupt);

// Where the worst unforced flat cell left is of envelope nodes alone, on one
// envelope face (a long fan triangle coned to a node of the envelope below
// the height it wants: a holed plate's corner fan coned to a counterbore's
// ring), a point is seeded above each such cell's face, part way from the
// fan's hub at a share of the solid's reach across, whatever its cones
// measure, and the passes (mend_flat_cells, settle_jointly) settle them;
// each height tried starts from the same mesh, and the best is kept where
// the worst unforced flat cell rises, the worst cell does not fall and no
// more cells are flat (or more, for a clear gain). With a lattice inside
// (`latticed`: a size was asked and its points went in), the worst such
// cell may hold its points as well: a lattice point stands where the size
// put it, and may cone a corner's bottom fan and its top fan at once, each
// wanting it near the other face; the seed takes one of the two off it (and
// the joint moves, which ran on the lattice's points already, do not run
// again). Not on a slender solid (its rows and moves are its own).
// Sequential: the same bits for any number of threads. Returns the points
// seeded in the mesh kept.
std::size_t seed_above_fans(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                            bool latticed, const store::InterruptCheck& interrupt);

// Where long needles of the envelope, 8 to 48 of them, converge on a small
// cap (a cone's side at its tip) and unforced flat cells are left on a
// solid that is not slender: the cells about a needle's short edge must
// grow from that edge's length to the needle's between the cap and the
// needle's far node, and the points of the fill near the axis, shared by
// every needle, stand in one direction from each edge. First chains of
// points go in low in the cone, two per needle, turned about the cap's axis
// from it; held where they are put, the fill's old points that can go are
// taken out and the quality passes and the mending settle the rest, on a
// copy kept where the worst unforced flat cell rises, the worst cell does
// not fall and either no more cells are flat or that cell rises clearly
// (as for the fans). Else rings of points are seeded below the cap, one
// point per needle, and settled by the passes, on a copy kept where that
// cell rises, the worst does not fall and no more cells are flat.
// Sequential: the same bits for any number of threads. Returns the points
// seeded in the mesh kept.
std::size_t seed_below_cap(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                           const store::InterruptCheck& interrupt);

// Where a cap is fanned from one of its rim nodes (the hub; 192 fan faces
// or more) and the worst unforced flat cell, on a solid that is not
// slender and no lower than a tenth of the bar, holds a node of that cap:
// the fill cones the cap's long fan faces to a few
// points near the hub, low above the cap, which the hub's rim edges' cells
// share. Points are laid from the envelope alone: one above each run of
// long fan faces in turn round the hub, raised with their length, then a
// chain graded about each of the hub's rim edges, put in by their cavities
// in that order; the quality passes, the mending and the joint moves settle
// them, on a copy kept where the worst unforced flat cell rises, the worst
// cell does not fall and no more cells are flat. Sequential: the same bits
// for any number of threads. Returns the points seeded in the mesh kept.
std::size_t seed_above_hub(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                           const store::InterruptCheck& interrupt);

// On a lengthy solid (a cylinder fifty radii long, not slender), whose
// cells at either end cone from afar to a point about its middle that the
// side cells between (forced flat, the mesh's worst) share: the points of
// the fill on the unforced flat cells moved as mend_flat_cells moves them
// last (in finer steps), and where no step gains, slid along the plane of
// the star's worst cell's side face, a hair away from it. A step along the axis changes the
// side cells by roundings only, which as often lower the worst cell as
// not, so the moves leave such a point a few tenths off the middle, and
// the cells at the farther end a few hundredths below those at the nearer.
// Taken on the mesh kept, after the choice between a fan's fill and its
// cones: on the fan's fill, whose points the quality work scatters along
// the axis, the slides lift its unforced cells past the cones' without
// raising its worst cell, and the cones, whose worst cell is better, would
// be passed over. No cell falls to the mesh's worst. Returns the moves.
std::size_t slide_along_sides(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                              const store::InterruptCheck& interrupt);

}  // namespace quenlith::ops::mesher::vol
