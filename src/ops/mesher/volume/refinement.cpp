#include "ops/mesher/volume/refinement.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "ops/mesher/flat_map.hpp"
#include "ops/mesher/vec3.hpp"
#include "ops/mesher/volume/fill.hpp"
#include "ops/mesher/volume/measure.hpp"
#include "parallel/kept.hpp"
#include "parallel/pool.hpp"

namespace quenlith::ops::mesher::vol {

namespace {

// Largest cavity, in records: a circumcentre's holds dozens; more means far from Delaunay.
constexpr std::size_t kMaxCentreCavity = 1024;
// Longest walk, in records: a flat record's centre far beyond the surface must not cross the solid.
constexpr int kMaxWalk = 512;
// Flattest cone (tet_shape) made: symmetric envelopes give points coplanar but for roundings.
constexpr double kFlatCone = 1e-6;
// Points tried lie on a grid 2^-kGridBits h fine, so that alike circumcentres tie alike.
constexpr int kGridBits = 12;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

Point3 midpoint(const Point3& a, const Point3& b) noexcept {
  return {0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1]), 0.5 * (a[2] + b[2])};
}

double squared(const Point3& a, const Point3& b) noexcept {
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return x * x + y * y + z * z;
}

struct Sphere {
  Point3 centre{0.0, 0.0, 0.0};
  double radius = kInfinity;  // infinite when the four points are flat in floating point
};

Sphere circumsphere(const Point3& a, const Point3& b, const Point3& c, const Point3& d) noexcept {
  const Vec3 u = sub(b, a), v = sub(c, a), x = sub(d, a);
  const double det = 2.0 * dot(u, cross(v, x));
  Sphere s;
  if (!(std::fabs(det) > 0.0)) return s;
  const Vec3 vx = cross(v, x), xu = cross(x, u), uv = cross(u, v);
  const double nu = dot(u, u), nv = dot(v, v), nx = dot(x, x);
  const Vec3 o{(nu * vx[0] + nv * xu[0] + nx * uv[0]) / det, (nu * vx[1] + nv * xu[1] + nx * uv[1]) / det,
               (nu * vx[2] + nv * xu[2] + nx * uv[2]) / det};
  const double radius = norm(o);
  if (!std::isfinite(radius)) return s;
  s.centre = {a[0] + o[0], a[1] + o[1], a[2] + o[2]};
  s.radius = radius;
  return s;
}

// The radius of the circle through a triangle's corners (infinite when flat).
double circle_radius(const Point3& a, const Point3& b, const Point3& c) noexcept {
  const double twice_area = norm(cross(sub(b, a), sub(c, a)));
  if (!(twice_area > 0.0)) return kInfinity;
  return std::sqrt(squared(a, b) * squared(b, c) * squared(c, a)) / (2.0 * twice_area);
}

// A record's slot is taken again once it dies: the entry holds its points,
// so that it is not mistaken for the record in the slot since.
struct Queued {
  double excess;
  Record record;
  Quad v;
};
// The worst first; among equals the oldest record, so the order is the
// records' alone.
bool later(const Queued& x, const Queued& y) noexcept {
  return x.excess < y.excess || (x.excess == y.excess && x.record > y.record);
}

using Cell = GridCell;

class Refiner {
 public:
  Refiner(WorkMesh& w, double h, bool sized, const store::InterruptCheck& interrupt)
      : w_(w), mesh_(w.mesh), hw_(h / w.frame.unit), grid_(std::ldexp(1.0, std::ilogb(hw_) - kGridBits)),
        sized_(sized), interrupt_(interrupt), faces_(w.surface.live()) {
    for (const Tri& f : faces_)
      for (int k = 0; k < 3; ++k) surface_edges_.try_emplace(edge_key(f[k], f[(k + 1) % 3]), 1);
    index_faces();
  }

  void run();

