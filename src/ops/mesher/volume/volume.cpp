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
#include "ops/mesher/flat_map.hpp"
#include "ops/mesher/vec3.hpp"
#include "ops/mesher/volume/fill.hpp"
#include "ops/mesher/volume/final_check.hpp"
#include "ops/mesher/volume/intersect.hpp"
#include "ops/mesher/volume/optimization.hpp"
#include "ops/mesher/volume/refinement.hpp"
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
  // Each directed edge (a, b) as one word, a above b: sorted as the pairs.
  const auto key = [](PointIndex a, PointIndex b) { return std::uint64_t{a} << 32 | b; };
  std::vector<std::uint64_t> directed;
  directed.reserve(3 * faces.size());
  for (const Tri& f : faces)
    for (int i = 0; i < 3; ++i) directed.push_back(key(f[i], f[(i + 1) % 3]));
  std::sort(directed.begin(), directed.end());
  auto count_of = [&](std::uint64_t e) {
    const auto [lo, hi] = std::equal_range(directed.begin(), directed.end(), e);
    return static_cast<std::size_t>(hi - lo);
  };
  for (std::size_t i = 0; i < directed.size();) {
    std::size_t j = i + 1;
    while (j < directed.size() && directed[j] == directed[i]) ++j;
    const auto a = static_cast<PointIndex>(directed[i] >> 32), b = static_cast<PointIndex>(directed[i]);
    QUENLITH_VERIFY(j - i == 1,
                    "volume: surface is non-manifold — directed edge ({}, {}) used {} times (each must appear once)",
                    name(a), name(b), j - i);
    QUENLITH_VERIFY(count_of(key(b, a)) == 1,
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

// The range of true coordinates whose exact tests neither overflow nor
// underflow (products of three differences, with their rounding tails).
constexpr double kLargestCoordinate = 1e60;
constexpr double kSmallestExtent = 1e-60;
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
  // Per cell the last node put in it; `before` chains each node to the one
  // put in its cell before it.
  constexpr PointIndex kNone = std::numeric_limits<PointIndex>::max();
  FlatMap<GridCell, PointIndex, GridCellHash> grid(points.size());
  std::vector<PointIndex> before(points.size(), kNone);
  for (PointIndex v = 0; v < points.size(); ++v) {
    if (!used[v]) continue;
    GridCell c;
    for (int d = 0; d < 3; ++d) c[d] = static_cast<std::int64_t>(std::floor((points[v][d] - lo[d]) / bound));
    PointIndex nearest = v;
    for (std::int64_t i = -1; i <= 1; ++i)
      for (std::int64_t j = -1; j <= 1; ++j)
        for (std::int64_t k = -1; k <= 1; ++k) {
          const PointIndex* last = grid.find({c[0] + i, c[1] + j, c[2] + k});
          for (PointIndex u = last ? *last : kNone; u != kNone; u = before[u])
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
    const auto [last, fresh] = grid.try_emplace(c, v);
    if (!fresh) before[v] = std::exchange(*last, v);
  }
}

// Refuses two faces sharing no node that come closer than kNearestFaces
// times the diagonal (`hit`, the first such pair): a solid that thin, or two
// parts that close, are flattened or joined by the working coordinates, and
// recovery would spend its budget on slivers between them before refusing
// with a less telling message.
void check_face_spacing(const std::vector<Point3>& points, const std::vector<Tri>& faces,
                        const std::optional<std::pair<std::size_t, std::size_t>>& hit,
                        std::span<const std::uint32_t> names) {
  if (!hit) return;
  const Tri &f = faces[hit->first], &g = faces[hit->second];
  auto name = [&](PointIndex v) { return names.empty() ? v : names[v]; };
  throw Error::message(
      "volume: envelope faces ({}, {}, {}) and ({}, {}, {}) are {:.3g} apart, closer than 1e-12 of the bounding box's "
      "diagonal (a near-degenerate envelope: thicken the solid or widen the gap there, or remesh the surface)",
      name(f[0]), name(f[1]), name(f[2]), name(g[0]), name(g[1]), name(g[2]), closest_between(points, f, g).distance);
}

// Refuses a face whose three nodes lie on one line (two of them at one place
// among such), decided exactly: no cell has a face without area, so no fill
// keeps it as given. A T-junction closed by a sliver along the long edge is
// the usual source.
void check_face_areas(const std::vector<Point3>& points, const std::vector<Tri>& faces,
                      std::span<const std::uint32_t> names) {
  auto name = [&](PointIndex v) { return names.empty() ? v : names[v]; };
  for (const Tri& f : faces) {
    QUENLITH_VERIFY(has_area(points[f[0]], points[f[1]], points[f[2]]),
                    "volume: face ({}, {}, {}) has no area: its nodes lie on one line (a sliver closing a T-junction? "
                    "split the faces beside it at its middle node instead, or remesh the surface)",
                    name(f[0]), name(f[1]), name(f[2]));
  }
}

// The envelope's box and diagonal.
struct Box {
  Point3 lo, hi;
  double diagonal = 0.0;
  Point3 extent() const noexcept { return {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}; }
  Point3 centre() const noexcept { return {(lo[0] + hi[0]) * 0.5, (lo[1] + hi[1]) * 0.5, (lo[2] + hi[2]) * 0.5}; }
};

// Refuses an envelope that bounds no solid the exact tests can mesh: fewer
// than four faces, open or inconsistently oriented, flat, beyond the range of
// the exact tests, with a face of no area, crossing itself, or with nodes or
// faces closer than the working coordinates resolve. Returns its box.
Box check_envelope(const std::vector<Point3>& points, const std::vector<Tri>& faces,
                   std::span<const std::uint32_t> names) {
  QUENLITH_VERIFY(faces.size() >= 4, "volume: envelope must have ≥ 4 triangular faces, got {}", faces.size());
  check_closed(faces, names);
  Box box{points.front(), points.front()};
  for (const Point3& p : points)
    for (int d = 0; d < 3; ++d) {
      if (p[d] < box.lo[d]) box.lo[d] = p[d];
      if (p[d] > box.hi[d]) box.hi[d] = p[d];
    }
  const Point3 extent = box.extent();
  const double l2 = extent[0] * extent[0] + extent[1] * extent[1] + extent[2] * extent[2];
  QUENLITH_VERIFY(l2 != 0.0, "volume: envelope is degenerate (zero extent)");
  double largest = 0.0;
  for (int d = 0; d < 3; ++d) largest = std::max({largest, std::fabs(box.lo[d]), std::fabs(box.hi[d])});
  const double longest = std::max({extent[0], extent[1], extent[2]});
  QUENLITH_VERIFY(largest <= kLargestCoordinate && longest >= kSmallestExtent,
                  "volume: the envelope's coordinates are beyond the range of the exact tests (its extent must be "
                  "at least 10^-60 and every coordinate at most 10^60 in magnitude: rescale its units)");
  check_face_areas(points, faces, names);
  auto name = [&](PointIndex v) { return names.empty() ? v : names[v]; };
  box.diagonal = std::sqrt(l2);
  const CrossingAndNear pairs = find_crossing_and_near(points, faces, kNearestFaces * box.diagonal);
  if (const auto& hit = pairs.crossing) {
    const Tri &f = faces[hit->first], &g = faces[hit->second];
    throw Error::message(
        "volume: cannot conform the surface — faces ({}, {}, {}) and ({}, {}, {}) intersect (the envelope crosses "
        "itself and bounds no solid)",
        name(f[0]), name(f[1]), name(f[2]), name(g[0]), name(g[1]), name(g[2]));
  }
  check_node_spacing(points, faces, box.lo, box.diagonal, names);
  check_face_spacing(points, faces, pairs.near, names);
  return box;
}

// The spacing inside: the size asked, else the envelope's mean edge.
double spacing(const std::vector<Point3>& points, const std::vector<Tri>& faces, std::optional<double> size) {
  double h = 0.0;
  if (size) {
    h = *size;
  } else {
    for (const Tri& f : faces)
      h += distance(points[f[0]], points[f[1]]) + distance(points[f[1]], points[f[2]]) +
           distance(points[f[2]], points[f[0]]);
    h /= 3.0 * static_cast<double>(faces.size());
  }
  QUENLITH_VERIFY(h > 0.0, "volume: could not determine a positive element size");
  return h;
}

LatticeSpec lattice_spec(const Box& box, double h, bool asked, std::size_t n_points) {
  const Point3 extent = box.extent();
  const LatticeSpec spec{box.lo, saturated_floor(extent[0] / h), saturated_floor(extent[1] / h),
                         saturated_floor(extent[2] / h), h, 1e-9 * box.diagonal, !asked};
  if (spec.nx >= 1 && spec.ny >= 1 && spec.nz >= 1) {
    const long double candidates =
        static_cast<long double>(spec.nx) * static_cast<long double>(spec.ny) * static_cast<long double>(spec.nz);
    QUENLITH_VERIFY(candidates + static_cast<long double>(n_points) <= 4294967295.0L,
                    "volume: size {} gives {}×{}×{} lattice candidates, beyond the 32-bit point range",
                    dump::plain_number(h), spec.nx, spec.ny, spec.nz);
  }
  return spec;
}

// The mesh under work and the lattice's points coarse to fine, the first
// `in_mesh` of them in the mesh already, the first `coarse` above the finest
// level.
struct Start {
  WorkMesh w;
  std::vector<PointIndex> order;
  std::size_t in_mesh = 0, coarse = 0;
};

// The mesh under work: the Delaunay tetrahedralisation of the envelope's
// points in the working frame, (p - lo) / unit with the lattice on integers,
// inside a bounding tetrahedron; the lattice's points are numbered after the
// envelope's. The lattice's coarse levels that would go in on one thread
// (lattice_lead) go in with the envelope's points, first: the same records
// as inserting them into the envelope's (a Delaunay tetrahedralisation, ties
// broken by the points alone), but each cavity about a lattice point is
// small, where inserted later each took a share of the envelope's records
// spanning the solid (the cube skin's 3 375 coarse points took 0.057 s
// after its envelope's points, 0.029 s more with them first).
Start delaunay_start(const std::vector<Point3>& points, const std::vector<Tri>& faces,
                     const std::vector<Point3>& lattice, const Box& box, double h,
                     const store::InterruptCheck& interrupt, bool literal) {
  const auto nb = static_cast<PointIndex>(points.size());
  const double L = box.diagonal;
  const double unit = lattice.empty() ? L : h;
  const Frame frame{box.lo, unit};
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
  work = with_super_vertices(work, frame.to_work(box.centre()), L / unit);
  std::vector<double> bias = tie_bias(work, faces, nb);
  Start start;
  start.order = coarse_to_fine(work, nb, super);
  const std::span<const PointIndex> order(start.order);
  start.coarse = coarser_levels(work, order);
  start.in_mesh = lattice_lead(work, order.first(start.coarse), literal);

  WorkMesh& w = start.w;
  w.mesh = delaunay_mesh(std::move(work), nb, super, bias, interrupt, literal, order.first(start.in_mesh));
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
  return start;
}

// The output's points: the envelope's, the lattice (every point, used or
// not), then the points made inside that some cell uses.
VolumeResult result_of(const WorkMesh& w, const std::vector<Quad>& tets) {
  const PointIndex super = w.mesh.super;
  VolumeResult out;
  out.n_boundary = w.n_envelope;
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

// Ends each stage: its wall time to stderr with QUENLITH_VOLUME_TIMES, and
// with QUENLITH_VOLUME_AUDIT the whole structure checked.
class StageEnd {
 public:
  explicit StageEnd(const WorkMesh* w = nullptr) : w_(w) {}
  void watch(const WorkMesh& w) { w_ = &w; }
  void operator()(const char* stage) {
    static const bool times = std::getenv("QUENLITH_VOLUME_TIMES") != nullptr;
    static const bool audit = std::getenv("QUENLITH_VOLUME_AUDIT") != nullptr;
    if (times) {
      const auto now = std::chrono::steady_clock::now();
      std::fprintf(stderr, "volume: %-12s %8.3f s\n", stage, std::chrono::duration<double>(now - last_).count());
      last_ = now;
    }
    if (!audit || w_ == nullptr) return;
    const std::string defect = w_->audit();
    if (!defect.empty()) throw Error::message("audit after {}: {}", stage, defect);
  }

 private:
  const WorkMesh* w_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

VolumeResult mesh_volume(std::vector<Point3> points, const std::vector<Tri>& faces, std::optional<double> size,
                         const store::InterruptCheck& interrupt, bool literal, std::span<const std::uint32_t> names) {
  StageEnd stage_end;
  // 0. The envelope: closed, oriented, not crossing itself, not degenerate.
  const Box box = check_envelope(points, faces, names);
  const double h = spacing(points, faces, size);
  const LatticeSpec spec = lattice_spec(box, h, size.has_value(), points.size());
  stage_end("checks");
  // 1. The lattice of interior points at the size.
  const std::vector<Point3> lattice = lattice_points(spec, faces, points, interrupt, literal);
  stage_end("lattice");
  // 2. The Delaunay tetrahedralisation of the envelope's points, with the
  // lattice's coarsest levels.
  Start start = delaunay_start(points, faces, lattice, box, h, interrupt, literal);
  WorkMesh w = std::move(start.w);
  const std::span<const PointIndex> order(start.order);
  stage_end.watch(w);
  stage_end("delaunay");
  // 3. The rest of the lattice's coarser levels (all but the finest), by
  // regions: the records of the envelope's points alone join far points
  // across its flat faces by slivers, in the way of the faces' own edges,
  // where records of the lattice's scale most often hold those edges
  // already.
  if (start.coarse > start.in_mesh) {
    insert_lattice(w.mesh, order.subspan(start.in_mesh, start.coarse - start.in_mesh), interrupt, literal);
    w.rebuild_anchors();
  }
  stage_end("coarse in");
  // 4. Boundary recovery. It works inside the bounding tetrahedron, its
  // records kept: the records of the points alone need not fill their
  // convex hull (the bounding points, finite, claim slivers along nearly
  // flat parts of it), so a point recovery puts on an envelope edge there
  // could lie outside every one of them.
  recover_boundary(w, interrupt, names);
  w.drop_super_records();
  stage_end("recovery");
  // 5. The rest of the lattice, then the solid alone.
  insert_lattice(w.mesh, order.subspan(start.coarse), interrupt, literal);
  w.rebuild_anchors();
  stage_end("lattice in");
  carve(w, interrupt);
  stage_end("carving");
  // 6. The points on the surface go inside.
  suppress_surface_points(w, interrupt);
  stage_end("suppression");
  // 7. Points inside at the size asked, within the radius-edge bound.
  const auto refined_from = static_cast<PointIndex>(w.mesh.points.size());
  refine(w, h, size.has_value(), interrupt);
  const auto refined_to = static_cast<PointIndex>(w.mesh.points.size());
  stage_end("refinement");
  // 8. The worst cells raised; then the exact check and the output.
  optimize(w, interrupt, refined_from, refined_to);
  stage_end("optimization");
  interrupt();
  check_result(w.mesh, w.coords, faces, names);
  stage_end("final check");
  const std::vector<Quad> tets = emit_tet4(w.mesh);
  QUENLITH_VERIFY(!tets.empty(), "volume: produced no tetrahedron (degenerate or non-closed envelope?)");
  return result_of(w, tets);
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
