#include "ops/mesher/volume/flat_cells.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ops/mesher/vec3.hpp"
#include "ops/mesher/volume/extrusion.hpp"
#include "ops/mesher/volume/fill.hpp"
#include "ops/mesher/volume/quality.hpp"
#include "parallel/pool.hpp"

namespace quenlith::ops::mesher::vol {

namespace {

// The records a new point's cavity may hold, at most (a long cylinder's
// whole inside may be the star of the point on its axis).
constexpr std::size_t kMaxCavity = 4096;
// The steps all the plans of one call may take (a record held, a walk's
// step, a face or a sphere tested), at most: so many per record there is,
// and a fixed amount.
constexpr std::size_t kWorkPerRecord = 64;
constexpr std::size_t kWorkFixed = std::size_t{1} << 18;
// The longest walk from a flat cell to the record that holds a new point.
constexpr int kMaxWalk = 256;
// Once a point's cones measure this much, no other point is tried.
constexpr double kEnough = 0.1;
// The heights tried above a cell's triangle or edge, as shares of the
// solid's reach there (a long thin triangle wants a far point, a short one
// a near point).
constexpr std::array<double, 9> kShares{0.5, 0.65, 0.35, 0.8, 0.25, 0.9, 0.15, 0.08, 0.04};
// And as shares of the cell's longest edge, where within that reach.
constexpr std::array<double, 14> kHeights{0.8,  0.6,  0.45,  0.33,  0.25,  0.18,  0.13,
                                          0.1,  0.07, 0.05,  0.035, 0.025, 0.018, 0.012};

// The steps of a point's shift, as shares of the distance to its nearest
// neighbour, each taken up to kShiftRounds times while it gains; the
// directions tried (the axes and the diagonals); and the sweeps over the
// flat cells left.
constexpr std::array<double, 4> kShiftSteps{0.3, 0.1, 0.03, 0.01};
constexpr int kShiftRounds = 8;
// On a plate, finer steps after those: a corner's point peaks where its
// distance to the corner reaches a rim segment's length, a kink that the
// steps above overshoot or stop short of by a few thousandths.
constexpr std::array<double, 7> kPlateShiftSteps{0.3, 0.1, 0.03, 0.01, 0.003, 0.001, 0.0003};
constexpr std::array<Point3, 14> kShiftDirections{
    Point3{1, 0, 0}, Point3{-1, 0, 0}, Point3{0, 1, 0},   Point3{0, -1, 0},  Point3{0, 0, 1},
    Point3{0, 0, -1}, Point3{1, 1, 1}, Point3{1, 1, -1},  Point3{1, -1, 1},  Point3{1, -1, -1},
    Point3{-1, 1, 1}, Point3{-1, 1, -1}, Point3{-1, -1, 1}, Point3{-1, -1, -1}};
constexpr int kShiftSweeps = 32;
// A step along the plane of a forced record's face also leaves it by this
// share of the step, so that the record rises by more than the roundings.
constexpr double kSlideRise = 1e-6;
// The sweeps of the last moves, whose forced cells may fall to the mesh's
// worst: a long box's segment point slides to its middle within a few, and
// a fanned cap's hundreds of points would take long to settle.
constexpr int kRelaxedSweeps = 6;
// A larger star is a hub's (a fanned cap's), where a move costs much for
// what it gains; it waits for the hubs' own moves, after all else.
constexpr std::size_t kMaxShiftStar = 256;
// The hubs' own moves, after all else, take stars up to this size, in at
// most so many rounds (each followed by the moves of the points about them)
// of so many sweeps: a hub's later sweeps gain little and cost a fan's time.
constexpr std::size_t kMaxHubStar = 1024;
constexpr int kHubRounds = 3;
constexpr int kHubSweeps = 2;
// The share of the work bound the late pass of new points gets anew (the
// first pass spends it all on a plate's hundreds of flat cells).
constexpr std::size_t kLateShare = 4;
// The rounds of removals and moves after the first.
constexpr int kRemovalRounds = 1;
// The sweeps of jumps over the flat cells left (a jump leaves cells that
// the next one may take).
constexpr int kJumpSweeps = 4;
// A solid whose least extent is below this share of its greatest is
// slender (a long box, a thin plate): only there do the last moves slide
// and the jumps come once more. Elsewhere (a fanned cylinder's hub, with
// hundreds of flat cells) they would cost much and change little, and the
// choice between a fan's fill and its cones would turn on a hair.
constexpr double kSlender = 0.02;
// A solid whose least extent is below this share of its greatest, and not
// slender, is lengthy (a cylinder fifty radii long; see slide_along_sides).
constexpr double kLengthy = 0.05;
// A merge of two points of the fill may leave its cones this share of the
// worst unforced record it replaces (the moves after it raise them).
constexpr double kMergeSlack = 0.98;
// On a long bar, the new points and removals take a flat cell that the
// solid's narrowness forces (one reaching along it from its axis to a
// ring) only up to this share of the mesh's worst cell: the worst ones set
// the mesh's figure and some plan raises them, while the many others, each
// at about the height the bar allows, no plan raises, and trying them all
// costs a bar's segments most of their time.
constexpr double kNarrowReach = 2.0;

// On a long bar, points of the fill within this many widths of the bar of
// each other, with a ring of the envelope among their neighbours, fan that
// ring between them (from three points a hair apart about its centre, or
// from one either side of a ring the jitter bent along the bar), while a
// segment's own point stands half a segment from either ring: the cells from
// them to the next segment's point hold that point off its segment's middle.
// Such a group of at most kMaxGroupPoints becomes one point (see
// merge_groups in mend), at most kMaxGroups groups per mesh.
constexpr double kGroupShare = 2.5;
constexpr std::size_t kMaxGroupPoints = 4;
constexpr std::size_t kMaxGroups = 8;

// A long bar's end triangle: its normal within this cosine of the bar's
// axis; and the depths tried for the point that fans its end, as shares of
// the bar's least extent in from the end (see Mender::try_end_points).
constexpr double kEndFacing = 0.9;
constexpr std::array<double, 6> kEndDepths{0.5, 0.35, 0.7, 0.25, 1.0, 1.5};

// A thin plate's rim strips: a cell on a rim triangle (a rim segment long,
// a share of the thickness high) reaches about 1.1e-3 only with its apex
// some 0.75 to 0.87 of the segment in from the rim, while the fill puts its
// points near the middle of the face squares, half as far in. The plate's
// rows: per rim segment one point this share of its length in from the
// rim, halfway across the plate; two rows' points closer than kRowMerge
// segments (a corner's) become one between them.
constexpr double kRowDepth = 0.75;
constexpr double kRowMerge = 0.6;
// Where the rows and the plain passes both leave the rim strips below
// kRowRetry of the bar (a plate whose nodes' jitter in its plane is a large
// share of its thickness, or whose passes after the rows took a poor
// course), the rows are laid once more, each point at whichever of these
// depths (shares of its segment, as kRowDepth) its cones measure best: the
// passes after them then take another course, and the best of the three
// meshes is kept. Which course wins turns on a hair, so the retry is no
// cure: it lifts about two thirds of such plates.
constexpr double kRowRetry = 0.9;
constexpr std::array<double, 4> kRowDepths{0.6, 0.7, 0.8, 0.9};
// The shares of the way back to a plate's mid-thickness a point of its fill
// is tried at after the passes (see Mender::snap_across), in at most so many
// rounds.
constexpr std::array<double, 4> kSnapShares{1.0, 0.75, 0.5, 0.25};
constexpr int kSnapRounds = 3;
// A rim triangle: its shortest edge within this many thicknesses of the
// plate, its longest beyond kRowLong thicknesses (and so is the plate's
// second extent: not a long bar's side).
constexpr double kRowShort = 2.0;
constexpr double kRowLong = 50.0;

// On a plate, the rounds of flips and settling after its last settling.
constexpr int kSettleFlipRounds = 2;
// On a plate, the most rounds of points taken out beside its worst unforced
// flat cell after that (see take_out_holders).
constexpr int kHolderRounds = 4;
// On a plate whose worst unforced flat cell stands below this share of the
// bar after its last settling and flips, the ascents and re-spacings below
// (a plate whose nodes' jitter in its plane is ten times its thickness; the
// others stand within a few hundredths of the bar, where they gain hairs).
constexpr double kAscentGate = 0.97;
// On a plate, the joint ascent of the points of the fill about its worst
// unforced flat cell (see ascend_points): the cells within this share of
// the worst unforced one count as binding; at most so many steps per ascent
// and so many ascents; each step halved at most so many times from a tenth
// of the points' reach.
constexpr double kAscentBinding = 0.02;
constexpr int kAscentSteps = 64;
constexpr int kAscentRounds = 48;
constexpr int kAscentHalvings = 24;
// Where the ascents stall: the unforced flat cells within this share of the
// worst, at most so many, each tried for a flip (see flip_and_ascend).
constexpr double kFlipNear = 0.05;
constexpr std::size_t kFlipCandidates = 8;
// Where those stall too, on a rim edge between two points of the fill: the
// places tried for one point in place of both, or a third between them, as
// shares of the way from the rim edge's middle to theirs (see
// respace_flanks).
constexpr std::array<double, 5> kRespaceShares{0.5, 0.75, 1.0, 1.25, 1.5};
// And for a lone point's second (see respace_flanks), as shares of the way
// from the tied cell's envelope nodes to the point, for at most
// kFlipCandidates tied cells: on the plates of 1e-2 the seconds kept stood
// at these two shares (the point's own place, most often) and the others
// of kRespaceShares, at three times the cost, added hairs.
constexpr std::array<double, 2> kRespaceLone{1.0, 1.25};
// The most walls opened between a plate's rim points (see open_walls): one
// per rim node the worst cell reaches in turn.
constexpr int kWallRounds = 16;

struct Mender {
  TetMesh& mesh;
  std::vector<Point3>& coords;
  PointIndex first_free;
  const Frame& frame;
  std::array<Point3, 2> box{};  // the envelope's points' least and greatest coordinates
  double thinnest = 0.0;        // the box's least extent
  bool slender = false;         // that extent below kSlender of the greatest
  // Set by slide_along_sides on a lengthy solid: the moves slide where no
  // step gains, and take the finer steps too (the balance between the cells
  // at the two ends shifts by a few thousandths for a step of a hundredth).
  bool lengthy = false;
  bool rod = false;             // and the middle extent too (a long box, not a plate)
  int thin_axis = 0;            // the axis of the box's least extent (the first of equals)
  int long_axis = 0;            // and of its greatest
  // On a plate (slender, not a rod), the diagonals within its plane, which
  // the last moves (in_plane set) try besides kShiftDirections, in finer
  // steps: those leave the plate across its thickness at any step as long as
  // a rim segment's share, and a corner's point stands best on the corner's
  // bisector, a segment from the corner. Taken earlier, they set the passes
  // on another course, as often worse as better.
  std::vector<Point3> plane_diagonals;
  bool in_plane = false;
  // Cavity membership by a stamp per record, and the last walk's records by
  // another.
  std::vector<std::uint32_t> stamp, walked;
  std::uint32_t round = 0, walk = 0;
  // Per record whether the planned point sees each face (-1: not tested),
  // valid while its `seen_in` is the plan's number.
  std::vector<std::array<std::int8_t, 4>> seen;
  std::vector<std::uint32_t> seen_in;
  std::uint32_t plan_number = 0;
  std::vector<Record> path, cavity, best_old, end_star;
  std::vector<Quad> made, best_made;
  std::vector<std::uint8_t> out, made_forced;
  Point3 best_at{};
  double best_value = -1.0;
  PointIndex np = 0;  // the planned point, on scratch slots of points and coords
  // The star of a point of the fill that the planned point replaces (a
  // jump): held in every cavity, so that the old point leaves the mesh.
  const std::vector<Record>* carried = nullptr;
  // The least the cones a thin envelope forces may measure, when below the
  // cavity's worst record (a jump's: the mesh's worst cell).
  double forced_floor = std::numeric_limits<double>::infinity();
  // The share of the cavity's worst unforced record that the cones must
  // beat (a merge's: one point fewer, its neighbours then moved).
  double slack = 1.0;
  // Whether a flat cell whose rays keep no plan above flat also tries rays
  // from its envelope triangles' corners (after the jumps only: earlier,
  // such points set the removals and jumps on another course).
  bool from_corners = false;
  // The least a forced cell of a moved point's star may fall to (infinity:
  // the star's worst).
  double shift_floor = std::numeric_limits<double>::infinity();
  std::size_t spent = 0, limit = 0;  // records visited by the plans, and the bound
  // Whether the joint moves keep every unforced cell at or above the bar
  // there (see settle_jointly, far below the bar).
  bool keep_bar = false;
  // Whether the cells the solid's narrowness forces (narrow_across) count
  // as forced. On a long bar (rod), the new points, removals and jumps for
  // another flat cell set it, so that their cones along the bar need only
  // stay above the cavity's worst (elsewhere such cells are rare, and the
  // test would cost a plate's many plans); and so do the last flips.
  // Elsewhere they are judged as any cell: the plans for such a cell itself
  // (the mesh's worst, to be raised), the moves (whose small gains on a
  // bar's worst cell come from them), the prisms and a plate's rows.
  bool narrow_forces = false;

  double shape(const Quad& v) const {
    return tet_shape(mesh.point(v[0]), mesh.point(v[1]), mesh.point(v[2]), mesh.point(v[3]));
  }
  // The measure of a cone to be made, when above `bar` and positive exactly
  // on both coordinates; else -1.
  double cone_shape(const Quad& v, double bar) const {
    const double s = shape(v);
    if (!(s > bar)) return -1.0;
    if (!(mesh.orient(v[0], v[1], v[2], v[3]) > 0.0) ||
        !(orient3d_sign(coords[v[0]], coords[v[1]], coords[v[2]], coords[v[3]]) > 0.0))
      return -1.0;
    return s;
  }

  double ceiling(const Tri& f) const {
    return face_ceiling(mesh.point(f[0]), mesh.point(f[1]), mesh.point(f[2]), box);
  }

  static double longest(const std::array<const Point3*, 4>& p) {
    double l2 = 0.0;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) l2 = std::max(l2, dot(sub(*p[i], *p[j]), sub(*p[i], *p[j])));
    return std::sqrt(l2);
  }

  // Whether the envelope leaves no room for a better cell r: an envelope
  // triangle of r whose ceiling is flat, or a solid thinner across than a
  // cell of r's length can be and not be flat (3 sqrt(2) W / l_max), or,
  // where narrow_forces is set, too narrow across r's longest edge.
  bool forced(const Quad& v, const std::array<bool, 4>& envelope) const {
    return hemmed(v, envelope) || (narrow_forces && narrow_across(v));
  }
  bool forced(Record r) const { return forced(mesh.tet(r).v, mesh.tet(r).c); }
  // The first two of those tests, which hold whatever narrow_forces says.
  bool hemmed(const Quad& v, const std::array<bool, 4>& envelope) const {
    for (int k = 0; k < 4; ++k)
      if (envelope[k] && ceiling({v[kFace[k][0]], v[kFace[k][1]], v[kFace[k][2]]}) < kFlatCell) return true;
    const double l = longest({&mesh.point(v[0]), &mesh.point(v[1]), &mesh.point(v[2]), &mesh.point(v[3])});
    return 3.0 * std::sqrt(2.0) * thinnest < kFlatCell * l;
  }
  bool hemmed(Record r) const { return hemmed(mesh.tet(r).v, mesh.tet(r).c); }

  // Whether the solid is too narrow across the longest edge e of v for a
  // cell that long not to be flat: seen along e, v is a triangle inside the
  // box's shadow, so within its extents w_v, w_w along two directions square
  // to e and to each other, and v measures at most sqrt(2) w_v w_w / |e|^2
  // (a long bar's cell reaching along it from its axis to a ring).
  bool narrow_across(const Quad& v) const {
    Point3 e{};
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j)
        if (const Point3 d = sub(mesh.point(v[j]), mesh.point(v[i])); dot(d, d) > dot(e, e)) e = d;
    const double e2 = dot(e, e);
    if (!(e2 > 0.0)) return false;
    // Across any direction the box spans at least its least extent, so a
    // cell this short is never so (a thousandth to spare for the roundings).
    if (std::sqrt(2.0) * thinnest * thinnest > 1.001 * kFlatCell * e2) return false;
    const auto span = [&](const Point3& u) {
      double least = std::numeric_limits<double>::infinity(), most = -least;
      for (int corner = 0; corner < 8; ++corner) {
        const Point3 c{box[corner & 1][0], box[(corner >> 1) & 1][1], box[(corner >> 2) & 1][2]};
        least = std::min(least, dot(u, c));
        most = std::max(most, dot(u, c));
      }
      return (most - least) / norm(u);
    };
    for (int axis = 0; axis < 3; ++axis) {
      Point3 a{};
      a[static_cast<std::size_t>(axis)] = 1.0;
      const Point3 across = cross(e, a), other = cross(e, across);
      if (!(norm(across) > 0.0) || !(norm(other) > 0.0)) continue;
      // A hair below the bar, for the roundings of the spans.
      if (std::sqrt(2.0) * span(across) * span(other) < kFlatCell * (1.0 - 1e-6) * e2) return true;
    }
    return false;
  }

  // Adds the cone of the planned point on face k of record t to `made`.
  void add_cone(const Tet& t, int k) {
    Quad w = t.v;
    w[static_cast<std::size_t>(k)] = np;
    made.push_back(w);
    std::array<bool, 4> envelope{};
    envelope[static_cast<std::size_t>(k)] = t.c[k];
    made_forced.push_back(forced(w, envelope) ? 1 : 0);
  }

  // The walk from r to the record that holds the planned point, across the
  // solid's inside; false when it leaves the solid.
  bool locate(Record r) {
    const Point3& p = mesh.point(np);
    if (walked.size() < mesh.tets.size()) walked.resize(mesh.tets.size(), 0);
    if (++walk == 0) {
      std::fill(walked.begin(), walked.end(), 0);
      walk = 1;
    }
    path.assign(1, r);
    walked[static_cast<std::size_t>(r)] = walk;
    Record at = r, from = -1;
    for (int step = 0; step < kMaxWalk; ++step) {
      const Tet& t = mesh.tet(at);
      const int beyond = face_beyond(mesh, at, p, from);
      if (beyond < 0) return true;
      if (t.n[beyond] < 0 || t.c[beyond]) return false;
      from = at;
      at = t.n[beyond];
      if (on_path(at)) return false;
      walked[static_cast<std::size_t>(at)] = walk;
      path.push_back(at);
      ++spent;
    }
    return false;
  }
  bool on_path(Record x) const { return walked[static_cast<std::size_t>(x)] == walk; }

  bool held(Record x) const { return stamp[static_cast<std::size_t>(x)] == round; }
  void hold(Record x) {
    ++spent;
    stamp[static_cast<std::size_t>(x)] = round;
    cavity.push_back(x);
  }
  // Whether the planned point sees face k of record t strictly from inside,
  // on both coordinates.
  bool sees(Record x, int k) {
    const auto idx = static_cast<std::size_t>(x);
    if (seen_in[idx] != plan_number) seen_in[idx] = plan_number, seen[idx] = {-1, -1, -1, -1};
    std::int8_t& known = seen[idx][static_cast<std::size_t>(k)];
    if (known < 0) {
      ++spent;
      const Tri f = mesh.tet(x).face(k);
      known = kInward[k] * orient3d_sign(mesh.point(f[0]), mesh.point(f[1]), mesh.point(f[2]), mesh.point(np)) > 0.0 &&
              kInward[k] * orient3d_sign(coords[f[0]], coords[f[1]], coords[f[2]], coords[np]) > 0.0;
    }
    return known == 1;
  }
  // The two tests as callables, for the shared cavity routines.
  auto held_by() const {
    return [this](Record x) { return held(x); };
  }
  auto sees_by() {
    return [this](Record x, int k) { return sees(x, k); };
  }


  // Plans the point p for flat record r: the records of the walk to it, grown
  // by those whose spheres hold p across the solid's inside, less those with
  // a face on the cavity's boundary that p does not see (none of the walk's);
  // its cones are kept as the best plan when they beat it and the worst
  // record they replace.
  void plan(Record r, const Point3& p) {
    if (spent >= limit) return;
    mesh.points[np] = p;
    coords[np] = frame.to_true(p);
    if (seen_in.size() < mesh.tets.size()) {
      seen_in.resize(mesh.tets.size(), 0);
      seen.resize(mesh.tets.size());
    }
    if (++plan_number == 0) {
      std::fill(seen_in.begin(), seen_in.end(), 0);
      plan_number = 1;
    }
    if (!locate(r)) return;
    if (carried)
      for (const Record x : *carried)
        if (!on_path(x)) walked[static_cast<std::size_t>(x)] = walk, path.push_back(x);
    if (++round == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      round = 1;
    }
    // The least cavity: the walk, grown across the faces p does not see.
    cavity.clear();
    for (Record x : path) hold(x);
    if (grow_seen()) consider();
    // The Delaunay one, less the records p does not see.
    if (++round == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      round = 1;
    }
    cavity.clear();
    for (Record x : path) hold(x);
    for (std::size_t i = 0; i < cavity.size(); ++i) {
      const Tet& t = mesh.tet(cavity[i]);
      for (int k = 0; k < 4; ++k) {
        const Record n = t.n[k];
        if (n < 0 || t.c[k] || held(n)) continue;
        const Quad& v = mesh.tet(n).v;
        ++spent;
        if (!(insphere_sign(mesh.point(v[0]), mesh.point(v[1]), mesh.point(v[2]), mesh.point(v[3]), p) > 0.0))
          continue;
        if (cavity.size() == kMaxCavity || spent >= limit) return;
        hold(n);
      }
    }
    const auto release = [&](Record x) { stamp[static_cast<std::size_t>(x)] = 0; };
    const auto pinned = [&](Record x) { return on_path(x); };
    if (!prune_unseen(mesh, cavity, out, held_by(), sees_by(), pinned, release)) return;
    cones();
    consider();
  }