 private:
  // How far record t breaks the criteria: above 1 when it does, the larger
  // the worse; its circumsphere in `sphere`.
  double excess(const Tet& t, Sphere& sphere) const;
  void push(Record r);
  void fill_band();
  // The centres of the lattice's cubes in record r (closed), each given to
  // `out`, for a record that may hold the centre of a cube lacking a corner.
  template <class Out>
  void centres_in(std::size_t r, Out&& out) const;
  struct BandCentre {
    Cell cell;
    Record record;  // the first record holding it, then the walks' start
  };
  // Every centre in a record, each once with the first record holding it,
  // by cell, x outermost.
  std::vector<BandCentre> band_centres();
  bool on_lattice(PointIndex v) const noexcept { return v >= w_.n_envelope && v < mesh_.super; }
  // The records walked are listed in `path` when one is given.
  Record walk(Record start, const Point3& x, bool& strict, std::vector<Record>* path = nullptr) const;
  // The point tried for `at`: on the grid of the points tried.
  Point3 on_grid(const Point3& at) const noexcept;
  // The middle of record t's longest edge between two points inside, where
  // that edge is longer than twice the size; false where none is.
  bool long_edge_middle(const Tet& t, Point3& m) const;
  bool try_point(Record start, Record bad, const Point3& at, double spacing, bool reach);
  // Early refusals found ahead, side by side (see find_early_refusals).
  struct Try {
    Record start = -1;  // -1: no point to try
    Point3 at{0.0, 0.0, 0.0};
  };
  void find_early_refusals(std::span<const Try> tries);
  bool refused_early(std::size_t i) const;
  // The steps of try_point (x the point, p its index once added).
  bool find_core(Record r0, const Point3& x, bool strict);
  bool grow_cavity(PointIndex p, const Point3& x);
  bool cut_back(const Point3& x);
  bool sees(Record r, const Point3& x);
  void keep_joined_to_core();
  bool in_core(Record r) const { return std::find(core_.begin(), core_.end(), r) != core_.end(); }
  bool in_cavity(Record n) { return n >= 0 && stamp(n) == inside_; }
  bool boundary(const Tet& t, int k) { return t.c[k] || !in_cavity(t.n[k]); }
  double reach_bound(bool reach) const;
  bool make_cones(PointIndex p, const Point3& x, double spacing, double reach2);
  void apply_cones();
  // The surface faces by column (see `columns_`).
  void index_faces();
  // Whether x comes nearer any surface face than the header's bound (a face
  // of a coarse surface may be near x and yet belong to no record the step
  // touches).
  bool near_any_surface(const Point3& x) const;
  // The distance a point keeps from the face (a, b, c): the header's bound.
  double face_gap(const Point3& a, const Point3& b, const Point3& c) const {
    return std::min(kSurfaceGap * hw_, circle_radius(a, b, c));
  }
  // Whether x comes nearer the surface face f than the header's bound.
  bool near_surface(const Point3& x, const Tri& f) const {
    const Point3 &a = w_.point(f[0]), &b = w_.point(f[1]), &c = w_.point(f[2]);
    const double gap = face_gap(a, b, c);
    return squared_distance_to_triangle(x, a, b, c) < gap * gap;
  }
  std::uint64_t& stamp(Record r) {
    const auto i = static_cast<std::size_t>(r);
    if (i >= stamp_.size()) stamp_.resize(std::max(2 * stamp_.size(), mesh_.tets.size()), 0);
    return stamp_[i];
  }

  WorkMesh& w_;
  TetMesh& mesh_;
  double hw_;    // h in working units
  double grid_;  // the grid of the points tried (working units)
  bool sized_;
  const store::InterruptCheck& interrupt_;
  FlatMap<std::uint64_t, std::uint8_t, WordHash> surface_edges_;
  std::vector<Tri> faces_;  // the surface
  // The surface faces by column: the envelope's box cut, across its
  // thinnest axis `axis_`, into square columns `cell_` wide, each listing
  // the faces whose box grown by their gap reaches it; `reach_` the faces'
  // grown extent along the axis. A face enters the columns its box spans,
  // not a volume: a coarse face costs its area over a column's.
  int axis_ = 2;
  Point3 corner_{0.0, 0.0, 0.0};
  double cell_ = 1.0;
  std::int64_t columns_u_ = 0, columns_v_ = 0;
  std::vector<std::size_t> column_start_;
  std::vector<std::uint32_t> column_faces_;
  std::vector<std::array<double, 2>> reach_;
  std::vector<Queued> queue_;  // a heap by `later`
  std::vector<std::uint64_t> stamp_;  // per record
  std::uint64_t epoch_ = 0;
  std::uint64_t inside_ = 0;  // the stamp of the cavity's records
  std::vector<std::uint64_t> mark_;  // per point
  std::uint64_t marks_ = 0;
  std::vector<Record> core_, cavity_, kept_, left_, next_, across_, replaced_, fresh_;
  std::vector<Record> spare_;  // dead slots, taken again by the next cones
  std::vector<Quad> cones_;
  std::vector<std::uint8_t> constrained_;
  // Per try of the last find_early_refusals: whether it was refused early,
  // and the records its walk read (each with its points) from
  // early_reads_[early_from_[i]] to early_reads_[early_from_[i + 1]].
  std::vector<std::uint8_t> early_;
  std::vector<std::size_t> early_from_;
  std::vector<std::pair<Record, Quad>> early_reads_;
};

double Refiner::excess(const Tet& t, Sphere& sphere) const {
  const Point3* p[4] = {&w_.point(t.v[0]), &w_.point(t.v[1]), &w_.point(t.v[2]), &w_.point(t.v[3])};
  sphere = circumsphere(*p[0], *p[1], *p[2], *p[3]);
  // What the surface forces: the circle of a surface face, half a surface
  // edge (the sphere holds both).
  double shortest = kInfinity, forced = 0.0, inner = 0.0;
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) {
      const double l2 = squared(*p[i], *p[j]);
      shortest = std::min(shortest, l2);
      if (t.v[i] >= w_.n_envelope && t.v[j] >= w_.n_envelope) inner = std::max(inner, l2);
      if (t.v[i] < w_.n_envelope && t.v[j] < w_.n_envelope && surface_edges_.find(edge_key(t.v[i], t.v[j])))
        forced = std::max(forced, 0.5 * std::sqrt(l2));
    }
  // An edge between two points inside longer than twice the size is never
  // the surface's doing.
  const double long_edge = sized_ ? std::sqrt(inner) / (2.0 * kSizeRadius * hw_) : 0.0;
  for (int k = 0; k < 4; ++k)
    if (t.c[k]) {
      const Tri f = t.face(k);
      const double r = circle_radius(w_.point(f[0]), w_.point(f[1]), w_.point(f[2]));
      if (r < kInfinity) forced = std::max(forced, r);
    }
  const double radius = sphere.radius;
  if (radius <= kSurfaceSlack * forced) return long_edge > 1.0 ? long_edge : 0.0;
  const double size = sized_ ? radius / (kSizeRadius * hw_) : 0.0;
  const double shape = radius / (kRadiusEdge * std::sqrt(shortest));
  const double e = std::max(size, shape);
  return e > 1.0 ? e : 0.0;
}

