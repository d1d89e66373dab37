#include "ops/mesher/volume/fill.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <tuple>

#include "base/error.hpp"
#include "parallel/kept.hpp"
#include "parallel/pool.hpp"

namespace quenlith::ops::mesher::vol {

namespace {

inline Point3 sub(const Point3& a, const Point3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double dot(const Point3& a, const Point3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Point3 cross(const Point3& a, const Point3& b) noexcept {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm(const Point3& a) noexcept { return std::sqrt(dot(a, a)); }

// A face whose height over its longest edge is below this share of that
// edge is thin: no cell on it measures much (at most sqrt(2) times this
// share), and its cells gain most from an apex far from it.
constexpr double kThinFace = 0.2;
// At the size taken from the envelope, the share of a face's longest edge
// that a candidate keeps from it: a square's side on a skin of squares cut
// in two.
constexpr double kCoarseShare = 0.7071067811865476;

}  // namespace

namespace {

// The sum of the faces' signed solid angles seen from p (4 pi times the
// winding number), or NaN when p lies within eps of a face's vertex.
double solid_angle_sum(const Point3& p, std::span<const Tri> faces, std::span<const Point3> coords, double eps) {
  double sum = 0.0;
  for (const Tri& f : faces) {
    const Point3 A = sub(coords[f[0]], p), B = sub(coords[f[1]], p), C = sub(coords[f[2]], p);
    const double la = norm(A), lb = norm(B);
    if (la < eps || lb < eps) return std::nan("");
    const double lc = norm(C);
    if (lc < eps) return std::nan("");
    const double num = dot(A, cross(B, C));
    const double den = la * lb * lc + dot(A, B) * lc + dot(A, C) * lb + dot(B, C) * la;
    sum += 2.0 * std::atan2(num, den);
  }
  return sum;
}

}  // namespace

bool point_inside_surface(const Point3& p, std::span<const Tri> faces, std::span<const Point3> coords, double eps) {
  if (faces.empty()) return false;
  const double sum = solid_angle_sum(p, faces, coords, eps);
  return std::isnan(sum) || std::fabs(sum) > 6.283185307179586;
}

bool thin_face(const Point3& a, const Point3& b, const Point3& c) noexcept {
  const double l2 = std::max({dot(sub(b, a), sub(b, a)), dot(sub(c, b), sub(c, b)), dot(sub(a, c), sub(a, c))});
  return norm(cross(sub(b, a), sub(c, a))) < kThinFace * l2;
}

double squared_distance_to_triangle(const Point3& p, const Point3& a, const Point3& b, const Point3& c) noexcept {
  // The closest point by the Voronoi regions of the vertices, edges and face.
  const Point3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
  auto at = [&](double v, double w) {
    const Point3 q{a[0] + ab[0] * v + ac[0] * w, a[1] + ab[1] * v + ac[1] * w, a[2] + ab[2] * v + ac[2] * w};
    const Point3 d = sub(p, q);
    return dot(d, d);
  };
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  if (d1 <= 0.0 && d2 <= 0.0) return dot(ap, ap);
  const Point3 bp = sub(p, b);
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0.0 && d4 <= d3) return dot(bp, bp);
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return at(d1 / (d1 - d3), 0.0);
  const Point3 cp = sub(p, c);
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0.0 && d5 <= d6) return dot(cp, cp);
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return at(0.0, d2 / (d2 - d6));
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
    const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    const Point3 q{b[0] + (c[0] - b[0]) * w, b[1] + (c[1] - b[1]) * w, b[2] + (c[2] - b[2]) * w};
    const Point3 d = sub(p, q);
    return dot(d, d);
  }
  const double denom = va + vb + vc;
  if (!(denom > 0.0)) {  // a flat triangle: the nearest of its three edges
    auto seg = [&](const Point3& s, const Point3& t) {
      const Point3 st = sub(t, s), sp = sub(p, s);
      const double l2 = dot(st, st);
      const double u = l2 > 0.0 ? std::clamp(dot(sp, st) / l2, 0.0, 1.0) : 0.0;
      const Point3 d{sp[0] - st[0] * u, sp[1] - st[1] * u, sp[2] - st[2] * u};
      return dot(d, d);
    };
    return std::min({seg(a, b), seg(b, c), seg(c, a)});
  }
  return at(vb / denom, vc / denom);
}

namespace {

// The objects (faces or points) whose boxes, grown by a margin, reach each
// column (i, j) of the lattice, as lists in one array (column-major offsets).
struct ColumnIndex {
  std::int64_t nx = 0, ny = 0;
  std::vector<std::size_t> offset;  // nx * ny + 1
  std::vector<std::uint32_t> items;
  std::vector<double> zlo, zhi;     // per object: its grown z-range

  template <class BoxOf>
  ColumnIndex(const LatticeSpec& spec, std::size_t n, BoxOf box_of) : nx(spec.nx), ny(spec.ny) {
    offset.assign(static_cast<std::size_t>(nx * ny) + 1, 0);
    zlo.resize(n);
    zhi.resize(n);
    std::vector<std::array<std::int64_t, 4>> range(n);
    auto index_range = [&](double lo, double hi, double origin, std::int64_t count, std::int64_t& a, std::int64_t& b) {
      // Columns i with lo <= origin + i * h <= hi, widened by one on each side
      // against rounding; clamped to 1 .. count.
      a = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor((lo - origin) / spec.h)) - 1);
      b = std::min<std::int64_t>(count, static_cast<std::int64_t>(std::ceil((hi - origin) / spec.h)) + 1);
    };
    for (std::size_t o = 0; o < n; ++o) {
      const auto [lo, hi] = box_of(o);
      zlo[o] = lo[2];
      zhi[o] = hi[2];
      auto& r = range[o];
      if (!(lo[0] <= hi[0] && lo[1] <= hi[1]) || hi[0] < spec.min[0] || hi[1] < spec.min[1]) {
        r = {1, 0, 1, 0};
        continue;
      }
      index_range(lo[0], hi[0], spec.min[0], nx, r[0], r[1]);
      index_range(lo[1], hi[1], spec.min[1], ny, r[2], r[3]);
      for (std::int64_t i = r[0]; i <= r[1]; ++i)
        for (std::int64_t j = r[2]; j <= r[3]; ++j) ++offset[column(i, j) + 1];
    }
    for (std::size_t c = 1; c < offset.size(); ++c) offset[c] += offset[c - 1];
    items.resize(offset.back());
    std::vector<std::size_t> fill(offset.begin(), offset.end() - 1);
    for (std::size_t o = 0; o < n; ++o) {
      const auto& r = range[o];
      for (std::int64_t i = r[0]; i <= r[1]; ++i)
        for (std::int64_t j = r[2]; j <= r[3]; ++j) items[fill[column(i, j)]++] = static_cast<std::uint32_t>(o);
    }
  }
  std::size_t column(std::int64_t i, std::int64_t j) const noexcept {
    return static_cast<std::size_t>((i - 1) * ny + (j - 1));
  }
  std::span<const std::uint32_t> at(std::int64_t i, std::int64_t j) const noexcept {
    const std::size_t c = column(i, j);
    return {items.data() + offset[c], items.data() + offset[c + 1]};
  }
};

using Box = std::pair<Point3, Point3>;

// orient2d(a, b, p) with p moved by (e, e^2), e infinitely small and
// positive: the sign of the exact value, or when it is 0 of the first
// non-zero term of the move (0 only when a and b coincide).
double orient2d_moved(const Point2& a, const Point2& b, const Point2& p) {
  const double o = orient2d(a, b, p);
  if (o != 0.0) return o;
  if (a[1] != b[1]) return a[1] > b[1] ? 1.0 : -1.0;
  return b[0] > a[0] ? 1.0 : b[0] < a[0] ? -1.0 : 0.0;
}