  // Grows the cavity across the faces on its boundary that the planned
  // point does not see, until it sees them all (the cones in `made`); false
  // when such a face is an envelope face or the cavity grows too large.
  bool grow_seen() {
    const auto room = [&] { return cavity.size() < kMaxCavity && spent < limit; };
    const auto join = [&](Record x) { hold(x); };
    if (!grow_until_seen(mesh, cavity, held_by(), join, sees_by(), room)) return false;
    cones();
    return true;
  }
  // The planned point's cones on the cavity's boundary, in `made`.
  void cones() {
    made.clear();
    made_forced.clear();
    for_cavity_faces(mesh, cavity, held_by(), [&](const Tet& t, int k) { add_cone(t, k); });
  }

  // Keeps the cavity and its cones `made` as the best plan when every cone
  // beats the plan so far and the cavity's worst record.
  void consider() {
    // The cones a thin envelope forces need only beat the cavity's worst
    // record (the worst of the mesh is never lowered); the others, its worst
    // record that is not forced, and they are what plans are judged by.
    double worst_old = std::numeric_limits<double>::infinity(), worst_free = worst_old;
    for (Record x : cavity) {
      const double value = shape(mesh.tet(x).v);
      worst_old = std::min(worst_old, value);
      if (!forced(x)) worst_free = std::min(worst_free, value);
    }
    const double bar = std::max(worst_free * slack, best_value);
    double worst = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < made.size(); ++i) {
      const double floor = made_forced[i] ? std::min(worst_old, forced_floor) : bar;
      const double value = cone_shape(made[i], floor);
      if (!(value > floor)) return;
      if (!made_forced[i]) worst = std::min(worst, value);
    }
    best_value = worst;
    best_at = mesh.point(np);
    best_old = cavity;
    best_made = made;
  }


  // The unit normal of triangle (a, b, c) on the side of point x, or zero.
  static Point3 normal_towards(const Point3& a, const Point3& b, const Point3& c, const Point3& x) {
    Point3 n = cross(sub(b, a), sub(c, a));
    const double length = std::sqrt(dot(n, n));
    if (!(length > 0.0) || !std::isfinite(length)) return {0.0, 0.0, 0.0};
    if (dot(n, sub(x, a)) < 0.0) n = {-n[0], -n[1], -n[2]};
    return {n[0] / length, n[1] / length, n[2] / length};
  }

  // The direction into the solid across edge (u, v) of record r0 when it
  // is an envelope edge: the sum of the inward normals of the two envelope
  // faces that end the fan of records about it (zero when the fan closes,
  // an edge inside).
  Point3 edge_inward(Record r0, PointIndex u, PointIndex v) const {
    const Tet& t0 = mesh.tet(r0);
    std::array<PointIndex, 2> others{};
    int n = 0;
    for (PointIndex x : t0.v)
      if (x != u && x != v) others[static_cast<std::size_t>(n++)] = x;
    Point3 sum{0.0, 0.0, 0.0};
    for (int side = 0; side < 2; ++side) {
      Record at = r0;
      PointIndex from = others[static_cast<std::size_t>(side)];
      bool ended = false;
      for (int step = 0; step < kMaxWalk && !ended; ++step) {
        const Tet& t = mesh.tet(at);
        int k = 0;
        while (t.v[static_cast<std::size_t>(k)] != from) ++k;
        PointIndex to = 0;
        for (PointIndex x : t.v)
          if (x != u && x != v && x != from) to = x;
        if (t.c[k] || t.n[k] < 0) {
          const Point3 normal = normal_towards(mesh.point(u), mesh.point(v), mesh.point(to), mesh.point(from));
          for (int d = 0; d < 3; ++d) sum[d] += normal[d];
          ended = true;
          break;
        }
        at = t.n[k];
        if (at == r0) return {0.0, 0.0, 0.0};
        from = to;
      }
      if (!ended) return {0.0, 0.0, 0.0};
    }
    return sum;
  }

  // The points tried for flat record r, along rays into the solid: from
  // the centroid of each of its envelope triangles along the inward
  // normal, from the midpoint of each of its envelope edges between the
  // inward normals of the edge's two faces, and from the midpoint of its
  // longest edge square to it towards its other points. On each ray the
  // reach into the solid is found by walks, and points at shares of it are
  // planned, the middle first.
  void try_points(Record r) {
    const Tet t = mesh.tet(r);
    const std::array<const Point3*, 4> p{&mesh.point(t.v[0]), &mesh.point(t.v[1]), &mesh.point(t.v[2]),
                                         &mesh.point(t.v[3])};
    const double l = longest(p);
    std::vector<std::pair<Point3, Point3>> rays;  // (from, unit direction)
    auto add = [&](const Point3& from, Point3 towards) {
      const double n = std::sqrt(dot(towards, towards));
      if (!(n > 0.0) || !std::isfinite(n)) return;
      for (double& x : towards) x /= n;
      rays.push_back({from, towards});
    };
    for (int k = 0; k < 4; ++k) {
      if (!t.c[k]) continue;
      const Point3 &a = *p[kFace[k][0]], &b = *p[kFace[k][1]], &c = *p[kFace[k][2]];
      add({(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0, (a[2] + b[2] + c[2]) / 3.0},
          normal_towards(a, b, c, *p[k]));
    }
    std::array<int, 2> far{0, 1};
    double far2 = -1.0;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) {
        const double d2 = dot(sub(*p[i], *p[j]), sub(*p[i], *p[j]));
        if (d2 > far2) far2 = d2, far = {i, j};
      }
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) {
        const Point3 mid{(*p[i])[0] * 0.5 + (*p[j])[0] * 0.5, (*p[i])[1] * 0.5 + (*p[j])[1] * 0.5,
                         (*p[i])[2] * 0.5 + (*p[j])[2] * 0.5};
        if (t.v[i] < first_free && t.v[j] < first_free) add(mid, edge_inward(r, t.v[i], t.v[j]));
        if (i != far[0] || j != far[1]) continue;
        Point3 rest{0.0, 0.0, 0.0};
        for (int m = 0; m < 4; ++m)
          if (m != i && m != j)
            for (int d = 0; d < 3; ++d) rest[d] += (*p[m])[d] * 0.5;
        // Across the edge, square to it, towards the cell's other points.
        const Point3 e = sub(*p[j], *p[i]);
        Point3 towards = sub(rest, mid);
        const double along = dot(towards, e) / dot(e, e);
        for (int d = 0; d < 3; ++d) towards[d] -= along * e[d];
        add(mid, towards);
      }
    auto at = [](const Point3& from, const Point3& dir, double h) {
      return Point3{from[0] + h * dir[0], from[1] + h * dir[1], from[2] + h * dir[2]};
    };
    const Point3 span = sub(box[1], box[0]);
    const double diagonal = std::sqrt(dot(span, span));
    std::vector<double> reach;
    const auto along_rays = [&] {
      reach.clear();
      for (const auto& [from, dir] : rays) {
        // The farthest point of the ray found inside: halvings from the
        // box's diagonal, then bisections.
        double inside = 0.0, beyond = diagonal;
        for (int step = 0; step < 48 && inside == 0.0; ++step) {
          if (spent >= limit) return;
          const double h = diagonal * std::ldexp(1.0, -step);
          if (h < 1e-9 * l) break;
          mesh.points[np] = at(from, dir, h);
          if (locate(r)) inside = h;
          else beyond = h;
        }
        for (int step = 0; step < 6 && inside > 0.0; ++step) {
          const double h = 0.5 * (inside + beyond);
          mesh.points[np] = at(from, dir, h);
          (locate(r) ? inside : beyond) = h;
        }
        reach.push_back(inside);
      }
      for (const double share : kShares)
        for (std::size_t i = 0; i < rays.size(); ++i) {
          if (best_value >= kEnough || spent >= limit) return;
          if (reach[i] > 0.0) plan(r, at(rays[i].first, rays[i].second, share * reach[i]));
        }
      for (const double share : kHeights)
        for (std::size_t i = 0; i < rays.size(); ++i) {
          if (best_value >= kEnough || spent >= limit) return;
          if (share * l < reach[i]) plan(r, at(rays[i].first, rays[i].second, share * l));
        }
    };
    along_rays();
    if (!from_corners || best_value >= kFlatCell) return;
    // None kept, or one still flat: from the corners of the cell's envelope
    // triangles along their inward normals. A long box's end square coned to
    // a far point of its axis is lifted only by a point square above its
    // middle node, which no ray from a triangle's centroid or an edge's
    // midpoint reaches.
    rays.clear();
    for (int k = 0; k < 4; ++k) {
      if (!t.c[k]) continue;
      const Point3 &a = *p[kFace[k][0]], &b = *p[kFace[k][1]], &c = *p[kFace[k][2]];
      const Point3 normal = normal_towards(a, b, c, *p[k]);
      for (const Point3* corner : {&a, &b, &c}) add(*corner, normal);
    }
    along_rays();
  }

  // The points tried for flat record r of a long bar where it holds a
  // triangle of one of the bar's ends: on the bar's axis, shares of its
  // width in from that end. An end square left to one cell, or coned whole
  // to a far point of the axis, is fanned by such a point, whose cones
  // along the first segment reach as far as the segment's others do.
  void try_end_points(Record r) {
    const int axis = long_axis;
    const auto a = static_cast<std::size_t>(axis);
    const Tet t = mesh.tet(r);
    for (int k = 0; k < 4; ++k) {
      if (!t.c[k]) continue;
      const Point3 &p = mesh.point(t.v[kFace[k][0]]), &q = mesh.point(t.v[kFace[k][1]]),
                   &s = mesh.point(t.v[kFace[k][2]]);
      // An end's triangle faces along the axis.
      const Point3 n = cross(sub(q, p), sub(s, p));
      if (!(std::abs(n[a]) > kEndFacing * norm(n))) continue;
      const double at = (p[a] + q[a] + s[a]) / 3.0;
      const double inward = at - box[0][a] < box[1][a] - at ? 1.0 : -1.0;
      Point3 x{0.5 * (box[0][0] + box[1][0]), 0.5 * (box[0][1] + box[1][1]), 0.5 * (box[0][2] + box[1][2])};
      for (const double share : kEndDepths) {
        if (best_value >= kEnough || spent >= limit) return;
        x[a] = at + inward * share * thinnest;
        plan(r, x);
        // In place of a point of the fill on the cell (an end coned whole
        // to a far point of the axis, whose cones to the end's edges the
        // new point would only lengthen).
        for (const PointIndex y : t.v) {
          if (y < first_free || !point_star(mesh, y, r, end_star, true) || end_star.size() > kMaxShiftStar) continue;
          carried = &end_star;
          plan(r, x);
          carried = nullptr;
        }
      }
    }
  }

  // Whether the records `fresh` that would replace `old` (the same region)
  // leave no flat record that the envelope does not force below the worst
  // such record of `old`: the worst unforced cell never drops, whatever
  // forced ones a step raises.
  bool keeps_unforced(const std::vector<Record>& old, const std::vector<Quad>& fresh) const {
    double worst_free = std::numeric_limits<double>::infinity();
    std::vector<FaceKey> envelope;
    for (const Record x : old) {
      const Tet& t = mesh.tet(x);
      if (!forced(x)) worst_free = std::min(worst_free, shape(t.v));
      for (int k = 0; k < 4; ++k)
        if (t.c[k]) envelope.push_back(face_key(t.face(k)));
    }
    for (const Quad& v : fresh) {
      const double value = shape(v);
      if (!(value < kFlatCell) || value > worst_free) continue;
      std::array<bool, 4> on{};
      for (int k = 0; k < 4; ++k) {
        const FaceKey key = face_key({v[kFace[k][0]], v[kFace[k][1]], v[kFace[k][2]]});
        on[static_cast<std::size_t>(k)] = std::find(envelope.begin(), envelope.end(), key) != envelope.end();
      }
      if (!forced(v, on)) return false;
    }
    return true;
  }

  // The worst measure of the records `star` (the star of v) that the
  // envelope does not force, with v at p, when it is above `need`, every
  // record is positive on both coordinates and none, forced or not, is at
  // or below `floor`; else -1. v is put back after.
  double star_value(PointIndex v, const Point3& p, const std::vector<Record>& star, double floor, double need) {
    const Point3 was = mesh.points[v], was_true = coords[v];
    mesh.points[v] = p;
    coords[v] = frame.to_true(p);
    double worst = std::numeric_limits<double>::infinity();
    for (const Record x : star) {
      const double value = cone_shape(mesh.tet(x).v, floor);
      if (!(value > floor) || (!(value > need) && !forced(x))) {
        worst = -1.0;
        break;
      }
      if (value < worst && !forced(x)) worst = value;
    }
    mesh.points[v] = was;
    coords[v] = was_true;
    return worst;
  }

  // Where no step gains because a forced record of the star at its worst
  // would drop (a long box's side cell under a segment's point, whose
  // height the jitter tilts along the axis), the steps along the plane of
  // that record's face opposite v, a hair away from it: that record then
  // only rises. Sets `step_to` and `best` to the best such step that gains.
  void slide(PointIndex v, const Point3& at, double length, const std::vector<Record>& star, double floor,
             double& best, Point3& step_to) {
    const Point3 was = mesh.points[v], was_true = coords[v];
    mesh.points[v] = at;
    coords[v] = frame.to_true(at);
    Record low = -1;
    double least = std::numeric_limits<double>::infinity();
    for (const Record x : star)
      if (const double value = shape(mesh.tet(x).v); value < least) least = value, low = x;
    mesh.points[v] = was;
    coords[v] = was_true;
    if (low < 0 || !forced(low)) return;
    const Tet& t = mesh.tet(low);
    int k = 0;
    while (t.v[static_cast<std::size_t>(k)] != v) ++k;
    const Tri f = t.face(k);
    Point3 n = cross(sub(mesh.point(f[1]), mesh.point(f[0])), sub(mesh.point(f[2]), mesh.point(f[0])));
    if (!(norm(n) > 0.0)) return;
    n = {n[0] / norm(n), n[1] / norm(n), n[2] / norm(n)};
    if (dot(n, sub(at, mesh.point(f[0]))) < 0.0) n = {-n[0], -n[1], -n[2]};
    for (const auto& d : kShiftDirections) {
      const double across = dot(d, n);
      Point3 e{d[0] - across * n[0], d[1] - across * n[1], d[2] - across * n[2]};
      const double size = norm(e);
      if (!(size > 1e-3 * norm(d))) continue;
      const double h = length / size;
      const Point3 p{at[0] + h * e[0] + kSlideRise * length * n[0], at[1] + h * e[1] + kSlideRise * length * n[1],
                     at[2] + h * e[2] + kSlideRise * length * n[2]};
      const double value = star_value(v, p, star, floor, best);
      if (value > best) best = value, step_to = p;
    }
  }

  // Moves the free point v, strictly inside the solid, to where the worst
  // unforced record of its star `star` is best, by a search along the axes
  // and the diagonals in steps of shrinking shares of its nearest
  // neighbour's distance; no record of the star, forced or not, drops to
  // the star's worst now or below. Returns whether it moved.
  bool shift(PointIndex v, const std::vector<Record>& star) {
    const auto [floor, now, near2] = standing(v, star, shift_floor, true);
    if (!(now < kFlatCell) || !(near2 > 0.0)) return false;
    const double near = std::sqrt(near2);
    // The last moves, whose forced records may fall to the mesh's worst.
    const bool relaxed = shift_floor < std::numeric_limits<double>::infinity();
    Point3 at = mesh.point(v);
    double best = now;
    bool moved = false;
    const std::size_t steps = in_plane || lengthy ? kPlateShiftSteps.size() : kShiftSteps.size();
    for (const double share : std::span(kPlateShiftSteps).first(steps))
      for (int round = 0; round < kShiftRounds; ++round) {
        Point3 step_to = at;
        const auto step = [&](const Point3& d) {
          const double h = share * near / std::sqrt(dot(d, d));
          const Point3 p{at[0] + h * d[0], at[1] + h * d[1], at[2] + h * d[2]};
          const double value = star_value(v, p, star, floor, best);
          if (value > best) best = value, step_to = p;
        };
        for (const auto& d : kShiftDirections) step(d);
        if (in_plane)
          for (const auto& d : plane_diagonals) step(d);
        if (step_to == at && relaxed && (slender || lengthy)) slide(v, at, share * near, star, floor, best, step_to);
        if (step_to == at) break;
        at = step_to;
        moved = true;
      }
    if (moved) {
      mesh.points[v] = at;
      coords[v] = frame.to_true(at);
    }
    return moved;
  }

  // Of the records `star` about point v: the least of `floor` and their
  // worst measure, their worst unforced one, and (with `near`) the square
  // of the nearest distance from v to another of their points.
  struct Standing {
    double floor, now, near2;
  };
  Standing standing(PointIndex v, const std::vector<Record>& star, double floor, bool near) const {
    Standing out{floor, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    for (const Record x : star) {
      const double value = shape(mesh.tet(x).v);
      out.floor = std::min(out.floor, value);
      if (!forced(x)) out.now = std::min(out.now, value);
      if (near)
        for (const PointIndex u : mesh.tet(x).v)
          if (u != v)
            out.near2 = std::min(out.near2, dot(sub(mesh.point(u), mesh.point(v)), sub(mesh.point(u), mesh.point(v))));
    }
    return out;
  }

  // A point of a thin plate's fill back towards the plate's mid-thickness
  // (coordinate `mid` along `axis`), in from the share of the way that
  // raises its star's worst unforced record most, no record of the star
  // falling below the star's worst. The moves in small steps stop short of
  // it where a step along the normal lowers one cone before it raises the
  // rest (a rim strip's cell across the thickness, with a face cell one
  // segment in).
  bool snap_across(PointIndex v, const std::vector<Record>& star, int axis, double mid) {
    const auto [floor, now, unused] = standing(v, star, std::numeric_limits<double>::infinity(), false);
    if (!(now < kFlatCell)) return false;
    const Point3 at = mesh.point(v);
    Point3 best_at = at;
    double best = now;
    for (const double share : kSnapShares) {
      Point3 p = at;
      p[static_cast<std::size_t>(axis)] += share * (mid - at[static_cast<std::size_t>(axis)]);
      if (p == at) continue;
      const double value = star_value(v, p, star, floor, best);
      if (value > best) best = value, best_at = p;
    }
    if (best_at == at) return false;
    mesh.points[v] = best_at;
    coords[v] = frame.to_true(best_at);
    return true;
  }

  // A flip's value of a record it makes: its measure, where a forced flat
  // one counts as the bar when above the mesh's `worst` cell (and refuses
  // the flip when not).
  FlipValue flip_value(double worst) const {
    return [this, worst](const Quad& v, const std::array<bool, 4>& on, double) {
      const double s = cone_shape(v, -1.0);
      if (!(s >= 0.0)) return -std::numeric_limits<double>::infinity();
      if (s < kFlatCell && forced(v, on)) return s > worst ? kFlatCell : -std::numeric_limits<double>::infinity();
      return s;
    };
  }

  // Replaces the records `old` by `fresh` cones of the new point: envelope
  // flags follow the faces, links are rebuilt locally.
  void replace(const std::vector<Record>& old, const std::vector<Quad>& fresh_cones) {
    replace_records(mesh, old, fresh_cones);
  }
};

// The worst measure of the records `cells` and the worst of those flat and
// not forced (infinity: none), the envelope's faces among theirs being
// those keyed in `envelope`; or -1 for both when one is not positive on
// both coordinates.
std::pair<double, double> worst_pair(const Mender& m, const std::vector<Quad>& cells,
                                     const std::vector<FaceKey>& envelope, std::size_t* worst_free = nullptr) {
  double worst = std::numeric_limits<double>::infinity(), free = worst;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Quad& v = cells[i];
    const double value = m.cone_shape(v, -1.0);
    if (!(value >= 0.0)) return {-1.0, -1.0};
    worst = std::min(worst, value);
    if (!(value < kFlatCell) || !(value < free)) continue;
    std::array<bool, 4> on{};
    for (int k = 0; k < 4; ++k)
      on[static_cast<std::size_t>(k)] =
          std::binary_search(envelope.begin(), envelope.end(), face_key({v[kFace[k][0]], v[kFace[k][1]], v[kFace[k][2]]}));
    if (m.forced(v, on)) continue;
    free = value;
    if (worst_free) *worst_free = i;
  }
  return {worst, free};
}