void Refiner::push(Record r) {
  Sphere s;
  const double e = excess(mesh_.tet(r), s);
  if (!(e > 1.0)) return;
  queue_.push_back({e, r, mesh_.tet(r).v});
  std::push_heap(queue_.begin(), queue_.end(), later);
}

// A visibility walk from `start` to the record whose closure holds x
// (`strict` when x is inside it); -1 when x lies beyond the surface seen
// from the records walked (every face x is beyond is constrained) or the
// walk runs long.
//
// Each step tries the faces from one that turns with a sequence drawn from
// x's bits (a fixed order could circle among records whose faces all face
// x partly): the walk is then a function of the mesh, its start and x, and
// of no walk before it.
Record Refiner::walk(Record start, const Point3& x, bool& strict, std::vector<Record>* path) const {
  Record r = start, from = -1;
  std::uint64_t seed = 0;
  for (const double c : x) seed = mix64(seed ^ std::bit_cast<std::uint64_t>(c));
  std::uint32_t turn = static_cast<std::uint32_t>(seed) | 1u;  // a xorshift state is never 0
  for (int step = 0; step < kMaxWalk; ++step) {
    const Tet& t = mesh_.tet(r);
    if (path) path->push_back(r);
    turn ^= turn << 13;
    turn ^= turn >> 17;
    turn ^= turn << 5;
    const std::uint32_t base = turn;
    int go = -1;
    strict = true;
    for (std::uint32_t i = 0; i < 4 && go < 0; ++i) {
      const int k = static_cast<int>((base + i) & 3u);
      // x lay strictly beyond this face seen from the record walked from.
      if (from >= 0 && t.n[k] == from) continue;
      const Tri f = t.face(k);
      const double o = kInward[k] * orient3d_sign(w_.point(f[0]), w_.point(f[1]), w_.point(f[2]), x);
      strict = strict && o > 0.0;
      if (!(o < 0.0)) continue;
      if (t.n[k] < 0) return -1;
      go = k;
    }
    if (go < 0) return r;
    from = r;
    r = t.n[go];
  }
  return -1;
}

void Refiner::index_faces() {
  if (faces_.empty()) return;
  Point3 lo = w_.point(faces_[0][0]), hi = lo;
  for (const Tri& f : faces_)
    for (const PointIndex v : f)
      for (int d = 0; d < 3; ++d) {
        lo[d] = std::min(lo[d], w_.point(v)[d]);
        hi[d] = std::max(hi[d], w_.point(v)[d]);
      }
  for (int d = 0; d < 3; ++d)
    if (hi[d] - lo[d] < hi[axis_] - lo[axis_]) axis_ = d;
  const int u = (axis_ + 1) % 3, v = (axis_ + 2) % 3;
  const double grown = kSurfaceGap * hw_;
  corner_ = {lo[0] - grown, lo[1] - grown, lo[2] - grown};
  // Columns as wide as the faces' grown boxes on average, so that a column
  // lists a few faces whatever the size (a size far above a fine surface
  // would put every face in one column), and at most about a million.
  const auto gap_of = [&](const Tri& f) { return face_gap(w_.point(f[0]), w_.point(f[1]), w_.point(f[2])); };
  double mean = 0.0;
  for (const Tri& f : faces_) {
    double width = 0.0;
    for (const int d : {u, v})
      width = std::max(width, std::max({w_.point(f[0])[d], w_.point(f[1])[d], w_.point(f[2])[d]}) -
                                  std::min({w_.point(f[0])[d], w_.point(f[1])[d], w_.point(f[2])[d]}));
    mean += (width + 2.0 * gap_of(f)) / static_cast<double>(faces_.size());
  }
  const double wide = std::max(hi[u] - lo[u], hi[v] - lo[v]) + 2.0 * grown;
  cell_ = std::max(mean, wide / 1024.0);
  columns_u_ = static_cast<std::int64_t>((hi[u] - lo[u] + 2.0 * grown) / cell_) + 1;
  columns_v_ = static_cast<std::int64_t>((hi[v] - lo[v] + 2.0 * grown) / cell_) + 1;
  // Per face its grown box, in columns; counted, then listed.
  std::vector<std::array<std::int64_t, 4>> span(faces_.size());
  reach_.resize(faces_.size());
  column_start_.assign(static_cast<std::size_t>(columns_u_ * columns_v_) + 1, 0);
  const auto column = [&](double x, int d, std::int64_t count) {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((x - corner_[d]) / cell_)), 0, count - 1);
  };
  for (std::size_t o = 0; o < faces_.size(); ++o) {
    const Point3 &a = w_.point(faces_[o][0]), &b = w_.point(faces_[o][1]), &c = w_.point(faces_[o][2]);
    // Grown a little past the gap against the roundings of the columns.
    const double g = gap_of(faces_[o]) * (1.0 + 1e-9) + 1e-9 * cell_;
    const auto box = [&](int d) {
      return std::array<double, 2>{std::min({a[d], b[d], c[d]}) - g, std::max({a[d], b[d], c[d]}) + g};
    };
    const auto bu = box(u), bv = box(v);
    reach_[o] = box(axis_);
    span[o] = {column(bu[0], u, columns_u_), column(bu[1], u, columns_u_), column(bv[0], v, columns_v_),
               column(bv[1], v, columns_v_)};
    for (std::int64_t i = span[o][0]; i <= span[o][1]; ++i)
      for (std::int64_t j = span[o][2]; j <= span[o][3]; ++j)
        ++column_start_[static_cast<std::size_t>(i * columns_v_ + j) + 1];
  }
  for (std::size_t k = 1; k < column_start_.size(); ++k) column_start_[k] += column_start_[k - 1];
  column_faces_.resize(column_start_.back());
  std::vector<std::size_t> at(column_start_.begin(), column_start_.end() - 1);
  for (std::size_t o = 0; o < faces_.size(); ++o)
    for (std::int64_t i = span[o][0]; i <= span[o][1]; ++i)
      for (std::int64_t j = span[o][2]; j <= span[o][3]; ++j)
        column_faces_[at[static_cast<std::size_t>(i * columns_v_ + j)]++] = static_cast<std::uint32_t>(o);
}