// Where the vertical line through p (moved as above, so that it meets no
// edge and no vertex) crosses the face, and the sign of the face's normal
// along z; none when it misses. Two faces on an edge decide the edge alike
// (the moved orientation turns sign with the edge), so the line crosses a
// closed surface as often upwards as downwards.
std::optional<std::pair<double, int>> column_crossing(const Tri& f, std::span<const Point3> coords, const Point3& p) {
  const Point3 &a = coords[f[0]], &b = coords[f[1]], &c = coords[f[2]];
  const Point2 P{p[0], p[1]}, A{a[0], a[1]}, B{b[0], b[1]}, C{c[0], c[1]};
  const double o1 = orient2d_moved(A, B, P), o2 = orient2d_moved(B, C, P), o3 = orient2d_moved(C, A, P);
  const bool up = o1 > 0.0 && o2 > 0.0 && o3 > 0.0;
  if (!up && !(o1 < 0.0 && o2 < 0.0 && o3 < 0.0)) return std::nullopt;
  // The height by barycentric weights, the unmoved orientations: all of one
  // sign or zero, so the height lies within the face's own.
  const double wa = orient2d(B, C, P), wb = orient2d(C, A, P), wc = orient2d(A, B, P);
  const double z = (wa * a[2] + wb * b[2] + wc * c[2]) / (wa + wb + wc);
  return std::pair{z, up ? 1 : -1};
}

}  // namespace

namespace {

// The lattice's candidates and the rules that keep or refuse each.
class Candidates {
 public:
  Candidates(const LatticeSpec& spec, std::span<const Tri> faces, std::span<const Point3> coords)
      : spec_(spec), faces_(faces), coords_(coords), half2_((spec.h / 2.0) * (spec.h / 2.0)),
        face_gap_(gaps(spec, faces, coords)) {}

  Point3 at(std::int64_t i, std::int64_t j, std::int64_t k) const noexcept {
    return Point3{static_cast<double>(i) * spec_.h + spec_.min[0], static_cast<double>(j) * spec_.h + spec_.min[1],
                  static_cast<double>(k) * spec_.h + spec_.min[2]};
  }
  double face_gap(std::size_t o) const noexcept { return face_gap_[o]; }
  // Whether p comes nearer face o than the gap it keeps from it.
  bool on_face(const Point3& p, std::size_t o) const {
    const Tri& f = faces_[o];
    return squared_distance_to_triangle(p, coords_[f[0]], coords_[f[1]], coords_[f[2]]) < face_gap_[o] * face_gap_[o];
  }
  bool near_point(const Point3& p, const Point3& q) const noexcept {
    const Point3 d = sub(p, q);
    return dot(d, d) < half2_;
  }

  // Every candidate tested against every face and point (the reference form).
  std::vector<Point3> literal(const store::InterruptCheck& interrupt) const {
    std::vector<Point3> out;
    for (std::int64_t i = 1; i <= spec_.nx; ++i) {
      interrupt();
      if (spec_.ny < 1 || spec_.nz < 1) continue;
      for (std::int64_t j = 1; j <= spec_.ny; ++j)
        for (std::int64_t k = 1; k <= spec_.nz; ++k) {
          const Point3 p = at(i, j, k);
          if (!point_inside_surface(p, faces_, coords_, spec_.eps_in)) continue;
          bool near_face = false;
          for (std::size_t o = 0; o < faces_.size() && !near_face; ++o) near_face = on_face(p, o);
          if (near_face) continue;
          if (std::any_of(coords_.begin(), coords_.end(), [&](const Point3& q) { return near_point(p, q); })) continue;
          out.push_back(p);
        }
    }
    return out;
  }

 private:
  // A candidate closer than h / 2 to a face would make records flat against
  // it (the envelope's points may be far apart where h is small): it is left
  // out, as a candidate closer than h / 2 to an envelope point is. A relative
  // margin keeps a candidate h / 2 away up to rounding (1 - 0.8 < 0.2).
  // Per face the distance a candidate keeps from it: that gap, and where no
  // size was asked for (h is the envelope's mean edge) more: half the face's
  // longest edge when the face is thin (its height over that edge below
  // kThinFace of it), kCoarseShare of it when it is over twice h (a face of
  // about h keeps h / 2: a sphere's fill is as it was). A cell on a face
  // measures in proportion to its apex's height: a point of the fill close to
  // a long thin face (a fan from a plate's corner to a hole's rim) is the
  // apex its cells take, where without it they would reach the far side; and
  // a coarse part beside a fine one (a cube of 2 x 2 squares a face beside a
  // small cube) would get points between its faces that none of them asked
  // for. A size asked for is the spacing the user wants inside: the fill
  // keeps it, whatever the faces.
  static std::vector<double> gaps(const LatticeSpec& spec, std::span<const Tri> faces, std::span<const Point3> coords) {
    const double gap = std::max(spec.eps_in, 0.5 * spec.h * (1.0 - 1e-9));
    std::vector<double> face_gap(faces.size(), gap);
    for (std::size_t o = 0; o < faces.size(); ++o) {
      const Point3 &a = coords[faces[o][0]], &b = coords[faces[o][1]], &c = coords[faces[o][2]];
      const double l2 = std::max({dot(sub(b, a), sub(b, a)), dot(sub(c, b), sub(c, b)), dot(sub(a, c), sub(a, c))});
      const bool thin = spec.from_envelope && thin_face(a, b, c);
      const bool coarse = spec.from_envelope && l2 > 4.0 * spec.h * spec.h;
      const double share = thin ? 0.5 : coarse ? kCoarseShare : 0.0;
      face_gap[o] = std::max(gap, share * std::sqrt(l2) * (1.0 - 1e-9));
    }
    return face_gap;
  }

  const LatticeSpec& spec_;
  std::span<const Tri> faces_;
  std::span<const Point3> coords_;
  double half2_;
  std::vector<double> face_gap_;
};

// The faces and points near each column of the lattice, by ColumnIndex.
class ColumnIndexes {
 public:
  ColumnIndexes(const Candidates& candidates, const LatticeSpec& spec, std::span<const Tri> faces,
                std::span<const Point3> coords)
      : candidates_(candidates), faces_(faces), coords_(coords),
        // Margins well above the rounding of the candidates' coordinates.
        grow_(2.0 * spec.eps_in + 1e-9 * spec.h),
        face_columns_(spec, faces.size(), [&](std::size_t o) { return face_box(o, grow_); }),
        gap_columns_(spec, faces.size(), [&](std::size_t o) { return face_box(o, candidates.face_gap(o) + grow_); }),
        point_columns_(spec, coords.size(), [&, reach = spec.h / 2.0 + 1e-9 * spec.h](std::size_t o) {
          const Point3& q = coords[o];
          return Box{{q[0] - reach, q[1] - reach, q[2] - reach}, {q[0] + reach, q[1] + reach, q[2] + reach}};
        }) {}

  // The candidates of column (i, j) kept, appended to `out` from the bottom
  // up: inside the envelope by the winding number of its crossings with the
  // column's line, and not too near a face or an envelope point.
  void column(std::int64_t i, std::int64_t j, std::int64_t nz, std::vector<std::pair<double, int>>& crossings,
              std::vector<Point3>& out) const {
    const auto column_faces = face_columns_.at(i, j);
    const auto column_gap = gap_columns_.at(i, j);
    const auto column_points = point_columns_.at(i, j);
    // Where the column's line crosses the envelope, and which way.
    crossings.clear();
    for (const std::uint32_t f : column_faces)
      if (const auto c = column_crossing(faces_[f], coords_, candidates_.at(i, j, 0))) crossings.push_back(*c);
    std::sort(crossings.begin(), crossings.end());
    // The crossings above the candidate, signed: the winding number of the
    // envelope about it (0 outside, +1 or -1 inside).
    int above = 0;
    for (const auto& c : crossings) above += c.second;
    std::size_t below = 0;
    for (std::int64_t k = 1; k <= nz; ++k) {
      const Point3 p = candidates_.at(i, j, k);
      while (below < crossings.size() && crossings[below].first < p[2]) above -= crossings[below++].second;
      if (above == 0) continue;
      // Candidates too near a face or an envelope point are left out; an
      // accepted one is at least h / 2 from every face, so far from every
      // crossing that the rounding of its height cannot put it on the wrong
      // side.
      bool rejected = false;
      for (std::size_t n = 0; n < column_gap.size() && !rejected; ++n) {
        const std::uint32_t f = column_gap[n];
        rejected = gap_columns_.zlo[f] <= p[2] && gap_columns_.zhi[f] >= p[2] && candidates_.on_face(p, f);
      }
      for (std::size_t n = 0; n < column_points.size() && !rejected; ++n) {
        const std::uint32_t q = column_points[n];
        rejected =
            point_columns_.zlo[q] <= p[2] && point_columns_.zhi[q] >= p[2] && candidates_.near_point(p, coords_[q]);
      }
      if (!rejected) out.push_back(p);
    }
  }

