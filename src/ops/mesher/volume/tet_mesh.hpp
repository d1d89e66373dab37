#pragma once
// TetMesh: the working tetrahedralisation of the volume mesher, and its first
// phase, the Delaunay tetrahedralisation of the envelope's points.
//
// Stored arrays (P points, T records):
//   points   P points in working coordinates: (true - origin) / unit per axis,
//            so that lattice points sit exactly on integers. Every
//            combinatorial predicate reads these, exactly (adaptive exact
//            orient3d and insphere); the output never does
//   super    index of the first of the four vertices of the enclosing
//            super-tetrahedron; records holding one lie outside every envelope
//            and are never emitted. Points made during recovery follow them
//   tets     T records; a record's index never changes within a phase: records
//            are appended or marked dead, so "record order" is creation order.
//            The parallel lattice insertion (fill.hpp) is the exception: its
//            regions make records in slots reserved for them or freed by
//            them, and it ends by dropping the dead records
//   inside   T flags, set by the fill; all zero before it
//
// Ties between cospherical points are broken symbolically (in_circumsphere):
// the result is the regular triangulation for infinitesimal weights (biases
// drawn from the envelope, then the point index), a true tetrahedralisation
// of the unperturbed points, so no record is ever flat (orient3d exactly 0)
// and lattices give no slivers.
//
// Local face k of a record is the face opposite vertex k, its vertices in record
// order (kFace). Invariants between operations: every live record is positively
// oriented (orient3d(v0, v1, v2, v3) > 0); neighbour k of a live record is the
// other live record that holds the same face (same ascending key) when exactly
// two live records hold it, else -1.
//
// Each phase has two forms giving the same records in the same order: the fast
// one (local cavity growth, incremental links, walks) that the mesher runs, and a
// literal one (every record scanned, every link rebuilt) kept as the reference
// that tests compare the fast one with on small inputs.
//
// One call's structure lives on the calling thread; only the lattice insertion
// and a few read-only scans share it with the worker pool.
#include <algorithm>
#include <bit>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ops/mesher/flat_map.hpp"
#include "ops/mesher/predicates.hpp"
#include "store/interrupt.hpp"