bool Refiner::near_any_surface(const Point3& x) const {
  if (faces_.empty()) return false;
  const int u = (axis_ + 1) % 3, v = (axis_ + 2) % 3;
  const double cu = std::floor((x[u] - corner_[u]) / cell_), cv = std::floor((x[v] - corner_[v]) / cell_);
  // Beyond the columns: beyond every face's grown box.
  if (!(cu >= 0.0 && cv >= 0.0 && cu < static_cast<double>(columns_u_) && cv < static_cast<double>(columns_v_)))
    return false;
  const auto c = static_cast<std::size_t>(static_cast<std::int64_t>(cu) * columns_v_ + static_cast<std::int64_t>(cv));
  for (std::size_t k = column_start_[c]; k < column_start_[c + 1]; ++k) {
    const std::uint32_t o = column_faces_[k];
    if (reach_[o][0] <= x[axis_] && x[axis_] <= reach_[o][1] && near_surface(x, faces_[o])) return true;
  }
  return false;
}

// The circumcentres of records that a symmetric envelope makes alike are
// alike on the grid to the last bit, so their exact ties are broken alike,
// rather than by roundings into records flat but for them.
Point3 Refiner::on_grid(const Point3& at) const noexcept {
  Point3 x;
  for (int d = 0; d < 3; ++d) x[d] = std::nearbyint(at[d] / grid_) * grid_;
  return x;
}

bool Refiner::long_edge_middle(const Tet& t, Point3& m) const {
  double longest = 0.0;
  int a = -1, b = -1;
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) {
      if (t.v[i] < w_.n_envelope || t.v[j] < w_.n_envelope) continue;
      const double l2 = squared(w_.point(t.v[i]), w_.point(t.v[j]));
      if (l2 > longest) longest = l2, a = i, b = j;
    }
  if (a < 0 || !(longest > 4.0 * kSizeRadius * kSizeRadius * hw_ * hw_)) return false;
  m = midpoint(w_.point(t.v[a]), w_.point(t.v[b]));
  return true;
}

// Early refusals, found ahead side by side: for each try, whether its walk
// from `start` leaves the solid or its point lies near the surface, on the
// mesh as it stands, with the records the walk read. Refinement changes a
// record only by taking it out (its slot then holds a record of a new
// point), never moves a point, and a walk reads only the records it
// crosses: their points, their links and their constrained faces. While
// each of those is live and the same, the walk in turn goes the same way
// (its turns are drawn from the point), and the test near the surface
// depends on the point alone. So a try refused early and whose records
// stand is refused in its turn too, before anything is changed: the turn
// may skip it, and the mesh is the same on any number of threads.
void Refiner::find_early_refusals(std::span<const Try> tries) {
  early_.assign(tries.size(), 0);
  early_reads_ = parallel::gather_in_order<std::pair<Record, Quad>>(
      tries.size(), 256,
      [&](std::size_t i, std::vector<std::pair<Record, Quad>>& reads) {
        if (tries[i].start < 0) return;
        thread_local std::vector<Record> walked;
        const Point3 x = on_grid(tries[i].at);
        bool strict = false;
        walked.clear();
        if (!(walk(tries[i].start, x, strict, &walked) < 0 || near_any_surface(x))) return;
        early_[i] = 1;
        for (const Record r : walked) reads.push_back({r, mesh_.tet(r).v});
      },
      &early_from_);
  interrupt_();
}

bool Refiner::refused_early(std::size_t i) const {
  if (i >= early_.size() || !early_[i]) return false;
  for (std::size_t k = early_from_[i]; k < early_from_[i + 1]; ++k) {
    const auto& [r, v] = early_reads_[k];
    if (mesh_.tet(r).dead || mesh_.tet(r).v != v) return false;
  }
  return true;
}

// Inserts a point at `at` (working coordinates, put on the grid) by a
// constrained Bowyer-Watson step from the record `start` on, that takes out
// the record `bad` (none: -1); false, with nothing changed, when a rule of
// the header refuses it. `spacing`: the nearest the point may come to a
// point of the step.
bool Refiner::try_point(Record start, Record bad, const Point3& at, double spacing, bool reach) {
  const Point3 x = on_grid(at);
  bool strict = false;
  const Record r0 = walk(start, x, strict);
  if (r0 < 0 || !find_core(r0, x, strict) || near_any_surface(x)) return false;
  const PointIndex p = w_.add_point(x);
  const bool made = grow_cavity(p, x) && cut_back(x) && (bad < 0 || in_cavity(bad)) &&
                    make_cones(p, x, spacing, reach_bound(reach));
  if (!made) {
    mesh_.points.pop_back();
    w_.coords.pop_back();
    w_.anchor.pop_back();
    w_.on_surface.pop_back();
    return false;
  }
  apply_cones();
  return true;
}