 private:
  Box face_box(std::size_t o, double margin) const {
    const Tri& f = faces_[o];
    Box b{coords_[f[0]], coords_[f[0]]};
    for (int v = 1; v < 3; ++v)
      for (int d = 0; d < 3; ++d) {
        b.first[d] = std::min(b.first[d], coords_[f[v]][d]);
        b.second[d] = std::max(b.second[d], coords_[f[v]][d]);
      }
    for (int d = 0; d < 3; ++d) b.first[d] -= margin, b.second[d] += margin;
    return b;
  }

  const Candidates& candidates_;
  std::span<const Tri> faces_;
  std::span<const Point3> coords_;
  double grow_;
  ColumnIndex face_columns_, gap_columns_, point_columns_;
};

}  // namespace

std::vector<Point3> lattice_points(const LatticeSpec& spec, std::span<const Tri> faces,
                                   std::span<const Point3> coords, const store::InterruptCheck& interrupt,
                                   bool literal) {
  std::vector<Point3> out;
  if (spec.nx < 1) return out;
  const Candidates candidates(spec, faces, coords);
  if (literal || spec.ny < 1 || spec.nz < 1) return candidates.literal(interrupt);
  const ColumnIndexes columns(candidates, spec, faces, coords);
  // Layers of constant x are independent: a batch of them runs in parallel,
  // each into its own list, and the lists join in layer order (the same
  // points in the same order for any number of threads). The interrupt is
  // polled once per layer, on this thread, before its batch.
  const std::int64_t batch = 64;
  std::vector<std::vector<Point3>> layers(static_cast<std::size_t>(std::min(batch, spec.nx)));
  for (std::int64_t first = 1; first <= spec.nx; first += batch) {
    const std::int64_t count = std::min(batch, spec.nx - first + 1);
    for (std::int64_t i = 0; i < count; ++i) interrupt();
    parallel::for_chunks(count, 1, [&](parallel::Index begin, parallel::Index end) {
      std::vector<std::pair<double, int>> crossings;
      for (parallel::Index slot = begin; slot < end; ++slot) {
        std::vector<Point3>& layer = layers[static_cast<std::size_t>(slot)];
        layer.clear();
        for (std::int64_t j = 1; j <= spec.ny; ++j)
          columns.column(first + static_cast<std::int64_t>(slot), j, spec.nz, crossings, layer);
      }
    });
    for (std::int64_t slot = 0; slot < count; ++slot) {
      const auto& layer = layers[static_cast<std::size_t>(slot)];
      out.insert(out.end(), layer.begin(), layer.end());
    }
  }
  return out;
}