// The live records of `mesh`, their nodes, and the keys of their envelope
// faces, sorted.
void live_cells(const TetMesh& mesh, std::vector<Record>& live, std::vector<Quad>& cells,
                std::vector<FaceKey>& envelope) {
  for (std::size_t r = 0; r < mesh.tets.size(); ++r) {
    const Tet& t = mesh.tets[r];
    if (t.dead) continue;
    live.push_back(static_cast<Record>(r));
    cells.push_back(t.v);
    for (int k = 0; k < 4; ++k)
      if (t.c[k]) envelope.push_back(face_key(t.face(k)));
  }
  std::sort(envelope.begin(), envelope.end());
}

// A plate's diagonals within its plane (see Mender::plane_diagonals); none
// for another solid.
void set_plane_diagonals(Mender& m) {
  m.plane_diagonals.clear();
  if (!m.slender || m.rod) return;
  const int axis = m.thin_axis;
  const auto a = static_cast<std::size_t>((axis + 1) % 3), b = static_cast<std::size_t>((axis + 2) % 3);
  for (const double sa : {1.0, -1.0})
    for (const double sb : {1.0, -1.0}) {
      Point3 d{0.0, 0.0, 0.0};
      d[a] = sa;
      d[b] = sb;
      m.plane_diagonals.push_back(d);
    }
}

// The envelope's box (its points are those before first_free) and its least
// extent, which the tests of forced cells read.
void set_box(Mender& m) {
  const TetMesh& mesh = m.mesh;
  m.box = {mesh.point(0), mesh.point(0)};
  for (PointIndex v = 1; v < m.first_free; ++v)
    for (int d = 0; d < 3; ++d) {
      m.box[0][d] = std::min(m.box[0][d], mesh.point(v)[d]);
      m.box[1][d] = std::max(m.box[1][d], mesh.point(v)[d]);
    }
  m.thinnest = std::min({m.box[1][0] - m.box[0][0], m.box[1][1] - m.box[0][1], m.box[1][2] - m.box[0][2]});
  const double widest = std::max({m.box[1][0] - m.box[0][0], m.box[1][1] - m.box[0][1], m.box[1][2] - m.box[0][2]});
  m.slender = m.thinnest < kSlender * widest;
  const double sum = (m.box[1][0] - m.box[0][0]) + (m.box[1][1] - m.box[0][1]) + (m.box[1][2] - m.box[0][2]);
  m.rod = sum - widest - m.thinnest < kSlender * widest;
  m.thin_axis = m.long_axis = 0;
  for (int d = 1; d < 3; ++d) {
    if (m.box[1][d] - m.box[0][d] < m.box[1][m.thin_axis] - m.box[0][m.thin_axis]) m.thin_axis = d;
    if (m.box[1][d] - m.box[0][d] > m.box[1][m.long_axis] - m.box[0][m.long_axis]) m.long_axis = d;
  }
  set_plane_diagonals(m);
}

// The least gain on the mesh's worst cell for which an extrusion's prisms
// replace a fill whatever flat cells it has (see refill_by_prisms).
constexpr double kPrismGain = 1.01;
// And the least for which they replace one whose unforced flat cells they
// lower (or that had none): a trade of the figure the mesh is judged on
// against flat cells elsewhere, made only for a clear gain.
constexpr double kPrismTrade = 1.25;

// Where the flat cells left are not forced and the solid is an extrusion
// (see extrusion.hpp), its prisms in place of the whole mesh, when the
// best of their fills lowers no cell below the mesh's worst and raises
// either the worst unforced flat cell or the mesh's worst cell: a fill
// whose cells all stand above the old worst cell is a gain by the figure
// the mesh is judged on, even where its own unforced cells stand lower
// than the few the passes left (a thin disc's fan caps). Fills raising the
// unforced cells come first, by that cell; the others by the mesh's worst.
// With `strictly`, whatever flat cells are left, a fill is taken only where
// it raises the mesh's worst cell clearly (by kPrismGain: cells equal in
// truth differ by a rounding on the working coordinates) and lowers the
// worst unforced flat cell not at all, or raises the worst cell by
// kPrismTrade whatever unforced cells it brings. On an extruded star the
// fill cones each long cap triangle to a point at mid-height, half what the
// far face gives it; the prisms reach the far face. The thinnest cap
// triangle's far corner lies close to the line of its rim edge, and the
// prism's cell on the side face at that edge has its apex above that
// corner, as close to the side's plane: it measures exactly as the cell on
// the triangle, unforced by its own face, and no lower than the mesh's
// worst. Returns the number of points it made.
std::size_t refill_by_prisms(Mender& m, const Frame& frame, bool strictly = false) {
  // The rankings tried: a fan cap's cycle lands where the ranking wraps,
  // and a few starts find the prism where a middle point does least harm.
  constexpr std::size_t kRankings = 16;
  TetMesh& mesh = m.mesh;
  std::vector<Record> live;
  std::vector<Quad> now;
  std::vector<FaceKey> envelope;
  live_cells(mesh, live, now, envelope);
  const auto [worst_now, free_now] = worst_pair(m, now, envelope);
  if (!strictly && !(free_now < kFlatCell)) return 0;
  std::vector<PrismFill> fills = prism_fills(mesh, m.first_free, kRankings);
  const auto points = mesh.points.size();
  std::size_t best = fills.size();
  // The rank of a fill's pair: 2 raises the unforced cells, 1 only the
  // mesh's worst, 0 is refused; ties by the figure that ranks it.
  const auto rank = [&](const std::pair<double, double>& pair) {
    if (strictly)
      return pair.first > kPrismGain * worst_now && (pair.second >= free_now || pair.first > kPrismTrade * worst_now)
                 ? 1
                 : 0;
    if (!(pair.first >= worst_now)) return 0;
    if (pair.second > free_now) return 2;
    return pair.first > worst_now ? 1 : 0;
  };
  std::pair<double, double> best_pair{worst_now, free_now};
  int best_rank = 0;
  for (std::size_t i = 0; i < fills.size(); ++i) {
    for (const Point3& p : fills[i].points) mesh.points.push_back(p), m.coords.push_back(frame.to_true(p));
    const auto pair = worst_pair(m, fills[i].cells, envelope);
    mesh.points.resize(points);
    m.coords.resize(points);
    const int r = rank(pair);
    if (r == 0 || r < best_rank) continue;
    const bool better = r > best_rank || (r == 2 ? pair.second > best_pair.second : pair.first > best_pair.first);
    if (better) best = i, best_pair = pair, best_rank = r;
  }
  if (best == fills.size()) return 0;
  for (const Point3& p : fills[best].points) mesh.points.push_back(p), m.coords.push_back(frame.to_true(p));
  replace_records(mesh, live, fills[best].cells);
  return fills[best].points.size();
}

// The flat live records, by measure then record.
std::vector<std::pair<double, Record>> flat_records(const TetMesh& mesh) {
  std::vector<double> value(mesh.tets.size(), 1.0);
  parallel::for_chunks(mesh.tets.size(), 4096, [&](parallel::Index begin, parallel::Index end) {
    for (parallel::Index r = begin; r < end; ++r)
      if (!mesh.tets[r].dead) {
        const Quad& v = mesh.tets[r].v;
        value[r] = tet_shape(mesh.point(v[0]), mesh.point(v[1]), mesh.point(v[2]), mesh.point(v[3]));
      }
  });
  std::vector<std::pair<double, Record>> flat;
  for (std::size_t r = 0; r < value.size(); ++r)
    if (value[r] < kFlatCell) flat.push_back({value[r], static_cast<Record>(r)});
  std::sort(flat.begin(), flat.end());
  return flat;
}

}  // namespace

FlatStanding flat_standing(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame) {
  if (first_free == 0) return {-1.0, -1.0};
  Mender m{mesh, coords, first_free, frame};
  set_box(m);
  std::vector<Record> live;
  std::vector<Quad> cells;
  std::vector<FaceKey> envelope;
  live_cells(mesh, live, cells, envelope);
  std::size_t at = cells.size();
  const auto [worst, free] = worst_pair(m, cells, envelope, &at);
  FlatStanding out{worst, free, {}};
  if (at < cells.size() && worst >= 0.0) {
    const Tet& t = mesh.tet(live[at]);
    for (int k = 0; k < 4; ++k)
      if (t.c[k]) out.faces.push_back(face_key(t.face(k)));
  }
  return out;
}

double best_on_faces(const TetMesh& mesh, const std::vector<FaceKey>& faces) {
  double best = -1.0;
  for (const Tet& t : mesh.tets) {
    if (t.dead) continue;
    for (int k = 0; k < 4; ++k)
      if (t.c[k] && std::find(faces.begin(), faces.end(), face_key(t.face(k))) != faces.end())
        best = std::max(best, tet_shape(mesh.point(t.v[0]), mesh.point(t.v[1]), mesh.point(t.v[2]), mesh.point(t.v[3])));
  }
  return best;
}

namespace {

// A point of a thin plate's rows (see kRowDepth): where it goes, the rim
// segment's length, and the rim triangles that call for it.
struct RowPoint {
  Point3 at{};
  double length = 0.0;
  std::vector<FaceKey> faces;
  Point3 inward{};  // unit, in the plate's plane (none at a corner)
};

// The rows of a thin plate (none for another solid): one point per rim
// segment, from the rim triangles of the live records, in record order.
std::vector<RowPoint> plate_rows(const Mender& m) {
  std::vector<RowPoint> rows;
  if (!m.slender) return rows;
  const TetMesh& mesh = m.mesh;
  std::array<double, 3> extent{};
  for (int d = 0; d < 3; ++d) extent[d] = m.box[1][d] - m.box[0][d];
  const int axis = m.thin_axis;
  const double thin = extent[axis];
  // A plate: both other extents long (a long bar's sides are not rims).
  for (int d = 0; d < 3; ++d)
    if (d != axis && !(extent[d] > kRowLong * thin)) return rows;
  std::vector<RowPoint> raw;
  for (const Tet& t : mesh.tets) {
    if (t.dead) continue;
    for (int k = 0; k < 4; ++k) {
      if (!t.c[k]) continue;
      const std::array<const Point3*, 3> q{&mesh.point(t.v[kFace[k][0]]), &mesh.point(t.v[kFace[k][1]]),
                                           &mesh.point(t.v[kFace[k][2]])};
      int e = 0;
      double longest2 = -1.0, shortest2 = std::numeric_limits<double>::infinity();
      for (int i = 0; i < 3; ++i) {
        const Point3 d = sub(*q[(i + 1) % 3], *q[i]);
        if (dot(d, d) > longest2) longest2 = dot(d, d), e = i;
        shortest2 = std::min(shortest2, dot(d, d));
      }
      const double length = std::sqrt(longest2);
      if (!(length > kRowLong * thin) || !(std::sqrt(shortest2) <= kRowShort * thin)) continue;
      // Square to the long edge within the plate's plane, towards the cell:
      // a rim triangle's own normal tilts as far as its nodes' jitter across
      // the plate, a share of its height.
      Point3 mid = lerp(*q[e], *q[(e + 1) % 3], 0.5), along = sub(*q[(e + 1) % 3], *q[e]);
      Point3 inward = sub(mesh.point(t.v[k]), mid);
      mid[axis] = along[axis] = inward[axis] = 0.0;
      Point3 up{0.0, 0.0, 0.0};
      up[axis] = 1.0;
      Point3 n = cross(up, along);
      const double norm = std::sqrt(dot(n, n));
      if (!(norm > 0.0)) continue;
      const double side = dot(n, inward) < 0.0 ? -1.0 : 1.0;
      Point3 at{};
      for (int d = 0; d < 3; ++d) at[d] = mid[d] + side * kRowDepth * length * n[d] / norm;
      at[axis] = 0.5 * (m.box[0][axis] + m.box[1][axis]);
      // The layers of one segment call for one point.
      const FaceKey key = face_key(t.face(k));
      bool known = false;
      for (RowPoint& o : raw) {
        const Point3 d = sub(o.at, at);
        if (dot(d, d) < 0.01 * length * length) {
          o.faces.push_back(key);
          known = true;
          break;
        }
      }
      if (!known) raw.push_back({at, length, {key}, {side * n[0] / norm, side * n[1] / norm, side * n[2] / norm}});
    }
  }
  // A corner's two points become one between them.
  std::vector<bool> taken(raw.size(), false);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (taken[i]) continue;
    RowPoint row = raw[i];
    for (std::size_t j = i + 1; j < raw.size(); ++j) {
      const Point3 d = sub(raw[j].at, row.at);
      if (taken[j] || !(dot(d, d) < kRowMerge * kRowMerge * row.length * row.length)) continue;
      taken[j] = true;
      row.at = lerp(raw[i].at, raw[j].at, 0.5);
      row.inward = {0.0, 0.0, 0.0};
      row.faces.insert(row.faces.end(), raw[j].faces.begin(), raw[j].faces.end());
      break;
    }
    std::sort(row.faces.begin(), row.faces.end());
    rows.push_back(std::move(row));
  }
  return rows;
}

// A long bar's groups of points of the fill closer to each other than
// kGroupShare times its least extent (chained: each within that of another
// of its group; a point alone is a group of one), each with a live record on
// every point, in order of their least point along the bar's axis. None on
// another solid.
struct PointGroup {
  std::vector<PointIndex> points;
  std::vector<Record> from;  // per point, a live record on it
};
std::vector<PointGroup> close_groups(const Mender& m) {
  std::vector<PointGroup> groups;
  if (!m.rod) return groups;
  const TetMesh& mesh = m.mesh;
  const int axis = m.long_axis;
  const auto a = static_cast<std::size_t>(axis);
  std::vector<Record> holder(mesh.points.size(), -1);
  for (std::size_t x = 0; x < mesh.tets.size(); ++x) {
    if (mesh.tets[x].dead) continue;
    for (const PointIndex v : mesh.tets[x].v)
      if (v >= m.first_free && holder[v] < 0) holder[v] = static_cast<Record>(x);
  }
  std::vector<PointIndex> order;
  for (PointIndex v = m.first_free; v < mesh.points.size(); ++v)
    if (holder[v] >= 0) order.push_back(v);
  std::sort(order.begin(), order.end(), [&](PointIndex u, PointIndex v) {
    return mesh.point(u)[a] < mesh.point(v)[a] || (mesh.point(u)[a] == mesh.point(v)[a] && u < v);
  });
  const double reach = kGroupShare * m.thinnest;
  // Union by the least index, over the pairs within reach along the axis.
  std::vector<PointIndex> root(mesh.points.size());
  for (const PointIndex v : order) root[v] = v;
  const auto find = [&](PointIndex v) {
    while (root[v] != v) v = root[v] = root[root[v]];
    return v;
  };
  for (std::size_t i = 0; i < order.size(); ++i)
    for (std::size_t j = i + 1; j < order.size(); ++j) {
      const Point3 &p = mesh.point(order[i]), &q = mesh.point(order[j]);
      if (!(q[a] - p[a] < reach)) break;
      const Point3 d = sub(p, q);
      if (!(dot(d, d) < reach * reach)) continue;
      const PointIndex u = find(order[i]), v = find(order[j]);
      if (u != v) root[std::max(u, v)] = std::min(u, v);
    }
  std::vector<std::size_t> slot(mesh.points.size(), std::numeric_limits<std::size_t>::max());
  for (const PointIndex v : order) {
    const PointIndex r = find(v);
    if (slot[r] == std::numeric_limits<std::size_t>::max()) slot[r] = groups.size(), groups.push_back({});
    groups[slot[r]].points.push_back(v);
  }
  for (PointGroup& g : groups) {
    std::sort(g.points.begin(), g.points.end());
    for (const PointIndex v : g.points) g.from.push_back(holder[v]);
  }
  return groups;
}