// The core: every record whose closure holds x, across unconstrained faces;
// false where x lies on a surface face.
bool Refiner::find_core(Record r0, const Point3& x, bool strict) {
  core_.assign(1, r0);
  for (std::size_t i = 0; i < core_.size() && !strict; ++i) {
    const Tet& t = mesh_.tet(core_[i]);
    for (int k = 0; k < 4; ++k) {
      const Record n = t.n[k];
      const bool open = !t.c[k] && n >= 0;
      if (open && std::find(core_.begin(), core_.end(), n) != core_.end()) continue;
      // x is in the record's closure: on face k exactly when in its plane,
      // and then in the record across (which shares that face alone).
      const Tri f = t.face(k);
      if (orient3d_sign(w_.point(f[0]), w_.point(f[1]), w_.point(f[2]), x) != 0.0) continue;
      if (!open) return false;
      core_.push_back(n);
    }
  }
  return true;
}

// The records whose spheres hold x, grown from the core across
// unconstrained faces. A surface face of one refuses x at once: most points
// refused are refused here, before any cut. False too past kMaxCentreCavity.
bool Refiner::grow_cavity(PointIndex p, const Point3& x) {
  const std::uint64_t seen = ++epoch_;
  cavity_ = core_;
  for (const Record r : cavity_) stamp(r) = seen;
  for (std::size_t i = 0; i < cavity_.size(); ++i) {
    const Record r = cavity_[i];
    for (int k = 0; k < 4; ++k)
      if (mesh_.tet(r).c[k] && near_surface(x, mesh_.tet(r).face(k))) return false;
    for (int k = 0; k < 4; ++k) {
      const Record n = mesh_.tet(r).n[k];
      if (n < 0 || stamp(n) == seen) continue;
      stamp(n) = seen;
      if (!in_circumsphere_oriented(mesh_.points, p, mesh_.tet(n).v, mesh_.bias, 1.0)) continue;
      if (cavity_.size() == kMaxCentreCavity) return false;
      cavity_.push_back(n);
    }
  }
  return true;
}

// Whether x sees every boundary face of the cavity's record r strictly.
bool Refiner::sees(Record r, const Point3& x) {
  const Tet& t = mesh_.tet(r);
  for (int k = 0; k < 4; ++k) {
    if (!boundary(t, k)) continue;
    const Tri f = t.face(k);
    if (!(kInward[k] * orient3d_sign(w_.point(f[0]), w_.point(f[1]), w_.point(f[2]), x) > 0.0)) return false;
  }
  return true;
}

// Cuts the cavity back until x sees every boundary face strictly and every
// vertex keeps a boundary face, the cavity what stays joined to the core
// (the records near the surface need not be Delaunay); false where the core
// itself would have to go. Every record with a face x does not see leaves
// at once; then only the neighbours of those that left have new boundary
// faces, and only they are looked at again (a sweep over the whole cavity
// after each loss is quadratic in the large cavities beside a coarse
// surface). What stays joined to the core is kept once the sweeps end.
bool Refiner::cut_back(const Point3& x) {
  inside_ = ++epoch_;
  for (const Record r : cavity_) stamp(r) = inside_;
  const auto seen_whole = [&](Record r) { return sees(r, x); };
  if (mark_.size() < mesh_.points.size()) mark_.resize(std::max(2 * mark_.size(), mesh_.points.size()), 0);
  left_.clear();
  for (const Record r : cavity_)
    if (!in_core(r) && !sees(r, x)) left_.push_back(r);
  bool cut = false;
  for (;;) {
    if (!left_.empty()) {
      for (const Record r : left_) stamp(r) = 0;
      cut = true;
      next_.clear();
      for (const Record r : left_)
        for (const Record n : mesh_.tet(r).n)
          if (in_cavity(n) && !in_core(n)) next_.push_back(n);
      std::sort(next_.begin(), next_.end());
      next_.erase(std::unique(next_.begin(), next_.end()), next_.end());
      std::erase_if(next_, seen_whole);
      left_.swap(next_);
      continue;
    }
    if (cut) {
      keep_joined_to_core();
      cut = false;
    }
    // A vertex with no boundary face would vanish: the last record holding
    // it leaves.
    const std::uint64_t mark = ++marks_;
    for (const Record r : cavity_) {
      const Tet& t = mesh_.tet(r);
      for (int k = 0; k < 4; ++k)
        if (boundary(t, k))
          for (int i = 0; i < 4; ++i)
            if (i != k) mark_[t.v[i]] = mark;
    }
    for (auto it = cavity_.rbegin(); it != cavity_.rend() && left_.empty(); ++it) {
      const Tet& t = mesh_.tet(*it);
      if (std::all_of(t.v.begin(), t.v.end(), [&](PointIndex v) { return mark_[v] == mark; })) continue;
      if (in_core(*it)) return false;
      left_.push_back(*it);
    }
    if (left_.empty()) return true;
  }
}