namespace {

inline std::uint32_t next_turn(std::uint32_t& state) noexcept {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

Record locate_literal(const TetMesh& mesh, const Point3& P) {
  for (std::size_t r = 0; r < mesh.tets.size(); ++r)
    if (!mesh.tets[r].dead && mesh.contains(static_cast<Record>(r), P)) return static_cast<Record>(r);
  return -1;
}

// The level of a lattice point: the number of trailing zero bits its three
// integer coordinates share (off the lattice, level 0).
int lattice_level(const Point3& p) noexcept {
  int lv = 62;
  for (double x : p) {
    if (x != std::floor(x) || !(std::fabs(x) < 0x1p62)) return 0;
    const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
    lv = std::min(lv, v == 0 ? 62 : std::countr_zero(v));
  }
  return lv;
}

// Scratch of the insertions of one call, shared by all regions of a pass.
// A region writes the stamp of a record only while it owns it, and the mark
// of a point only while that point lies in its box; each Inserter counts
// from a base of its own, so a stamp left by another never reads as current.
struct Scratch {
  std::vector<std::uint64_t> stamp;  // per record
  // Per record of the cavity being grown: bit k when the side of P to its
  // face k was found in the growth, bit 4 + k when P lies strictly on the
  // record's side of it. The cut back asks the same of the cavity's
  // boundary faces.
  std::vector<std::uint8_t> sides;
  std::vector<std::uint64_t> mark;   // per point
  // Per point, while regions run: a live record holding it. A region writes
  // it only for the points of its box.
  std::vector<Record> anchor;
  std::uint64_t bases = 0;
  std::uint64_t next_base() noexcept { return ++bases << 40; }
};

// Where an insertion may act. Either the whole mesh (one thread: records are
// appended, nothing is deferred), or a region of a parallel pass: a box of
// working space, half-open per axis, owning the live records whose four
// vertices lie in it. A region reads the links of its own records only, and
// of others their vertices (which never change); it kills only its own
// records and makes only records of its own, in slots of its own (a range
// reserved before the pass, then the slots of the records it killed). Boxes
// of one pass are disjoint, so no record and no face is owned twice: what a
// region sees does not depend on the progress of the others, and neither
// does which points it defers (those whose walk, core or cavity reaches a
// record it does not own, or that find its slots spent).
struct Region {
  Record next = 0, end = 0;  // the reserved slots
  const std::int32_t* owner = nullptr;  // per point: the region whose box holds it, or -1
  std::int32_t id = -1;

  bool owns(const TetMesh& mesh, Record r) const noexcept {
    const Quad& v = mesh.tet(r).v;
    return owner[v[0]] == id && owner[v[1]] == id && owner[v[2]] == id && owner[v[3]] == id;
  }
};

// A visibility walk from `start` to a record whose closure holds P (`strict`
// when P is inside it); -1 when the walk leaves the solid, runs too long, or
// (`region` given) starts outside the region or finds P beyond no face but
// those leading out of it: a region walks only on its own records, whose
// links no other region writes.
Record walk(const TetMesh& mesh, const Point3& P, Record start, std::uint32_t& turn, const Region* region,
            bool& strict) {
  strict = false;
  Record t = start;
  const std::size_t limit = mesh.tets.size() + 16;
  for (std::size_t step = 0; step < limit; ++step) {
    if (t < 0 || (region && !region->owns(mesh, t)) || mesh.tet(t).dead) return -1;
    const Tet& T = mesh.tet(t);
    const std::uint32_t base = next_turn(turn);
    std::array<double, 4> o;
    Record next = -2;
    bool blocked = false;
    for (std::uint32_t i = 0; i < 4; ++i) {
      const int k = static_cast<int>((base + i) & 3u);
      std::array<const Point3*, 4> x{&mesh.point(T.v[0]), &mesh.point(T.v[1]), &mesh.point(T.v[2]),
                                     &mesh.point(T.v[3])};
      x[k] = &P;
      o[k] = orient3d_sign(*x[0], *x[1], *x[2], *x[3]);
      if (o[k] < 0.0) {
        // In a region, a face P lies beyond that leads out of the region's
        // records is passed over for another one P lies beyond, if any.
        if (region && (T.n[k] < 0 || !region->owns(mesh, T.n[k]))) {
          blocked = true;
          continue;
        }
        next = T.n[k];
        break;
      }
    }
    if (blocked && next == -2) return -1;
    if (next == -2) {
      // P is in t's closure: strictly inside, or on a face or an edge,
      // where the caller gathers every record holding it.
      strict = o[0] > 0.0 && o[1] > 0.0 && o[2] > 0.0 && o[3] > 0.0;
      return t;
    }
    t = next;
  }
  return -1;
}

class Inserter {
 public:
  enum class Outcome { inserted, skipped, deferred };

  // `base`: this inserter's own range of stamps (Scratch::next_base).
  // `walls`: per record, whether a cavity may take it (records past its end
  // may); a point inside a wall is skipped.
  Inserter(TetMesh& mesh, Scratch& scratch, const Region* region, std::uint64_t base, Record hint,
           std::uint32_t turn, bool literal, std::span<const std::uint8_t> walls = {})
      : mesh_(mesh), scratch_(scratch), region_(region), epoch_(base), mark_(base), hint_(hint), turn_(turn),
        literal_(literal), walls_(walls) {
    if (region_) next_ = region_->next, end_ = region_->end;
  }

  Outcome insert(PointIndex q);

 private:
  std::optional<Outcome> find_core(Record t0, const Point3& P, bool strict);
  bool grow_cavity(PointIndex q, const Point3& P, Record t0);
  void cut_back(PointIndex q, const Point3& P, Record t0);
  bool sees(Record t, PointIndex q, const Point3& P);
  void keep_connected(Record t0);
  Record vanishing_point_record();
  Outcome cone(PointIndex q);
  bool in_core(Record t) const { return std::find(core_.begin(), core_.end(), t) != core_.end(); }
  // A record outside the region is never stamped with the current epoch:
  // its stamp is read, not written.
  bool in_cavity(Record n) { return n >= 0 && stamp(n) == inside_; }
  bool owns(Record r) const noexcept { return !region_ || region_->owns(mesh_, r); }
  bool wall(Record r) const noexcept {
    return static_cast<std::size_t>(r) < walls_.size() && walls_[static_cast<std::size_t>(r)];
  }
  std::uint64_t& stamp(Record r) noexcept { return scratch_.stamp[static_cast<std::size_t>(r)]; }
  Record locate(const Point3& P, bool& strict);
  Record slot(const Tet& t);

  TetMesh& mesh_;
  Scratch& scratch_;
  const Region* region_;
  std::uint64_t epoch_, mark_;
  std::uint64_t inside_ = 0;  // the stamp of the cavity's records
  Record hint_;
  std::uint32_t turn_;
  bool literal_;
  std::span<const std::uint8_t> walls_;
  std::vector<Record> spare_;
  Record next_ = 0, end_ = 0;
  std::vector<Record> cavity_, stack_, fresh_, core_, kept_, ordered_, bad_, left_;
  struct Side {
    Tri f;
    bool constrained;
    Record across, replaced;
    int k;
  };
  std::vector<Side> sides_;
  std::vector<Record> across_, replaced_;
};

Record Inserter::locate(const Point3& P, bool& strict) {
  strict = false;
  if (literal_ || hint_ < 0) return region_ ? -1 : locate_literal(mesh_, P);
  const Record t = walk(mesh_, P, hint_, turn_, region_, strict);
  return t >= 0 || region_ ? t : locate_literal(mesh_, P);
}

// A new record: appended to the mesh, or in a region's next free slot (the
// caller has checked that there is one).
Record Inserter::slot(const Tet& t) {
  if (!region_) {
    mesh_.tets.push_back(t);
    return static_cast<Record>(mesh_.tets.size() - 1);
  }
  Record r;
  if (!spare_.empty()) {
    r = spare_.back();
    spare_.pop_back();
  } else {
    r = next_++;
  }
  mesh_.tet(r) = t;
  // Every vertex of a killed record lies on its cavity's boundary, so it is
  // in one of the records made: its anchor stays live.
  for (const PointIndex v : t.v) scratch_.anchor[v] = r;
  return r;
}

Inserter::Outcome Inserter::insert(PointIndex q) {
  const Point3 P = mesh_.point(q);
  bool strict = false;
  const Record t0 = locate(P, strict);
  if (t0 < 0) return region_ ? Outcome::deferred : Outcome::skipped;
  if (wall(t0)) return Outcome::skipped;
  if (const std::optional<Outcome> refused = find_core(t0, P, strict)) return *refused;
  if (!grow_cavity(q, P, t0)) return Outcome::deferred;
  cut_back(q, P, t0);
  return cone(q);
}

// The core: every record whose closure holds P (t0, and the records around
// the face or edge of t0 that P lies on). It stays in the cavity whatever
// else leaves: P sees none of its inner faces strictly. A point the walk
// found strictly inside t0 is in no other record. The outcome where a wall
// or another region holds P. A record of the core and its neighbour across
// face k share that face alone, so the neighbour holds P exactly when P is
// in the face's plane: one sign per face, where the neighbour's whole test
// took four.
std::optional<Inserter::Outcome> Inserter::find_core(Record t0, const Point3& P, bool strict) {
  core_.assign(1, t0);
  for (std::size_t i = 0; i < core_.size() && !strict; ++i) {
    const Tet& T = mesh_.tet(core_[i]);
    for (int k = 0; k < 4; ++k) {
      const Record n = T.n[k];
      if (n < 0 || T.c[k] || std::find(core_.begin(), core_.end(), n) != core_.end()) continue;
      std::array<const Point3*, 4> v{&mesh_.point(T.v[0]), &mesh_.point(T.v[1]), &mesh_.point(T.v[2]),
                                     &mesh_.point(T.v[3])};
      v[k] = &P;
      if (orient3d_sign(*v[0], *v[1], *v[2], *v[3]) != 0.0) continue;
      if (wall(n)) return Outcome::skipped;
      if (!owns(n)) return Outcome::deferred;
      core_.push_back(n);
    }
  }
  return std::nullopt;
}

// The records whose spheres hold q, from t0, in record order; false where
// one is outside the region. Records outside the region are tested but
// never stamped nor expanded: one in the sphere defers the point. Grown only
// outward: across a face with P strictly on this record's side, or out of a
// record holding P. What the cut back keeps is star-shaped about P (and
// never on both sides of a constrained face), so the segment from P to any
// point of a kept record crosses only kept records, each step outward: none
// is missed. Records of points on one sphere (a uv-sphere's envelope) have
// spheres holding every point inside; grown across every face, a cavity took
// thousands of them only to cut them back, and regions deferred the points
// whose cavities so left their boxes.
bool Inserter::grow_cavity(PointIndex q, const Point3& P, Record t0) {
  const std::uint64_t seen = ++epoch_;
  cavity_.clear();
  stack_.assign(1, t0);
  stamp(t0) = seen;
  while (!stack_.empty()) {
    const Record t = stack_.back();
    stack_.pop_back();
    const Tet& T = mesh_.tet(t);
    if (t != t0 && !in_circumsphere_oriented(mesh_.points, q, T.v, mesh_.bias, 1.0)) continue;
    if (!owns(t)) return false;
    cavity_.push_back(t);
    const bool holds = in_core(t);
    std::uint8_t known = 0;
    for (int k = 0; k < 4; ++k) {
      const Record n = T.n[k];
      if (n < 0 || T.c[k] || wall(n)) continue;
      if (!holds) {
        std::array<const Point3*, 4> v{&mesh_.point(T.v[0]), &mesh_.point(T.v[1]), &mesh_.point(T.v[2]),
                                       &mesh_.point(T.v[3])};
        v[k] = &P;
        const bool beyond = orient3d_sign(*v[0], *v[1], *v[2], *v[3]) > 0.0;
        known |= static_cast<std::uint8_t>((1u << k) | (beyond ? 16u << k : 0u));
        if (!beyond) continue;
      }
      if (owns(n)) {
        if (stamp(n) == seen) continue;
        stamp(n) = seen;
      }
      stack_.push_back(n);
    }
    scratch_.sides[static_cast<std::size_t>(t)] = known;
  }
  // In record order: what follows then does not depend on which record of
  // the core the location found (a point on a face is in several).
  std::sort(cavity_.begin(), cavity_.end());
  return true;
}

// Whether P sees every boundary face of the cavity's record t (off the
// core), each side asked once: most were found as the cavity grew.
bool Inserter::sees(Record t, PointIndex q, const Point3& P) {
  const Tet& T = mesh_.tet(t);
  const unsigned known = scratch_.sides[static_cast<std::size_t>(t)];
  for (int k = 0; k < 4; ++k) {
    if (in_cavity(T.n[k]) && !T.c[k]) continue;
    if (known >> k & 1u) {
      if (!(known >> (4 + k) & 1u)) return false;
    } else {
      std::array<const Point3*, 4> v{&mesh_.point(T.v[0]), &mesh_.point(T.v[1]), &mesh_.point(T.v[2]),
                                     &mesh_.point(T.v[3])};
      v[k] = &P;
      if (!(orient3d_sign(*v[0], *v[1], *v[2], *v[3]) > 0.0)) return false;
    }
    // While recovery makes points on the envelope: a cone flat in truth.
    if (mesh_.planes && mesh_.flat(T.v[kFace[k][0]], T.v[kFace[k][1]], T.v[kFace[k][2]], q)) return false;
  }
  return true;
}

// The cavity made star-shaped from P: a boundary face that P does not see
// strictly from inside would give a cone turned inside out, overlapping its
// neighbours (after recovery the records near the envelope need not be
// Delaunay). The record behind such a face leaves the cavity, and the cavity
// is what stays connected to t0, until every face is seen and no point
// vanishes inside it.
//
// Every record with a boundary face that P does not see goes at once: a
// record leaving only adds boundary faces to the others, so none of these
// could become good again. After a round only the records beside those that
// left have new boundary faces, and only they are looked at again. One by
// one, each time over the whole cavity, a point on a large flat cap, whose
// spheres hold thousands of records, took minutes.
//
// The cavity that stays is the part connected to t0 through unconstrained
// faces. A part cut off from it shares no such face with it, so its going
// changes no boundary face of what stays: the parts are cut off once the
// rounds end, not after each (on an extruded gear's caps, whose cavities
// take many rounds, that walk over the whole cavity was a tenth of the
// fill). What stays is the same: the largest set connected to t0 whose faces
// P all sees, which any order of taking records out reaches.
void Inserter::cut_back(PointIndex q, const Point3& P, Record t0) {
  inside_ = ++epoch_;
  for (Record t : cavity_) stamp(t) = inside_;
  const auto seen_whole = [&](Record t) { return sees(t, q, P); };
  bad_.clear();
  for (Record t : cavity_)
    if (!in_core(t) && !sees(t, q, P)) bad_.push_back(t);
  bool cut = false;  // whether records left since the cavity was last walked from t0
  for (;;) {
    if (!bad_.empty()) {
      for (const Record b : bad_) stamp(b) = 0;
      cut = true;
      left_.swap(bad_);
      bad_.clear();
      for (Record t : left_)
        for (const Record n : mesh_.tet(t).n)
          if (in_cavity(n) && !in_core(n)) bad_.push_back(n);
      std::sort(bad_.begin(), bad_.end());
      bad_.erase(std::unique(bad_.begin(), bad_.end()), bad_.end());
      std::erase_if(bad_, seen_whole);
      continue;
    }
    if (cut) {
      keep_connected(t0);
      cut = false;
    }
    const Record bad = vanishing_point_record();
    if (bad < 0) break;
    bad_.push_back(bad);
  }
}

// Keeps of the cavity what stays connected to t0 through unconstrained
// faces, in its former order, stamped anew.
void Inserter::keep_connected(Record t0) {
  const std::uint64_t keep = ++epoch_;
  stack_.assign(1, t0);
  stamp(t0) = keep;
  while (!stack_.empty()) {
    const Tet& T = mesh_.tet(stack_.back());
    stack_.pop_back();
    for (int k = 0; k < 4; ++k) {
      const Record n = T.n[k];
      if (n < 0 || T.c[k] || stamp(n) != inside_) continue;
      stamp(n) = keep;
      stack_.push_back(n);
    }
  }
  ordered_.clear();
  for (Record t : cavity_)
    if (stamp(t) == keep) ordered_.push_back(t);
  cavity_.swap(ordered_);
  inside_ = ++epoch_;
  for (Record t : cavity_) stamp(t) = inside_;
}

// No vertex may vanish inside the cavity (after recovery the records need
// not be Delaunay, and a point's whole star can hold P in its spheres): each
// must keep a boundary face. The last record of the cavity, off the core,
// with a vertex on no boundary face; -1 where none.
Record Inserter::vanishing_point_record() {
  const std::uint64_t mark = ++mark_;
  for (Record t : cavity_) {
    const Tet& T = mesh_.tet(t);
    for (int k = 0; k < 4; ++k) {
      if (in_cavity(T.n[k]) && !T.c[k]) continue;
      for (int i = 0; i < 4; ++i)
        if (i != k) scratch_.mark[T.v[i]] = mark;
    }
  }
  for (auto it = cavity_.rbegin(); it != cavity_.rend(); ++it) {
    if (in_core(*it)) continue;
    for (PointIndex v : mesh_.tet(*it).v)
      if (scratch_.mark[v] != mark) return *it;
  }
  return -1;
}

// The cavity's records give way to the cones from q over its boundary
// faces; deferred where the region has no slots left for them.
Inserter::Outcome Inserter::cone(PointIndex q) {
  sides_.clear();
  for (Record t : cavity_) {
    const Tet& T = mesh_.tet(t);
    for (int k = 0; k < 4; ++k) {
      const Record n = T.n[k];
      if (n >= 0 && stamp(n) == inside_ && !T.c[k]) continue;
      sides_.push_back({T.face(k), T.c[k], n, t, k});
    }
  }
  if (region_ && sides_.size() > spare_.size() + static_cast<std::size_t>(end_ - next_)) return Outcome::deferred;
  for (Record t : cavity_) mesh_.tet(t).dead = true;
  fresh_.clear();
  across_.clear();
  replaced_.clear();
  for (const Side& s : sides_) {
    across_.push_back(s.across);
    replaced_.push_back(s.replaced);
    Tet t;
    // The record with vertex k replaced by P is positive (the cavity is
    // star-shaped from P), and face k in record order turns to it with
    // the sign kInward[k].
    t.v = kInward[s.k] > 0.0 ? Quad{s.f[0], s.f[1], s.f[2], q} : Quad{s.f[0], s.f[2], s.f[1], q};
    t.c[3] = s.constrained;
    fresh_.push_back(slot(t));
  }
  if (!region_) {
    mesh_.inside.resize(mesh_.tets.size(), 0);
    scratch_.stamp.resize(mesh_.tets.size(), 0);
    scratch_.sides.resize(mesh_.tets.size(), 0);
  }
  if (literal_)
    tet_adjacency(mesh_);
  else
    link_cone(mesh_, fresh_, across_, replaced_);
  // The killed records' slots serve the region's next insertions (only
  // now: link_cone still told them apart from the new ones).
  if (region_) spare_.insert(spare_.end(), cavity_.begin(), cavity_.end());
  if (!fresh_.empty()) hint_ = fresh_.back();
  return Outcome::inserted;
}

Record last_live(const TetMesh& mesh) {
  for (std::size_t r = mesh.tets.size(); r-- > 0;)
    if (!mesh.tets[r].dead) return static_cast<Record>(r);
  return -1;
}

// The points of `order` on the whole mesh, one after the other.
void insert_in_order(TetMesh& mesh, Scratch& scratch, std::span<const PointIndex> order,
                     const store::InterruptCheck& interrupt, bool literal, std::span<const std::uint8_t> walls = {}) {
  // About seven records are made per inserted point.
  mesh.tets.reserve(mesh.tets.size() + 7 * order.size());
  scratch.stamp.resize(mesh.tets.size(), 0);
  scratch.stamp.reserve(mesh.tets.capacity());
  scratch.sides.resize(mesh.tets.size(), 0);
  scratch.sides.reserve(mesh.tets.capacity());
  scratch.mark.resize(mesh.points.size(), 0);
  Inserter inserter(mesh, scratch, nullptr, scratch.next_base(), last_live(mesh), 0x2545f491u, literal, walls);
  for (const PointIndex q : order) {
    interrupt();
    inserter.insert(q);
  }
}

// A level of the lattice that goes in by regions: its points, in index
// order, and the width of its columns in working units.
struct RegionLevel {
  std::span<const PointIndex> points;
  double block;
};

// Levels of the lattice in parallel regions. Each level's columns are
// `block` working units wide along x and y (the whole height along z), in
// four colours by the parity of their position, each owning itself grown by
// half a block on every side (so the columns of one colour own disjoint
// boxes). Columns rather than cubes: a region refined apart from its
// neighbours meets them along half-refined borders, where cavities are
// larger; columns have fewer borders and keep the long runs of index order
// along z. A column runs once every column before it (by level, then
// colour) whose box meets its own has run, and never beside one whose box
// meets its own: it sees what it would see after whole rounds of the
// columns before it, so the records are the same for any number of threads,
// and no thread waits for the slowest column of a round, nor for the whole
// coarser level. A point a column defers goes on to a later column whose
// box holds it, and from the last colour to the column of the next level
// holding it.
class RegionColumns {
 public:
  RegionColumns(TetMesh& mesh, std::span<const RegionLevel> levels)
      : mesh_(mesh), levels_(levels), np_(mesh.points.size()) {
    for (std::size_t g = 0; g < levels_.size(); ++g) add_columns(g);
    group_.push_back(tasks_.size());
  }

  // Inserts every level; returns the points left deferred, coarse levels
  // first, each in index order.
  std::vector<PointIndex> run(Scratch& scratch, const store::InterruptCheck& interrupt) {
    if (tasks_.empty()) return {};
    find_owners();
    find_waits();
    find_seeds(scratch);
    const std::vector<std::uint64_t> bases = allot_slots(scratch);
    // Within a level and colour, the largest columns first, each taken by the
    // next free thread.
    std::vector<parallel::Index> order(tasks_.size());
    for (std::size_t t = 0; t < tasks_.size(); ++t) order[t] = t;
    std::stable_sort(order.begin(), order.end(), [&](parallel::Index x, parallel::Index y) {
      const Task &a = tasks_[x], &b = tasks_[y];
      return std::tuple(a.level, a.colour, b.points.size()) < std::tuple(b.level, b.colour, a.points.size());
    });
    interrupt();
    parallel::for_each_when_ready(order, start_, next_,
                                  [&](parallel::Index i) { run_column(i, scratch, bases[i]); });
    interrupt();
    scratch.anchor.clear();
    return left_deferred();
  }

 private:
  using Cell = std::array<std::int64_t, 2>;
  struct Task {
    std::size_t level;
    int colour;
    Cell cell;
    std::vector<PointIndex> points;  // its own, in index order
    Region region;
    std::vector<PointIndex> seeds;  // where it may start walking, the best first
    std::vector<PointIndex> deferred;
    std::vector<std::size_t> after;  // the columns it waits for
  };

  static Cell cell_of(const Point3& p, double block) noexcept {
    return Cell{static_cast<std::int64_t>(std::floor(p[0] / block)), static_cast<std::int64_t>(std::floor(p[1] / block))};
  }
  static int colour_of(const Cell& c) noexcept { return static_cast<int>(c[0] & 1) | static_cast<int>(c[1] & 1) << 1; }

  // Level g's columns, by colour then position, each with its points in
  // index order (`group_[g * 4 + c]` is where those of colour c begin): a
  // counting sort over the cells the level's points take (over the cells
  // that hold any, where a thin envelope across the lattice leaves most of
  // them empty).
  void add_columns(std::size_t g) {
    const std::span<const PointIndex> points = levels_[g].points;
    std::vector<Cell> cells(points.size());
    Cell lo{0, 0}, hi{-1, -1};
    for (std::size_t i = 0; i < points.size(); ++i) {
      cells[i] = cell_of(mesh_.point(points[i]), levels_[g].block);
      for (int d = 0; d < 2; ++d) {
        lo[d] = i == 0 ? cells[i][d] : std::min(lo[d], cells[i][d]);
        hi[d] = i == 0 ? cells[i][d] : std::max(hi[d], cells[i][d]);
      }
    }
    const auto rows = static_cast<std::size_t>(hi[1] - lo[1] + 1);
    std::size_t span = static_cast<std::size_t>(hi[0] - lo[0] + 1) * rows;
    auto cell_key = [&](const Cell& c) {
      return static_cast<std::size_t>(c[0] - lo[0]) * rows + static_cast<std::size_t>(c[1] - lo[1]);
    };
    std::vector<std::size_t> held;  // the keys of the cells that hold points, when few do
    if (span > 4 * points.size() + 1024) {
      held.resize(points.size());
      for (std::size_t i = 0; i < points.size(); ++i) held[i] = cell_key(cells[i]);
      std::sort(held.begin(), held.end());
      held.erase(std::unique(held.begin(), held.end()), held.end());
      span = held.size();
    }
    auto key = [&](const Cell& c) {
      std::size_t k = cell_key(c);
      if (!held.empty()) k = static_cast<std::size_t>(std::lower_bound(held.begin(), held.end(), k) - held.begin());
      return static_cast<std::size_t>(colour_of(c)) * span + k;
    };
    std::vector<std::size_t> first(4 * span + 1, 0);
    for (const Cell& c : cells) ++first[key(c) + 1];
    for (std::size_t k = 0; k < 4 * span; ++k) first[k + 1] += first[k];
    std::vector<PointIndex> sorted(points.size());
    {
      std::vector<std::size_t> at(first.begin(), first.end() - 1);
      for (std::size_t i = 0; i < points.size(); ++i) sorted[at[key(cells[i])]++] = points[i];
    }
    for (int colour = 0; colour < 4; ++colour) {
      group_.push_back(tasks_.size());
      for (std::size_t k = static_cast<std::size_t>(colour) * span; k < static_cast<std::size_t>(colour + 1) * span; ++k) {
        if (first[k] == first[k + 1]) continue;
        Task task;
        task.level = g;
        task.colour = colour;
        const std::size_t c = held.empty() ? k % span : held[k % span];
        task.cell = Cell{lo[0] + static_cast<std::int64_t>(c / rows), lo[1] + static_cast<std::int64_t>(c % rows)};
        task.points.assign(sorted.begin() + static_cast<std::ptrdiff_t>(first[k]),
                           sorted.begin() + static_cast<std::ptrdiff_t>(first[k + 1]));
        tasks_.push_back(std::move(task));
      }
    }
  }

  // The column of level g at cell c; -1 where none.
  std::ptrdiff_t column_at(std::size_t g, const Cell& c) const {
    const auto first = tasks_.begin() + static_cast<std::ptrdiff_t>(group_[g * 4 + colour_of(c)]);
    const auto last = tasks_.begin() + static_cast<std::ptrdiff_t>(group_[g * 4 + colour_of(c) + 1]);
    const auto it = std::lower_bound(first, last, c, [](const Task& t, const Cell& key) { return t.cell < key; });
    return it != last && it->cell == c ? it - tasks_.begin() : -1;
  }

  // Which column of each level and colour has a box holding each point: along
  // an axis the boxes of one parity, two blocks long, follow one another
  // without gap.
  void find_owners() {
    const std::size_t ngroups = 4 * levels_.size();
    owner_.resize(ngroups * np_);
    parallel::for_chunks(np_, 512, [&](parallel::Index begin, parallel::Index end) {
      for (parallel::Index p = begin; p < end; ++p)
        for (std::size_t grp = 0; grp < ngroups; ++grp) {
          const double block = levels_[grp / 4].block;
          const int colour = static_cast<int>(grp % 4);
          Cell cell;
          bool near = true;  // the super vertices lie far beyond every box
          for (int d = 0; d < 2 && near; ++d) {
            const double c = static_cast<double>((colour >> d) & 1);
            const double m = std::floor((mesh_.point(static_cast<PointIndex>(p))[d] / block - c + 0.5) / 2.0);
            near = std::fabs(m) < 0x1p52;
            cell[d] = near ? 2 * static_cast<std::int64_t>(m) + ((colour >> d) & 1) : 0;
          }
          owner_[grp * np_ + p] = near ? static_cast<std::int32_t>(column_at(grp / 4, cell)) : -1;
        }
    });
  }

  // The columns each waits for: those before it whose boxes meet its own. On
  // one level they are its neighbours (the boxes of columns two apart only
  // touch); across levels the boxes, [(k - 1/2) b, (k + 3/2) b) along each
  // axis, are compared with a margin, as their points are placed by another
  // rounding. Then the waits turned round, as the lists of columns each
  // releases (start_, next_).
  void find_waits() {
    // The cells each level's columns take, per axis.
    std::vector<std::array<Cell, 2>> taken(levels_.size());
    for (std::size_t g = 0; g < levels_.size(); ++g) {
      taken[g] = {Cell{INT64_MAX, INT64_MAX}, Cell{INT64_MIN, INT64_MIN}};
      for (std::size_t t = group_[g * 4]; t < group_[g * 4 + 4]; ++t)
        for (int d = 0; d < 2; ++d) {
          taken[g][0][d] = std::min(taken[g][0][d], tasks_[t].cell[d]);
          taken[g][1][d] = std::max(taken[g][1][d], tasks_[t].cell[d]);
        }
    }
    for (Task& task : tasks_) {
      for (std::int64_t dx = -1; dx <= 1; ++dx)
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
          const Cell c{task.cell[0] + dx, task.cell[1] + dy};
          if (colour_of(c) >= task.colour) continue;
          if (const std::ptrdiff_t a = column_at(task.level, c); a >= 0) task.after.push_back(static_cast<std::size_t>(a));
        }
      const double block = levels_[task.level].block;
      for (std::size_t g = 0; g < task.level; ++g) {
        const double other = levels_[g].block, margin = 1e-9 * (block + other);
        Cell lo, hi;
        for (int d = 0; d < 2; ++d) {
          const double from = (static_cast<double>(task.cell[d]) - 0.5) * block;
          const double to = (static_cast<double>(task.cell[d]) + 1.5) * block;
          lo[d] = std::max(taken[g][0][d], static_cast<std::int64_t>(std::floor(from / other - 1.5)));
          hi[d] = std::min(taken[g][1][d], static_cast<std::int64_t>(std::ceil(to / other + 0.5)));
          while (lo[d] <= hi[d] && (static_cast<double>(lo[d]) + 1.5) * other <= from - margin) ++lo[d];
          while (hi[d] >= lo[d] && (static_cast<double>(hi[d]) - 0.5) * other >= to + margin) --hi[d];
        }
        for (std::int64_t x = lo[0]; x <= hi[0]; ++x)
          for (std::int64_t y = lo[1]; y <= hi[1]; ++y)
            if (const std::ptrdiff_t a = column_at(g, Cell{x, y}); a >= 0)
              task.after.push_back(static_cast<std::size_t>(a));
      }
    }
    const std::size_t ntasks = tasks_.size();
    start_.assign(ntasks + 1, 0);
    for (const Task& task : tasks_)
      for (const std::size_t a : task.after) ++start_[a + 1];
    for (std::size_t t = 0; t < ntasks; ++t) start_[t + 1] += start_[t];
    next_.resize(start_[ntasks]);
    std::vector<parallel::Index> at(start_.begin(), start_.end() - 1);
    for (std::size_t t = 0; t < ntasks; ++t)
      for (const std::size_t a : tasks_[t].after) next_[at[a]++] = t;
  }

  // Where each column starts walking: the first of the points already in the
  // mesh, in its box, nearest its first point (ties to the lower index),
  // whose anchor (the record it was last made part of, first the last live
  // one) is the column's own when it runs. Every insertion of a region keeps
  // the anchors of its box's points up to date.
  void find_seeds(Scratch& scratch) {
    const std::size_t ngroups = 4 * levels_.size();
    scratch.anchor = last_live_records(mesh_);
    const auto in_mesh = [&](std::size_t p) { return scratch.anchor[p] >= 0; };
    const std::vector<std::size_t> at = parallel::kept_starts(np_, in_mesh);
    std::vector<PointIndex> present(at.back());
    parallel::place_kept(np_, in_mesh, at, [&](std::size_t p, std::size_t k) { present[k] = static_cast<PointIndex>(p); });
    for (const PointIndex p : present)
      for (std::size_t grp = 0; grp < ngroups; ++grp)
        if (const std::int32_t t = owner_[grp * np_ + p]; t >= 0) tasks_[static_cast<std::size_t>(t)].seeds.push_back(p);
    parallel::for_chunks(tasks_.size(), 1, [&](parallel::Index begin, parallel::Index end) {
      for (parallel::Index t = begin; t < end; ++t) {
        std::vector<PointIndex>& seeds = tasks_[t].seeds;
        const Point3& F = mesh_.point(tasks_[t].points.front());
        const auto key = [&](PointIndex p) {
          const Point3& P = mesh_.point(p);
          const Point3 d{P[0] - F[0], P[1] - F[1], P[2] - F[2]};
          return std::pair(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], p);
        };
        const auto keep = std::min<std::ptrdiff_t>(32, std::ssize(seeds));
        std::partial_sort(seeds.begin(), seeds.begin() + keep, seeds.end(),
                          [&](PointIndex x, PointIndex y) { return key(x) < key(y); });
        seeds.resize(static_cast<std::size_t>(keep));
      }
    });
  }