// The passes; a thin plate's `rows` first, when given, each point at the
// best of `depths` in from the rim (a corner's at its own place). A polish
// takes a plate's mended mesh through the last passes only: the jumps, with
// its rim strips' row points (at `depths`) among their places, the relaxed
// moves, the flips and the moves back towards mid-thickness.
std::size_t mend(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame, bool sized,
                 const store::InterruptCheck& interrupt, const std::vector<RowPoint>& rows,
                 std::span<const double> depths = std::span(&kRowDepth, 1), bool polish = false) {
  if (first_free == 0) return 0;
  std::vector<std::pair<double, Record>> flat = flat_records(mesh);
  if (flat.empty()) return 0;

  Mender m{mesh, coords, first_free, frame};
  set_box(m);
  m.limit = kWorkPerRecord * mesh.tets.size() + kWorkFixed;
  std::size_t made = 0, removed = 0;
  // Replaces the records `gone` by `fresh` and lists the flat ones made.
  const auto apply = [&](const std::vector<Record>& gone, const std::vector<Quad>& fresh) {
    const auto before = static_cast<Record>(mesh.tets.size());
    m.replace(gone, fresh);
    for (auto x = before; x < static_cast<Record>(mesh.tets.size()); ++x)
      if (const double s = m.shape(mesh.tet(x).v); s < kFlatCell) flat.push_back({s, x});
  };
  // The planned point stands on a scratch slot, dropped unless kept.
  const auto take_slot = [&] {
    m.np = static_cast<PointIndex>(mesh.points.size());
    mesh.points.push_back(mesh.point(0));
    coords.push_back(coords[0]);
  };
  const auto drop_slot = [&] {
    mesh.points.pop_back();
    coords.pop_back();
  };
  // The best plan's point into its slot and its cones in place of its
  // cavity; the next plan gets a slot of its own.
  const auto keep_plan = [&] {
    mesh.points[m.np] = m.best_at;
    coords[m.np] = frame.to_true(m.best_at);
    apply(m.best_old, m.best_made);
    take_slot();
  };
  // Per flat record of `flat` not forced, the points `plan_for` plans; the
  // best plan is kept. Returns the number of points kept.
  const auto put_points = [&](auto&& plan_for) {
    std::size_t kept = 0;
    take_slot();
    const std::size_t budget = 4 * flat.size() + 64;
    // (`flat` is fresh here: its first record is the mesh's worst.)
    const double reach = flat.empty() ? 0.0 : kNarrowReach * flat.front().first;
    for (std::size_t i = 0; i < flat.size() && i < budget; ++i) {
      const Record r = flat[i].second;
      if (i % 64 == 63) interrupt();
      if (m.spent >= m.limit) break;
      if (mesh.tet(r).dead || m.hemmed(r)) continue;
      const Quad v = mesh.tet(r).v;
      const double now = m.shape(v);
      const bool across = m.rod && m.narrow_across(v);
      if (!(now < kFlatCell) || (across && !(now <= reach))) continue;
      m.stamp.resize(mesh.tets.size(), 0);
      m.best_value = -1.0;
      m.narrow_forces = m.rod && !across;
      plan_for(r, v);
      m.narrow_forces = false;
      if (m.best_value < 0.0) continue;
      keep_plan();
      ++kept;
    }
    drop_slot();
    return kept;
  };
  // A row's point planned for record `from` at each of `depths` in from its
  // rim segment (a corner's at its own place).
  const auto plan_row = [&](Record from, const RowPoint& row) {
    for (const double depth : depths) {
      Point3 at = row.at;
      for (int d = 0; d < 3; ++d) at[d] += (depth - kRowDepth) * row.length * row.inward[d];
      m.plan(from, at);
      if (row.inward == Point3{0.0, 0.0, 0.0}) break;
    }
  };
  // A thin plate's rows, each point in place of the points of the fill
  // about it (their stars carried into its cavity), whatever its cones
  // measure: the passes after it settle the rest, and the caller keeps
  // these passes' mesh only where it beats the one without the rows.
  if (!rows.empty()) {
    take_slot();
    std::vector<Record> holder, carried, one;
    for (const RowPoint& row : rows) {
      interrupt();
      holder.assign(mesh.points.size(), -1);
      Record from = -1;
      for (std::size_t x = 0; x < mesh.tets.size(); ++x) {
        const Tet& t = mesh.tets[x];
        if (t.dead) continue;
        for (int k = 0; k < 4; ++k) {
          if (t.v[k] >= first_free && t.v[k] != m.np) holder[t.v[k]] = static_cast<Record>(x);
          if (from < 0 && t.c[k] && std::binary_search(row.faces.begin(), row.faces.end(), face_key(t.face(k))))
            from = static_cast<Record>(x);
        }
      }
      if (from < 0) continue;
      carried.clear();
      const double reach2 = kRowMerge * kRowMerge * row.length * row.length;
      for (PointIndex y = first_free; y < m.np; ++y) {
        const Point3 d = sub(mesh.point(y), row.at);
        if (holder[y] < 0 || !(dot(d, d) < reach2) || !point_star(mesh, y, holder[y], one, true)) continue;
        for (const Record z : one)
          if (std::find(carried.begin(), carried.end(), z) == carried.end()) carried.push_back(z);
      }
      m.stamp.resize(mesh.tets.size(), 0);
      m.best_value = -1.0;
      m.slack = 0.0;
      m.forced_floor = 0.0;
      m.carried = carried.empty() ? nullptr : &carried;
      plan_row(from, row);
      m.carried = nullptr;
      m.slack = 1.0;
      m.forced_floor = std::numeric_limits<double>::infinity();
      if (m.best_value < 0.0) continue;
      keep_plan();
      ++made;
    }
    drop_slot();
    flat = flat_records(mesh);
  }
  const auto new_points = [&](Record r, const Quad&) { m.try_points(r); };
  if (!polish) made += put_points(new_points);
  // The flat cells left lose a point of the fill on them wherever that
  // raises the worst record of its star, flat or not. Taken before the new
  // points, such a step set their plans on another course; taken after
  // them, each only raises what it replaces, and the mesh's worst is never
  // below what the points left.
  flat = flat_records(mesh);
  std::vector<Record> old, removed_star;
  std::vector<Quad> fill, refill;
  // Per point the clock of the last removal that changed its star, and of
  // its own last failure: a point's plan reads its star alone, so one that
  // failed fails again while its star stands (a plate's points are each on
  // dozens of flat cells).
  std::vector<std::uint64_t> touched, failed_at;
  std::uint64_t clock = 1;
  // The best removal of a point of the fill on flat record r (points v):
  // the worst record of its refill, above the worst of the star, with the
  // star in `removed_star` and the refill in `refill`; or -1.
  const auto best_removal = [&](Record r, const Quad& v) {
    double removal = -1.0;
    for (const PointIndex x : v) {
      if (x < first_free || (x < failed_at.size() && failed_at[x] != 0 && failed_at[x] >= touched[x])) continue;
      double value = plan_point_removal(mesh, coords, first_free, frame, m.box, x, r, old, fill);
      if (value >= 0.0 && !m.keeps_unforced(old, fill)) value = -1.0;
      if (value < 0.0) {
        if (failed_at.size() <= x) failed_at.resize(mesh.points.size(), 0), touched.resize(mesh.points.size(), 0);
        failed_at[x] = clock;
      }
      if (value > removal) {
        removal = value;
        removed_star.swap(old);
        refill.swap(fill);
      }
    }
    return removal;
  };
  // One pass of removals over the flat cells as they stand.
  const auto removal_pass = [&] {
    flat = flat_records(mesh);
    std::size_t taken = 0;
    const std::size_t second_budget = 4 * flat.size() + 64;
    const double reach = flat.empty() ? 0.0 : kNarrowReach * flat.front().first;
    for (std::size_t i = 0; i < flat.size() && i < second_budget; ++i) {
      const Record r = flat[i].second;
      if (i % 64 == 63) interrupt();
      if (mesh.tet(r).dead || m.hemmed(r)) continue;
      const Quad v = mesh.tet(r).v;
      const double now = m.shape(v);
      const bool across = m.rod && m.narrow_across(v);
      if (!(now < kFlatCell) || (across && !(now <= reach))) continue;
      m.narrow_forces = m.rod && !across;
      const double removal = best_removal(r, v);
      m.narrow_forces = false;
      if (removal < 0.0) continue;
      const auto before = static_cast<Record>(mesh.tets.size());
      apply(removed_star, refill);
      ++taken;
      ++clock;
      touched.resize(mesh.points.size(), 0);
      for (auto x = before; x < static_cast<Record>(mesh.tets.size()); ++x)
        for (const PointIndex y : mesh.tet(x).v) touched[y] = clock;
    }
    return taken;
  };
  if (!polish) removed += removal_pass();
  // An extruded solid's prisms, judged against what the passes left (the
  // moves below only tune whichever fill is kept).
  const std::size_t prism_points = sized || polish ? 0 : refill_by_prisms(m, frame);
  // Last, the points of the fill on the flat cells left move to where the
  // worst unforced cell of their star is best: a needle's apex inside a
  // cone's tip is held between the needle and the cells about its short rim
  // edge, and only its place decides between them. A move never lowers a
  // cell of the star to its worst one before, so the mesh's worst cell and
  // its worst unforced one only rise.
  std::size_t shifted = 0;
  std::vector<Record> star;
  // Points whose star has more than `most_star` records or at most
  // `least_star` stay, and with `since` set, those whose star no move or
  // removal changed from that clock on (they stand where the last pass
  // left them). A relaxed pass lets forced cells fall (below).
  const auto shift_pass = [&](std::size_t most_star, std::size_t least_star, std::uint64_t since = 0,
                              int sweeps = kShiftSweeps, bool relaxed = false) {
    std::size_t moved = 0;
    // Per point the last sweep that tried it: a point on many flat cells is
    // tried once a sweep.
    std::vector<int> tried_in(mesh.points.size(), -1);
    for (int sweep = 0; sweep < sweeps; ++sweep) {
      interrupt();
      std::size_t moves = 0;
      const std::vector<std::pair<double, Record>> flat_now = flat_records(mesh);
      // The forced cells of a star may drop to just above the mesh's worst
      // cell as it stood when the sweep began, which no move then lowers: a
      // long box's segment point moves along the axis only if its side
      // cells, each at a height the jitter sets, may shift by a hair.
      if (relaxed && !flat_now.empty()) m.shift_floor = flat_now.front().first;
      for (const auto& [value, r] : flat_now) {
        if (m.forced(r)) continue;
        const Quad v = mesh.tet(r).v;
        for (const PointIndex x : v) {
          if (x < first_free || tried_in[x] == sweep || !(m.shape(v) < kFlatCell)) continue;
          if (since != 0 && (x >= touched.size() || touched[x] < since)) continue;
          tried_in[x] = sweep;
          if (!point_star(mesh, x, r, star, true) || star.size() > most_star || star.size() <= least_star ||
              !m.shift(x, star))
            continue;
          ++moves;
          // The stars of x's neighbours changed with it: their removals are
          // planned again.
          touched.resize(mesh.points.size(), 0);
          for (const Record y : star)
            for (const PointIndex z : mesh.tet(y).v) touched[z] = clock;
        }
      }
      moved += moves;
      if (moves == 0) break;
    }
    return moved;
  };
  // A plate's fill points on unforced flat cells back towards its
  // mid-thickness, each followed by the moves about them, in rounds while
  // any gains.
  std::size_t snapped = 0;
  const auto snap_pass = [&] {
    if (!m.slender || m.rod) return;
    const int axis = m.thin_axis;
    const double mid = 0.5 * (m.box[0][axis] + m.box[1][axis]);
    std::vector<char> tried;
    for (int round = 0; round < kSnapRounds; ++round) {
      tried.assign(mesh.points.size(), 0);
      const std::size_t before = snapped;
      for (const auto& [value, r] : flat_records(mesh)) {
        if (mesh.tet(r).dead || m.forced(r)) continue;
        const Quad v = mesh.tet(r).v;
        for (const PointIndex x : v) {
          if (x < first_free || tried[x] || !(m.shape(mesh.tet(r).v) < kFlatCell)) continue;
          tried[x] = 1;
          if (!point_star(mesh, x, r, star, true) || star.size() > kMaxShiftStar || !m.snap_across(x, star, axis, mid))
            continue;
          ++snapped;
          touched.resize(mesh.points.size(), 0);
          for (const Record y : star)
            for (const PointIndex z : mesh.tet(y).v) touched[z] = clock;
        }
      }
      if (snapped == before) break;
      ++clock;
      shifted += shift_pass(kMaxShiftStar, 0);
    }
  };
  if (!polish) {
    ++clock;
    shifted += shift_pass(kMaxShiftStar, 0);
  }
  // The moves change the stars the removals read: a point moved off a plate's
  // face may now merge into a neighbour, which the first pass refused.
  for (int round = 0; round < (polish ? 0 : kRemovalRounds); ++round) {
    const std::size_t taken = removal_pass();
    if (taken == 0) break;
    removed += taken;
    ++clock;
    shifted += shift_pass(kMaxShiftStar, 0);
  }
  // The removals' refills may hold flat cells of the envelope's points
  // alone (a plate's corner triangle coned to a rim node just below it),
  // which only a new point lifts.
  flat = flat_records(mesh);
  m.spent = m.limit - m.limit / kLateShare;
  if (const std::size_t late = polish ? 0 : put_points(new_points); late > 0) {
    made += late;
    ++clock;
    shifted += shift_pass(kMaxShiftStar, 0);
  }
  // A point of the fill on a flat cell left jumps: its star and the records
  // about a place along the cell's longest edge give way to the cones of a
  // point there. A long box's cells across a whole segment hang between
  // two points of its axis, one of them stuck near a ring of the envelope:
  // no move in small steps passes the cells between, and neither taking it
  // out nor putting one in beside it makes the segment's cone from its
  // middle. Judged as a point put in (its cones beat the cavity's worst
  // unforced record), after the moves: its forced cones need only stay
  // above the mesh's worst cell, which the moves after it only raise.
  std::size_t jumped = 0;
  constexpr std::array<double, 5> kAlong{0.5, 0.35, 0.65, 0.2, 0.8};
  std::vector<std::pair<Point3, Point3>> lines;
  std::vector<PointIndex> near;
  std::vector<Record> other;
  // A plate's rim segments, for the polish's jumps (none elsewhere).
  const std::vector<RowPoint> targets = polish ? plate_rows(m) : std::vector<RowPoint>{};
  const auto jump = [&](Record r, const Quad& v) {
    std::array<int, 2> far{0, 1};
    double far2 = -1.0;
    for (int a = 0; a < 4; ++a)
      for (int b = a + 1; b < 4; ++b) {
        const Point3 d = sub(mesh.point(v[a]), mesh.point(v[b]));
        if (dot(d, d) > far2) far2 = dot(d, d), far = {a, b};
      }
    // Along the cell's longest edge, and along its edges between two
    // points of the fill (a segment's axis).
    lines.assign(1, {mesh.point(v[far[0]]), mesh.point(v[far[1]])});
    for (int a = 0; a < 4; ++a)
      for (int b = a + 1; b < 4; ++b)
        if (v[a] >= first_free && v[b] >= first_free && (a != far[0] || b != far[1]))
          lines.push_back({mesh.point(v[a]), mesh.point(v[b])});
    for (const PointIndex x : v) {
      if (x < first_free || !point_star(mesh, x, r, star, true) || star.size() > kMaxShiftStar) continue;
      m.carried = &star;
      // In place: its star and the records about it coned again.
      m.plan(r, mesh.point(x));
      for (const auto& [a, b] : lines)
        for (const double t : kAlong)
          m.plan(r, lerp(a, b, t));
      m.carried = nullptr;
    }
    // A point put in on the edge between two points of the fill (a ring's
    // centre on a long box's axis, between two segments' points).
    for (int a = 0; a < 4; ++a)
      for (int b = a + 1; b < 4; ++b)
        if (v[a] >= first_free && v[b] >= first_free)
          for (const double t : kAlong) m.plan(r, lerp(mesh.point(v[a]), mesh.point(v[b]), t));
    // Two points of the fill, on the cell or beside it, in place of one:
    // their stars coned from either or from their middle (two points a
    // hair apart at a ring's centre, each fanning part of it).
    for (const PointIndex x : v) {
      if (x < first_free || !point_star(mesh, x, r, star, true) || star.size() > kMaxShiftStar) continue;
      const std::size_t own = star.size();
      near.clear();
      for (const Record z : star)
        for (const PointIndex y : mesh.tet(z).v)
          if (y >= first_free && y != x) near.push_back(y);
      std::sort(near.begin(), near.end());
      near.erase(std::unique(near.begin(), near.end()), near.end());
      for (const PointIndex y : near) {
        star.resize(own);
        Record from = -1;
        for (const Record z : star)
          if (mesh.tet(z).has(y)) from = z;
        if (from < 0) continue;  // not a neighbour of x
        if (!point_star(mesh, y, from, other, true) || other.size() > kMaxShiftStar) continue;
        for (const Record z : other)
          if (!mesh.tet(z).has(x)) star.push_back(z);
        const Point3 &p = mesh.point(x), &q = mesh.point(y);
        m.carried = &star;
        m.slack = kMergeSlack;
        m.plan(r, q);
        m.plan(r, p);
        m.plan(r, {0.5 * (p[0] + q[0]), 0.5 * (p[1] + q[1]), 0.5 * (p[2] + q[2])});
        m.slack = 1.0;
        m.carried = nullptr;
      }
    }
    // On a plate's rim strip, a point of the fill on the cell in place of
    // the rim segment's row point (see kRowDepth), which the passes took.
    for (const RowPoint& row : targets) {
      const Tet& t = mesh.tet(r);
      bool on_rim = false;
      for (int k = 0; k < 4 && !on_rim; ++k)
        on_rim = t.c[k] && std::binary_search(row.faces.begin(), row.faces.end(), face_key(t.face(k)));
      if (!on_rim) continue;
      for (const PointIndex x : v) {
        if (x < first_free || !point_star(mesh, x, r, star, true) || star.size() > kMaxShiftStar) continue;
        m.carried = &star;
        plan_row(r, row);
        m.carried = nullptr;
      }
    }
    // A point of the fill beside the cell, coned again in place with the
    // cell and one of its neighbours: a ring's corner triangle between two
    // segments' points, which the ring's centre fans.
    const Tet t = mesh.tet(r);
    for (int k = 0; k < 4; ++k) {
      const Record n = t.n[k];
      if (n < 0 || t.c[k]) continue;
      const Quad& w = mesh.tet(n).v;
      for (const PointIndex y : w) {
        if (y < first_free || std::find(v.begin(), v.end(), y) != v.end()) continue;
        if (!point_star(mesh, y, n, star, true) || star.size() > kMaxShiftStar) continue;
        star.push_back(r);
        m.carried = &star;
        m.plan(r, mesh.point(y));
        for (int j = 0; j < 4; ++j) {
          const Record o = t.n[j];
          if (j == k || o < 0 || t.c[j] || std::find(star.begin(), star.end(), o) != star.end()) continue;
          star.push_back(o);
          m.plan(r, mesh.point(y));
          star.pop_back();
        }
        m.carried = nullptr;
      }
    }
  };
  // The jumps get their share of the work bound anew, as the late points do
  // (whose pass may spend it all); on a long solid twice that share: the
  // cells about a ring that no jump lifts (those between a segment's point
  // and the ring beyond, held off by the ring's corner triangles) come
  // first, and the corner triangles whose jumps free them, after.
  const auto jump_sweeps = [&] {
    m.spent = m.limit - (m.rod ? 2 : 1) * (m.limit / kLateShare);
    std::size_t moved = 0;
    for (int sweep = 0; sweep < kJumpSweeps; ++sweep) {
      flat = flat_records(mesh);
      if (flat.empty()) break;
      // Forced cones no lower than the mesh's worst cell: a segment's cone
      // from its axis halves the height of the side cells that hung from the
      // far side, which the envelope forces flat either way.
      m.forced_floor = flat.front().first;
      const std::size_t now = put_points(jump);
      m.forced_floor = std::numeric_limits<double>::infinity();
      moved += now;
      if (now == 0) break;
    }
    return moved;
  };
  if (!polish) jumped += jump_sweeps();
  if (jumped > 0) {
    ++clock;
    shifted += shift_pass(kMaxShiftStar, 0);
    // The jumps may cone an end square to a far point of the axis: a new
    // point above its middle then fans it. On a long solid, twice the late
    // share: the square's cells come corner triangles first (the flattest),
    // the cell whose corner is the middle node last. On a plate, the points
    // the larger share puts set the moves after them on another course,
    // often a worse one.
    flat = flat_records(mesh);
    m.spent = m.limit - (m.rod ? 2 : 1) * (m.limit / kLateShare);
    m.from_corners = true;
    const std::size_t late = put_points(new_points);
    m.from_corners = false;
    if (late > 0) {
      made += late;
      shifted += shift_pass(kMaxShiftStar, 0);
    }
  }
  // The hubs last: a point whose star is larger than the moves take (a
  // fanned cap's hub, where every side triangle near the fan's rim node
  // cones to one point a little inside) moves as the others do, on the flat
  // cells left alone, and its neighbours follow it. Only where such a point
  // stands on an unforced flat cell, so the cost of its star is paid there.
  for (int round = 0; round < (polish ? 0 : kHubRounds); ++round) {
    const std::uint64_t since = ++clock;
    const std::size_t hubs = shift_pass(kMaxHubStar, kMaxShiftStar, 0, kHubSweeps);
    if (hubs == 0) break;
    shifted += hubs + shift_pass(kMaxShiftStar, 0, since);
  }
  // Last, the moves again with the forced cells free to fall to the mesh's
  // worst cell: taken earlier, they set the removals and jumps after them on
  // another course.
  if (!polish) shifted += shift_pass(kMaxShiftStar, 0, 0, kRelaxedSweeps, true);
  m.shift_floor = std::numeric_limits<double>::infinity();
  // On a slender solid, the jumps once more, then the relaxed moves: a
  // segment's point that slid to its middle leaves a ring's corner triangle
  // coned to it and to the next segment's point, the ring's centre fanning
  // the rest, which a jump cones from the centre, and the point of a
  // segment held by such cells slides on; a plate's points, moved, merge or
  // cone their stars anew where they could not before.
  if (m.slender) {
    if (const std::size_t moved = jump_sweeps(); moved > 0) {
      jumped += moved;
      shifted += shift_pass(kMaxShiftStar, 0, 0, kRelaxedSweeps, true);
      m.shift_floor = std::numeric_limits<double>::infinity();
    }
  }
  // On a long bar, a group of points of the fill about one ring (see
  // kGroupShare) beside an unforced flat cell, or a point alone on one,
  // becomes one point: their stars
  // coned from the best of the ring's centre, their centroid and their own
  // places (the cones the bar's narrowness forces kept above the mesh's
  // worst cell), then the relaxed moves, which slide the next segment's
  // point, no longer held by the off-centre ones' cells, to its middle. The
  // mesh goes back unless its worst unforced flat cell rose and its worst
  // cell did not fall.
  const auto merge_groups = [&]() -> std::size_t {
    if (!m.rod || polish) return 0;
    std::size_t merged = 0;
    std::vector<PointIndex> done;
    std::vector<Record> group_star, one;
    for (std::size_t tries = 0; tries < kMaxGroups; ++tries) {
      interrupt();
      const FlatStanding before = flat_standing(mesh, coords, first_free, frame);
      if (!(before.free < kFlatCell) || before.worst < 0.0) break;
      // The points of the fill on the unforced flat cells.
      std::vector<char> on_flat(mesh.points.size(), 0);
      for (const auto& [value, r] : flat_records(mesh))
        if (!m.forced(r))
          for (const PointIndex x : mesh.tet(r).v) on_flat[x] = 1;
      const std::vector<PointGroup> groups = close_groups(m);
      const PointGroup* pick = nullptr;
      for (const PointGroup& g : groups) {
        if (g.points.size() > kMaxGroupPoints || std::find(done.begin(), done.end(), g.points.front()) != done.end())
          continue;
        group_star.clear();
        bool whole = true;
        for (std::size_t i = 0; i < g.points.size() && whole; ++i) {
          whole = point_star(mesh, g.points[i], g.from[i], one, true) && one.size() <= kMaxShiftStar;
          group_star.insert(group_star.end(), one.begin(), one.end());
        }
        if (!whole) continue;
        std::sort(group_star.begin(), group_star.end());
        group_star.erase(std::unique(group_star.begin(), group_star.end()), group_star.end());
        const bool alone = g.points.size() == 1;
        bool beside = alone && on_flat[g.points.front()] != 0;
        if (!alone)
          for (const Record x : group_star)
            for (const PointIndex y : mesh.tet(x).v) beside = beside || on_flat[y] != 0;
        if (beside) {
          pick = &g;
          break;
        }
      }
      if (pick == nullptr) break;
      done.push_back(pick->points.front());
      Point3 centroid{0.0, 0.0, 0.0};
      for (const PointIndex x : pick->points)
        for (int d = 0; d < 3; ++d) centroid[d] += mesh.point(x)[d] / static_cast<double>(pick->points.size());
      const int axis = m.long_axis;
      const auto a = static_cast<std::size_t>(axis);
      // The ring: the envelope's points of the stars within the bar's width
      // of the centroid along the axis.
      double ring = 0.0;
      int ring_count = 0;
      for (const Record x : group_star)
        for (const PointIndex y : mesh.tet(x).v)
          if (y < first_free && std::abs(mesh.point(y)[a] - centroid[a]) < m.thinnest) {
            ring += mesh.point(y)[a];
            ++ring_count;
          }
      if (ring_count == 0) continue;
      ring /= ring_count;
      TetMesh saved = mesh;
      std::vector<Point3> saved_coords = coords;
      take_slot();
      m.stamp.resize(mesh.tets.size(), 0);
      m.best_value = -1.0;
      m.spent = m.limit - m.limit / kLateShare;
      m.carried = &group_star;
      m.slack = 0.0;
      m.forced_floor = before.worst;
      m.narrow_forces = true;
      const Record from = pick->from.front();
      // Along the axis from the ring's mean place to the centroid: a ring the
      // jitter bent along the bar inverts cones from its middle.
      for (const double t : {0.0, 0.25, 0.5, 0.75, 1.0}) {
        Point3 centre = lerp(m.box[0], m.box[1], 0.5);
        centre[a] = ring + t * (centroid[a] - ring);
        m.plan(from, centre);
      }
      m.plan(from, centroid);
      for (const PointIndex x : pick->points) m.plan(from, mesh.point(x));
      m.narrow_forces = false;
      m.forced_floor = std::numeric_limits<double>::infinity();
      m.slack = 1.0;
      m.carried = nullptr;
      if (m.best_value < 0.0) {
        drop_slot();
        continue;
      }
      keep_plan();
      drop_slot();
      ++clock;
      const std::size_t moved = shift_pass(kMaxShiftStar, 0, 0, kRelaxedSweeps, true);
      m.shift_floor = std::numeric_limits<double>::infinity();
      const FlatStanding after = flat_standing(mesh, coords, first_free, frame);
      if (after.free > before.free && after.worst >= before.worst) {
        merged += 1 + moved;
        continue;
      }
      mesh = std::move(saved);
      coords = std::move(saved_coords);
    }
    return merged;
  };
  jumped += merge_groups();
  // On a long bar, last, new points for the unforced flat cells the passes
  // left, judged as the jumps are: their cones that the bar's narrowness
  // forces need only stay above the mesh's worst cell, the others must beat
  // the cavity's worst unforced record. An end's cell gets a point on the
  // axis a short way in from that end (see Mender::try_end_points); a cell
  // of an end that the jitter crumpled along the bar, the points of the
  // rays (from the corners too). Then the relaxed moves with the segments'
  // cones forced, which settle such a point among the end's nodes.
  const auto end_points = [&]() -> std::size_t {
    if (!m.rod || polish) return 0;
    flat = flat_records(mesh);
    if (flat.empty()) return 0;
    m.spent = m.limit - m.limit / kLateShare;
    m.forced_floor = flat.front().first;
    const auto ends = [&](Record r, const Quad& v) {
      m.narrow_forces = true;
      if (m.forced(r) || m.narrow_across(v)) return;
      m.try_end_points(r);
      if (m.best_value >= 0.0) return;
      m.from_corners = true;
      m.try_points(r);
      m.from_corners = false;
    };
    const std::size_t put = put_points(ends);
    m.forced_floor = std::numeric_limits<double>::infinity();
    if (put == 0) return 0;
    m.narrow_forces = true;
    const std::size_t moved = shift_pass(kMaxShiftStar, 0, 0, kRelaxedSweeps, true);
    m.narrow_forces = false;
    m.shift_floor = std::numeric_limits<double>::infinity();
    return put + moved;
  };
  // Last, flips (an edge's ring retriangulated, or a 2-3 flip) that take
  // out an unforced flat cell of envelope nodes across a long bar's ring or
  // on its end, where the cells on either side triangulate the ring
  // differently: coned to the segments' points, the ring's triangles make
  // cells reaching along the bar, which the envelope forces flat (too narrow
  // across their length), so a flip is judged by its unforced cells alone,
  // its forced ones kept above the mesh's worst cell.
  std::size_t flipped = 0;
  flat = flat_records(mesh);
  m.narrow_forces = true;
  if (!flat.empty()) {
    const FlipValue value = m.flip_value(flat.front().first);
    const std::size_t budget = 4 * flat.size() + 64;
    for (std::size_t i = 0; i < flat.size() && i < budget; ++i) {
      const Record r = flat[i].second;
      if (i % 64 == 63) interrupt();
      if (mesh.tet(r).dead || m.forced(r)) continue;
      const double now = m.shape(mesh.tet(r).v);
      if (!(now < kFlatCell) ||
          !(plan_flip_out(mesh, coords, first_free, frame, r, now, value, removed_star, refill) > now))
        continue;
      apply(removed_star, refill);
      ++flipped;
    }
  }
  m.narrow_forces = false;
  const std::size_t ended = end_points();
  // Last, on a plate, its fill points on unforced flat cells back towards
  // its mid-thickness, then the moves about them.
  snap_pass();
  return made + removed + jumped + prism_points + shifted + flipped + ended + snapped;
}