// Keeps of the cavity what stays joined to the core, stamped anew.
void Refiner::keep_joined_to_core() {
  const std::uint64_t keep = ++epoch_;
  kept_ = core_;
  for (const Record r : core_) stamp(r) = keep;
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    const Tet& t = mesh_.tet(kept_[i]);
    for (int k = 0; k < 4; ++k) {
      const Record n = t.n[k];
      if (n < 0 || stamp(n) != inside_) continue;
      stamp(n) = keep;
      kept_.push_back(n);
    }
  }
  std::erase_if(cavity_, [&](Record r) { return stamp(r) != keep; });
  inside_ = ++epoch_;
  for (const Record r : cavity_) stamp(r) = inside_;
}

// With a size (and `reach`), no edge between points inside longer than
// twice the size and than the longest such edge of the records taken out:
// a cavity cut back beside a coarse surface face reaches far, and its cones
// would join x to points across it. The bound squared; infinite otherwise.
double Refiner::reach_bound(bool reach) const {
  double reach2 = kInfinity;
  if (reach && sized_) {
    reach2 = 4.0 * kSizeRadius * kSizeRadius * hw_ * hw_;
    for (const Record r : cavity_) {
      const Tet& t = mesh_.tet(r);
      for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
          if (t.v[i] >= w_.n_envelope && t.v[j] >= w_.n_envelope)
            reach2 = std::max(reach2, squared(w_.point(t.v[i]), w_.point(t.v[j])));
    }
  }
  return reach2;
}

// The cones from p over the cavity's boundary, under the rules on what x
// comes near: no point of the step nearer than `spacing`, no edge to a point
// inside longer than the reach, no surface face just beyond the cavity too
// near, no cone flat. False where one refuses x.
bool Refiner::make_cones(PointIndex p, const Point3& x, double spacing, double reach2) {
  const double spacing2 = spacing * spacing;
  cones_.clear();
  across_.clear();
  replaced_.clear();
  constrained_.clear();
  for (const Record r : cavity_) {
    const Tet& t = mesh_.tet(r);
    for (int k = 0; k < 4; ++k) {
      if (!boundary(t, k)) continue;
      const Tri f = t.face(k);
      for (const PointIndex v : f) {
        const double d2 = squared(w_.point(v), x);
        if (d2 < spacing2) return false;
        if (v >= w_.n_envelope && d2 > reach2) return false;
      }
      if (!t.c[k]) {
        // A surface face just beyond the cavity.
        const Tet& beyond = mesh_.tet(t.n[k]);
        for (int j = 0; j < 4; ++j)
          if (beyond.c[j] && near_surface(x, beyond.face(j))) return false;
      }
      const Quad q = kInward[k] > 0.0 ? Quad{f[0], f[1], f[2], p} : Quad{f[0], f[2], f[1], p};
      if (!w_.positive(q) ||
          !(tet_shape(w_.point(q[0]), w_.point(q[1]), w_.point(q[2]), w_.point(q[3])) >= kFlatCone))
        return false;
      cones_.push_back(q);
      across_.push_back(t.c[k] ? -1 : t.n[k]);
      replaced_.push_back(r);
      constrained_.push_back(t.c[k]);
    }
  }
  return true;
}

// The cones replace the cavity, linked in time linear in their number
// (WorkMesh::replace sorts every face of the change), in the slots the
// points before left dead, so that a million records are not copied to grow
// their list; the anchors, the inside flags and the constrained faces
// follow as replace keeps them.
void Refiner::apply_cones() {
  for (const Record r : cavity_) mesh_.tet(r).dead = true;
  fresh_.clear();
  for (std::size_t i = 0; i < cones_.size(); ++i) {
    Tet t;
    t.v = cones_[i];
    t.c[3] = constrained_[i] != 0;
    if (!spare_.empty()) {
      fresh_.push_back(spare_.back());
      spare_.pop_back();
      mesh_.tet(fresh_.back()) = t;
      mesh_.inside[static_cast<std::size_t>(fresh_.back())] = 1;
    } else {
      fresh_.push_back(static_cast<Record>(mesh_.tets.size()));
      mesh_.tets.push_back(t);
      mesh_.inside.push_back(1);
    }
  }
  link_cone(mesh_, fresh_, across_, replaced_);
  // Only now: link_cone told the cavity's records from the cones by them.
  spare_.insert(spare_.end(), cavity_.begin(), cavity_.end());
  for (const Record r : fresh_)
    for (const PointIndex v : mesh_.tet(r).v) w_.anchor[v] = r;
  for (const Record r : fresh_) push(r);
}