namespace quenlith::ops::mesher::vol {

using PointIndex = std::uint32_t;
using Record = std::int32_t;  // -1: no record
using Quad = std::array<PointIndex, 4>;
using Tri = std::array<PointIndex, 3>;
using FaceKey = std::array<PointIndex, 3>;  // ascending

inline constexpr int kFace[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
// orient3d(face k in record order, v[k]) has the sign kInward[k] times that of
// orient3d(v0, v1, v2, v3), whatever point stands at v[k].
inline constexpr double kInward[4] = {-1.0, 1.0, -1.0, 1.0};

// The hash of a face key, for FlatMap tables of faces.
struct FaceHash {
  std::uint64_t operator()(const FaceKey& k) const noexcept {
    return mix64((std::uint64_t{k[0]} << 32 | k[1]) ^ mix64(k[2]));
  }
};

// A set of indices for one star or its ring, by open addressing (the index
// plus one in each slot, 0 for none). The repairs ask for stars and rings
// of some dozens of records tens of thousands of times, and a fanned cap's
// hub has thousands: one table per thread serves them all, the size of the
// largest asked for.
struct IndexSet {
  std::vector<std::uint32_t> slots;
  std::size_t count = 0;

  void start(std::size_t expected) {
    slots.assign(std::bit_ceil(std::max<std::size_t>(64, 4 * expected)), 0);
    shift_ = 64 - std::countr_zero(slots.size());
    count = 0;
  }
  bool contains(std::uint32_t i) const {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t h = home(i);; h = (h + 1) & mask) {
      if (slots[h] == i + 1) return true;
      if (slots[h] == 0) return false;
    }
  }
  // Adds i; false when it was in already.
  bool insert(std::uint32_t i) {
    if (2 * (count + 1) > slots.size()) grow();
    if (!place(i)) return false;
    ++count;
    return true;
  }

 private:
  // Fibonacci hashing: the product's top bits, where every bit of i counts
  // (the records of a star are often numbered close together).
  std::size_t home(std::uint32_t i) const noexcept {
    return static_cast<std::size_t>((std::uint64_t{i} * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  bool place(std::uint32_t i) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t h = home(i);; h = (h + 1) & mask) {
      if (slots[h] == i + 1) return false;
      if (slots[h] == 0) {
        slots[h] = i + 1;
        return true;
      }
    }
  }
  // Four times the slots: a star that outgrows its first guess (the hub of
  // a fanned cap) is placed again fewer times on its way to thousands.
  void grow() {
    std::vector<std::uint32_t> old(4 * slots.size(), 0);
    old.swap(slots);
    shift_ = 64 - std::countr_zero(slots.size());
    for (std::uint32_t x : old)
      if (x != 0) place(x - 1);
  }
  int shift_ = 58;
};
struct Tet {
  Quad v{0, 0, 0, 0};
  std::array<Record, 4> n{-1, -1, -1, -1};  // n[k]: across local face k
  std::array<bool, 4> c{false, false, false, false};  // c[k]: face k is an envelope face
  bool dead = false;

  Tri face(int k) const noexcept { return {v[kFace[k][0]], v[kFace[k][1]], v[kFace[k][2]]}; }
  bool has(PointIndex p) const noexcept { return v[0] == p || v[1] == p || v[2] == p || v[3] == p; }
  bool any_constrained() const noexcept { return c[0] || c[1] || c[2] || c[3]; }
};

// Whether two face keys are the same face. Written out: std::array's == calls
// the library's memcmp for twelve bytes, where three comparisons do, and the
// linking of every flip's records compares keys.
inline bool same_face(const FaceKey& a, const FaceKey& b) noexcept {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

inline FaceKey face_key(Tri f) noexcept {
  if (f[0] > f[1]) std::swap(f[0], f[1]);
  if (f[1] > f[2]) std::swap(f[1], f[2]);
  if (f[0] > f[1]) std::swap(f[0], f[1]);
  return f;
}

// The planes of the envelope that points lie on, while recovery makes points
// on its faces (a plane: an envelope face and the faces joined to it across
// edges whose four points are coplanar exactly). A point made on a tilted
// face has rounded coordinates, a rounding off the face's plane, so four
// points of one plane make records of exactly positive volume that are flat
// in truth; on a face split many times they piled up, crossing the subfaces
// made next, and the splits never ended. Recovery never makes such a record.
struct SurfacePlanes {
  // Envelope points 0 .. start.size() - 2: the planes of point p are
  // planes[start[p] .. start[p + 1]), ascending.
  std::vector<std::uint32_t> start, planes;
  std::vector<std::uint32_t> face_plane;  // the plane of each envelope face
  // Points made on the surface, from `first_made` on: the envelope faces
  // each lies on, two across an envelope edge, one given twice inside a face.
  // Points made inside (off the surface) have kOffSurface twice.
  PointIndex first_made = 0;
  std::vector<std::array<std::uint32_t, 2>> made;
  static constexpr std::uint32_t kOffSurface = 0xffffffffu;

  // Whether the four points lie on one plane (a point of neither kind lies
  // on none).
  bool flat(PointIndex a, PointIndex b, PointIndex c, PointIndex d) const;

 private:
  bool on(PointIndex p, std::uint32_t plane) const;
};

struct TetMesh {
  std::vector<Tet> tets;
  std::vector<std::uint8_t> inside;
  std::vector<Point3> points;
  PointIndex super = 0xffffffffu;
  std::vector<double> bias;  // tie-breaking weights of the first points (in_circumsphere)
  // Lent by the surface recovery while it runs (its records and cones are
  // never flat on one plane), null otherwise.
  const SurfacePlanes* planes = nullptr;

  bool is_super(PointIndex p) const noexcept { return p >= super && p - super < 4u; }
  bool outside(const Tet& t) const noexcept {
    return is_super(t.v[0]) || is_super(t.v[1]) || is_super(t.v[2]) || is_super(t.v[3]);
  }
  bool live(Record r) const noexcept { return r >= 0 && !tets[static_cast<std::size_t>(r)].dead; }
  Tet& tet(Record r) noexcept { return tets[static_cast<std::size_t>(r)]; }
  const Tet& tet(Record r) const noexcept { return tets[static_cast<std::size_t>(r)]; }
  const Point3& point(PointIndex p) const noexcept { return points[p]; }
  double orient(PointIndex a, PointIndex b, PointIndex c, PointIndex d) const {
    return orient3d_sign(points[a], points[b], points[c], points[d]);
  }
  // Whether the four points lie on one plane of the envelope (see SurfacePlanes).
  bool flat(PointIndex a, PointIndex b, PointIndex c, PointIndex d) const {
    return planes != nullptr && planes->flat(a, b, c, d);
  }
  // Whether point p lies in the closed tetrahedron of record r.
  bool contains(Record r, const Point3& p) const;
};

// (d - a) . ((b - a) x (c - a)) in plain floating point, six times the signed
// volume: the measure of true coordinates, only ever compared with the volume
// tolerance (whose size dwarfs its rounding), never used for a sign near zero.
inline double triple_product(const Point3& a, const Point3& b, const Point3& c, const Point3& d) noexcept {
  const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
  const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
  const double wx = d[0] - a[0], wy = d[1] - a[1], wz = d[2] - a[2];
  return wx * (uy * vz - vy * uz) + (vx * uz - vz * ux) * wy + wz * (ux * vy - vx * uy);
}

// Whether point p of `pts` lies inside the circumsphere of the tetrahedron t
// (either orientation). A point exactly on the sphere is decided as if every
// point k were lifted by the infinitesimal weight eps * bias[k] + eps^(2 + N - k)
// (points beyond `bias` have bias 0): first the biases, then the point with
// the highest index dominates. Consistent over all tests, so Bowyer-Watson
// insertion builds the regular triangulation of those weights. A flat
// tetrahedron (orient3d exactly 0) always counts as holding p.
bool in_circumsphere(std::span<const Point3> pts, PointIndex p, const Quad& t, std::span<const double> bias = {});
// The same for a tetrahedron whose orient3d is known to have the sign of o
// (non-zero): every live record of a TetMesh is positive.
// With `weight` (finite weights of the first points, the others 0), the
// test is the power test of the weighted points: their regular
// triangulation, ties broken as above.
bool in_circumsphere_oriented(std::span<const Point3> pts, PointIndex p, const Quad& t, std::span<const double> bias,
                              double o, std::span<const double> weight = {});

// The faces of the live records, grouped by key: each group lists (record, local
// face) in record order then face order. Sorted by key for lookups.
struct FaceTable {
  struct Entry {
    FaceKey key;
    Record record;
    std::int8_t face;
  };
  std::vector<Entry> entries;

  static FaceTable of(const TetMesh& mesh);
  // The group of `key` (possibly empty).
  std::span<const Entry> find(const FaceKey& key) const noexcept;
};

// Rebuilds every link of the live records from scratch.
void tet_adjacency(TetMesh& mesh);
// Relinks after local surgery: the records `fresh` were just appended and the
// records they replace marked dead; `outer` lists live records that may have
// linked to a dead one. Gives the links that tet_adjacency would give, provided
// no key of a fresh record's face is held by a live record outside both lists.
void link_fresh(TetMesh& mesh, std::span<const Record> fresh, std::span<const Record> outer);
// Replaces the records `old` (marked dead) by records of the vertices
// `made`, appended in that order, inside the solid: a face of a new record
// is the envelope's (constrained, no neighbour) where an old record's was,
// and links are rebuilt locally. Returns the new records.
std::vector<Record> replace_records(TetMesh& mesh, std::span<const Record> old, std::span<const Quad> made);

// Links the cones just appended by one insertion: record fresh[i] has as face 3
// a face of the cavity's boundary, whose record on the other side was across[i]
// (-1 for none) and on this side the now dead replaced[i]; its faces 0 to 2
// hold its apex v[3] and pair with one another. Gives the links of
// tet_adjacency on a sound cavity, in time linear in its size.
void link_cone(TetMesh& mesh, std::span<const Record> fresh, std::span<const Record> across,
               std::span<const Record> replaced);

// `points` followed by the four super vertices, the corners of a regular
// tetrahedron of radius 1000 * extent + 1 about `centre`.
std::vector<Point3> with_super_vertices(std::span<const Point3> points, const Point3& centre, double extent);

// Bowyer-Watson insertion of the points `first`, in that order, then of the
// points 0 .. count - 1 of `pts`, in rounds of growing density each along a
// Morton curve (not index order), into the super-tetrahedron on the points
// super .. super + 3, ties broken with `bias`. Returns the live
// tetrahedra, super ones included, in creation order: the survivors of each
// insertion keep their order, the new ones follow, in the order of their
// cavity's records, each record's faces in local order. Polls `interrupt` once
// per point. `literal` tests every tetrahedron against every point.
std::vector<Quad> delaunay_tets(std::span<const Point3> pts, PointIndex count, PointIndex super,
                                std::span<const double> bias, const store::InterruptCheck& interrupt,
                                bool literal = false, std::span<const PointIndex> first = {});

// The regular triangulation of the points 0 .. count - 1 of `pts` with the
// finite weights `weight` (ties broken with `bias`, as delaunay_tets), in
// the super-tetrahedron on super .. super + 3: the live tetrahedra. A point
// no record conflicts with when it comes is left out (it has none).
std::vector<Quad> regular_tets(std::span<const Point3> pts, PointIndex count, PointIndex super,
                               std::span<const double> bias, std::span<const double> weight);

// The same, as a linked TetMesh over `points` (rebuild_after_delaunay of
// delaunay_tets).
TetMesh delaunay_mesh(std::vector<Point3> points, PointIndex count, PointIndex super, std::span<const double> bias,
                      const store::InterruptCheck& interrupt, bool literal = false,
                      std::span<const PointIndex> first = {});

// Drops the dead records, keeping the order of the live ones, and renumbers
// the links; `inside` is cleared.
void compact(TetMesh& mesh);

// The vertices of `records` other than v, ascending, each once (the ring of
// v's star when the records are that star).
std::vector<PointIndex> star_neighbours(const TetMesh& mesh, std::span<const Record> records, PointIndex v);

// The records around v from record r0 on it (none: -1), across faces
// through v, into `out` (r0 first, then in the order found); false when r0
// is -1, or, with `inside`, as soon as a face through v is on the surface
// (v is not inside the solid).
bool point_star(const TetMesh& mesh, PointIndex v, Record r0, std::vector<Record>& out, bool inside = false);

// The first record of v's star, in point_star's order, that also holds u
// (none: -1); the walk stops there, so a short way from r0 costs little
// however large the star. `scratch` is the walk's list.
Record star_record_with(const TetMesh& mesh, PointIndex v, Record r0, PointIndex u, std::vector<Record>& scratch);

// Per point of the mesh, the last live record (the highest) that has it as
// a vertex, or -1; found in parallel, the same for any number of threads.
std::vector<Record> last_live_records(const TetMesh& mesh);

// The Delaunay tetrahedralisation of `points` (inside a super-tetrahedron about
// `centre` of radius 1000 * extent + 1), without the super tetrahedra.
std::vector<Quad> delaunay_tetrahedralize(std::span<const Point3> points, const Point3& centre, double extent,
                                          const store::InterruptCheck& interrupt, bool literal = false);
// The TetMesh of those tetrahedra over `points`, linked.
TetMesh rebuild_after_delaunay(std::span<const Quad> tets, std::vector<Point3> points);

// The first face of record r (in local order) that p lies strictly beyond,
// or -1 when p is in r or on its boundary: a walk's next step. The face r
// shares with `from`, the record the walk came from, is not tested: p lay
// strictly beyond it seen from there, so strictly inside seen from r.
inline int face_beyond(const TetMesh& mesh, Record r, const Point3& p, Record from = -1) {
  const Tet& t = mesh.tet(r);
  for (int k = 0; k < 4; ++k) {
    if (t.n[k] == from && from >= 0) continue;
    const Tri f = t.face(k);
    if (kInward[k] * orient3d_sign(mesh.point(f[0]), mesh.point(f[1]), mesh.point(f[2]), p) < 0.0) return k;
  }
  return -1;
}

// The cavity of a new point inside the solid, as the quality passes and the
// flat cells' mending plan it: records `held` in it, its boundary the faces
// of its records towards a record not held or on the envelope.

// Grows `cavity` across each boundary face the point does not see (`sees(x,
// k)`, face k of record x), each record's faces looked at once, when it
// joins (`hold`); false when such a face is an envelope face or the outside,
// or when `room()` says no more may join.
template <class Held, class Hold, class Sees, class Room>
bool grow_until_seen(const TetMesh& mesh, std::vector<Record>& cavity, Held&& held, Hold&& hold, Sees&& sees,
                     Room&& room) {
  for (std::size_t i = 0; i < cavity.size(); ++i) {
    const Tet& t = mesh.tet(cavity[i]);
    for (int k = 0; k < 4; ++k) {
      const Record across = t.n[k];
      const bool open = across >= 0 && !t.c[k];
      if ((open && held(across)) || sees(cavity[i], k)) continue;
      if (!open || !room()) return false;
      hold(across);
    }
  }
  return true;
}

// Takes out of `cavity` the records with a boundary face the point does not
// see, all of one sweep at once (`release` each), until none is left; false
// when a record `pinned` holds would have to leave. `out` is scratch.
// A record none of whose neighbours left in the last sweep has the
// boundary it had when last looked at, every face of it seen then: only
// the neighbours of those that left are looked at again (in the cavity's
// order, as a whole sweep would, so that `sees` is asked the same faces).
// A Delaunay cavity near a fanned cap's hub loses its records a few per
// sweep, over many sweeps.
template <class Held, class Sees, class Pinned, class Release>
bool prune_unseen(const TetMesh& mesh, std::vector<Record>& cavity, std::vector<std::uint8_t>& out, Held&& held,
                  Sees&& sees, Pinned&& pinned, Release&& release) {
  // out[i]: 0 stays, 1 left, 2 to be looked at in this sweep.
  constexpr std::uint8_t kStays = 0, kLeft = 1, kLook = 2;
  const std::size_t size = cavity.size();
  out.assign(size, kLook);
  std::vector<std::size_t> left;
  std::vector<std::pair<Record, std::size_t>> where;  // the cavity's records by record, once one leaves
  const auto compact = [&] {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size; ++i)
      if (out[i] != kLeft) cavity[kept++] = cavity[i];
    cavity.resize(kept);
  };
  for (;;) {
    left.clear();
    for (std::size_t i = 0; i < size; ++i) {
      if (out[i] != kLook) continue;
      out[i] = kStays;
      const Tet& t = mesh.tet(cavity[i]);
      for (int k = 0; k < 4; ++k) {
        const Record n = t.n[k];
        if ((n >= 0 && !t.c[k] && held(n)) || sees(cavity[i], k)) continue;
        if (pinned(cavity[i])) {
          compact();
          return false;
        }
        out[i] = kLeft;
        left.push_back(i);
        break;
      }
    }
    if (left.empty()) break;
    for (const std::size_t i : left) release(cavity[i]);
    if (where.empty()) {
      where.reserve(size);
      for (std::size_t i = 0; i < size; ++i) where.emplace_back(cavity[i], i);
      std::sort(where.begin(), where.end());
    }
    for (const std::size_t i : left) {
      const Tet& t = mesh.tet(cavity[i]);
      for (int k = 0; k < 4; ++k) {
        const Record n = t.n[k];
        if (n < 0 || !held(n)) continue;
        const auto at = std::lower_bound(where.begin(), where.end(), std::pair<Record, std::size_t>{n, 0});
        if (at != where.end() && at->first == n && out[at->second] == kStays) out[at->second] = kLook;
      }
    }
  }
  compact();
  return true;
}

// Calls `face(t, k)` for each boundary face of `cavity`, in the order of
// its records then faces: where the point's cones go.
template <class Held, class Face>
void for_cavity_faces(const TetMesh& mesh, std::span<const Record> cavity, Held&& held, Face&& face) {
  for (const Record x : cavity) {
    const Tet& t = mesh.tet(x);
    for (int k = 0; k < 4; ++k)
      if (t.n[k] < 0 || t.c[k] || !held(t.n[k])) face(t, k);
  }
}

}  // namespace quenlith::ops::mesher::vol