// The moves of a plate's fill points on its unforced flat cells (see
// settle_in_plane), in sweeps while any gains. Returns the moves.
std::size_t settle_points(Mender& m, const store::InterruptCheck& interrupt) {
  TetMesh& mesh = m.mesh;
  std::size_t moved = 0;
  std::vector<Record> star;
  for (int sweep = 0; sweep < kShiftSweeps; ++sweep) {
    interrupt();
    std::vector<char> tried(mesh.points.size(), 0);
    std::size_t moves = 0;
    for (const auto& [value, r] : flat_records(mesh)) {
      if (m.forced(r)) continue;
      for (const PointIndex x : mesh.tet(r).v) {
        if (x < m.first_free || tried[x] || !(m.shape(mesh.tet(r).v) < kFlatCell)) continue;
        tried[x] = 1;
        if (point_star(mesh, x, r, star, true) && star.size() <= kMaxShiftStar && m.shift(x, star)) ++moves;
      }
    }
    moved += moves;
    if (moves == 0) break;
  }
  return moved;
}

// On a lengthy solid, the moves of the points on its unforced flat cells
// with their forced cells free to fall to just above the mesh's worst cell,
// sliding where no step gains (see slide_along_sides). Returns the moves.
std::size_t slide_lengthy(Mender& m, const store::InterruptCheck& interrupt) {
  const std::vector<std::pair<double, Record>> flat = flat_records(m.mesh);
  if (flat.empty()) return 0;
  m.lengthy = true;
  m.shift_floor = flat.front().first;
  const std::size_t moved = settle_points(m, interrupt);
  m.shift_floor = std::numeric_limits<double>::infinity();
  return moved;
}

// The flips that take out an unforced flat cell of a plate (about a rim
// node, the cells of its edges across the thickness may reach a face node
// one segment in between the two points that flank it, rather than span
// from one to the other): each makes cells above the one it takes out, its
// forced ones above the mesh's worst. Returns the flips.
std::size_t flip_unforced(Mender& m, const store::InterruptCheck& interrupt) {
  TetMesh& mesh = m.mesh;
  const std::vector<std::pair<double, Record>> flat = flat_records(mesh);
  if (flat.empty()) return 0;
  const FlipValue value = m.flip_value(flat.front().first);
  std::vector<Record> old;
  std::vector<Quad> made;
  std::size_t flipped = 0;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    const Record r = flat[i].second;
    if (i % 64 == 63) interrupt();
    if (mesh.tet(r).dead || m.forced(r)) continue;
    const double now = m.shape(mesh.tet(r).v);
    if (!(now < kFlatCell) || !(plan_flip_out(mesh, m.coords, m.first_free, m.frame, r, now, value, old, made) > now))
      continue;
    replace_records(mesh, old, made);
    ++flipped;
  }
  return flipped;
}

// After a plate's points settled: the flips that take out its unforced flat
// cells, each followed by the settling again, while they gain. Returns the
// changes.
std::size_t flip_and_settle(Mender& m, const store::InterruptCheck& interrupt) {
  std::size_t changed = 0;
  for (int round = 0; round < kSettleFlipRounds; ++round) {
    const std::size_t flipped = flip_unforced(m, interrupt);
    if (flipped == 0) break;
    changed += flipped + settle_points(m, interrupt);
  }
  return changed;
}

// A point of the fill beside a plate's worst unforced flat cell (on a
// record about one of the cell's points of the fill, not on the cell) may
// hold the cell's points back from where its rim strip would have them:
// two points stacked across the thickness, nearly one place in the plane,
// about a rim node between two rim segments' points, whose cells to the
// node's edges across the thickness no move of either lifts. Such a point
// is taken out (see plan_point_removal: its refill above the worst of its
// star), then the cell's other such points that this frees, and the points
// settle again, on a copy kept where its worst unforced cell rises and its
// worst cell does not fall; at most kHolderRounds times. Returns the
// changes.
std::size_t take_out_holders(Mender& m, const store::InterruptCheck& interrupt) {
  std::size_t changed = 0;
  std::vector<Record> star, old;
  std::vector<Quad> fill;
  std::vector<std::pair<PointIndex, Record>> holders;
  for (int round = 0; round < kHolderRounds; ++round) {
    TetMesh& mesh = m.mesh;
    const FlatStanding was = flat_standing(mesh, m.coords, m.first_free, m.frame);
    if (!(was.free < kFlatCell)) break;
    Record worst = -1;
    for (const auto& [value, r] : flat_records(mesh))
      if (!m.forced(r)) {
        worst = r;
        break;
      }
    if (worst < 0) break;
    const Quad v = mesh.tet(worst).v;
    holders.clear();
    for (const PointIndex x : v) {
      if (x < m.first_free || !point_star(mesh, x, worst, star, true)) continue;
      for (const Record z : star)
        for (const PointIndex y : mesh.tet(z).v)
          if (y >= m.first_free && std::find(v.begin(), v.end(), y) == v.end()) holders.push_back({y, z});
    }
    std::sort(holders.begin(), holders.end());
    holders.erase(std::unique(holders.begin(), holders.end(),
                              [](const auto& p, const auto& q) { return p.first == q.first; }),
                  holders.end());
    bool kept = false;
    for (const auto& [y, from] : holders) {
      interrupt();
      TetMesh trial = mesh;
      std::vector<Point3> trial_coords = m.coords;
      Mender t{trial, trial_coords, m.first_free, m.frame};
      set_box(t);
      t.in_plane = true;
      if (plan_point_removal(trial, trial_coords, m.first_free, m.frame, m.box, y, from, old, fill) < 0.0) continue;
      replace_records(trial, old, fill);
      // Then the other holders that the removal freed.
      std::vector<Record> holder_of = last_live_records(trial);
      for (const auto& [z, unused] : holders) {
        if (z == y || holder_of[z] < 0) continue;
        if (plan_point_removal(trial, trial_coords, m.first_free, m.frame, m.box, z, holder_of[z], old, fill) < 0.0)
          continue;
        replace_records(trial, old, fill);
        holder_of = last_live_records(trial);
      }
      const std::size_t moved = settle_points(t, interrupt);
      const FlatStanding now = flat_standing(trial, trial_coords, m.first_free, m.frame);
      if (!(now.free > was.free && now.worst >= was.worst)) continue;
      mesh = std::move(trial);
      m.coords = std::move(trial_coords);
      changed += 1 + moved;
      kept = true;
      break;
    }
    if (!kept) break;
  }
  return changed;
}

// The point of the convex hull of `g` (each of `dim` components) nearest
// the origin, by Frank-Wolfe steps with exact line searches; in `out`.
void least_in_hull(const std::vector<std::vector<double>>& g, std::size_t dim, std::vector<double>& out) {
  const std::size_t n = g.size();
  out = g[0];
  const auto inner = [&](const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t d = 0; d < dim; ++d) s += a[d] * b[d];
    return s;
  };
  for (int step = 0; step < 256 && n > 1; ++step) {
    // The vertex least along the current point, and the best share of the
    // way to it.
    std::size_t pick = 0;
    double least = inner(g[0], out);
    for (std::size_t i = 1; i < n; ++i)
      if (const double s = inner(g[i], out); s < least) least = s, pick = i;
    const double now = inner(out, out);
    if (!(now - least > 1e-12 * now)) break;
    double dd = 0.0;
    for (std::size_t d = 0; d < dim; ++d) dd += (g[pick][d] - out[d]) * (g[pick][d] - out[d]);
    if (!(dd > 0.0)) break;
    const double t = std::min(1.0, (now - least) / dd);
    for (std::size_t d = 0; d < dim; ++d) out[d] += t * (g[pick][d] - out[d]);
  }
}

// The central differences, steps of `h`, of the measure of the cell on `v`
// along each coordinate of the points `group` that it holds, standing at
// `at` (3 per point, 0 for the points it does not hold), in `grad`.
void shape_gradient(Mender& m, const Quad& v, const std::vector<PointIndex>& group, const std::vector<Point3>& at,
                    double h, std::vector<double>& grad) {
  TetMesh& mesh = m.mesh;
  grad.assign(3 * group.size(), 0.0);
  for (std::size_t g = 0; g < group.size(); ++g) {
    if (std::find(v.begin(), v.end(), group[g]) == v.end()) continue;
    for (std::size_t d = 0; d < 3; ++d) {
      Point3 p = at[g];
      p[d] = at[g][d] + h;
      mesh.points[group[g]] = p;
      const double up = m.shape(v);
      p[d] = at[g][d] - h;
      mesh.points[group[g]] = p;
      const double down = m.shape(v);
      mesh.points[group[g]] = at[g];
      grad[3 * g + d] = (up - down) / (2.0 * h);
    }
  }
}

// The points `moving` of a plate's fill moved together, the records `star`
// (every record on one of them) fixed in their nodes: steps along the
// steepest ascent of the worst unforced record of `star` (the least-norm
// point of the hull of the gradients of its binding records, found by
// differences), each as long as gains, halved from a tenth of `reach`. No
// record of `star`, forced or not, falls to the star's worst before.
// Where a single point stands on a kink among three cells, no move of it
// alone gains, while a joint move of its neighbours does. Returns whether
// the points moved.
bool ascend_points(Mender& m, const std::vector<PointIndex>& moving, const std::vector<Record>& star, double reach) {
  TetMesh& mesh = m.mesh;
  const std::size_t n = 3 * moving.size();
  double floor = std::numeric_limits<double>::infinity(), now = floor;
  for (const Record x : star) {
    const double value = m.shape(mesh.tet(x).v);
    floor = std::min(floor, value);
    if (!m.forced(x)) now = std::min(now, value);
  }
  if (!(now < kFlatCell)) return false;
  const auto place = [&](std::size_t i, const Point3& p) {
    mesh.points[moving[i]] = p;
    m.coords[moving[i]] = m.frame.to_true(p);
  };
  // The worst unforced record with the points at `at`, or -1 where a record
  // is not positive on both coordinates or falls to the floor.
  const auto value_at = [&](const std::vector<Point3>& at) {
    for (std::size_t i = 0; i < moving.size(); ++i) place(i, at[i]);
    double worst = std::numeric_limits<double>::infinity();
    for (const Record x : star) {
      const double value = m.cone_shape(mesh.tet(x).v, floor);
      if (!(value > floor)) return -1.0;
      if (!m.forced(x)) worst = std::min(worst, value);
    }
    return worst;
  };
  std::vector<Point3> at(moving.size()), was(moving.size());
  for (std::size_t i = 0; i < moving.size(); ++i) at[i] = was[i] = mesh.point(moving[i]);
  const double delta = 1e-4 * m.thinnest;
  bool moved = false;
  std::vector<std::vector<double>> gradients;
  for (int step = 0; step < kAscentSteps; ++step) {
    for (std::size_t i = 0; i < moving.size(); ++i) place(i, at[i]);
    gradients.clear();
    for (const Record x : star) {
      if (m.forced(x)) continue;
      const Quad& v = mesh.tet(x).v;
      if (!(m.shape(v) <= now * (1.0 + kAscentBinding))) continue;
      std::vector<double> g;
      shape_gradient(m, v, moving, at, delta, g);
      gradients.push_back(std::move(g));
    }
    if (gradients.empty()) break;
    std::vector<double> dir;
    least_in_hull(gradients, n, dir);
    double size = 0.0;
    for (const double c : dir) size += c * c;
    size = std::sqrt(size);
    if (!(size > 0.0)) break;
    std::vector<Point3> trial(moving.size());
    double gained = -1.0;
    double length = 0.1 * reach;
    for (int h = 0; h < kAscentHalvings && gained < 0.0; ++h, length *= 0.5) {
      for (std::size_t i = 0; i < moving.size(); ++i)
        for (int d = 0; d < 3; ++d)
          trial[i][d] = at[i][d] + length * dir[3 * i + static_cast<std::size_t>(d)] / size;
      if (const double value = value_at(trial); value > now) gained = value;
    }
    if (gained < 0.0) break;
    at = trial;
    now = gained;
    moved = true;
  }
  for (std::size_t i = 0; i < moving.size(); ++i) place(i, moved ? at[i] : was[i]);
  return moved;
}

// On a plate, the worst unforced flat cell's points of the fill ascend
// together (see ascend_points), then, where they do not gain, with the
// points of the fill about them, while the worst rises. Returns the ascents
// that gained.
std::size_t ascend_worst(Mender& m, const store::InterruptCheck& interrupt) {
  TetMesh& mesh = m.mesh;
  std::size_t gained = 0;
  std::vector<Record> one, star;
  std::vector<PointIndex> moving;
  for (int round = 0; round < kAscentRounds; ++round) {
    interrupt();
    Record worst = -1;
    for (const auto& [value, r] : flat_records(mesh))
      if (!m.forced(r)) {
        worst = r;
        break;
      }
    if (worst < 0) break;
    // The cell's own points first, then with their neighbours of the fill.
    bool rose = false;
    moving.clear();
    for (const PointIndex x : mesh.tet(worst).v)
      if (x >= m.first_free) moving.push_back(x);
    for (int widen = 0; widen < 2 && !rose && !moving.empty(); ++widen) {
      if (widen == 1) {
        const std::size_t own = moving.size();
        for (const Record z : star)
          for (const PointIndex y : mesh.tet(z).v)
            if (y >= m.first_free && std::find(moving.begin(), moving.end(), y) == moving.end()) moving.push_back(y);
        if (moving.size() == own) break;
      }
      star.clear();
      bool whole = true;
      double reach = std::numeric_limits<double>::infinity();
      for (const PointIndex x : moving) {
        Record from = -1;
        if (mesh.tet(worst).has(x)) from = worst;
        for (std::size_t k = 0; k < star.size() && from < 0; ++k)
          if (mesh.tet(star[k]).has(x)) from = star[k];
        if (from < 0 || !point_star(mesh, x, from, one, true) || one.size() > kMaxShiftStar) {
          whole = false;
          break;
        }
        star.insert(star.end(), one.begin(), one.end());
        // The point's reach in the plate's plane: its nearest neighbour not
        // over or under it.
        const auto a = static_cast<std::size_t>(m.thin_axis);
        for (const Record z : one)
          for (const PointIndex u : mesh.tet(z).v) {
            Point3 d = sub(mesh.point(u), mesh.point(x));
            d[a] = 0.0;
            if (dot(d, d) > kRowShort * kRowShort * m.thinnest * m.thinnest)
              reach = std::min(reach, std::sqrt(dot(d, d)));
          }
      }
      if (!whole) break;
      std::sort(star.begin(), star.end());
      star.erase(std::unique(star.begin(), star.end()), star.end());
      if (!(reach < std::numeric_limits<double>::infinity())) break;
      rose = ascend_points(m, moving, star, reach);
    }
    if (!rose) break;
    ++gained;
  }
  return gained;
}

// The unforced flat cells tied with a plate's worst, `free` (see
// kFlipNear), at most kFlipCandidates of them, worst first.
void tied_with_worst(Mender& m, double free, std::vector<Record>& out) {
  out.clear();
  for (const auto& [value, r] : flat_records(m.mesh))
    if (!m.forced(r)) {
      if (!(value <= free * (1.0 + kFlipNear)) || out.size() == kFlipCandidates) break;
      out.push_back(r);
    }
}

// The ascents on a trial made from m's mesh, which replaces it where the
// worst unforced flat cell rises from `was` and the worst cell does not
// fall. Returns the points' ascents where it is kept.
std::optional<std::size_t> ascend_and_keep(Mender& m, TetMesh& trial, std::vector<Point3>& trial_coords,
                                           const FlatStanding& was, const store::InterruptCheck& interrupt) {
  Mender t{trial, trial_coords, m.first_free, m.frame};
  set_box(t);
  const std::size_t rose = ascend_worst(t, interrupt);
  const FlatStanding after = flat_standing(trial, trial_coords, m.first_free, m.frame);
  if (!(after.free > was.free && after.worst >= was.worst)) return std::nullopt;
  m.mesh = std::move(trial);
  m.coords = std::move(trial_coords);
  return rose;
}

// Where the ascents stall on a plate's worst unforced flat cell: its best
// flip (an edge's ring or a 2-3 flip), whatever it makes, then the ascents,
// on a copy kept where its worst unforced cell rises and its worst cell does
// not fall; that for each of the cells tied with it (see kFlipNear), then
// for all of them at once, while none is kept; at most kHolderRounds times.
// Returns the changes.
std::size_t flip_and_ascend(Mender& m, const store::InterruptCheck& interrupt) {
  std::size_t changed = 0;
  std::vector<Record> old, candidates;
  std::vector<Quad> made;
  for (int round = 0; round < kHolderRounds; ++round) {
    TetMesh& mesh = m.mesh;
    const FlatStanding was = flat_standing(mesh, m.coords, m.first_free, m.frame);
    if (!(was.free < kFlatCell) || !(was.worst > 0.0)) break;
    tied_with_worst(m, was.free, candidates);
    // Each candidate alone, then all together (ties, each of which holds
    // the worst where the others are lifted). A flip moves no point, so the
    // mesh's points value a trial's records as well as its own.
    const FlipValue value = m.flip_value(was.worst);
    bool kept = false;
    for (std::size_t c = 0; c <= candidates.size() && !kept; ++c) {
      if (c == candidates.size() && candidates.size() < 2) break;
      interrupt();
      TetMesh trial = mesh;
      std::vector<Point3> trial_coords = m.coords;
      std::size_t flips = 0;
      for (std::size_t i = c == candidates.size() ? 0 : c; i < candidates.size(); ++i) {
        const Record r = candidates[i];
        if (!trial.tet(r).dead &&
            plan_flip_out(trial, trial_coords, m.first_free, m.frame, r, 0.0, value, old, made) > 0.0) {
          replace_records(trial, old, made);
          ++flips;
        }
        if (c != candidates.size()) break;
      }
      if (flips == 0) continue;
      const std::optional<std::size_t> rose = ascend_and_keep(m, trial, trial_coords, was, interrupt);
      if (!rose) continue;
      changed += flips + *rose;
      kept = true;
    }
    if (!kept) break;
  }
  return changed;
}