  // Slots: about seven records per point stay, the region's killed ones are
  // used again; a region that runs out defers its remaining points. A
  // column has room for a few points deferred to it. Returns each column's
  // base for its stamps.
  std::vector<std::uint64_t> allot_slots(Scratch& scratch) {
    std::size_t total = 0;
    for (std::size_t t = 0; t < tasks_.size(); ++t) {
      Task& task = tasks_[t];
      const std::size_t cap = 8 * task.points.size() + 128;
      task.region.owner = owner_.data() + (task.level * 4 + static_cast<std::size_t>(task.colour)) * np_;
      task.region.id = static_cast<std::int32_t>(t);
      task.region.next = static_cast<Record>(mesh_.tets.size() + total);
      task.region.end = static_cast<Record>(mesh_.tets.size() + total + cap);
      total += cap;
    }
    // Room beyond the slots for the points the regions defer, inserted on one
    // thread after them: a copy of every record otherwise.
    mesh_.tets.reserve(mesh_.tets.size() + total + total / 4);
    Tet unused;
    unused.dead = true;
    mesh_.tets.resize(mesh_.tets.size() + total, unused);
    scratch.stamp.reserve(mesh_.tets.capacity());
    scratch.stamp.resize(mesh_.tets.size(), 0);
    scratch.sides.reserve(mesh_.tets.capacity());
    scratch.sides.resize(mesh_.tets.size(), 0);
    scratch.mark.resize(np_, 0);
    std::vector<std::uint64_t> bases(tasks_.size());
    for (std::uint64_t& b : bases) b = scratch.next_base();
    return bases;
  }

