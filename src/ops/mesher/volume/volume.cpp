#include "ops/mesher/volume/volume.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "containers/mesh/node_refs.hpp"
#include "containers/mesh/submesh.hpp"
#include "dump/number_format.hpp"
#include "ops/mesher/vec3.hpp"
#include "ops/mesher/volume/fill.hpp"
#include "ops/mesher/volume/flat_cells.hpp"
#include "ops/mesher/volume/final_check.hpp"
#include "ops/mesher/volume/intersect.hpp"
#include "ops/mesher/volume/optimization.hpp"
#include "ops/mesher/volume/quality.hpp"
#include "ops/mesher/volume/recover.hpp"
#include "ops/mesher/volume/refinement.hpp"
#include "ops/mesher/volume/steiner.hpp"
#include "ops/mesher/volume/carve.hpp"
#include "ops/mesher/volume/recovery.hpp"
#include "ops/mesher/volume/suppression.hpp"
#include "ops/mesher/volume/work_mesh.hpp"
#include "parallel/pool.hpp"
#include "store/guard.hpp"
#include "store/store.hpp"

namespace quenlith::ops::mesher::vol {

namespace {

// Closed and consistently oriented: every directed edge once, its opposite once.
// Defects are reported in ascending order of the directed edge, its ends
// named by `names` (their indices when empty).
void check_closed(const std::vector<Tri>& faces, std::span<const std::uint32_t> names) {
  auto name = [&](PointIndex v) { return names.empty() ? v : names[v]; };
  std::vector<std::pair<PointIndex, PointIndex>> directed;
  directed.reserve(3 * faces.size());
  for (const Tri& f : faces)
    for (int i = 0; i < 3; ++i) directed.push_back({f[i], f[(i + 1) % 3]});
  std::sort(directed.begin(), directed.end());
  auto count_of = [&](std::pair<PointIndex, PointIndex> e) {
    const auto [lo, hi] = std::equal_range(directed.begin(), directed.end(), e);
    return static_cast<std::size_t>(hi - lo);
  };
  for (std::size_t i = 0; i < directed.size();) {
    std::size_t j = i + 1;
    while (j < directed.size() && directed[j] == directed[i]) ++j;
    const auto [a, b] = directed[i];
    QUENLITH_VERIFY(j - i == 1,
                    "volume: surface is non-manifold — directed edge ({}, {}) used {} times (each must appear once)",
                    name(a), name(b), j - i);
    QUENLITH_VERIFY(count_of({b, a}) == 1,
                    "volume: surface is open or inconsistently oriented — edge ({}, {}) has no matching opposite face",
                    name(a), name(b));
    i = j;
  }
}

std::int64_t saturated_floor(double x) noexcept {
  const double f = std::floor(x);
  if (std::isnan(f)) return 0;
  if (f >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

inline double distance(const Point3& a, const Point3& b) noexcept {
  return std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]));
}

// Biases for the tie rule of in_circumsphere that make the Delaunay phase
// pick the envelope's own diagonals. Two envelope faces (a, b, c), (c, d, a)
// on four coplanar, cocircular points are a tie: the lifted heights decide,
// and the diagonal (a, c) wins when bias[a] + bias[c] < bias[b] + bias[d].
// Integer biases meeting every such condition with a margin of 1 are found by
// perceptron updates (a flat patch triangulated in a regular way, as a grid
// split along one diagonal or alternating ones, gives a solvable system);
// after a bounded number of updates the biases found are kept, and recovery
// deals with the diagonals still missing.
std::vector<double> tie_bias(const std::vector<Point3>& work, const std::vector<Tri>& faces, PointIndex nb) {
  std::vector<double> bias(nb, 0.0);
  // Each undirected edge with the far vertex of each of its faces.
  std::vector<std::array<PointIndex, 3>> sides;  // (lo, hi, far)
  sides.reserve(3 * faces.size());
  for (const Tri& f : faces)
    for (int i = 0; i < 3; ++i) {
      const PointIndex p = f[i], q = f[(i + 1) % 3];
      sides.push_back({std::min(p, q), std::max(p, q), f[(i + 2) % 3]});
    }
  std::sort(sides.begin(), sides.end());
  std::vector<std::array<PointIndex, 4>> ties;  // (a, c, b, d): diagonal (a, c)
  for (std::size_t i = 0; i + 1 < sides.size(); ++i) {
    const auto& x = sides[i];
    const auto& y = sides[i + 1];
    if (x[0] != y[0] || x[1] != y[1]) continue;
    if (!cocircular(work[x[0]], work[x[2]], work[x[1]], work[y[2]])) continue;
    ties.push_back({x[0], x[1], x[2], y[2]});
  }
  const std::size_t cap = 200 * ties.size() + 1000;
  std::size_t updates = 0;
  for (bool changed = true; changed && updates < cap;) {
    changed = false;
    for (const auto& t : ties) {
      if (bias[t[0]] + bias[t[1]] - bias[t[2]] - bias[t[3]] <= -1.0) continue;
      bias[t[0]] -= 1.0, bias[t[1]] -= 1.0, bias[t[2]] += 1.0, bias[t[3]] += 1.0;
      changed = true;
      if (++updates == cap) break;
    }
  }
  return bias;
}

// Envelope coordinates a few units in the last place apart (a transfinite
// grid's rows, 1/3 against 0.33333333333333337) are taken equal along their
// axis: points meant to be coplanar then are, and the exact predicates build
// no tetrahedron flat to the last bit among them. Runs of values closer than
// `tol` to their predecessor take the run's first value.
void merge_close_values(std::vector<Point3>& work, double tol) {
  std::vector<std::pair<double, std::size_t>> axis(work.size());
  for (int d = 0; d < 3; ++d) {
    for (std::size_t i = 0; i < work.size(); ++i) axis[i] = {work[i][d], i};
    std::sort(axis.begin(), axis.end());
    for (std::size_t i = 1; i < axis.size(); ++i) {
      const double gap = axis[i].first - axis[i - 1].first;
      if (gap != 0.0 && gap <= tol) {
        axis[i].first = axis[i - 1].first;
        work[axis[i].second][d] = axis[i].first;
      }
    }
  }
}

// The flips' work per envelope face, in candidate-face tests (see
// recover_edges): sound envelopes take up to a few hundred (cube skins whose
// flat faces' diagonals all disagree), a 100 x 1 x 1 box skin of 8 x 8
// squares a face about 9000.
constexpr std::int64_t kFlipWork = 16384;

// How deep the pipe flips go removing the edges that block an edge's ring
// once they stall: two levels took one of the waisted solids of revolution
// from 14 % of its edges missing to 6 %, and then it conformed; one level
// left 10 %.
constexpr int kBlockingDepth = 2;

// The range of true coordinates whose exact tests neither overflow nor
// underflow (products of three differences, with their rounding tails).
constexpr double kLargestCoordinate = 1e60;
constexpr double kSmallestExtent = 1e-60;
// The start of the refusals that another way of splitting may avoid.
constexpr std::string_view kUnrecoverable = "volume: cannot conform the surface without adding a boundary node";

// Whether `e` is recovery's refusal, which the next way of splitting may
// overcome (anything else ends the fill).
bool is_unrecoverable(const Error& e) {
  return e.kind() == Error::Kind::Message && std::string_view(e.what()).starts_with(kUnrecoverable);
}

constexpr std::uint32_t kFanDegree = 48;
// The share of the envelope's edges missing from the Delaunay
// tetrahedralisation from which an envelope with no flat patch is filled by
// cones first (see mesh_volume).
constexpr double kConesFirstShare = 0.3;
// A fan's hub is a pole (a sphere's, by longitude and latitude) where the
// faces about it turn at every spoke: the median of its spokes' bends is at
// least this share of the largest. A cap fanned from a rim node has most of
// its spokes in the cap's plane, the bend at the crease only; one fanned from
// its centre, bent by rounding alone, counts as a pole (its hub is on no
// crease either).
constexpr double kPoleTurn = 1e-3;
// The share of a fill's cells below kFlatCell from which the splits' fill
// of an envelope with poles gives way to the cones (see mesh_volume).
constexpr double kPoleConesShare = 0.3;
// Two envelope nodes closer than this share of the bounding box's diagonal
// make a near-degenerate envelope, refused up front: recovery's points
// between them would be closer still, and its exact tests on such slivers
// are what makes a refusal slow.
constexpr double kNearestNodes = 1e-10;
// Two faces closer than this share of the diagonal bound a solid thinner,
// or a gap narrower, than the working coordinates resolve: values closer
// than 1e-13 of the diagonal are taken as one (merge_close_values), which
// flattens the one and closes the other. Slabs and gaps a few times wider are
// meshed soundly, so the bound is the smallest that keeps the refusal true,
// not the nodes' one.
constexpr double kNearestFaces = 1e-12;

// The share of the mesh's live records whose shape is below `bar`.
double share_below(const TetMesh& mesh, double bar) {
  std::size_t live = 0, below = 0;
  for (const Tet& t : mesh.tets) {
    if (t.dead) continue;
    ++live;
    below += tet_shape(mesh.point(t.v[0]), mesh.point(t.v[1]), mesh.point(t.v[2]), mesh.point(t.v[3])) < bar;
  }
  return live == 0 ? 0.0 : static_cast<double>(below) / static_cast<double>(live);
}

struct CellHash {
  std::size_t operator()(const std::array<std::int64_t, 3>& c) const noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ull;
    for (std::int64_t x : c) h = (h ^ static_cast<std::uint64_t>(x)) * 0xff51afd7ed558ccdull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// Refuses two nodes of the envelope's faces closer than kNearestNodes times
// `diagonal`, found by a grid of cells that long: each node against those of
// its cell and the 26 around it. The pair named is the first found in point
// order, by the caller's names of the points (their indices where it gives
// none), the smaller first.
void check_node_spacing(const std::vector<Point3>& points, const std::vector<Tri>& faces, const Point3& lo,
                        double diagonal, std::span<const std::uint32_t> names) {
  const double bound = kNearestNodes * diagonal;
  std::vector<std::uint8_t> used(points.size(), 0);
  for (const Tri& f : faces)
    for (PointIndex v : f) used[v] = 1;
  std::unordered_map<std::array<std::int64_t, 3>, std::vector<PointIndex>, CellHash> grid;
  for (PointIndex v = 0; v < points.size(); ++v) {
    if (!used[v]) continue;
    std::array<std::int64_t, 3> c;
    for (int d = 0; d < 3; ++d) c[d] = static_cast<std::int64_t>(std::floor((points[v][d] - lo[d]) / bound));
    PointIndex nearest = v;
    for (std::int64_t i = -1; i <= 1; ++i)
      for (std::int64_t j = -1; j <= 1; ++j)
        for (std::int64_t k = -1; k <= 1; ++k) {
          const auto it = grid.find({c[0] + i, c[1] + j, c[2] + k});
          if (it == grid.end()) continue;
          for (PointIndex u : it->second)
            if (u < nearest && distance(points[u], points[v]) < bound) nearest = u;
        }
    if (nearest != v) {
      const auto [first, second] = names.empty() ? std::minmax<std::uint32_t>(nearest, v)
                                                 : std::minmax(names[nearest], names[v]);
      throw Error::message(
          "volume: envelope nodes {} and {} are {:.3g} apart, closer than 1e-10 of the bounding box's diagonal (a "
          "near-degenerate envelope: merge them or remesh the surface)",
          first, second, distance(points[nearest], points[v]));
    }
    grid[c].push_back(v);
  }
}

// Refuses two faces sharing no node that come closer than kNearestFaces
// times `diagonal`: a solid that thin, or two parts that close, are flattened
// or joined by the working coordinates, and recovery would spend its budget
// on slivers between them before refusing with a less telling message.
void check_face_spacing(const std::vector<Point3>& points, const std::vector<Tri>& faces, double diagonal,
                        std::span<const std::uint32_t> names) {
  const auto hit = find_near_faces(points, faces, kNearestFaces * diagonal);
  if (!hit) return;
  const Tri &f = faces[hit->first], &g = faces[hit->second];
  auto name = [&](PointIndex v) { return names.empty() ? v : names[v]; };
  throw Error::message(
      "volume: envelope faces ({}, {}, {}) and ({}, {}, {}) are {:.3g} apart, closer than 1e-12 of the bounding box's "
      "diagonal (a near-degenerate envelope: thicken the solid or widen the gap there, or remesh the surface)",
      name(f[0]), name(f[1]), name(f[2]), name(g[0]), name(g[1]), name(g[2]), closest_between(points, f, g).distance);
}

// Whether a live record of `mesh` within a hundredth of the worst one's
// measure holds a thin envelope face (a few such cells stand within a hair
// of one another, and the worst of them need not hold the face). `coords`:
// every point's true coordinates (a face's corners may be any point).
bool worst_on_thin_face(const TetMesh& mesh, const std::vector<Point3>& coords) {
  std::vector<double> shape(mesh.tets.size(), std::numeric_limits<double>::infinity());
  for (std::size_t r = 0; r < mesh.tets.size(); ++r) {
    const Tet& t = mesh.tets[r];
    if (!t.dead) shape[r] = tet_shape(mesh.point(t.v[0]), mesh.point(t.v[1]), mesh.point(t.v[2]), mesh.point(t.v[3]));
  }
  const double worst = *std::min_element(shape.begin(), shape.end());
  for (std::size_t r = 0; r < mesh.tets.size(); ++r) {
    if (!(shape[r] <= 1.01 * worst)) continue;
    const Tet& t = mesh.tets[r];
    for (int k = 0; k < 4; ++k) {
      const Tri f = t.face(k);
      if (t.c[k] && thin_face(coords[f[0]], coords[f[1]], coords[f[2]])) return true;
    }
  }
  return false;
}

// The volume of the live records of `mesh`.
double volume_of(const TetMesh& mesh) {
  double sum = 0.0;
  for (const Tet& t : mesh.tets)
    if (!t.dead)
      sum += std::fabs(triple_product(mesh.point(t.v[0]), mesh.point(t.v[1]), mesh.point(t.v[2]), mesh.point(t.v[3])));
  return sum / 6.0;
}

// The number of points from `first` on that the live records of `mesh` use.
double inner_points(const TetMesh& mesh, PointIndex first) {
  std::vector<std::uint8_t> used(mesh.points.size(), 0);
  for (const Tet& t : mesh.tets)
    if (!t.dead)
      for (PointIndex v : t.v)
        if (v >= first) used[v] = 1;
  return static_cast<double>(std::count(used.begin(), used.end(), std::uint8_t{1}));
}

// The records of `fill` (a fill of the same envelope, its points' true
// coordinates) over the points `base` (working coordinates: the envelope's,
// the lattice, the super vertices), its other points appended, their true
// coordinates after `base_coords` in `coords`; linked, its boundary faces
// constrained, every record inside. None when a record is not positive on
// the working coordinates.
std::optional<TetMesh> adopt_fill(const VolumeResult& fill, std::vector<Point3> base, const std::vector<double>& bias,
                                  PointIndex super, const std::vector<Point3>& base_coords, const Frame& frame,
                                  std::vector<Point3>& coords) {
  TetMesh m;
  m.super = super;
  m.bias = bias;
  m.points = std::move(base);
  coords = base_coords;
  constexpr PointIndex kNone = 0xffffffffu;
  std::vector<PointIndex> index(fill.points.size(), kNone);
  for (PointIndex v = 0; v < fill.n_boundary; ++v) index[v] = v;
  m.tets.reserve(fill.tets.size());
  for (const Quad& t : fill.tets) {
    Tet rec;
    for (int k = 0; k < 4; ++k) {
      PointIndex& at = index[t[k]];
      if (at == kNone) {
        at = static_cast<PointIndex>(m.points.size());
        const Point3& p = fill.points[t[k]];
        m.points.push_back({(p[0] - frame.origin[0]) / frame.unit, (p[1] - frame.origin[1]) / frame.unit,
                            (p[2] - frame.origin[2]) / frame.unit});
        coords.push_back(p);
      }
      rec.v[k] = at;
    }
    if (!(m.orient(rec.v[0], rec.v[1], rec.v[2], rec.v[3]) > 0.0)) return std::nullopt;
    m.tets.push_back(rec);
  }
  tet_adjacency(m);
  for (Tet& t : m.tets)
    for (int k = 0; k < 4; ++k) t.c[k] = t.n[k] < 0;
  m.inside.assign(m.tets.size(), 1);
  return m;
}

}  // namespace

VolumeResult mesh_volume_old(std::vector<Point3> points, const std::vector<Tri>& faces, std::optional<double> size,
                         const store::InterruptCheck& interrupt, bool literal, std::span<const std::uint32_t> names,
                         bool seed_fans);
VolumeResult mesh_volume_old(std::vector<Point3> points, const std::vector<Tri>& faces, std::optional<double> size,
                         const store::InterruptCheck& interrupt, bool literal, std::span<const std::uint32_t> names,
                         bool seed_fans) {
  QUENLITH_VERIFY(faces.size() >= 4, "volume: envelope must have ≥ 4 triangular faces, got {}", faces.size());
  check_closed(faces, names);
  Point3 lo = points.front(), hi = points.front();
  for (const Point3& p : points)
    for (int d = 0; d < 3; ++d) {
      if (p[d] < lo[d]) lo[d] = p[d];
      if (p[d] > hi[d]) hi[d] = p[d];
    }
  const Point3 extent{hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
  const double l2 = extent[0] * extent[0] + extent[1] * extent[1] + extent[2] * extent[2];
  QUENLITH_VERIFY(l2 != 0.0, "volume: envelope is degenerate (zero extent)");
  // The exact tests on true coordinates (the self-crossing test, the final
  // check) multiply three coordinate differences and their rounding errors:
  // beyond this range a product overflows or its tail underflows, and a sign
  // would be wrong. Refused, rather than a false answer.
  {
    double largest = 0.0;
    for (int d = 0; d < 3; ++d) largest = std::max({largest, std::fabs(lo[d]), std::fabs(hi[d])});
    const double longest = std::max({extent[0], extent[1], extent[2]});
    QUENLITH_VERIFY(largest <= kLargestCoordinate && longest >= kSmallestExtent,
                    "volume: the envelope's coordinates are beyond the range of the exact tests (its extent must be "
                    "at least 10^-60 and every coordinate at most 10^60 in magnitude: rescale its units)");
  }
  auto name = [&](PointIndex v) { return names.empty() ? v : names[v]; };
  if (const auto hit = find_self_intersection(points, faces)) {
    const Tri &f = faces[hit->first], &g = faces[hit->second];
    throw Error::message(
        "volume: cannot conform the surface — faces ({}, {}, {}) and ({}, {}, {}) intersect (the envelope crosses "
        "itself and bounds no solid)",
        name(f[0]), name(f[1]), name(f[2]), name(g[0]), name(g[1]), name(g[2]));
  }

  const double L = std::sqrt(l2);
  check_node_spacing(points, faces, lo, L, names);
  check_face_spacing(points, faces, L, names);
  const Point3 centre{(lo[0] + hi[0]) * 0.5, (lo[1] + hi[1]) * 0.5, (lo[2] + hi[2]) * 0.5};

  double h;
  if (size) {
    h = *size;
  } else {
    double total = 0.0;
    for (const Tri& f : faces)
      total += distance(points[f[0]], points[f[1]]) + distance(points[f[1]], points[f[2]]) +
               distance(points[f[2]], points[f[0]]);
    h = total / (3.0 * static_cast<double>(faces.size()));
  }
  QUENLITH_VERIFY(h > 0.0, "volume: could not determine a positive element size");

  const double eps_in = 1e-9 * L;
  const LatticeSpec spec{lo, saturated_floor(extent[0] / h), saturated_floor(extent[1] / h),
                         saturated_floor(extent[2] / h), h, eps_in, !size};
  if (spec.nx >= 1 && spec.ny >= 1 && spec.nz >= 1) {
    // Every point needs a 32-bit index: refuse before generating anything.
    const long double candidates =
        static_cast<long double>(spec.nx) * static_cast<long double>(spec.ny) * static_cast<long double>(spec.nz);
    QUENLITH_VERIFY(candidates + static_cast<long double>(points.size()) <= 4294967295.0L,
                    "volume: size {} gives {}×{}×{} lattice candidates, beyond the 32-bit point range",
                    dump::plain_number(h), spec.nx, spec.ny, spec.nz);
  }
  const std::vector<Point3> lattice = lattice_points(spec, faces, points, interrupt, literal);
  // A size holds the fill's spacing only where its lattice has points
  // inside. One coarser than the solid is thick (a tube's wall, a plate)
  // has none: it asks for nothing the fill without a size lacks, and is
  // filled as that one is, prisms and the fans' second fill included.
  const bool sized = size && !lattice.empty();

  // Working coordinates: (p - lo) / h, so that lattice points are exact
  // integers and their many ties (cospherical, coplanar) are decided exactly
  // and cheaply; a translation and one uniform scale keep every orientation
  // and sphere test. Without a lattice the unit is L (h may be far smaller
  // than the extent along an axis the lattice does not fill). Envelope points
  // first, then the lattice, then the super vertices.
  const auto nb = static_cast<PointIndex>(points.size());
  const double unit = lattice.empty() ? L : h;
  auto to_work = [&](const Point3& p) {
    return Point3{(p[0] - lo[0]) / unit, (p[1] - lo[1]) / unit, (p[2] - lo[2]) / unit};
  };
  // A lattice point's working coordinates: integers, exactly.
  auto lattice_work = [&](const Point3& p) {
    const Point3 w = to_work(p);
    return Point3{std::nearbyint(w[0]), std::nearbyint(w[1]), std::nearbyint(w[2])};
  };
  std::vector<Point3> work;
  work.reserve(points.size() + lattice.size() + 4);
  // An envelope coordinate within a rounding of a lattice plane is taken on
  // it: 0.6 and 3 * 0.2 differ in the last bit, and a lattice point would
  // otherwise make with three envelope points a tetrahedron flat to the last
  // bit that the exact tie rule, which sees coplanar points, never builds.
  for (const Point3& p : points) {
    Point3 w = to_work(p);
    if (!lattice.empty())
      for (double& x : w)
        if (std::fabs(x - std::nearbyint(x)) < 1e-9) x = std::nearbyint(x);
    work.push_back(w);
  }
  merge_close_values(work, 1e-13 * L / unit);
  for (const Point3& p : lattice) work.push_back(lattice_work(p));
  const auto super = static_cast<PointIndex>(work.size());
  work = with_super_vertices(work, to_work(centre), L / unit);
  std::vector<double> bias = tie_bias(work, faces, nb);
  // The coarsest lattice levels go in with the envelope, first, up to a
  // quarter of its point count (never the two finest levels, which go by
  // regions). On a curved envelope every record of the envelope's points
  // alone has about the envelope's own sphere, so each insertion there ties
  // to rounding with most records: exact tests and cavities a large share of
  // the whole. A few interior points first leave the envelope's points small
  // local cavities. On flat faces they also leave fewer envelope edges for
  // recovery to split.
  const std::vector<PointIndex> coarse = coarse_to_fine(work, nb, super);
  const std::size_t early = coarse_levels_within(work, coarse, nb / 4);
  TetMesh mesh = delaunay_mesh(std::move(work), nb, super, bias, interrupt, literal, std::span(coarse).first(early));
  mesh.super = super;
  mesh.bias = std::move(bias);
  const Frame frame{lo, unit};
  // True coordinates of every point of the mesh, in the same order: the
  // envelope, the lattice, the super vertices, then the points recovery makes.
  std::vector<Point3> coords = points;
  coords.insert(coords.end(), lattice.begin(), lattice.end());
  for (PointIndex k = 0; k < 4; ++k) coords.push_back(frame.to_true(mesh.point(super + k)));
  const PointIndex first_steiner = super + 4;
  Surface surface = Surface::of(faces, names);
  // The share of the envelope's edges missing from the Delaunay
  // tetrahedralisation: none on a triangulated sphere, where there is no
  // flip to make and nothing below to look at.
  const double missing_share = missing_edge_share(mesh, faces);
  auto make_output = [&]() -> VolumeResult {
    interrupt();
    check_result(mesh, coords, faces, names);
    const std::vector<Quad> tets = emit_tet4(mesh);
    QUENLITH_VERIFY(!tets.empty(), "volume: produced no tetrahedron (degenerate or non-closed envelope?)");

    // The output's points: the envelope's, the lattice (every point, used or
    // not), then the points made inside by recovery that some cell uses.
    VolumeResult out;
    out.n_boundary = points.size();
    std::vector<std::uint8_t> used(coords.size(), 0);
    for (const Quad& t : tets)
      for (PointIndex v : t) used[v] = 1;
    std::vector<PointIndex> index(coords.size(), 0);
    out.points.assign(coords.begin(), coords.begin() + super);
    for (PointIndex v = 0; v < coords.size(); ++v) {
      if (v < super) {
        index[v] = v;
      } else if (used[v]) {
        index[v] = static_cast<PointIndex>(out.points.size());
        out.points.push_back(coords[v]);
      }
    }
    out.tets.reserve(tets.size());
    for (const Quad& t : tets) out.tets.push_back({index[t[0]], index[t[1]], index[t[2]], index[t[3]]});
    return out;
  };
  // A fan of many faces at a node on a crease (a cap fanned from a rim
  // node) puts envelope edges at tiny angles there, where splits by flips
  // and cones keep missing the long ones and take minutes to give up: that
  // way first. (A cap fanned from its centre has its hub off every crease.)
  // Two faces across an edge on one plane (working coordinates): a flat
  // patch, which the flips and the splits recover whole.
  // Poles: every fan's hub is a pole (see kPoleTurn).
  bool fans = false, flat = false, poles = false, looked = false;
  auto look_at_edges = [&] {
    if (looked) return;
    looked = true;
    std::vector<std::uint32_t> degree(points.size(), 0);
    std::vector<std::pair<std::uint64_t, PointIndex>> across;  // (edge, the far node of a face on it)
    for (const Tri& f : faces)
      for (int k = 0; k < 3; ++k) {
        ++degree[f[k]];
        const auto [a, b] = std::minmax(f[k], f[(k + 1) % 3]);
        across.push_back({(std::uint64_t{a} << 32) | b, f[(k + 2) % 3]});
      }
    std::sort(across.begin(), across.end());
    for (std::size_t i = 0; i + 1 < across.size() && !fans; ++i) {
      if (across[i].first != across[i + 1].first) continue;
      const auto a = static_cast<PointIndex>(across[i].first >> 32);
      const auto b = static_cast<PointIndex>(across[i].first & 0xffffffffu);
      if (std::max(degree[a], degree[b]) < kFanDegree) continue;
      fans = orient3d_sign(points[a], points[b], points[across[i].second], points[across[i + 1].second]) != 0.0;
    }
    for (std::size_t i = 0; i + 1 < across.size() && !flat; ++i) {
      if (across[i].first != across[i + 1].first) continue;
      const auto a = static_cast<PointIndex>(across[i].first >> 32);
      const auto b = static_cast<PointIndex>(across[i].first & 0xffffffffu);
      flat = mesh.orient(a, b, across[i].second, across[i + 1].second) == 0.0;
    }
    if (!fans) return;
    // The bend at each hub's spokes: the angle between the planes of the
    // two faces across, none where they lie flat.
    std::unordered_map<PointIndex, std::vector<double>> bends;
    for (std::size_t i = 0; i + 1 < across.size(); ++i) {
      if (across[i].first != across[i + 1].first) continue;
      const auto a = static_cast<PointIndex>(across[i].first >> 32);
      const auto b = static_cast<PointIndex>(across[i].first & 0xffffffffu);
      if (std::max(degree[a], degree[b]) < kFanDegree) continue;
      const Vec3 edge = sub(points[b], points[a]);
      const Vec3 n = cross(edge, sub(points[across[i].second], points[a]));
      const Vec3 m = cross(edge, sub(points[across[i + 1].second], points[a]));
      // The normals of two faces across an edge point apart when flat.
      const double bend = std::numbers::pi - std::atan2(norm(cross(n, m)), dot(n, m));
      for (const PointIndex hub : {a, b})
        if (degree[hub] >= kFanDegree) bends[hub].push_back(bend);
    }
    poles = std::all_of(bends.begin(), bends.end(), [](auto& hub) {
      std::vector<double>& b = hub.second;
      std::nth_element(b.begin(), b.begin() + b.size() / 2, b.end());
      const double median = b[b.size() / 2];
      return median >= kPoleTurn * *std::max_element(b.begin(), b.end());
    });
  };
  if (missing_share > 0.0) look_at_edges();
  // The cones of each part's faces from a point inside that sees them all
  // (found by a pass over the faces or a small linear programme, see
  // cone_from_kernel), the lattice then put in as usual: no split at all.
  // Where the first way stalls the others mostly stall too, each for
  // seconds (a thin plate whose nodes moved a little has no two faces
  // coplanar, and a piece of an edge must be about as short as the plate
  // is thin to appear in the Delaunay tetrahedralisation): the cones come
  // next. Not first in general: where a way conforms, its records
  // (Delaunay but where it split) make better cells than cones from one
  // point over long faces. After a fan's first way they come last (cones
  // over a fan's long thin triangles leave flat cells that the splits
  // avoid). First where the splits are known to stall (below).
  bool filled_by_cones = false;
  auto cone_fill = [&] {
    const std::size_t made = mesh.points.size();
    if (!cone_from_kernel(mesh, coords, faces, frame, interrupt)) return false;
    filled_by_cones = true;
    // Each cone holds its face (the call flags them as constrained).
    if (const auto missing = check_faces_recovered(mesh, faces)) refuse_unrecoverable(surface, *missing);
    // A lattice point on a cones' apex (the centre of a box) stays out.
    const std::span<const Point3> apexes = std::span<const Point3>(mesh.points).subspan(made);
    std::vector<PointIndex> order;
    for (PointIndex v : coarse)
      if (std::find(apexes.begin(), apexes.end(), mesh.point(v)) == apexes.end()) order.push_back(v);
    insert_lattice(mesh, order, interrupt, literal);
    // Nothing is outside: every record the lattice makes is inside.
    mesh.inside.assign(mesh.tets.size(), 1);
    return true;
  };
  // A fan's solid as it stands before any way, for the cones after (below).
  const bool second_fill = fans && !sized;
  std::optional<TetMesh> plain_mesh;
  std::vector<Point3> plain_coords;
  if (second_fill) plain_mesh = mesh, plain_coords = coords;
  Surface plain_surface = second_fill ? surface : Surface{};
  // Cones first where the first way would stall: no flat patch to recover
  // whole and a good share of the envelope's edges (a third on a thin
  // plate whose nodes moved a little, none on a triangulated sphere) missing
  // from the Delaunay tetrahedralisation. There each missing edge is split
  // until its pieces are about as short as the plate is thin, round after
  // round, and the flips before spend their budget on the same edges: the
  // cones (which use the points alone, not the records) come before both.
  const bool coned_first = missing_share >= kConesFirstShare && !flat && !fans && cone_fill();
  // Else flips first; what they leave missing is split by points on the
  // envelope, which go inside once the solid is known.
  // The flips' work for the whole recovery, so that a near-degenerate
  // envelope ends in a bounded time, meshed by points on the surface or
  // refused.
  // A fan's first way starts from the plain Delaunay tetrahedralisation:
  // its flips wait until that way fails (on a cylinder of 512 sides they
  // took a second, for nothing where the way conforms).
  std::int64_t flips = kFlipWork * static_cast<std::int64_t>(faces.size()) + (std::int64_t{1} << 20);
  const bool complete =
      coned_first ||
      ((missing_share == 0.0 || fans || recover_edges(mesh, faces, interrupt, literal, &flips).empty()) &&
       faces_recovered(mesh, faces));
  auto finish = [&](TetMesh& m, std::vector<Point3>& c, Surface& s, const store::InterruptCheck& check) {
    std::vector<std::uint32_t> subface;
    const std::vector<Tri> live = s.live(&subface);
    if (const auto missing = check_faces_recovered(m, live)) refuse_unrecoverable(s, subface[*missing]);
    insert_lattice(m, std::span(coarse).subspan(early), check, literal);
    fill_interior(m, live, check);
    prune_outside(m);
    relocate_steiner_points(m, c, s, frame, first_steiner, check);
  };
  if (coned_first) {
    // Filled: every record inside, every face held by its cone.
  } else if (complete) {
    finish(mesh, coords, surface, interrupt);
  } else {
    // The ways of splitting in turn, each from the same state, until one
    // conforms: the first suits most envelopes, the others the ones it
    // does not (long strips beside fans, thin plates), and none all.
    look_at_edges();
    TetMesh mesh0 = mesh;
    const std::vector<Point3> coords0 = coords;
    const Surface surface0 = surface;
    std::int64_t flips0 = flips;
    std::optional<Error> first_refusal;
    auto cone_fill_again = [&] {
      mesh = mesh0;
      coords = coords0;
      surface = surface0;
      return cone_fill();
    };
    // The last way starts again from the plain Delaunay tetrahedralisation
    // (no flip), where splitting the envelope's edges alone until each is an
    // edge makes every face recoverable by refilling its cavity.
    const std::array<SplitWay, 4> ways = fans ? std::array{SplitWay::Segments, SplitWay::Insert, SplitWay::ConeAgain,
                                                           SplitWay::Cone}
                                              : std::array{SplitWay::Insert, SplitWay::ConeAgain, SplitWay::Cone,
                                                           SplitWay::Segments};
    // The plain Delaunay tetrahedralisation of the envelope's points (no flip).
    // Its own copy of the points and their biases: the flips of mesh0 may run
    // beside it (below).
    const std::vector<Point3> points0 = mesh0.points;
    const std::vector<double> bias0 = mesh0.bias;
    auto plain_delaunay = [&](const store::InterruptCheck& check) {
      TetMesh m = delaunay_mesh(points0, nb, super, bias0, check, literal, std::span(coarse).first(early));
      m.super = super;
      m.bias = bias0;
      return m;
    };
    // One way from the state set before it: true when it conforms; a refusal
    // of the recovery is kept when it is the first.
    auto conforms = [&](SplitWay way, bool planar) {
      try {
        conform_surface(mesh, coords, surface, frame, interrupt, literal, &flips, way, planar);
        finish(mesh, coords, surface, interrupt);
        first_refusal.reset();
        return true;
      } catch (const Error& e) {
        if (!is_unrecoverable(e)) throw;
        if (!first_refusal) first_refusal = e;
        return false;
      }
    };
    // The ways from their own states side by side, where the pool has more
    // than one thread. A way's result depends on its starting state alone,
    // so the first in order that conforms is the one trying them in turn
    // keeps, and what the ways before it did (a refusal, an error) stands as
    // it would have: the ways after it stop at their next poll, and one
    // starts only while no way before it is known to conform (on one thread,
    // exactly the ways tried in turn). `prepare(i, attempt, check)` sets way
    // i's state; `before(check)`, where given, runs before every way but the
    // first (the flips the fans' later ways start from). The interruption is
    // polled on the calling thread only; the others see it through a flag.
    struct Attempt {
      TetMesh mesh;
      std::vector<Point3> coords;
      Surface surface;
      std::int64_t flips = 0;
      bool conformed = false;
      std::optional<Error> refusal;
      std::exception_ptr failure;
    };
    auto race = [&](std::span<const SplitWay> tried, bool planar, auto&& prepare, auto&& before) {
      constexpr bool has_before = !std::is_same_v<std::decay_t<decltype(before)>, std::nullptr_t>;
      const std::size_t n = tried.size();
      std::vector<Attempt> attempts(n);
      std::exception_ptr before_failure;
      const std::thread::id caller = std::this_thread::get_id();
      std::atomic<bool> stopped{false};
      std::atomic<std::size_t> settled{n};  // the first way known to conform
      auto check_for = [&](std::size_t i) {
        return store::InterruptCheck([&, i] {
          if (settled.load(std::memory_order_relaxed) < i) return true;
          if (std::this_thread::get_id() == caller) {
            try {
              interrupt();
            } catch (...) {
              stopped.store(true, std::memory_order_relaxed);
              throw;
            }
          }
          return stopped.load(std::memory_order_relaxed);
        });
      };
      auto run_way = [&](std::size_t i) {
        if (settled.load() < i) return;
        Attempt& a = attempts[i];
        if (i > 0 && before_failure) {
          a.failure = before_failure;
          return;
        }
        const store::InterruptCheck check = check_for(i);
        try {
          parallel::isolated([&] {
            prepare(i, a, check);
            conform_surface(a.mesh, a.coords, a.surface, frame, check, literal, &a.flips, tried[i], planar);
            finish(a.mesh, a.coords, a.surface, check);
          });
          a.conformed = true;
          std::size_t first = settled.load();
          while (i < first && !settled.compare_exchange_weak(first, i)) {
          }
        } catch (const Error& e) {
          if (is_unrecoverable(e))
            a.refusal = e;
          else
            a.failure = std::current_exception();
        } catch (...) {
          a.failure = std::current_exception();
        }
      };
      // Items 0 .. n - 1 are the ways; item n, before all but the first.
      std::vector<parallel::Index> order, start, next;
      order.push_back(0);
      if constexpr (has_before) order.push_back(n);
      for (std::size_t i = 1; i < n; ++i) order.push_back(i);
      start.assign(n + 2, 0);
      if constexpr (has_before) {
        for (std::size_t i = 1; i < n; ++i) next.push_back(i);
        start[n + 1] = next.size();
      }
      const std::span<const parallel::Index> items = has_before ? std::span(order) : std::span(order).first(n);
      parallel::for_each_when_ready(items, std::span(start).first(items.size() + 1), next, [&](parallel::Index item) {
        if (item < n) return run_way(item);
        if constexpr (has_before) {
          if (settled.load() < 1) return;
          try {
            parallel::isolated([&] { before(check_for(1)); });
          } catch (...) {
            before_failure = std::current_exception();
          }
        }
      });
      if (stopped.load()) throw Error::interrupted();
      for (std::size_t i = 0; i < n; ++i) {
        Attempt& a = attempts[i];
        if (a.failure) std::rethrow_exception(a.failure);
        if (a.conformed) {
          mesh = std::move(a.mesh);
          coords = std::move(a.coords);
          surface = std::move(a.surface);
          flips = a.flips;
          first_refusal.reset();
          return true;
        }
        if (!first_refusal) first_refusal = std::move(a.refusal);
      }
      return false;
    };
    bool coned = false;
    if (fans) {
      // The first way from the plain Delaunay tetrahedralisation; the others
      // from mesh0 with its flips.
      const std::int64_t flips_start = flips0;
      race(
          ways, false,
          [&](std::size_t i, Attempt& a, const store::InterruptCheck& check) {
            a.mesh = i == 0 ? plain_delaunay(check) : mesh0;
            a.coords = coords0;
            a.surface = surface0;
            a.flips = i == 0 ? flips_start : flips0;
          },
          [&](const store::InterruptCheck& check) { recover_edges(mesh0, faces, check, literal, &flips0); });
      // A sphere by longitude and latitude stretched into a needle or a
      // disc: the splits' points, moved inside, leave three tenths or more
      // of its cells flat, and the quality passes then spend minutes on
      // them (ten on a needle of 21 440 faces) for a worse cell than the
      // cones reach in one. Where they leave fewer, their cells are mostly
      // the better (the cones' from one point are thin over the long
      // faces), and beside a cap fanned from a rim node they are kept
      // whatever they leave (see fans).
      if (!first_refusal && poles && share_below(mesh, kFlatCell) >= kPoleConesShare) {
        TetMesh split = std::move(mesh);
        std::vector<Point3> split_coords = std::move(coords);
        Surface split_surface = std::move(surface);
        try {
          coned = cone_fill_again();
        } catch (const Error& e) {
          // A refusal of the cones leaves the splits' fill standing.
          if (e.kind() != Error::Kind::Message) throw;
        }
        if (!coned) {
          filled_by_cones = false;
          mesh = std::move(split);
          coords = std::move(split_coords);
          surface = std::move(split_surface);
        }
      }
    } else {
      for (std::size_t i = 0; i < ways.size(); ++i) {
        const SplitWay way = ways[i];
        if (i == 1 && (coned = cone_fill_again())) break;
        if (first_refusal || way == SplitWay::Segments) {
          mesh = way == SplitWay::Segments ? plain_delaunay(interrupt) : mesh0;
          coords = coords0;
          surface = surface0;
          flips = flips0;
        }
        if (conforms(way, false)) break;
      }
    }
    // Last, where every way was refused: the missing edges that lie on a
    // plane of the tetrahedralisation's faces flipped into it first (a flat
    // cap on the hull, triangulated there as the Delaunay triangulation of
    // its points; its long triangles cross that one's edges along the
    // plane, where no record is in their way to refill and a split point
    // stays on the plane); the ways then run again, each round of splits
    // ending with the same flips (a wall's split diagonal); the last splits
    // the edges between planes first (a tooth thinner than its walls are
    // tall: the other ways' splits close in on a point of a wall's diagonal,
    // cut there by the edge between two points beside it on the diagonal,
    // whose records are flat in truth with points of the wall across). Only
    // here, so that what conforms without keeps its mesh; and only where
    // some edge was so restored, so that an envelope refused for other
    // reasons is refused in the time it was. Where every way is refused
    // still, all of it once more with the first flips made without cones:
    // a cone's apex can stand close to a long low wall (a comb's tooth
    // 0.06 tall), whose pieces about it are then split round after round.
    if (!coned && first_refusal && !(fans && cone_fill_again())) {
      for (const bool with_cones : {true, false}) {
        mesh = plain_delaunay(interrupt);
        coords = coords0;
        std::int64_t planar_work = planar_flip_budget(faces.size());
        const std::size_t planar =
            recover_planar_edges(mesh, faces, interrupt,
                                 with_cones ? interior_points(mesh, coords, frame) : InteriorPoint{}, nullptr,
                                 &planar_work);
        if (planar == 0) break;
        // The flips' work afresh: the ways before spent theirs on the other
        // triangulation of the planes.
        flips0 = kFlipWork * static_cast<std::int64_t>(faces.size()) + (std::int64_t{1} << 20);
        recover_edges(mesh, faces, interrupt, literal, &flips0);
        // Its own copy: the plain Delaunay fill is made from mesh0's points.
        const TetMesh flipped = mesh;
        const std::vector<Point3> coords1 = coords;
        constexpr std::array planar_ways{SplitWay::Insert, SplitWay::ConeAgain, SplitWay::Cone, SplitWay::Segments};
        race(
            planar_ways, true,
            [&](std::size_t, Attempt& a, const store::InterruptCheck&) {
              a.mesh = flipped;
              a.coords = coords1;
              a.surface = surface0;
              a.flips = flips0;
            },
            nullptr);
        if (!first_refusal) break;
      }
      // Last of all, where every way was refused still: the edges that the
      // refills could not restore (long strips converging on a narrow
      // waist, whose cavities the advancing front does not close), taken in
      // by single flips that shrink their pipes, each pass of them followed
      // by the refills again; then the way that cones the pieces of split
      // edges, from there. Only here, so that what conforms before keeps its
      // mesh, and only where the flips restored some edge, so that an
      // envelope refused for other reasons is refused in the time it was.
      if (first_refusal) {
        mesh = mesh0;
        coords = coords0;
        surface = surface0;
        flips = kFlipWork * static_cast<std::int64_t>(faces.size()) + (std::int64_t{1} << 20);
        std::int64_t pipe_work = flips;
        std::size_t restored = 0;
        // Where the flips stall, they go on with the removal of the edges
        // that block an edge's ring (see recover.hpp). A pass of those
        // that restores nothing undoes its trials, which renumbers records:
        // the mesh before it is taken back, so that what conformed without
        // them keeps its bits.
        int depth = 0;
        while (pipe_work >= 0) {
          std::optional<TetMesh> kept;
          if (depth > 0) kept = mesh;
          const std::size_t got = recover_edges_by_pipe_flips(mesh, faces, interrupt, literal, pipe_work, depth);
          if (got == 0) {
            if (kept) mesh = std::move(*kept);
            if (depth > 0) break;
            depth = kBlockingDepth;
            continue;
          }
          restored += got;
          recover_edges(mesh, faces, interrupt, literal, &flips);
        }
        // The state the splits start from, for the refills below.
        struct State {
          TetMesh mesh;
          std::vector<Point3> coords;
          std::int64_t flips = 0;
        };
        State flipped{mesh, coords, flips};
        if (restored > 0) conforms(SplitWay::ConeAgain, false);
        // From `from`: the faces about missing edges refilled whole, pass
        // after pass, each followed by the edge flips, until a pass restores
        // nothing; then the splits again where one did. The state the
        // splits started from is kept where `keep` asks.
        auto refill_then_split = [&](State from, const PointAt& apex_at, bool keep) {
          mesh = std::move(from.mesh);
          coords = std::move(from.coords);
          surface = surface0;
          flips = from.flips;
          std::size_t refilled = 0;
          for (;;) {
            const std::size_t got =
                recover_edges_by_face_groups(mesh, faces, interrupt, interior_points(mesh, coords, frame), apex_at);
            if (got == 0) break;
            refilled += got;
            recover_edges(mesh, faces, interrupt, literal, &flips);
          }
          std::optional<State> kept;
          if (keep) kept = State{mesh, coords, flips};
          if (refilled > 0) conforms(SplitWay::ConeAgain, false);
          return kept;
        };
        // Where the splits are refused still, what the flips left of the
        // strips of a flat cone on an elliptic section (planar quads bent a
        // hair by the rounding of their points, under the other diagonal):
        // the faces about each missing edge refilled whole, a few at a time,
        // a new point inside where their own points do not fill a side.
        // After the others, so that what conformed keeps its mesh.
        if (first_refusal) {
          std::optional<State> grouped = refill_then_split(std::move(flipped), {}, true);
          // Where the splits are refused still, a flat cap fanned from a rim
          // node whose spokes the records under it cross, reaching across a
          // narrow neck or a flat cone: each run of faces joined by missing
          // edges, of any size, is coned from one new point a little inside,
          // its cavity grown until that point sees all of it. From the state
          // the refills above left, and last, so that what conformed keeps
          // its mesh.
          if (first_refusal) refill_then_split(std::move(*grouped), points_at(mesh, coords, frame), false);
        }
      }
      if (first_refusal) throw *first_refusal;
    }
  }
  improve_quality(mesh, coords, nb, frame, interrupt);
  mend_flat_cells(mesh, coords, nb, frame, sized, interrupt);
  // A fan's way splits the envelope to spare the fan's thin triangles a far
  // apex; but a long swept solid's side triangles need one, and the points
  // that way leaves near the axis each take a share of them, every one a
  // little off the axis and the cells between two of them flat. Where flat
  // cells that the envelope does not force are left, the cones from one
  // point that sees the whole solid (its kernel) are filled as well, and kept
  // when they raise the worst of those cells and lower no cell below the
  // mesh's worst. Not where a size's lattice stands inside: the cells are
  // then the size's.
  if (plain_mesh && !filled_by_cones) {
    const FlatStanding first = flat_standing(mesh, coords, nb, frame);
    // The cones cost a second round of quality work, as dear as the first
    // on a large fan: where the first fill's unforced flat cells stand
    // within a tenth of the bar, they are not tried for so little.
    if (first.free < 0.9 * kFlatCell) {
      TetMesh kept = std::move(mesh);
      std::vector<Point3> kept_coords = std::move(coords);
      Surface kept_surface = std::move(surface);
      mesh = std::move(*plain_mesh);
      coords = std::move(plain_coords);
      surface = std::move(plain_surface);
      bool better = false;
      try {
        // The cones' own cell on a face of the first fill's worst unforced
        // cell tells whether they can raise it at all: the quality work after
        // them is dear on a large fan (the cones over its thin triangles).
        // A worst cell that holds no face tells nothing, and is tried: on a
        // long cylinder it is one about a cap's rim edge, reaching from the
        // cap's point to a side point the first fill left far from the
        // middle. The cones share the side from one point near the middle,
        // and the mending puts a point before each cap; the quality work
        // would move that point and scatter others along the axis, leaving
        // the cells about the rims longer (and the side's cells flatter).
        const bool faceless = first.faces.empty();
        if (cone_fill() && (faceless || best_on_faces(mesh, first.faces) > first.free)) {
          if (!faceless) improve_quality(mesh, coords, nb, frame, interrupt);
          mend_flat_cells(mesh, coords, nb, frame, false, interrupt);
          const FlatStanding second = flat_standing(mesh, coords, nb, frame);
          better = second.free > first.free && second.worst >= first.worst;
        }
      } catch (const Error& e) {
        // A refusal of the cones leaves the first fill standing.
        if (e.kind() != Error::Kind::Message) throw;
      }
      if (!better) {
        mesh = std::move(kept);
        coords = std::move(kept_coords);
        surface = std::move(kept_surface);
      }
    }
  }
  slide_along_sides(mesh, coords, nb, frame, interrupt);
  // Where a size is asked, the lattice stands halfway across a thin plate:
  // a cell on a long thin envelope triangle (a hole's fan) cones to a
  // lattice point at half the plate's height instead of to the far face, and
  // measures half what the unsized fill gives it. Where the worst cells hold
  // such a triangle, the unsized fill is made as well and the lattice put
  // into it, its cells on envelope faces below a few times its own worst
  // kept whole (a lattice point inside one stays out, as one no record
  // holds); kept when its worst cell is better, its worst unforced flat cell
  // no worse, and it holds the size wherever the first fill does.
  if (size && !lattice.empty() && worst_on_thin_face(mesh, coords)) {
    std::optional<VolumeResult> plain;
    try {
      plain = mesh_volume_old(points, faces, std::nullopt, interrupt, literal, names, false);
    } catch (const Error& e) {
      // A refusal of the unsized fill leaves the sized one standing.
      if (e.kind() != Error::Kind::Message) throw;
    }
    std::vector<Point3> base(mesh.points.begin(), mesh.points.begin() + nb);
    // The lattice where it was put in (the passes may have moved its points).
    for (const Point3& p : lattice) base.push_back(lattice_work(p));
    for (PointIndex k = 0; k < 4; ++k) base.push_back(mesh.point(super + k));
    std::vector<Point3> base_coords(coords.begin(), coords.begin() + super + 4);
    std::copy(lattice.begin(), lattice.end(), base_coords.begin() + nb);
    std::optional<TetMesh> adopted;
    std::vector<Point3> adopted_coords;
    if (plain) adopted = adopt_fill(*plain, std::move(base), mesh.bias, super, base_coords, frame, adopted_coords);
    const FlatStanding first = flat_standing(mesh, coords, nb, frame);
    const double plain_worst = adopted ? flat_standing(*adopted, adopted_coords, nb, frame).worst : -1.0;
    // Nothing to gain where the unsized fill's worst cell is not better by
    // half a hundredth at least: the second fill's quality work costs about
    // as much as the first's.
    if (plain_worst > 1.005 * first.worst) {
      // The size is held where the points inside number at least a tenth of
      // a lattice's of that spacing over the solid's volume (h is the
      // working unit).
      const double held = 0.1 * volume_of(mesh);
      const bool first_held = inner_points(mesh, nb) >= held;
      // The lattice's cavities may still cut a cell just above the bar
      // (through a wall's neighbour): the bar is raised, a few times at
      // most, until the fill beats the first; the lowest bar that does
      // keeps the most of the lattice.
      for (const double bar : {2.0, 4.0, 8.0}) {
        TetMesh m = *adopted;
        std::vector<Point3> c = adopted_coords;
        std::vector<std::uint8_t> walls(m.tets.size(), 0);
        for (std::size_t r = 0; r < m.tets.size(); ++r) {
          const Tet& t = m.tets[r];
          walls[r] = t.any_constrained() && tet_shape(m.point(t.v[0]), m.point(t.v[1]), m.point(t.v[2]),
                                                      m.point(t.v[3])) < bar * plain_worst;
        }
        insert_interior_points(m, coarse, interrupt, literal, walls);
        m.inside.assign(m.tets.size(), 1);
        // The walled fill as the passes left it, for the try below.
        PassedQuality walled;
        improve_quality(m, c, nb, frame, interrupt, 0, first_held ? &walled : nullptr);
        mend_flat_cells(m, c, nb, frame, true, interrupt);
        if (first_held && inner_points(m, nb) < held) {
          // The repairs took the lattice's points out for cells a little
          // better each (all of them on a thin plate, whose cells coned to
          // the far face beat those through a point at half its height):
          // tried again with the lattice left to the passes alone, which
          // keeps the size and often the unsized fill's worst cell. A higher
          // bar keeps fewer of the lattice's points: none holds the size
          // where this one does not.
          resume_quality(std::move(walled), m, c, nb, frame, interrupt, super);
          mend_flat_cells(m, c, nb, frame, true, interrupt);
          const FlatStanding kept = flat_standing(m, c, nb, frame);
          if (inner_points(m, nb) >= held && kept.worst > first.worst && kept.free >= first.free) {
            mesh = std::move(m);
            coords = std::move(c);
          }
          break;
        }
        const FlatStanding second = flat_standing(m, c, nb, frame);
        if (second.worst > first.worst && second.free >= first.free) {
          mesh = std::move(m);
          coords = std::move(c);
          break;
        }
      }
    }
  }
  // Last, on the fill kept, the points about the unforced flat cells left
  // move together where one at a time they stall (see settle_jointly).
  settle_jointly(mesh, coords, nb, frame, interrupt);
  if (seed_fans) {
    seed_above_fans(mesh, coords, nb, frame, !lattice.empty(), interrupt);
    seed_below_cap(mesh, coords, nb, frame, interrupt);
    seed_above_hub(mesh, coords, nb, frame, interrupt);
  }
  return make_output();
}


VolumeResult mesh_volume(std::vector<Point3> points, const std::vector<Tri>& faces, std::optional<double> size,
                         const store::InterruptCheck& interrupt, bool literal, std::span<const std::uint32_t> names,
                         bool seed_fans) {
  if (!std::getenv("QUENLITH_VOLUME_PIPELINE")) return mesh_volume_old(std::move(points), faces, size, interrupt, literal, names, seed_fans);
  // QUENLITH_VOLUME_TIMES writes each stage's wall time to stderr.
  static const bool times = std::getenv("QUENLITH_VOLUME_TIMES") != nullptr;
  auto lap = [last = std::chrono::steady_clock::now()](const char* stage) mutable {
    if (!times) return;
    const auto now = std::chrono::steady_clock::now();
    std::fprintf(stderr, "volume: %-12s %8.3f s\n", stage, std::chrono::duration<double>(now - last).count());
    last = now;
  };
  // 0. The envelope: closed, oriented, not crossing itself, not degenerate.
  QUENLITH_VERIFY(faces.size() >= 4, "volume: envelope must have ≥ 4 triangular faces, got {}", faces.size());
  check_closed(faces, names);
  Point3 lo = points.front(), hi = points.front();
  for (const Point3& p : points)
    for (int d = 0; d < 3; ++d) {
      if (p[d] < lo[d]) lo[d] = p[d];
      if (p[d] > hi[d]) hi[d] = p[d];
    }
  const Point3 extent{hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
  const double l2 = extent[0] * extent[0] + extent[1] * extent[1] + extent[2] * extent[2];
  QUENLITH_VERIFY(l2 != 0.0, "volume: envelope is degenerate (zero extent)");
  {
    double largest = 0.0;
    for (int d = 0; d < 3; ++d) largest = std::max({largest, std::fabs(lo[d]), std::fabs(hi[d])});
    const double longest = std::max({extent[0], extent[1], extent[2]});
    QUENLITH_VERIFY(largest <= kLargestCoordinate && longest >= kSmallestExtent,
                    "volume: the envelope's coordinates are beyond the range of the exact tests (its extent must be "
                    "at least 10^-60 and every coordinate at most 10^60 in magnitude: rescale its units)");
  }
  auto name = [&](PointIndex v) { return names.empty() ? v : names[v]; };
  if (const auto hit = find_self_intersection(points, faces)) {
    const Tri &f = faces[hit->first], &g = faces[hit->second];
    throw Error::message(
        "volume: cannot conform the surface — faces ({}, {}, {}) and ({}, {}, {}) intersect (the envelope crosses "
        "itself and bounds no solid)",
        name(f[0]), name(f[1]), name(f[2]), name(g[0]), name(g[1]), name(g[2]));
  }
  const double L = std::sqrt(l2);
  check_node_spacing(points, faces, lo, L, names);
  check_face_spacing(points, faces, L, names);
  const Point3 centre{(lo[0] + hi[0]) * 0.5, (lo[1] + hi[1]) * 0.5, (lo[2] + hi[2]) * 0.5};
  double h;
  if (size) {
    h = *size;
  } else {
    double total = 0.0;
    for (const Tri& f : faces)
      total += distance(points[f[0]], points[f[1]]) + distance(points[f[1]], points[f[2]]) +
               distance(points[f[2]], points[f[0]]);
    h = total / (3.0 * static_cast<double>(faces.size()));
  }
  QUENLITH_VERIFY(h > 0.0, "volume: could not determine a positive element size");

  // 1. The lattice of interior points at the size.
  const double eps_in = 1e-9 * L;
  const LatticeSpec spec{lo, saturated_floor(extent[0] / h), saturated_floor(extent[1] / h),
                         saturated_floor(extent[2] / h), h, eps_in, !size};
  if (spec.nx >= 1 && spec.ny >= 1 && spec.nz >= 1) {
    const long double candidates =
        static_cast<long double>(spec.nx) * static_cast<long double>(spec.ny) * static_cast<long double>(spec.nz);
    QUENLITH_VERIFY(candidates + static_cast<long double>(points.size()) <= 4294967295.0L,
                    "volume: size {} gives {}×{}×{} lattice candidates, beyond the 32-bit point range",
                    dump::plain_number(h), spec.nx, spec.ny, spec.nz);
  }
  lap("checks");
  const std::vector<Point3> lattice = lattice_points(spec, faces, points, interrupt, literal);
  lap("lattice");

  // The working frame: (p - lo) / unit, the lattice on integers.
  const auto nb = static_cast<PointIndex>(points.size());
  const double unit = lattice.empty() ? L : h;
  const Frame frame{lo, unit};
  std::vector<Point3> work;
  work.reserve(points.size() + lattice.size() + 4);
  for (const Point3& p : points) {
    Point3 x = frame.to_work(p);
    if (!lattice.empty())
      for (double& c : x)
        if (std::fabs(c - std::nearbyint(c)) < 1e-9) c = std::nearbyint(c);
    work.push_back(x);
  }
  merge_close_values(work, 1e-13 * L / unit);
  for (const Point3& p : lattice) {
    const Point3 x = frame.to_work(p);
    work.push_back({std::nearbyint(x[0]), std::nearbyint(x[1]), std::nearbyint(x[2])});
  }
  const auto super = static_cast<PointIndex>(work.size());
  work = with_super_vertices(work, frame.to_work(centre), L / unit);
  std::vector<double> bias = tie_bias(work, faces, nb);

  // 2. The Delaunay tetrahedralisation of the envelope's points.
  WorkMesh w;
  w.mesh = delaunay_mesh(std::move(work), nb, super, bias, interrupt, literal);
  w.mesh.super = super;
  w.mesh.bias = std::move(bias);
  w.frame = frame;
  w.n_envelope = nb;
  w.first_added = super + 4;
  w.coords = points;
  w.coords.insert(w.coords.end(), lattice.begin(), lattice.end());
  for (PointIndex k = 0; k < 4; ++k) w.coords.push_back(frame.to_true(w.mesh.point(super + k)));
  w.on_surface.assign(w.coords.size(), 0);
  w.surface = Subfaces::of(faces);
  w.rebuild_anchors();

  // QUENLITH_VOLUME_AUDIT checks the whole structure after each stage.
  static const bool audit = std::getenv("QUENLITH_VOLUME_AUDIT") != nullptr;
  auto audit_stage = [&](const char* stage) {
    lap(stage);
    if (!audit) return;
    const std::string defect = w.audit();
    if (!defect.empty()) throw Error::message("audit after {}: {}", stage, defect);
  };
  audit_stage("delaunay");
  // 3. Boundary recovery.
  // Recovery works inside the bounding tetrahedron, its records kept: the
  // records of the envelope's points alone need not fill their convex hull
  // (the bounding points, finite, claim slivers along nearly flat parts of
  // it), so a point recovery puts on an envelope edge there could lie
  // outside every one of them.
  recover_boundary(w, interrupt, names);
  w.drop_super_records();
  audit_stage("recovery");

  // 4. The lattice, then the solid alone.
  std::vector<PointIndex> order = coarse_to_fine(w.mesh.points, nb, super);
  insert_lattice(w.mesh, order, interrupt, literal);
  w.rebuild_anchors();
  audit_stage("lattice in");
  carve(w, interrupt);
  audit_stage("carving");

  // 5. The points on the surface go inside.
  suppress_surface_points(w, interrupt);
  audit_stage("suppression");
  // 6. Points inside at the size asked, within the radius-edge bound.
  const auto refined_from = static_cast<PointIndex>(w.mesh.points.size());
  refine(w, h, size.has_value(), interrupt);
  const auto refined_to = static_cast<PointIndex>(w.mesh.points.size());
  audit_stage("refinement");
  // 7. The worst cells raised; then the exact check and the output.
  optimize(w, interrupt, refined_from, refined_to);
  audit_stage("optimization");
  interrupt();
  check_result(w.mesh, w.coords, faces, names);
  audit_stage("final check");
  const std::vector<Quad> tets = emit_tet4(w.mesh);
  QUENLITH_VERIFY(!tets.empty(), "volume: produced no tetrahedron (degenerate or non-closed envelope?)");
  // The output's points: the envelope's, the lattice (every point, used or
  // not), then the points made inside that some cell uses.
  VolumeResult out;
  out.n_boundary = points.size();
  std::vector<std::uint8_t> used(w.coords.size(), 0);
  for (const Quad& t : tets)
    for (PointIndex v : t) used[v] = 1;
  std::vector<PointIndex> index(w.coords.size(), 0);
  out.points.assign(w.coords.begin(), w.coords.begin() + super);
  for (PointIndex v = 0; v < w.coords.size(); ++v) {
    if (v < super) {
      index[v] = v;
    } else if (used[v]) {
      index[v] = static_cast<PointIndex>(out.points.size());
      out.points.push_back(w.coords[v]);
    }
  }
  out.tets.reserve(tets.size());
  for (const Quad& t : tets) out.tets.push_back({index[t[0]], index[t[1]], index[t[2]], index[t[3]]});
  return out;
}

}  // namespace quenlith::ops::mesher::vol

namespace quenlith::ops::mesher {

using containers::mesh::Coords;
using containers::mesh::ElementType;
using containers::mesh::Mesh;
using containers::mesh::NodeRefs;
using containers::mesh::NodeId;
using containers::mesh::SubMesh;

Mesh volume(const Mesh& envelope, std::optional<double> size, const store::InterruptCheck& interrupt) {
  if (size)
    QUENLITH_VERIFY(*size > 0.0, "volume: target_size must be > 0, got {}", dump::plain_number(*size));
  const store::Handle<Coords> coords = envelope.coords();
  {
    store::ReadGuard<Coords> guard = store::read(coords);
    QUENLITH_VERIFY(guard->dim() == 3, "volume: envelope must be 3-D, got dim={}", guard->dim());
  }
  std::vector<Point3> points;
  std::vector<NodeId> ids;
  std::vector<vol::Tri> faces;
  std::unordered_map<NodeId, vol::PointIndex> index;
  for (const auto& handle : envelope.subs()) {
    std::vector<NodeId> connectivity;
    {
      store::ReadGuard<SubMesh> sub = store::read(handle);
      QUENLITH_VERIFY(sub->element_type() == ElementType::TRI3, "volume: envelope must be a TRI3 surface, got {}",
                      containers::mesh::name(sub->element_type()));
      connectivity.assign(sub->connectivity().begin(), sub->connectivity().end());
    }
    store::ReadGuard<Coords> guard = store::read(coords);
    const std::span<const double> buffer = guard->active_buffer();
    for (std::size_t c = 0; c + 3 <= connectivity.size(); c += 3) {
      vol::Tri face;
      for (int k = 0; k < 3; ++k) {
        const NodeId id = connectivity[c + static_cast<std::size_t>(k)];
        auto [it, added] = index.try_emplace(id, static_cast<vol::PointIndex>(points.size()));
        if (added) {
          QUENLITH_VERIFY(guard->is_alive(id), "node {} not found or collected", id);
          const double* x = buffer.data() + static_cast<std::size_t>(id) * 3;
          QUENLITH_VERIFY(std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]),
                          "volume: envelope node {} has a non-finite coordinate", id);
          points.push_back({x[0], x[1], x[2]});
          ids.push_back(id);
        }
        face[k] = it->second;
      }
      faces.push_back(face);
    }
  }
  vol::VolumeResult r = vol::mesh_volume(std::move(points), faces, size, interrupt, false, ids);

  // The new nodes in one batch, held by `fresh` until the cells have taken
  // their references; the cells' ids made in parallel and handed over whole,
  // their references taken under one guard.
  std::vector<double> xyz;
  xyz.reserve(3 * (r.points.size() - r.n_boundary));
  for (std::size_t i = r.n_boundary; i < r.points.size(); ++i)
    xyz.insert(xyz.end(), r.points[i].begin(), r.points[i].end());
  NodeRefs fresh(coords);
  fresh.reserve(r.points.size() - r.n_boundary);
  fresh.create(xyz);
  ids.insert(ids.end(), fresh.ids().begin(), fresh.ids().end());
  std::vector<NodeId> cells(4 * r.tets.size());
  parallel::for_chunks(r.tets.size(), 16384, [&](parallel::Index begin, parallel::Index end) {
    for (parallel::Index c = begin; c < end; ++c)
      for (std::size_t k = 0; k < 4; ++k) cells[4 * c + k] = ids[r.tets[c][k]];
  });
  return Mesh::from_submesh(SubMesh::from_cells(ElementType::TET4, coords, std::move(cells)));
}

}  // namespace quenlith::ops::mesher