// Where the ascents leave a plate's worst unforced flat cell between two
// points of the fill, each about half a segment in, one either side of a
// rim node (the jitter in the plane ten times the thickness): the cell
// holds a rim edge across the thickness and both points, or that edge, a
// face node one segment in and one point, the other beyond that triangle.
// Neither point's ascent nor a flip lifts it, as each point's cells to the
// node's other rim edges hold it where it stands. The two are re-spaced:
// both replaced by one point, or a third put in between, at shares of the
// way from the middle of the cell's envelope nodes through theirs (see
// kRespaceShares), then the ascents and the flips. Where the cell's one
// point of the fill faces an envelope triangle (a face triangle coned to a
// point that a rim triangle's cell, tied with it, holds too: the point
// stands on the kink between the two), a second point goes in for the
// tied cell, on the line from its envelope nodes through the point, then
// the ascents (the flips gain nothing there, at much cost). Each on a copy,
// the best kept where the worst unforced cell rises and the worst cell
// does not fall; at most kHolderRounds times. Returns the changes.
std::size_t respace_flanks(Mender& m, const store::InterruptCheck& interrupt) {
  std::size_t changed = 0;
  std::vector<Record> carried, one;
  for (int round = 0; round < kHolderRounds; ++round) {
    TetMesh& mesh = m.mesh;
    const FlatStanding was = flat_standing(mesh, m.coords, m.first_free, m.frame);
    if (!(was.free < kFlatCell) || !(was.worst > 0.0)) break;
    Record worst = -1;
    for (const auto& [value, r] : flat_records(mesh))
      if (!m.forced(r)) {
        worst = r;
        break;
      }
    if (worst < 0) break;
    const Quad v = mesh.tet(worst).v;
    std::vector<PointIndex> fill;
    for (const PointIndex x : v)
      if (x >= m.first_free) fill.push_back(x);
    // One point of the fill on the cell: the other flanks the cell's face
    // of envelope nodes across from it (a rim edge and a face node one
    // segment in), as the apex of the record beyond.
    std::vector<Record> from(fill.size(), worst);
    const Tet& cell = mesh.tet(worst);
    if (fill.size() == 1) {
      int k = 0;
      while (cell.v[static_cast<std::size_t>(k)] != fill[0]) ++k;
      const Record n = cell.n[k];
      if (n >= 0 && !cell.c[k])
        for (const PointIndex y : mesh.tet(n).v)
          if (!cell.has(y) && y >= m.first_free) fill.push_back(y), from.push_back(n);
    }
    // The places tried: (one point in place of the pair, where, from which
    // record the walk starts).
    struct Try {
      bool merge;
      Point3 at;
      Record start;
    };
    std::vector<Try> tries;
    // The middle of the envelope nodes of w (false: none).
    const auto middle = [&](const Quad& w, Point3& c) {
      c = {0.0, 0.0, 0.0};
      int count = 0;
      for (const PointIndex x : w)
        if (x < m.first_free) {
          for (int d = 0; d < 3; ++d) c[d] += mesh.point(x)[d];
          ++count;
        }
      for (double& x : c) x /= std::max(count, 1);
      return count > 0;
    };
    carried.clear();
    if (fill.size() == 2) {
      bool whole = true;
      for (std::size_t i = 0; i < fill.size(); ++i) {
        whole = whole && point_star(mesh, fill[i], from[i], one, true) && one.size() <= kMaxShiftStar;
        carried.insert(carried.end(), one.begin(), one.end());
      }
      if (!whole) break;
      std::sort(carried.begin(), carried.end());
      carried.erase(std::unique(carried.begin(), carried.end()), carried.end());
      Point3 edge{};
      if (!middle(v, edge)) break;
      const Point3 pair = lerp(mesh.point(fill[0]), mesh.point(fill[1]), 0.5);
      for (const bool merge : {true, false})
        for (const double share : kRespaceShares) tries.push_back({merge, lerp(edge, pair, share), worst});
    } else if (fill.size() == 1) {
      // A lone point facing an envelope triangle: a second point for each
      // of the first unforced cells on it tied with the worst, freeing it
      // for the other.
      const PointIndex x = fill[0];
      if (!point_star(mesh, x, worst, one, true) || one.size() > kMaxShiftStar) break;
      std::size_t cells = 0;
      for (const auto& [value, r] : flat_records(mesh)) {
        if (!(value <= was.free * (1.0 + kFlipNear))) break;
        if (r == worst || m.forced(r) || !mesh.tet(r).has(x)) continue;
        Point3 c{};
        if (!middle(mesh.tet(r).v, c)) continue;
        for (const double share : kRespaceLone) tries.push_back({false, lerp(c, mesh.point(x), share), r});
        if (++cells == kFlipCandidates) break;
      }
    }
    if (tries.empty()) break;
    const bool single = fill.size() == 1;
    TetMesh best_mesh;
    std::vector<Point3> best_coords;
    FlatStanding best = was;
    std::size_t best_count = 0;
    for (const auto& [merge, at, start] : tries) {
      interrupt();
      TetMesh trial = mesh;
      std::vector<Point3> trial_coords = m.coords;
      Mender t{trial, trial_coords, m.first_free, m.frame};
      set_box(t);
      t.in_plane = true;
      t.limit = kWorkPerRecord * trial.tets.size() + kWorkFixed;
      t.stamp.resize(trial.tets.size(), 0);
      t.np = static_cast<PointIndex>(trial.points.size());
      trial.points.push_back(trial.point(0));
      trial_coords.push_back(trial_coords[0]);
      t.slack = 0.0;
      t.carried = merge ? &carried : nullptr;
      t.plan(start, at);
      t.carried = nullptr;
      if (t.best_value < 0.0) continue;
      trial.points[t.np] = t.best_at;
      trial_coords[t.np] = m.frame.to_true(t.best_at);
      t.replace(t.best_old, t.best_made);
      const std::size_t rose = ascend_worst(t, interrupt) + (single ? 0 : flip_and_ascend(t, interrupt));
      const FlatStanding after = flat_standing(trial, trial_coords, m.first_free, m.frame);
      if (!(after.free > best.free && after.worst >= was.worst)) continue;
      best = after;
      best_mesh = std::move(trial);
      best_coords = std::move(trial_coords);
      best_count = 1 + rose;
    }
    if (best_count == 0) break;
    mesh = std::move(best_mesh);
    m.coords = std::move(best_coords);
    changed += best_count;
  }
  return changed;
}

// The wall between two points of a plate's fill, a and b, that flank a rim
// node a segment apart: the faces of envelope nodes alone that both points'
// stars hold (a fan from a face node one segment in to the rim node's edges
// across the thickness). Each face's two cells are replaced by one cell per
// edge of the wall's rim about the edge ab, where the wall is a disc whose
// rim ab sees turning one way. The cells about a rim node's edges then run
// from a to b, as a rim segment's point wants, with no face node between.
// Returns whether the cells were replaced (in `old` and `made`, planned
// only: the mesh is not changed).
bool plan_open_wall(Mender& m, PointIndex a, Record from_a, PointIndex b, Record from_b, std::vector<Record>& old,
                    std::vector<Quad>& made) {
  TetMesh& mesh = m.mesh;
  std::vector<Record> star_a, star_b;
  if (!point_star(mesh, a, from_a, star_a, true) || !point_star(mesh, b, from_b, star_b, true)) return false;
  if (star_a.size() > kMaxShiftStar || star_b.size() > kMaxShiftStar) return false;
  // The face of x across from p, where its nodes are all the envelope's.
  const auto across = [&](Record x, PointIndex p, FaceKey& f) {
    const Tet& t = mesh.tet(x);
    for (int k = 0; k < 4; ++k)
      if (t.v[static_cast<std::size_t>(k)] == p) {
        f = face_key(t.face(k));
        return f[2] < m.first_free;
      }
    return false;
  };
  std::vector<std::pair<FaceKey, Record>> faces_b;
  FaceKey f{};
  for (const Record x : star_b)
    if (across(x, b, f)) faces_b.emplace_back(f, x);
  old.clear();
  std::vector<std::array<PointIndex, 2>> edges;
  for (const Record x : star_a) {
    if (!across(x, a, f)) continue;
    const auto hit = std::find_if(faces_b.begin(), faces_b.end(), [&](const auto& e) { return e.first == f; });
    if (hit == faces_b.end()) continue;
    old.push_back(x);
    old.push_back(hit->second);
    // The face turned so that a stands above it; its edges, in that turn.
    if (!(mesh.orient(f[0], f[1], f[2], a) > 0.0)) std::swap(f[1], f[2]);
    for (int e = 0; e < 3; ++e) edges.push_back({f[e], f[(e + 1) % 3]});
  }
  if (old.empty()) return false;
  // The wall's rim: its edges that no other face of it holds the other way
  // (an inner edge runs once each way), in the turn of the faces.
  made.clear();
  std::vector<PointIndex> ends;
  for (const auto& [u, w] : edges) {
    const bool inner = std::find(edges.begin(), edges.end(), std::array<PointIndex, 2>{w, u}) != edges.end();
    if (inner) continue;
    if (std::count(edges.begin(), edges.end(), std::array<PointIndex, 2>{u, w}) != 1) return false;
    made.push_back({u, w, a, b});
    ends.push_back(u);
    ends.push_back(w);
  }
  // A disc: one rim, followed edge to edge back to its start, and as many
  // nodes less edges plus faces as one.
  if (made.empty()) return false;
  std::size_t along = 0;
  for (PointIndex at = made[0][1]; along < made.size(); ++along) {
    if (at == made[0][0]) break;
    const auto next = std::find_if(made.begin(), made.end(), [&](const Quad& e) { return e[0] == at; });
    if (next == made.end()) return false;
    at = (*next)[1];
  }
  if (along + 1 != made.size()) return false;
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  if (ends.size() != made.size()) return false;
  std::vector<PointIndex> nodes;
  for (const auto& [u, w] : edges) nodes.push_back(u);
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  const std::size_t faces = old.size() / 2, inner = (edges.size() - made.size()) / 2;
  if (nodes.size() + faces != made.size() + inner + 1) return false;
  // The segment ab crosses the disc where every cell made is positive on
  // both coordinates, its rim's edges turning one way about ab.
  const bool turn = !(mesh.orient(made[0][0], made[0][1], made[0][2], made[0][3]) > 0.0);
  for (Quad& v : made) {
    if (turn) std::swap(v[0], v[1]);
    if (!(m.cone_shape(v, 0.0) > 0.0)) return false;
  }
  return true;
}

// Where a plate's worst unforced flat cells (those tied with the worst, see
// kFlipNear) hold one point of the fill and a wall across from it to
// another (see plan_open_wall), the wall is opened and the points ascend,
// on a copy kept where the worst unforced cell rises and the worst cell
// does not fall; at most kWallRounds times. Returns the changes.
std::size_t open_walls(Mender& m, const store::InterruptCheck& interrupt) {
  std::size_t changed = 0;
  std::vector<Record> candidates, old;
  std::vector<Quad> made;
  for (int round = 0; round < kWallRounds; ++round) {
    TetMesh& mesh = m.mesh;
    const FlatStanding was = flat_standing(mesh, m.coords, m.first_free, m.frame);
    if (!(was.free < kFlatCell) || !(was.worst > 0.0)) break;
    tied_with_worst(m, was.free, candidates);
    bool kept = false;
    for (const Record r : candidates) {
      const Tet& cell = mesh.tet(r);
      int k = -1, count = 0;
      for (int i = 0; i < 4; ++i)
        if (cell.v[static_cast<std::size_t>(i)] >= m.first_free) k = i, ++count;
      if (count != 1 || cell.c[k] || cell.n[k] < 0) continue;
      const Record n = cell.n[k];
      PointIndex b = 0;
      for (const PointIndex y : mesh.tet(n).v)
        if (!cell.has(y)) b = y;
      if (b < m.first_free) continue;
      interrupt();
      if (!plan_open_wall(m, cell.v[static_cast<std::size_t>(k)], r, b, n, old, made)) continue;
      TetMesh trial = mesh;
      std::vector<Point3> trial_coords = m.coords;
      replace_records(trial, old, made);
      const std::optional<std::size_t> rose = ascend_and_keep(m, trial, trial_coords, was, interrupt);
      if (!rose) continue;
      changed += 1 + *rose;
      kept = true;
      break;
    }
    if (!kept) break;
  }
  return changed;
}

// On a plate, the last moves of the points of the fill on its unforced flat
// cells, along its plane's diagonals too and in finer steps (see
// Mender::in_plane), in sweeps while any gains. Taken on the mesh the tries
// kept, after the choice between them: each try's own passes would then
// settle higher and decide it otherwise (the plain one above the bar for
// the rows, with its rim corners lower). Returns the number of moves.
std::size_t settle_in_plane(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                            const store::InterruptCheck& interrupt) {
  Mender m{mesh, coords, first_free, frame};
  set_box(m);
  if (m.plane_diagonals.empty()) return 0;
  m.in_plane = true;
  const std::size_t moved = settle_points(m, interrupt);
  const std::size_t flipped = flip_and_settle(m, interrupt);
  const std::size_t taken = take_out_holders(m, interrupt);
  // Only a plate still short of kAscentGate of the bar ascends: elsewhere
  // the ascents gain hairs.
  if (!(flat_standing(mesh, coords, first_free, frame).free < kAscentGate * kFlatCell))
    return moved + flipped + taken;
  const std::size_t ascended = ascend_worst(m, interrupt);
  const std::size_t flipped_out = flip_and_ascend(m, interrupt);
  const std::size_t respaced = respace_flanks(m, interrupt);
  return moved + flipped + taken + ascended + flipped_out + respaced + open_walls(m, interrupt);
}

// The joint moves (see settle_jointly): the most points moved together, the
// most records in the union of their stars, the ascent steps per group, the
// unforced flat cells that start a group per sweep, and the sweeps.
constexpr std::size_t kJointPoints = 4;
constexpr std::size_t kJointStar = kMaxHubStar;
constexpr int kJointSteps = 96;
// The records the moves may measure, at most: so many per live record (a
// fanned cylinder's hub settles within a quarter of it), and a small fixed
// amount, so that a mesh of a hundred cells, whose moves gain a hair at
// most, spends no more than a tenth of a second on them.
constexpr std::size_t kJointWorkPerRecord = 512;
constexpr std::size_t kJointWorkFixed = std::size_t{1} << 14;
constexpr std::size_t kJointCells = 24;
constexpr int kJointSweeps = 8;
// The cells near the least that each ascent step must raise together, as
// shares above it: tried from the widest, a step along the narrower sets
// when it gains nothing.
constexpr std::array<double, 4> kJointBands{0.02, 0.005, 0.001, 0.0};
// The finite differences of a cell's measure, as shares of its longest edge.
constexpr double kJointDelta = 1e-7;

// One group's joint ascent: the points `group` of the fill (strictly
// inside, the first on record `start`) move together so as to raise the
// worst unforced record of the union of their stars, every record of it
// positive on both coordinates and above the union's worst record before,
// forced or not. Each step goes along the direction that raises every
// record near that worst one at once (the shortest point of the hull of
// their gradients), as far as it gains; where none gains and a record near
// the worst holds another point of the fill, that point joins the group.
// Stops once no unforced record of the union is flat. Returns whether the
// points moved (else they stand where they stood).
bool ascend_jointly(Mender& m, Record start, std::vector<PointIndex> group) {
  TetMesh& mesh = m.mesh;
  std::vector<Record> cells, one;
  // The union of the group's stars, each found from a record of the union
  // so far (the first's from `start`); false when a point is not strictly
  // inside or the union grows too large.
  const auto gather = [&] {
    cells.clear();
    for (const PointIndex x : group) {
      Record from = mesh.tet(start).has(x) ? start : -1;
      for (std::size_t i = 0; i < cells.size() && from < 0; ++i)
        if (mesh.tet(cells[i]).has(x)) from = cells[i];
      if (from < 0 || !point_star(mesh, x, from, one, true)) return false;
      cells.insert(cells.end(), one.begin(), one.end());
      std::sort(cells.begin(), cells.end());
      cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
      if (cells.size() > kJointStar) return false;
    }
    return true;
  };
  if (!gather()) return false;
  // Where the group's points stood, to put them back.
  std::vector<Point3> was;
  for (const PointIndex x : group) was.push_back(mesh.points[x]);
  const auto place = [&](PointIndex x, const Point3& p) {
    mesh.points[x] = p;
    m.coords[x] = m.frame.to_true(p);
  };
  // The worst record of the union (forced or not) and its worst unforced
  // one, as the points stand; the floor stays the first.
  std::vector<double> value;
  std::vector<std::uint8_t> forced;
  // (The records by measure, in `order`: a trial that fails mostly fails
  // on one of the first.)
  std::vector<std::pair<double, std::size_t>> order;
  const auto measure = [&] {
    value.resize(cells.size());
    forced.resize(cells.size());
    order.clear();
    double least = std::numeric_limits<double>::infinity(), free = least;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      value[i] = m.shape(mesh.tet(cells[i]).v);
      forced[i] = m.forced(cells[i]) ? 1 : 0;
      order.push_back({value[i], i});
      least = std::min(least, value[i]);
      if (!forced[i]) free = std::min(free, value[i]);
    }
    std::sort(order.begin(), order.end());
    return std::pair{least, free};
  };
  const std::pair<double, double> first = measure();
  double floor = first.first;
  const double start_free = first.second;
  // The worst unforced record of the union with the points moved, when
  // every record stays positive and above the floor and every unforced one
  // above `need`; else -1.
  const auto trial = [&](double need) {
    double free = std::numeric_limits<double>::infinity();
    for (const auto& [unused, i] : order) {
      ++m.spent;
      const Record r = cells[i];
      const double s = m.cone_shape(mesh.tet(r).v, floor);
      if (!(s > floor)) return -1.0;
      if (m.keep_bar && !(s >= kFlatCell) && value[i] >= kFlatCell && !m.forced(r)) return -1.0;
      if (s < free && !m.forced(r)) {
        if (!(s > need)) return -1.0;
        free = s;
      }
    }
    return free;
  };
  double now = start_free;
  std::vector<std::vector<double>> grads;
  std::vector<double> direction;
  std::vector<Point3> at;
  // The longest displacement of a point in the last step that gained: the
  // next step's search starts at four times it (none yet: the reach).
  double stride = -1.0;
  for (int step = 0; step < kJointSteps && now < kFlatCell && m.spent < m.limit; ++step) {
    const auto [least, free] = measure();
    now = free;
    if (!(now < kFlatCell)) break;
    const std::size_t dim = 3 * group.size();
    at.clear();
    for (const PointIndex x : group) at.push_back(mesh.points[x]);
    // The step's reach: a quarter of the nearest distance from a point of
    // the group to another point of the union.
    double near2 = std::numeric_limits<double>::infinity();
    for (const Record r : cells)
      for (const PointIndex u : mesh.tet(r).v)
        for (std::size_t g = 0; g < group.size(); ++g)
          if (u != group[g] && mesh.tet(r).has(group[g]))
            near2 = std::min(near2, dot(sub(mesh.point(u), at[g]), sub(mesh.point(u), at[g])));
    if (!(near2 > 0.0) || !std::isfinite(near2)) break;
    const double reach = 0.25 * std::sqrt(near2);
    bool gained = false;
    for (const double band : kJointBands) {
      grads.clear();
      for (std::size_t i = 0; i < cells.size(); ++i) {
        const bool low = forced[i] ? value[i] <= floor * (1.0 + band) : value[i] <= now * (1.0 + band);
        if (!low) continue;
        const Quad v = mesh.tet(cells[i]).v;
        ++m.spent;
        const double h = kJointDelta * Mender::longest({&mesh.point(v[0]), &mesh.point(v[1]), &mesh.point(v[2]),
                                                        &mesh.point(v[3])});
        std::vector<double> grad;
        shape_gradient(m, v, group, at, h, grad);
        grads.push_back(std::move(grad));
      }
      if (grads.empty()) continue;
      least_in_hull(grads, dim, direction);
      // The largest displacement of a point along the direction sets its
      // scale.
      double most = 0.0;
      for (std::size_t g = 0; g < group.size(); ++g)
        most = std::max(most, norm({direction[3 * g], direction[3 * g + 1], direction[3 * g + 2]}));
      if (!(most > 0.0) || !std::isfinite(most)) continue;
      // The largest step of halvings that gains, or a half of it while
      // that gains more.
      double best = now, best_t = 0.0;
      const double from = stride > 0.0 ? std::min(reach, 4.0 * stride) : reach;
      for (int halving = 0; halving < 20; ++halving) {
        const double t = from * std::ldexp(1.0, -halving) / most;
        for (std::size_t g = 0; g < group.size(); ++g)
          place(group[g], {at[g][0] + t * direction[3 * g], at[g][1] + t * direction[3 * g + 1],
                           at[g][2] + t * direction[3 * g + 2]});
        const double got = trial(best);
        if (got > best) {
          best = got, best_t = t;
        } else if (best_t > 0.0) {
          break;
        }
      }
      for (std::size_t g = 0; g < group.size(); ++g)
        place(group[g], {at[g][0] + best_t * direction[3 * g], at[g][1] + best_t * direction[3 * g + 1],
                         at[g][2] + best_t * direction[3 * g + 2]});
      if (best_t > 0.0) {
        gained = true;
        stride = best_t * most;
        break;
      }
    }
    if (gained) continue;
    // Stalled: a point of the fill on a record at the worst joins the group.
    if (group.size() >= kJointPoints) break;
    PointIndex join = 0;
    double join_value = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (forced[i] || !(value[i] <= now * (1.0 + kJointBands[0])) || !(value[i] < join_value)) continue;
      for (const PointIndex u : mesh.tet(cells[i]).v)
        if (u >= m.first_free && std::find(group.begin(), group.end(), u) == group.end()) {
          join = u, join_value = value[i];
          break;
        }
    }
    if (!std::isfinite(join_value)) break;
    group.push_back(join);
    was.push_back(mesh.points[join]);
    if (!gather()) {
      group.pop_back();
      was.pop_back();
      gather();
      break;
    }
    // The joined star's records stay above their own worst too.
    floor = std::min(floor, measure().first);
  }
  if (measure().second > start_free) return true;
  for (std::size_t g = 0; g < group.size(); ++g) place(group[g], was[g]);
  return false;
}