  // Who takes a point that column t deferred: the first column of a later
  // colour of its level whose box holds it (its cavity, cut off by t's box,
  // is most often whole in a box that reaches on), else the column of the
  // next level whose own column holds it; -1: no one (then one thread at
  // the end). Always a column that waits for t.
  std::ptrdiff_t taker(PointIndex q, std::size_t t) const {
    const Task& from = tasks_[t];
    for (int c = from.colour + 1; c < 4; ++c)
      if (const std::int32_t u = owner_[(from.level * 4 + static_cast<std::size_t>(c)) * np_ + q]; u >= 0) return u;
    if (from.level + 1 == levels_.size()) return -1;
    return column_at(from.level + 1, cell_of(mesh_.point(q), levels_[from.level + 1].block));
  }

  // Column i's points: those deferred to it by a coarser level before its
  // own, its level's after them, where its own have made the records small.
  void run_column(std::size_t i, Scratch& scratch, std::uint64_t base) {
    Task& task = tasks_[i];
    std::vector<PointIndex> todo, after;
    for (const std::size_t a : task.after)
      for (const PointIndex q : tasks_[a].deferred)
        if (taker(q, a) == static_cast<std::ptrdiff_t>(i)) (tasks_[a].level < task.level ? todo : after).push_back(q);
    std::sort(todo.begin(), todo.end());
    std::sort(after.begin(), after.end());
    todo.insert(todo.end(), task.points.begin(), task.points.end());
    todo.insert(todo.end(), after.begin(), after.end());
    Record hint = -1;
    for (const PointIndex p : task.seeds) {
      const Record r = scratch.anchor[p];
      if (mesh_.live(r) && mesh_.tet(r).has(p) && task.region.owns(mesh_, r)) {
        hint = r;
        break;
      }
    }
    Inserter inserter(mesh_, scratch, &task.region, base, hint, 0x2545f491u ^ static_cast<std::uint32_t>(i), false);
    for (const PointIndex q : todo)
      if (inserter.insert(q) == Inserter::Outcome::deferred) task.deferred.push_back(q);
  }