// The centres of the lattice's cubes that lack a corner, inside the solid.
// Between the lattice and the surface (the lattice keeps h / 2 from it, so
// that band is up to 1.5 h thick) a second lattice offset by half a step,
// body-centred with the first, keeps the spacing up to a fine surface where
// circumcentres cannot: theirs lie beyond the surface or too near it. Beside
// a face coarser than h the centres lie nearer it than kSurfaceGap * h and
// are refused as any point.
void Refiner::fill_band() {
  const PointIndex first = w_.n_envelope, end = mesh_.super;
  // The lattice lies on the integers of the working frame when its unit is h.
  if (!sized_ || first >= end || hw_ != 1.0) return;
  FlatMap<Cell, std::uint8_t, GridCellHash> lattice(end - first);
  for (PointIndex v = first; v < end; ++v) {
    const Point3& x = w_.point(v);
    lattice.try_emplace(
        {static_cast<std::int64_t>(x[0]), static_cast<std::int64_t>(x[1]), static_cast<std::int64_t>(x[2])}, 1);
  }
  const std::vector<BandCentre> found = band_centres();
  std::vector<Quad> points(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) points[i] = mesh_.tet(found[i].record).v;
  // The centres to try: those of cubes that lack a corner.
  std::vector<Try> tries(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    const BandCentre& c = found[i];
    bool whole = true;
    for (int corner = 0; corner < 8 && whole; ++corner)
      whole = lattice.find({c.cell[0] + (corner & 1), c.cell[1] + (corner >> 1 & 1), c.cell[2] + (corner >> 2 & 1)}) !=
              nullptr;
    if (!whole)
      tries[i] = {c.record, {static_cast<double>(c.cell[0]) + 0.5, static_cast<double>(c.cell[1]) + 0.5,
                             static_cast<double>(c.cell[2]) + 0.5}};
  }
  if (parallel::max_threads() > 1) find_early_refusals(tries);
  std::size_t tried = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (tries[i].start < 0) continue;
    if (++tried % 256 == 0) interrupt_();
    // Its record, or when an earlier centre took it, one about a point of it
    // (the slot may hold another record since).
    Record from = found[i].record;
    if (mesh_.tet(from).dead || mesh_.tet(from).v != points[i]) from = w_.anchor[points[i][0]];
    if (from == found[i].record && refused_early(i)) continue;
    try_point(from, -1, tries[i].at, kTooClose * hw_, false);
  }
}

// The records that may hold the centre of a cube lacking a corner: those
// with a point off the lattice, or wider than a cube. Along each column of
// centres (x, y) the record spans an interval of z, found from its faces'
// planes, widened, then every centre in it tested exactly: the work is in
// proportion to the record's columns, not to its box.
template <class Out>
void Refiner::centres_in(std::size_t r, Out&& out) const {
  const Tet& t = mesh_.tets[r];
  if (t.dead) return;
  Point3 lo = w_.point(t.v[0]), hi = lo;
  bool off = !on_lattice(t.v[0]);
  for (int k = 1; k < 4; ++k) {
    off = off || !on_lattice(t.v[k]);
    for (int d = 0; d < 3; ++d) {
      lo[d] = std::min(lo[d], w_.point(t.v[k])[d]);
      hi[d] = std::max(hi[d], w_.point(t.v[k])[d]);
    }
  }
  if (!off && hi[0] - lo[0] <= 1.0 && hi[1] - lo[1] <= 1.0 && hi[2] - lo[2] <= 1.0) return;
  Cell a, b;
  for (int d = 0; d < 3; ++d) {
    a[d] = static_cast<std::int64_t>(std::ceil(lo[d] - 0.5));
    b[d] = static_cast<std::int64_t>(std::floor(hi[d] - 0.5));
  }
  // The inward normals and offsets of the four faces: inside when
  // normal . p >= offset.
  std::array<Vec3, 4> normal;
  std::array<double, 4> offset;
  for (int k = 0; k < 4; ++k) {
    const Tri f = t.face(k);
    const Point3 &u = w_.point(f[0]), &v = w_.point(f[1]), &c = w_.point(f[2]);
    Vec3 m = cross(sub(v, u), sub(c, u));
    if (kInward[k] < 0.0) m = {-m[0], -m[1], -m[2]};
    normal[static_cast<std::size_t>(k)] = m;
    offset[static_cast<std::size_t>(k)] = dot(m, u);
  }
  const double pad = 1e-6 * (hi[2] - lo[2] + 1.0);
  for (std::int64_t i = a[0]; i <= b[0]; ++i)
    for (std::int64_t j = a[1]; j <= b[1]; ++j) {
      const double cx = static_cast<double>(i) + 0.5, cy = static_cast<double>(j) + 0.5;
      double zlo = lo[2], zhi = hi[2];
      for (std::size_t k = 0; k < 4; ++k) {
        const Vec3& m = normal[k];
        const double rest = offset[k] - m[0] * cx - m[1] * cy;  // m[2] z >= rest
        const double scale = std::fabs(m[0]) + std::fabs(m[1]) + std::fabs(m[2]);
        if (std::fabs(m[2]) <= 1e-12 * scale) continue;
        const double z = rest / m[2];
        if (m[2] > 0.0)
          zlo = std::max(zlo, z);
        else
          zhi = std::min(zhi, z);
      }
      const auto k0 = std::max(a[2], static_cast<std::int64_t>(std::ceil(zlo - pad - 0.5)));
      const auto k1 = std::min(b[2], static_cast<std::int64_t>(std::floor(zhi + pad - 0.5)));
      for (std::int64_t k = k0; k <= k1; ++k) {
        const Point3 c{cx, cy, static_cast<double>(k) + 0.5};
        if (mesh_.contains(static_cast<Record>(r), c)) out(Cell{i, j, k});
      }
    }
}

std::vector<Refiner::BandCentre> Refiner::band_centres() {
  // Each record's centres, gathered in record order: the list is the same
  // for any number of threads.
  std::vector<BandCentre> found = parallel::gather_in_order<BandCentre>(
      mesh_.tets.size(), 1024, [&](std::size_t r, std::vector<BandCentre>& out) {
        centres_in(r, [&](const Cell& c) { out.push_back({c, static_cast<Record>(r)}); });
      });
  interrupt_();
  // By cell, x outermost: neighbours follow one another, and each centre
  // once, from the first record holding it.
  std::sort(found.begin(), found.end(), [](const BandCentre& x, const BandCentre& y) {
    return x.cell < y.cell || (x.cell == y.cell && x.record < y.record);
  });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const BandCentre& x, const BandCentre& y) { return x.cell == y.cell; }),
              found.end());
  return found;
}