// The joint moves, where the least unforced flat cell stands within this
// share of the bar: farther below, its points cannot give it so much.
constexpr double kJointReach = 0.5;
// Farther below, down to this share, they still raise a few cells that a
// point of the fill holds flat beside a fanned cap's hub (its rim edge
// coned to two points nearly in line with it), but a step for them pushes
// the neighbours' cells below the bar, dozens of them on a cylinder of 512
// segments: there no step may take an unforced cell below the bar.
constexpr double kJointLowReach = 0.1;
// The gain, as a ratio of the least unforced flat cell, for which the moves
// that push neighbours below the bar are kept; the rounds of them, each
// from where the last left the points, and the gain for which a round after
// the first is kept (the points stall after two).
constexpr double kJointClearGain = 1.2;
constexpr int kJointRelaxedRounds = 2;
constexpr double kJointAgainGain = 1.01;

// The unforced flat cells of the Mender's mesh: a pass whose moves may
// push cells below the bar keeps them only where these are no more.
std::size_t unforced_flat_count(Mender& m) {
  std::size_t n = 0;
  for (const auto& [value, r] : flat_records(m.mesh)) n += m.forced(r) ? 0 : 1;
  return n;
}

// Where a solid that is not slender has unforced flat cells left and no
// cell turned over, its standing: the joint moves and the seeds above fans
// start only there (a slender solid's rows and moves are its own).
std::optional<FlatStanding> short_of_bar(Mender& m) {
  set_box(m);
  if (m.slender) return std::nullopt;
  const FlatStanding was = flat_standing(m.mesh, m.coords, m.first_free, m.frame);
  if (!(was.free < kFlatCell) || was.worst < 0.0) return std::nullopt;
  return was;
}

// The joint moves of settle_jointly on a Mender.
std::size_t move_jointly(Mender& m, const store::InterruptCheck& interrupt) {
  TetMesh& mesh = m.mesh;
  std::size_t moved = 0;
  std::vector<PointIndex> group;
  for (int sweep = 0; sweep < kJointSweeps; ++sweep) {
    interrupt();
    std::size_t tried = 0, moves = 0;
    for (const auto& [value, r] : flat_records(mesh)) {
      if (tried == kJointCells || m.spent >= m.limit) break;
      if (m.forced(r) || !(m.shape(mesh.tet(r).v) < kFlatCell)) continue;
      group.clear();
      for (const PointIndex x : mesh.tet(r).v)
        if (x >= m.first_free) group.push_back(x);
      if (group.empty()) continue;
      ++tried;
      if (ascend_jointly(m, r, group)) ++moves;
    }
    moved += moves;
    if (moves == 0) break;
  }
  return moved;
}

}  // namespace

std::size_t settle_jointly(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                           const store::InterruptCheck& interrupt) {
  if (first_free == 0) return 0;
  Mender m{mesh, coords, first_free, frame};
  const std::optional<FlatStanding> start = short_of_bar(m);
  if (!start || !(start->free >= kJointLowReach * kFlatCell)) return 0;
  const FlatStanding was = *start;
  std::size_t live = 0;
  for (const Tet& t : mesh.tets) live += t.dead ? 0 : 1;
  // The unforced flat cells are counted: a hair gained on a long
  // cylinder's axis point is not worth side cells pushed below the bar.
  const auto flat_free = [&] { return unforced_flat_count(m); };
  // One round of the moves from where the points stand, kept where the
  // worst unforced flat cell reaches `gain` times `from`'s, the worst cell
  // does not fall and (`counted`) no more cells are flat; else undone.
  const auto round = [&](const FlatStanding& from, bool keep_bar, bool counted, double gain) -> std::size_t {
    m.keep_bar = keep_bar;
    m.spent = 0;
    m.limit = kJointWorkPerRecord * live + kJointWorkFixed;
    const std::vector<Point3> points = mesh.points, true_points = coords;
    const std::size_t flat_before = counted ? flat_free() : 0;
    const std::size_t moved = move_jointly(m, interrupt);
    const FlatStanding now = flat_standing(mesh, coords, first_free, frame);
    if (moved > 0 && now.free > from.free && now.free >= gain * from.free && now.worst >= from.worst &&
        (!counted || flat_free() <= flat_before))
      return moved;
    mesh.points = points;
    coords = true_points;
    return 0;
  };
  std::size_t moved = round(was, was.free < kJointReach * kFlatCell, true, 1.0);
  // Still far below the bar (a hub's rim edge coned to two points nearly in
  // line with it): the bar held for the neighbours stalls the points where
  // each one's best place is the other's cell's worst. Moved once more with
  // the neighbours free to fall below the bar (never below the least
  // unforced cell), kept only for a clear gain: the cells pushed below the
  // bar are many, and a hair is not worth them.
  const FlatStanding mid = moved > 0 ? flat_standing(mesh, coords, first_free, frame) : was;
  if (!(mid.free < kJointReach * kFlatCell && mid.free >= kJointLowReach * kFlatCell)) return moved;
  FlatStanding at = mid;
  for (int k = 0; k < kJointRelaxedRounds; ++k) {
    const std::size_t more = round(at, false, false, k == 0 ? kJointClearGain : kJointAgainGain);
    if (more == 0) break;
    moved += more;
    at = flat_standing(mesh, coords, first_free, frame);
  }
  return moved;
}

// A thin plate is mended twice where the passes leave unforced flat cells:
// with its rows and without, the rows' mesh kept where it raises the worst
// unforced flat cell and lowers no cell below the mesh's worst. The rows
// lift the rim strips of most plates to about 1e-3, but where the nodes'
// jitter in the plate's plane is a large share of its thickness, the passes
// after them may settle lower than without them; where neither mesh reaches
// kRowRetry of the bar, a third, its rows' points each at the best of
// kRowDepths, competes with them; where the best is still short, a polish of
// it (the jumps put back the row points the passes took) is kept where it
// gains.
namespace {

std::size_t mend_tries(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                       bool sized, const store::InterruptCheck& interrupt) {
  std::vector<RowPoint> rows;
  {
    Mender probe{mesh, coords, first_free, frame};
    set_box(probe);
    rows = plate_rows(probe);
  }
  if (rows.empty()) return mend(mesh, coords, first_free, frame, sized, interrupt, rows);
  TetMesh trial = mesh;
  std::vector<Point3> trial_coords = coords;
  const std::size_t plain = mend(mesh, coords, first_free, frame, sized, interrupt, {});
  const FlatStanding first = flat_standing(mesh, coords, first_free, frame);
  // Within a fiftieth of the bar, where the rows' own face cells stand, they
  // are not tried for so little (they cost a second round of the passes).
  if (!(first.free < 0.98 * kFlatCell)) return plain;
  TetMesh retry = trial;
  std::vector<Point3> retry_coords = trial_coords;
  std::size_t kept = plain;
  FlatStanding best = first;
  // Another try's mesh in place of the best where it raises the worst
  // unforced cell and lowers no cell below the worst.
  const auto keep_if_better = [&](TetMesh& other, std::vector<Point3>& other_coords, std::size_t count) {
    const FlatStanding standing = flat_standing(other, other_coords, first_free, frame);
    if (!(standing.free > best.free && standing.worst >= best.worst)) return;
    mesh = std::move(other);
    coords = std::move(other_coords);
    kept = count;
    best = standing;
  };
  keep_if_better(trial, trial_coords, mend(trial, trial_coords, first_free, frame, sized, interrupt, rows));
  if (!(best.free < kRowRetry * kFlatCell)) return kept;
  keep_if_better(retry, retry_coords, mend(retry, retry_coords, first_free, frame, sized, interrupt, rows, kRowDepths));
  if (!(best.free < kRowRetry * kFlatCell)) return kept;
  // Still short: the rim strips' row points put back by jumps on the mesh
  // kept, where that raises its worst unforced cell.
  TetMesh last = mesh;
  std::vector<Point3> last_coords = coords;
  const std::size_t jumped = mend(last, last_coords, first_free, frame, sized, interrupt, {}, kRowDepths, true);
  keep_if_better(last, last_coords, kept + jumped);
  return kept;
}

}  // namespace

std::size_t mend_flat_cells(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                            bool sized, const store::InterruptCheck& interrupt) {
  if (first_free == 0) return 0;
  std::size_t done = mend_tries(mesh, coords, first_free, frame, sized, interrupt);
  // An extrusion's prisms where they beat the fill outright, flat cells or
  // none (the passes above try them only against unforced flat cells): a
  // slab whose recovery left a point low over its caps (a star's float32
  // copy) cones its cap triangles to it where the prisms reach the far face.
  if (!sized) {
    Mender m{mesh, coords, first_free, frame};
    set_box(m);
    done += refill_by_prisms(m, frame, true);
  }
  return done + settle_in_plane(mesh, coords, first_free, frame, interrupt);
}

std::size_t slide_along_sides(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                              const store::InterruptCheck& interrupt) {
  if (first_free == 0) return 0;
  Mender m{mesh, coords, first_free, frame};
  set_box(m);
  const double widest = std::max({m.box[1][0] - m.box[0][0], m.box[1][1] - m.box[0][1], m.box[1][2] - m.box[0][2]});
  if (m.slender || !(m.thinnest < kLengthy * widest)) return 0;
  return slide_lengthy(m, interrupt);
}

namespace {

// The heights tried for the points seeded above long fan triangles, as
// shares of the solid's box along the triangle's inward normal, and where
// along the triangle from its hub (the corner opposite its shortest edge)
// to its short edge (see seed_above_fans). On a holed plate's corner fans
// coned to a counterbore's ring the passes settle such points to lift the
// fans' cells from 6.8e-4 to about 8.2e-4 from 0.7 of the reach, but leave
// them where they stood from 0.65 and reach about 7.5e-4 from 0.6 or 0.75:
// which course the passes take turns on a hair.
constexpr std::array<double, 1> kFanSeedHeights{0.7};
constexpr double kFanSeedAlong = 0.6;
// A mesh whose seeds leave more cells flat is still kept where its worst
// unforced flat cell rises by this share at least: a few more cells just
// below the bar are worth a clear gain on the worst (a sized counterbore's
// corner fans, 7.6e-4 to 8.2e-4 for four cells more).
constexpr double kFanSeedClearGain = 1.05;

// The unforced flat records left that hold one envelope face, their four
// nodes the envelope's unless `with_fill`; empty unless the worst of them
// all is one.
std::vector<Record> fan_flat(Mender& m, bool with_fill) {
  std::vector<Record> out;
  bool first = true;
  for (const auto& [value, r] : flat_records(m.mesh)) {
    const Tet& t = m.mesh.tet(r);
    if (m.forced(r)) continue;
    int faces = 0;
    bool inner = false;
    for (int k = 0; k < 4; ++k) faces += t.c[k] ? 1 : 0, inner = inner || t.v[k] >= m.first_free;
    const bool fan = (with_fill || !inner) && faces == 1;
    if (first && !fan) return {};
    first = false;
    if (fan) out.push_back(r);
  }
  return out;
}

// A point for each record of `cells` still live, above its envelope face:
// from the way `along` from the face's hub to the middle of its short edge,
// `height` of the box's reach along the face's inward normal. Each is put
// in by its cavity whatever its cones measure (above zero); the passes after
// settle them. Returns the points put in.
std::size_t seed_fans(Mender& m, const std::vector<Record>& cells, double height, double along) {
  TetMesh& mesh = m.mesh;
  std::size_t kept = 0;
  m.slack = 0.0;
  m.forced_floor = 0.0;
  for (const Record r : cells) {
    if (mesh.tet(r).dead || m.spent >= m.limit) continue;
    const Tet t = mesh.tet(r);
    int k = 0;
    while (!t.c[k]) ++k;
    const std::array<Point3, 3> c{mesh.point(t.v[kFace[k][0]]), mesh.point(t.v[kFace[k][1]]),
                                  mesh.point(t.v[kFace[k][2]])};
    int hub = 0;
    double shortest = std::numeric_limits<double>::infinity();
    for (int e = 0; e < 3; ++e) {
      const Point3 d = sub(c[(e + 1) % 3], c[(e + 2) % 3]);
      if (dot(d, d) < shortest) shortest = dot(d, d), hub = e;
    }
    const Point3 from = lerp(c[hub], lerp(c[(hub + 1) % 3], c[(hub + 2) % 3], 0.5), along);
    const Point3 n = Mender::normal_towards(c[0], c[1], c[2], mesh.point(t.v[k]));
    double reach = std::numeric_limits<double>::infinity();
    for (int d = 0; d < 3; ++d) {
      if (n[d] > 0.0) reach = std::min(reach, (m.box[1][d] - from[d]) / n[d]);
      if (n[d] < 0.0) reach = std::min(reach, (m.box[0][d] - from[d]) / n[d]);
    }
    if (!(reach > 0.0) || !std::isfinite(reach)) continue;
    m.np = static_cast<PointIndex>(mesh.points.size());
    mesh.points.push_back(mesh.point(0));
    m.coords.push_back(m.coords[0]);
    m.stamp.resize(mesh.tets.size(), 0);
    m.best_value = -1.0;
    const double h = height * reach;
    m.plan(r, Point3{from[0] + h * n[0], from[1] + h * n[1], from[2] + h * n[2]});
    if (m.best_value < 0.0) {
      mesh.points.pop_back();
      m.coords.pop_back();
      continue;
    }
    mesh.points[m.np] = m.best_at;
    m.coords[m.np] = m.frame.to_true(m.best_at);
    m.replace(m.best_old, m.best_made);
    ++kept;
  }
  m.slack = 1.0;
  m.forced_floor = std::numeric_limits<double>::infinity();
  return kept;
}

// Puts `seeds` into `mesh` by their cavities, in order, on the calling
// thread; a point no record holds is skipped (the output keeps only the
// points that cells use).
void put_in_seeds(TetMesh& mesh, std::vector<Point3>& coords, const Frame& frame, const std::vector<Point3>& seeds,
                  const store::InterruptCheck& interrupt) {
  const auto first_new = static_cast<PointIndex>(mesh.points.size());
  for (const Point3& p : seeds) {
    mesh.points.push_back(p);
    coords.push_back(frame.to_true(p));
  }
  insert_interior_points(mesh, first_new, static_cast<PointIndex>(mesh.points.size()), interrupt);
  mesh.inside.assign(mesh.tets.size(), 1);
}

// The worst unforced flat cell of a seeded `trial`, where it is kept over
// the mesh that stood at `was` with `flat_before` unforced flat cells: that
// cell rises above `above`, the worst cell does not fall, and no more cells
// are flat, or, with `clear`, that cell rises by kFanSeedClearGain at least.
std::optional<double> seeded_gain(TetMesh& trial, std::vector<Point3>& trial_coords, PointIndex first_free,
                                  const Frame& frame, const FlatStanding& was, double above,
                                  std::size_t flat_before, bool clear) {
  const FlatStanding now = flat_standing(trial, trial_coords, first_free, frame);
  Mender after{trial, trial_coords, first_free, frame};
  set_box(after);
  if (now.free > above && now.worst >= was.worst &&
      ((clear && now.free >= kFanSeedClearGain * was.free) || unforced_flat_count(after) <= flat_before))
    return now.free;
  return std::nullopt;
}

}  // namespace

std::size_t seed_above_fans(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                            bool latticed, const store::InterruptCheck& interrupt) {
  if (first_free == 0) return 0;
  Mender m{mesh, coords, first_free, frame};
  const std::optional<FlatStanding> standing = short_of_bar(m);
  if (!standing) return 0;
  const FlatStanding was = *standing;
  const std::vector<Record> cells = fan_flat(m, latticed);
  if (cells.empty()) return 0;
  const std::size_t flat_before = unforced_flat_count(m);
  const TetMesh start = mesh;
  const std::vector<Point3> start_coords = coords;
  std::optional<TetMesh> best;
  std::vector<Point3> best_coords;
  double best_free = was.free;
  std::size_t seeded = 0;
  for (const double height : kFanSeedHeights) {
    interrupt();
    TetMesh trial = start;
    std::vector<Point3> trial_coords = start_coords;
    Mender s{trial, trial_coords, first_free, frame};
    set_box(s);
    s.limit = kWorkPerRecord * trial.tets.size() + kWorkFixed;
    const std::size_t put = seed_fans(s, cells, height, kFanSeedAlong);
    if (put == 0) continue;
    mend_flat_cells(trial, trial_coords, first_free, frame, false, interrupt);
    // With a lattice inside, the joint moves already ran on its points
    // about the seeds before they went in, and gain nothing after the
    // mending.
    if (!latticed) settle_jointly(trial, trial_coords, first_free, frame, interrupt);
    if (const std::optional<double> gain =
            seeded_gain(trial, trial_coords, first_free, frame, was, best_free, flat_before, true)) {
      best_free = *gain;
      best = std::move(trial);
      best_coords = std::move(trial_coords);
      seeded = put;
    }
  }
  if (!best) return 0;
  mesh = std::move(*best);
  coords = std::move(best_coords);
  return seeded;
}