  // The points no column took, coarse levels first, each in index order.
  std::vector<PointIndex> left_deferred() const {
    std::vector<PointIndex> deferred;
    for (std::size_t g = 0; g < levels_.size(); ++g) {
      const std::size_t from = deferred.size();
      for (std::size_t t = group_[g * 4]; t < group_[g * 4 + 4]; ++t)
        for (const PointIndex q : tasks_[t].deferred)
          if (taker(q, t) < 0) deferred.push_back(q);
      std::sort(deferred.begin() + static_cast<std::ptrdiff_t>(from), deferred.end());
    }
    return deferred;
  }

  TetMesh& mesh_;
  std::span<const RegionLevel> levels_;
  std::size_t np_;
  std::vector<Task> tasks_;
  std::vector<std::size_t> group_;
  std::vector<std::int32_t> owner_;
  std::vector<parallel::Index> start_, next_;
};

}  // namespace

void insert_interior_points(TetMesh& mesh, PointIndex first, PointIndex end, const store::InterruptCheck& interrupt,
                            bool literal) {
  std::vector<PointIndex> order;
  order.reserve(end - first);
  for (PointIndex q = first; q < end; ++q) order.push_back(q);
  insert_interior_points(mesh, order, interrupt, literal);
}

void insert_interior_points(TetMesh& mesh, std::span<const PointIndex> order, const store::InterruptCheck& interrupt,
                            bool literal, std::span<const std::uint8_t> walls) {
  Scratch scratch;
  insert_in_order(mesh, scratch, order, interrupt, literal, walls);
}