void Refiner::run() {
  // The dead slots, the lowest taken first.
  for (std::size_t r = mesh_.tets.size(); r-- > 0;)
    if (mesh_.tets[r].dead) spare_.push_back(static_cast<Record>(r));
  fill_band();
  const std::size_t n = mesh_.tets.size();
  std::vector<double> excesses(n, 0.0);
  // Each record's excess is its own: the same for any number of threads.
  parallel::for_chunks(n, 4096, [&](parallel::Index begin, parallel::Index end) {
    Sphere s;
    for (std::size_t r = begin; r < end; ++r)
      if (!mesh_.tets[r].dead) excesses[r] = excess(mesh_.tets[r], s);
  });
  const double volume = parallel::sum_chunks(n, 4096, [&](parallel::Index begin, parallel::Index end) {
    double sum = 0.0;
    for (std::size_t r = begin; r < end; ++r) {
      const Tet& t = mesh_.tets[r];
      if (!t.dead) sum += triple_product(w_.point(t.v[0]), w_.point(t.v[1]), w_.point(t.v[2]), w_.point(t.v[3]));
    }
    return sum / 6.0;
  });
  interrupt_();
  std::size_t live = 0;
  queue_.clear();
  for (std::size_t r = 0; r < n; ++r) {
    live += !mesh_.tets[r].dead;
    if (excesses[r] > 1.0) queue_.push_back({excesses[r], static_cast<Record>(r), mesh_.tets[r].v});
  }
  std::make_heap(queue_.begin(), queue_.end(), later);
  // With more than one thread, the early refusals of the records queued
  // now, found ahead: entry i's circumcentre is try 2i, its long edge's
  // middle try 2i + 1.
  constexpr std::uint32_t kNotQueued = ~std::uint32_t{0};
  std::vector<std::uint32_t> entry_of;  // per record: its entry among those queued now
  const std::vector<Queued> queued = parallel::max_threads() > 1 ? queue_ : std::vector<Queued>{};
  if (!queued.empty()) {
    entry_of.assign(n, kNotQueued);
    for (std::size_t i = 0; i < queued.size(); ++i)
      entry_of[static_cast<std::size_t>(queued[i].record)] = static_cast<std::uint32_t>(i);
    std::vector<Try> tries(2 * queued.size());
    parallel::for_chunks(queued.size(), 1024, [&](parallel::Index begin, parallel::Index end) {
      Sphere s;
      for (std::size_t i = begin; i < end; ++i) {
        const Record r = queued[i].record;
        excess(mesh_.tet(r), s);
        if (s.radius < kInfinity) tries[2 * i] = {r, s.centre};
        if (sized_ && long_edge_middle(mesh_.tet(r), tries[2 * i + 1].at)) tries[2 * i + 1].start = r;
      }
    });
    find_early_refusals(tries);
  }
  // The entry of a record taken from the queue among those found ahead;
  // kNotQueued where it was not queued then (or its slot holds another).
  const auto entry = [&](const Queued& e) -> std::uint32_t {
    const auto r = static_cast<std::size_t>(e.record);
    const std::uint32_t i = r < entry_of.size() ? entry_of[r] : kNotQueued;
    return i != kNotQueued && queued[i].v == e.v ? i : kNotQueued;
  };
  // Whatever the input, the work ends.
  const double cap = std::min(kPointsPerCube * volume / (hw_ * hw_ * hw_) +
                                  kPointsPerRecord * static_cast<double>(live) + static_cast<double>(kPointsAtLeast),
                              1e9);
  const auto max_points = static_cast<std::size_t>(cap);
  std::size_t added = 0, taken = 0;
  while (!queue_.empty() && added < max_points) {
    std::pop_heap(queue_.begin(), queue_.end(), later);
    const Queued top = queue_.back();
    queue_.pop_back();
    const Record r = top.record;
    if (mesh_.tet(r).dead || mesh_.tet(r).v != top.v) continue;
    if (++taken % 256 == 0) interrupt_();
    const std::uint32_t i = entry(top);
    Sphere s;
    excess(mesh_.tet(r), s);
    const double spacing = kTooClose * (sized_ ? std::min(s.radius, kSizeRadius * hw_) : s.radius);
    if (s.radius < kInfinity && !(i != kNotQueued && refused_early(2 * std::size_t{i})) &&
        try_point(r, r, s.centre, spacing, true)) {
      ++added;
      continue;
    }
    // With a size, the middle of its longest edge between two points
    // inside, when that edge is longer than twice the size.
    Point3 m;
    if (!sized_ || !long_edge_middle(mesh_.tet(r), m)) continue;
    if (i != kNotQueued && refused_early(2 * std::size_t{i} + 1)) continue;
    added += try_point(r, r, m, kTooClose * kSizeRadius * hw_, true);
  }
}

}  // namespace

void refine(WorkMesh& w, double h, bool sized, const store::InterruptCheck& interrupt) {
  Refiner(w, h, sized, interrupt).run();
}

}  // namespace quenlith::ops::mesher::vol