namespace {

// A needle: an envelope face whose shortest edge is below this share of its
// others (a cone's side triangle at its tip's small cap).
constexpr double kNeedle = 0.05;
// The needles of one cap: their short edges within this share of the
// longest needle's length from the shortest one's, and they at least half
// as long; a cap of this many at least, whose short edges' nodes span less
// than this share of what their far nodes span (they converge on the cap).
constexpr double kCapReach = 0.1;
constexpr std::size_t kCapNeedles = 8;
constexpr double kCapConverge = 0.1;
// And at most this many: on cones of 64 and 96 segments the passes settle
// the rings below to no gain (the rings crowd, a point per needle), and on
// 160, whose needles are too thin not to force their own cells, they lower
// the worst cell; the try there cost half the fill's time again.
constexpr std::size_t kCapNeedlesMost = 48;
// The rings of points seeded below such a cap, one point per needle: the
// depth below the cap along the axis from the cap's centre to the far
// nodes' centre, the distance from that axis (both as shares of its
// length), and the turn about it from the needle's own side, in degrees.
// Every cell about a needle's short edge holds that edge, so those between
// the cap and the needle's far node must grow from the edge's length to
// the needle's within the angle between cap and side; points shared on the
// axis stand in one direction from every edge and cap those cells at 6.5e-4
// on 32 segments. Tried where the chains below (kCapChain) gain nothing
// clearly: two rings across the axis from each needle, a little
// apart in depth, and one a hair off the axis, turned a quarter, settled by
// the quality passes (the joint moves after them gain nothing), lift the
// cone of 32 segments to 6.9e-4 (6.7e-4 on float32); the result turns on a
// hair (searched numerically: other layouts lift one coordinate type and
// lower the other, or reach 7.8e-4 with a third more flat cells), and the
// pass keeps only a gain.
struct Ring {
  double depth, off_axis, turn;
};
constexpr std::array<Ring, 3> kCapRings{{{0.461, 0.071, 180.0}, {0.492, 0.065, 180.0}, {0.584, 0.01, 90.0}}};
// The turned chains tried first: per needle, two points low in the cone, by
// its side, turned about the axis away from the needle's far node (a turn
// toward the far node counts positive, so a mirrored cone gets the mirrored
// layout). Held still (see hold_seeds), the old points of the fill taken
// out, the quality passes and the mending around them reach 7.5e-4 to
// 7.8e-4 on the cone of 32 segments, both coordinate types, and keep that
// for a jog of 3 degrees or 0.004 of the axis in any of the constants
// (found by a random search over chains of one to three points; most
// layouts end between 6.2e-4 and 7.8e-4, and let move, these end at 7.4e-4
// on float64 and below the rings on float32). They leave more flat cells
// than the rings, so the clear gain decides.
constexpr std::array<Ring, 2> kCapChain{{{0.5626, 0.2685, -12.162}, {0.6889, 0.4071, -12.162}}};

// A needle: its envelope face's short edge (s0, s1) and far node f.
struct Needle {
  PointIndex s0 = 0, s1 = 0, f = 0;
};

// The needles of the small cap that long needles converge on, if the
// envelope has one (see kCapReach), from the envelope faces of the live
// records (each face is held by one).
std::vector<Needle> cap_needles(const TetMesh& mesh) {
  std::vector<Needle> all;
  for (const Tet& t : mesh.tets) {
    if (t.dead) continue;
    for (int k = 0; k < 4; ++k) {
      if (!t.c[k]) continue;
      const Tri f = t.face(k);
      std::array<double, 3> l2{};
      for (int e = 0; e < 3; ++e) {
        const Point3 d = sub(mesh.point(f[(e + 1) % 3]), mesh.point(f[(e + 2) % 3]));
        l2[e] = dot(d, d);
      }
      int s = 0;
      for (int e = 1; e < 3; ++e)
        if (l2[e] < l2[s]) s = e;
      if (l2[s] < kNeedle * kNeedle * std::min(l2[(s + 1) % 3], l2[(s + 2) % 3]))
        all.push_back({f[(s + 1) % 3], f[(s + 2) % 3], f[s]});
    }
  }
  if (all.size() < kCapNeedles) return {};
  const auto mid = [&](const Needle& n) { return lerp(mesh.point(n.s0), mesh.point(n.s1), 0.5); };
  const auto length = [&](const Needle& n) { return norm(sub(mesh.point(n.f), mid(n))); };
  const auto span = [&](const Needle& n) { return norm(sub(mesh.point(n.s0), mesh.point(n.s1))); };
  double longest = 0.0;
  for (const Needle& n : all) longest = std::max(longest, length(n));
  // The cap's centre: the shortest edge of the long needles (a fanned cap's
  // own thin triangles are short, a far fan's edges long).
  const Needle* least = nullptr;
  for (const Needle& n : all)
    if (length(n) >= 0.5 * longest && (!least || span(n) < span(*least))) least = &n;
  if (!least) return {};
  const Point3 centre = mid(*least);
  std::vector<Needle> cap;
  for (const Needle& n : all)
    if (length(n) >= 0.5 * longest && norm(sub(mid(n), centre)) <= kCapReach * longest) cap.push_back(n);
  if (cap.size() < kCapNeedles || cap.size() > kCapNeedlesMost) return {};
  std::array<Point3, 2> near{centre, centre}, far{mesh.point(cap[0].f), mesh.point(cap[0].f)};
  for (const Needle& n : cap)
    for (int d = 0; d < 3; ++d) {
      for (const PointIndex v : {n.s0, n.s1}) {
        near[0][d] = std::min(near[0][d], mesh.point(v)[d]);
        near[1][d] = std::max(near[1][d], mesh.point(v)[d]);
      }
      far[0][d] = std::min(far[0][d], mesh.point(n.f)[d]);
      far[1][d] = std::max(far[1][d], mesh.point(n.f)[d]);
    }
  if (!(norm(sub(near[1], near[0])) < kCapConverge * norm(sub(far[1], far[0])))) return {};
  return cap;
}

// The points of `rings` for the needles of one cap, in their order. With
// `to_far`, each needle's turns count positive toward its far node.
std::vector<Point3> cap_ring_points(const TetMesh& mesh, const std::vector<Needle>& cap,
                                    std::span<const Ring> rings, bool to_far) {
  Point3 near{0.0, 0.0, 0.0}, far{0.0, 0.0, 0.0};
  const double share = 1.0 / static_cast<double>(cap.size());
  for (const Needle& n : cap)
    for (int d = 0; d < 3; ++d) {
      near[d] += 0.5 * share * (mesh.point(n.s0)[d] + mesh.point(n.s1)[d]);
      far[d] += share * mesh.point(n.f)[d];
    }
  Point3 axis = sub(far, near);
  const double length = norm(axis);
  if (!(length > 0.0) || !std::isfinite(length)) return {};
  axis = {axis[0] / length, axis[1] / length, axis[2] / length};
  std::vector<Point3> out;
  for (const Needle& n : cap) {
    Point3 radial = sub(lerp(mesh.point(n.s0), mesh.point(n.s1), 0.5), near);
    const double along = dot(radial, axis);
    radial = {radial[0] - along * axis[0], radial[1] - along * axis[1], radial[2] - along * axis[2]};
    const double r = norm(radial);
    if (!(r > 0.0)) continue;
    radial = {radial[0] / r, radial[1] / r, radial[2] / r};
    Point3 turned = cross(axis, radial);
    if (to_far && dot(sub(mesh.point(n.f), near), turned) < 0.0) turned = {-turned[0], -turned[1], -turned[2]};
    for (const Ring& ring : rings) {
      const double angle = ring.turn * std::numbers::pi / 180.0;
      const double c = std::cos(angle), s = std::sin(angle);
      Point3 p{};
      for (int d = 0; d < 3; ++d)
        p[d] = near[d] + length * (ring.depth * axis[d] + ring.off_axis * (c * radial[d] + s * turned[d]));
      out.push_back(p);
    }
  }
  return out;
}


// Renumbers the points so that those of [a, b) come first from `to` on, the
// points of [to, a) after them, in their order.
void move_points(TetMesh& mesh, std::vector<Point3>& coords, PointIndex a, PointIndex b, PointIndex to) {
  std::vector<PointIndex> index(mesh.points.size());
  for (PointIndex v = 0; v < index.size(); ++v) index[v] = v;
  for (PointIndex v = to; v < a; ++v) index[v] = v + (b - a);
  for (PointIndex v = a; v < b; ++v) index[v] = to + (v - a);
  std::vector<Point3> points(mesh.points.size()), true_coords(coords.size());
  for (PointIndex v = 0; v < index.size(); ++v) points[index[v]] = mesh.points[v], true_coords[index[v]] = coords[v];
  mesh.points = std::move(points);
  coords = std::move(true_coords);
  for (Tet& t : mesh.tets)
    for (PointIndex& v : t.v) v = index[v];
  if (mesh.super < index.size()) mesh.super = index[mesh.super];
}

// Puts the points `seeds` into the mesh by their cavities, takes out the
// fill's points that a refill of their star lets go (a few sweeps), and
// runs the quality passes and the mending with the seeds held still:
// numbered before first_free for that while, so that no smoothing moves
// them, then after the others again (points the passes put in stay
// between). The passes may still take a seed out, by a flip or a refill
// about it; on the cone of 32 segments they leave few of them, and the
// rest of the fill settles about those few.
void hold_seeds(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                const std::vector<Point3>& seeds, const store::InterruptCheck& interrupt) {
  constexpr int kSweeps = 4;
  const auto first_new = static_cast<PointIndex>(mesh.points.size());
  put_in_seeds(mesh, coords, frame, seeds, interrupt);
  const auto end = static_cast<PointIndex>(mesh.points.size());

  Mender m{mesh, coords, first_free, frame};
  set_box(m);
  std::vector<Record> holder(mesh.points.size(), -1);
  const auto hold = [&](std::size_t from) {
    for (std::size_t r = from; r < mesh.tets.size(); ++r)
      if (!mesh.tets[r].dead)
        for (const PointIndex v : mesh.tets[r].v) holder[v] = static_cast<Record>(r);
  };
  hold(0);
  std::vector<Record> old;
  std::vector<Quad> fill;
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    interrupt();
    bool took = false;
    for (PointIndex v = first_free; v < first_new; ++v) {
      const Record r = holder[v];
      if (mesh.is_super(v) || !mesh.live(r) || !mesh.tet(r).has(v)) continue;
      if (plan_point_removal(mesh, coords, first_free, frame, m.box, v, r, old, fill) < 0.0) continue;
      const std::size_t made = mesh.tets.size();
      m.replace(old, fill);
      hold(made);
      took = true;
    }
    if (!took) break;
  }
  const PointIndex held = first_free + (end - first_new);
  move_points(mesh, coords, first_new, end, first_free);
  improve_quality(mesh, coords, held, frame, interrupt);
  mend_flat_cells(mesh, coords, held, frame, false, interrupt);
  move_points(mesh, coords, held, static_cast<PointIndex>(mesh.points.size()), first_free);
}
}  // namespace

std::size_t seed_below_cap(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                           const store::InterruptCheck& interrupt) {
  if (first_free == 0) return 0;
  Mender m{mesh, coords, first_free, frame};
  const std::optional<FlatStanding> standing = short_of_bar(m);
  if (!standing) return 0;
  const FlatStanding was = *standing;
  const std::vector<Needle> cap = cap_needles(mesh);
  if (cap.empty()) return 0;
  const std::size_t flat_before = unforced_flat_count(m);
  // The turned chains first, held; where they gain clearly, the rings are
  // not tried.
  if (const std::vector<Point3> chains = cap_ring_points(mesh, cap, kCapChain, true); !chains.empty()) {
    TetMesh trial = mesh;
    std::vector<Point3> trial_coords = coords;
    hold_seeds(trial, trial_coords, first_free, frame, chains, interrupt);
    if (seeded_gain(trial, trial_coords, first_free, frame, was, was.free, flat_before, true)) {
      mesh = std::move(trial);
      coords = std::move(trial_coords);
      return chains.size();
    }
  }
  const std::vector<Point3> seeds = cap_ring_points(mesh, cap, kCapRings, false);
  if (seeds.empty()) return 0;
  TetMesh trial = mesh;
  std::vector<Point3> trial_coords = coords;
  put_in_seeds(trial, trial_coords, frame, seeds, interrupt);
  improve_quality(trial, trial_coords, first_free, frame, interrupt);
  if (!seeded_gain(trial, trial_coords, first_free, frame, was, was.free, flat_before, false)) return 0;
  mesh = std::move(trial);
  coords = std::move(trial_coords);
  return seeds.size();
}

}  // namespace quenlith::ops::mesher::vol

namespace quenlith::ops::mesher::vol {

namespace {

// A cap fanned from one of its rim nodes: at least this many coplanar
// envelope faces at one node (a cylinder's cap of 194 segments or more).
constexpr std::size_t kHubFansLeast = 192;
// Unit normals within this of each other are taken as one plane's.
constexpr double kHubCoplanar = 1e-9;
// The points seeded above a hub's long fan faces: one for each run of
// kHubRun faces in turn round the hub (those at least kHubLong of the
// longest fan face's length), over the mean of their centroids, raised by
// kHubHeight of their mean length along the cap's inward normal. Each long
// fan face then has an apex of its own kind, at a height that grows with
// it, where the fill coned some ninety of them, up to 2 radii long, to one
// point 0.09 above the cap by the hub.
constexpr std::size_t kHubRun = 8;
constexpr double kHubLong = 0.5;
constexpr double kHubHeight = 0.08;
// Then, about each of the hub's two rim edges, a chain graded off the
// bisector of the rim's right angle: at these distances from the edge's
// middle (in radii, half the longest fan face) and these angles up from the
// cap, in degrees (a search over that edge's own cells found 9.4e-4 for it).
struct ChainPoint {
  double out, degrees;
};
constexpr std::array<ChainPoint, 3> kHubChain{{{0.02, 15.0}, {0.27, 25.0}, {1.5, 53.0}}};

// A cap fanned from one of its rim nodes: the hub, the cap's inward normal
// and its fan faces (each turned to start at the hub) in turn round it.
struct HubFan {
  PointIndex hub = 0;
  Point3 normal{0.0, 0.0, 0.0};
  std::vector<Tri> fans;
};

// The fanned caps of the envelope, from the envelope faces of the live
// records (each face is held by one), by hub. The order round a hub is by
// angle about it, so it does not depend on the records' order.
std::vector<HubFan> hub_fans(const TetMesh& mesh) {
  struct Face {
    Tri f;
    Point3 inward;
  };
  std::vector<Face> faces;
  for (const Tet& t : mesh.tets) {
    if (t.dead) continue;
    for (int k = 0; k < 4; ++k) {
      if (!t.c[k]) continue;
      const Tri f = t.face(k);
      faces.push_back(
          {f, Mender::normal_towards(mesh.point(f[0]), mesh.point(f[1]), mesh.point(f[2]), mesh.point(t.v[k]))});
    }
  }
  std::vector<std::vector<std::size_t>> at(mesh.points.size());
  for (std::size_t i = 0; i < faces.size(); ++i)
    for (const PointIndex v : faces[i].f) at[v].push_back(i);
  const auto coplanar = [&](std::size_t a, std::size_t b) {
    return dot(faces[a].inward, faces[b].inward) > 1.0 - kHubCoplanar;
  };
  std::vector<HubFan> out;
  for (PointIndex v = 0; v < at.size(); ++v) {
    if (at[v].size() < kHubFansLeast) continue;
    // The cap: the plane of most faces at v, found among the first few (a
    // hub's other faces, on the side, are two or three).
    std::size_t cap = 0, most = 0;
    for (std::size_t a = 0; a < at[v].size() && a < 8; ++a) {
      std::size_t count = 0;
      for (const std::size_t b : at[v]) count += coplanar(at[v][a], b) ? 1 : 0;
      if (count > most) most = count, cap = at[v][a];
    }
    if (most < kHubFansLeast) continue;
    HubFan fan{v, faces[cap].inward, {}};
    Point3 mean{0.0, 0.0, 0.0};
    for (const std::size_t b : at[v]) {
      if (!coplanar(cap, b)) continue;
      Tri f = faces[b].f;
      while (f[0] != v) f = {f[1], f[2], f[0]};
      fan.fans.push_back(f);
      const Point3 d = sub(lerp(mesh.point(f[1]), mesh.point(f[2]), 0.5), mesh.point(v));
      const double l = norm(d);
      if (l > 0.0) mean = {mean[0] + d[0] / l, mean[1] + d[1] / l, mean[2] + d[2] / l};
    }
    const double spread = norm(mean);
    if (!(spread > 0.0) || !std::isfinite(spread)) continue;
    const Point3 u{mean[0] / spread, mean[1] / spread, mean[2] / spread};
    const Point3 w = cross(fan.normal, u);
    const auto angle = [&](const Tri& f) {
      const Point3 d = sub(lerp(mesh.point(f[1]), mesh.point(f[2]), 0.5), mesh.point(v));
      return std::atan2(dot(d, w), dot(d, u));
    };
    std::sort(fan.fans.begin(), fan.fans.end(), [&](const Tri& a, const Tri& b) {
      const double x = angle(a), y = angle(b);
      return x != y ? x < y : face_key(a) < face_key(b);
    });
    out.push_back(std::move(fan));
  }
  return out;
}

// The points seeded for one fanned cap (see kHubRun and kHubChain): the
// long fan faces' apexes in turn round the hub, then the chains.
std::vector<Point3> hub_seeds(const TetMesh& mesh, const HubFan& fan) {
  // A fan closed round its hub (a cap coned to its centre) has no rim edge
  // at the hub and cells the seeds do not lift: the try, a quality pass and
  // a mending on a copy of the whole mesh, is not made for it.
  std::map<PointIndex, std::size_t> rim_held;
  for (const Tri& f : fan.fans) ++rim_held[f[1]], ++rim_held[f[2]];
  if (std::none_of(rim_held.begin(), rim_held.end(), [](const auto& e) { return e.second == 1; })) return {};
  const Point3 hub = mesh.point(fan.hub);
  std::vector<double> length;
  double longest = 0.0;
  for (const Tri& f : fan.fans) {
    length.push_back(norm(sub(lerp(mesh.point(f[1]), mesh.point(f[2]), 0.5), hub)));
    longest = std::max(longest, length.back());
  }
  if (!(longest > 0.0) || !std::isfinite(longest)) return {};
  std::vector<Point3> out;
  std::vector<std::size_t> run;
  const auto flush = [&] {
    if (run.empty()) return;
    const auto count = static_cast<double>(run.size());
    Point3 at{0.0, 0.0, 0.0};
    double l = 0.0;
    for (const std::size_t i : run) {
      const Tri& f = fan.fans[i];
      const Point3 c = lerp(hub, lerp(mesh.point(f[1]), mesh.point(f[2]), 0.5), 2.0 / 3.0);
      for (int d = 0; d < 3; ++d) at[d] += c[d] / count;
      l += length[i] / count;
    }
    for (int d = 0; d < 3; ++d) at[d] += kHubHeight * l * fan.normal[d];
    out.push_back(at);
    run.clear();
  };
  for (std::size_t i = 0; i < fan.fans.size(); ++i) {
    if (length[i] < kHubLong * longest) {
      flush();
      continue;
    }
    run.push_back(i);
    if (run.size() == kHubRun) flush();
  }
  flush();
  const double radius = 0.5 * longest;
  Point3 centre{0.0, 0.0, 0.0};
  for (const Tri& f : fan.fans)
    for (int d = 0; d < 3; ++d) centre[d] += mesh.point(f[1])[d] / static_cast<double>(fan.fans.size());
  // The hub's rim edges: to the nodes of the end faces that one fan face holds.
  for (const PointIndex v : {fan.fans.front()[1], fan.fans.front()[2], fan.fans.back()[1], fan.fans.back()[2]}) {
    std::size_t held = 0;
    for (const Tri& f : fan.fans) held += (f[1] == v || f[2] == v) ? 1 : 0;
    if (held != 1) continue;
    const Point3 mid = lerp(hub, mesh.point(v), 0.5);
    Point3 e = sub(mesh.point(v), hub);
    const double el = norm(e);
    if (!(el > 0.0)) continue;
    e = {e[0] / el, e[1] / el, e[2] / el};
    Point3 in = cross(fan.normal, e);
    if (dot(in, sub(centre, mid)) < 0.0) in = {-in[0], -in[1], -in[2]};
    for (const ChainPoint& c : kHubChain) {
      const double a = c.degrees * std::numbers::pi / 180.0;
      Point3 p{};
      for (int d = 0; d < 3; ++d)
        p[d] = mid[d] + c.out * radius * (std::cos(a) * in[d] + std::sin(a) * fan.normal[d]);
      out.push_back(p);
    }
  }
  return out;
}

}  // namespace

std::size_t seed_above_hub(TetMesh& mesh, std::vector<Point3>& coords, PointIndex first_free, const Frame& frame,
                           const store::InterruptCheck& interrupt) {
  if (first_free == 0) return 0;
  Mender m{mesh, coords, first_free, frame};
  const std::optional<FlatStanding> standing = short_of_bar(m);
  if (!standing) return 0;
  const FlatStanding was = *standing;
  // Far below the bar (a cylinder fifty times as long as wide, whose side
  // holds its cap's cells to points far off) the try costs twice the fill
  // for a few percent, or nothing.
  if (!(was.free >= kJointLowReach * kFlatCell)) return 0;
  const std::vector<HubFan> fans = hub_fans(mesh);
  if (fans.empty()) return 0;
  // Only where the worst unforced flat cell holds a node of a fanned cap.
  std::vector<std::uint8_t> on_cap(mesh.points.size(), 0);
  for (const HubFan& fan : fans)
    for (const Tri& f : fan.fans)
      for (const PointIndex v : f) on_cap[v] = 1;
  bool at_cap = false;
  for (const auto& [value, r] : flat_records(mesh)) {
    if (m.forced(r)) continue;
    for (const PointIndex v : mesh.tet(r).v) at_cap = at_cap || on_cap[v] != 0;
    break;
  }
  if (!at_cap) return 0;
  std::vector<Point3> seeds;
  for (const HubFan& fan : fans) {
    const std::vector<Point3> some = hub_seeds(mesh, fan);
    seeds.insert(seeds.end(), some.begin(), some.end());
  }
  if (seeds.empty()) return 0;
  const std::size_t flat_before = unforced_flat_count(m);
  TetMesh trial = mesh;
  std::vector<Point3> trial_coords = coords;
  // The cavities leave cells far below the bar: the quality passes, the
  // mending and the joint moves settle them.
  put_in_seeds(trial, trial_coords, frame, seeds, interrupt);
  improve_quality(trial, trial_coords, first_free, frame, interrupt);
  mend_flat_cells(trial, trial_coords, first_free, frame, false, interrupt);
  settle_jointly(trial, trial_coords, first_free, frame, interrupt);
  if (!seeded_gain(trial, trial_coords, first_free, frame, was, was.free, flat_before, false)) return 0;
  mesh = std::move(trial);
  coords = std::move(trial_coords);
  return seeds.size();
}

}  // namespace quenlith::ops::mesher::vol