std::vector<PointIndex> coarse_to_fine(std::span<const Point3> points, PointIndex first, PointIndex end) {
  // A counting sort by level, the levels found in parallel: at most 63 of them.
  const std::size_t n = end - first;
  std::vector<std::uint8_t> rank(n);  // 62 - level: the coarsest first
  parallel::for_chunks(n, 4096, [&](parallel::Index begin, parallel::Index stop) {
    for (parallel::Index i = begin; i < stop; ++i)
      rank[i] = static_cast<std::uint8_t>(62 - lattice_level(points[first + static_cast<PointIndex>(i)]));
  });
  std::array<std::size_t, 64> start{};
  for (const std::uint8_t r : rank) ++start[r + std::size_t{1}];
  for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  std::vector<PointIndex> order(n);
  for (std::size_t i = 0; i < n; ++i) order[start[rank[i]]++] = first + static_cast<PointIndex>(i);
  return order;
}

std::size_t coarser_levels(std::span<const Point3> points, std::span<const PointIndex> order) {
  std::size_t taken = 0;
  while (taken < order.size() && lattice_level(points[order[taken]]) >= 1) ++taken;
  return taken;
}

std::size_t lattice_lead(std::span<const Point3> points, std::span<const PointIndex> order, bool literal,
                         std::size_t min_regions) {
  if (literal || order.size() < min_regions) return order.size();
  std::size_t i = 0;
  while (i < order.size() && lattice_level(points[order[i]]) >= 2) ++i;
  return i;
}

void insert_lattice(TetMesh& mesh, std::span<const PointIndex> order, const store::InterruptCheck& interrupt,
                    bool literal, std::size_t min_regions) {
  Scratch scratch;
  // The coarse levels on one thread: they make the records small enough for
  // regions to hold whole cavities. Then the two finer levels by regions,
  // and what the regions deferred on one thread. The level above the finest
  // goes in columns eight finest spacings wide (four of its own: narrower
  // ones defer most of its points, and the cascade of coarse points left to
  // the finest level defers many of those too). A small lattice would leave
  // the finest level a few columns of a colour, each waiting for the
  // largest: there its columns narrow, down to four spacings, so that it
  // spans about eight of them each way (narrower ones defer more: at 10^6
  // cells, columns of six or four spacings instead of eight took 12 % and
  // 30 % longer on all threads). The widths depend on the lattice alone,
  // never on the threads.
  const std::size_t i = lattice_lead(mesh.points, order, literal, min_regions);
  insert_in_order(mesh, scratch, order.first(i), interrupt, literal);
  if (i == order.size()) return;
  double span[2] = {0.0, 0.0};
  {
    Point3 lo = mesh.point(order[0]), hi = lo;
    for (const PointIndex q : order)
      for (int d = 0; d < 2; ++d) {
        lo[d] = std::min(lo[d], mesh.point(q)[d]);
        hi[d] = std::max(hi[d], mesh.point(q)[d]);
      }
    for (int d = 0; d < 2; ++d) span[d] = hi[d] - lo[d];
  }
  const double finest_block = std::clamp(std::round(std::sqrt(span[0] * span[1]) / 8.0), 4.0, 8.0);
  std::size_t j = i;
  while (j < order.size() && lattice_level(mesh.point(order[j])) >= 1) ++j;
  const std::array<RegionLevel, 2> levels{RegionLevel{order.subspan(i, j - i), 8.0},
                                          RegionLevel{order.subspan(j), finest_block}};
  const std::vector<PointIndex> deferred = RegionColumns(mesh, levels).run(scratch, interrupt);
  insert_in_order(mesh, scratch, deferred, interrupt, false);
  compact(mesh);
}

std::vector<Quad> emit_tet4(const TetMesh& mesh) {
  // Every live record is positive on the working coordinates, and the final
  // check has found it positive on the true ones: each goes out as it is. A
  // thin one is never dropped (that would leave a crack).
  const auto kept = [&](std::size_t r) {
    return !mesh.tets[r].dead && mesh.inside[r] && !mesh.outside(mesh.tets[r]);
  };
  const std::vector<std::size_t> start = parallel::kept_starts(mesh.tets.size(), kept);
  std::vector<Quad> out(start.back());
  parallel::place_kept(mesh.tets.size(), kept, start, [&](std::size_t r, std::size_t k) { out[k] = mesh.tets[r].v; });
  return out;
}

}  // namespace quenlith::ops::mesher::vol
