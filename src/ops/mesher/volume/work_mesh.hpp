#pragma once
// WorkMesh: the tetrahedralisation under work, the one type every stage of
// the volume mesher reads and changes.
//
// It holds:
//   mesh       the records and the working coordinates (TetMesh): every
//              combinatorial decision is an exact predicate on these
//   coords     the true coordinates of every point, in the same order; a
//              record is made only when it is positive on both (see
//              positive), so what the stages build is what the final check
//              finds
//   frame      true = origin + unit * working
//   n_envelope the envelope's points are 0 .. n_envelope - 1: they never move
//              and are never removed
//   first_added the first point the stages make (after the envelope, the
//              lattice and the four super vertices); points from here on are
//              recovery's, refinement's and the optimiser's
//   surface    the envelope as the stages see it (Subfaces)
//   anchor     per point, a live record holding it, or -1; kept by every
//              change made through replace() and by rebuild_anchors()
//   held       the envelope's subedges that are edges of the mesh and must
//              stay so (no flip removes one)
//
// Every local change of records goes through replace(): the old records die,
// the new ones are appended, their links, constrained faces and the anchors
// follow. Undoing a change is replacing the new records by the old ones.
// snapshot()/restore() copy the whole state, for the rare whole-mesh trial.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ops/mesher/flat_map.hpp"
#include "ops/mesher/volume/tet_mesh.hpp"

namespace quenlith::ops::mesher::vol {

// Working coordinates: true = origin + unit * working.
struct Frame {
  Point3 origin{0.0, 0.0, 0.0};
  double unit = 1.0;
  Point3 to_true(const Point3& w) const noexcept {
    return {origin[0] + unit * w[0], origin[1] + unit * w[1], origin[2] + unit * w[2]};
  }
  Point3 to_work(const Point3& t) const noexcept {
    return {(t[0] - origin[0]) / unit, (t[1] - origin[1]) / unit, (t[2] - origin[2]) / unit};
  }
};

inline std::uint64_t edge_key(PointIndex a, PointIndex b) noexcept {
  if (a > b) std::swap(a, b);
  return std::uint64_t{a} << 32 | b;
}

// The envelope split into subfaces: each lies in one envelope face (its
// origin) and turns as it does. Recovery splits subfaces where it puts points
// on the envelope; the suppression of those points merges them back, so that
// at the end the live subfaces are exactly the envelope's faces.
struct Subfaces {
  std::vector<Tri> envelope;          // the envelope's faces
  std::vector<Tri> faces;             // subfaces, dead ones kept (indices stay)
  std::vector<std::uint32_t> origin;  // the envelope face of each subface
  std::vector<std::uint8_t> dead;

  static Subfaces of(std::span<const Tri> envelope);
  // The live subfaces; `index`, when given, receives each one's subface index.
  std::vector<Tri> live(std::vector<std::uint32_t>* index = nullptr) const;
  std::uint32_t add(const Tri& f, std::uint32_t from_origin);
};

class WorkMesh {
 public:
  TetMesh mesh;
  std::vector<Point3> coords;
  Frame frame;
  PointIndex n_envelope = 0;
  PointIndex first_added = 0;
  Subfaces surface;
  std::vector<Record> anchor;
  // Per point: 1 while it lies on the envelope (a point recovery put on an
  // envelope edge or face, before it is moved inside). Records holding one
  // are temporary: they need to be positive on the working coordinates only.
  std::vector<std::uint8_t> on_surface;

  // Appends a point given in working coordinates (its true ones follow the
  // frame) and returns its index.
  PointIndex add_point(const Point3& work);
  // Appends a point with both coordinates given.
  PointIndex add_point(const Point3& work, const Point3& truth);

  const Point3& point(PointIndex p) const noexcept { return mesh.points[p]; }
  bool movable(PointIndex p) const noexcept { return p >= first_added || (p >= n_envelope && p < mesh.super); }

  // Whether the record (a, b, c, d) is positively oriented on the working
  // and on the true coordinates, exactly (on the working ones alone when it
  // holds a point on the surface, or before the outside is pruned: the
  // records recovery makes outside go, and those inside that are flat in
  // truth, four points coplanar in truth that the working coordinates tilt,
  // are the optimiser's first work).
  bool positive(const Quad& q) const;
  bool positive(PointIndex a, PointIndex b, PointIndex c, PointIndex d) const { return positive(Quad{a, b, c, d}); }

  // Kills `old`, appends a record per quad of `made` (each must be
  // positive), links them, and returns them in order. A face of a new record
  // is constrained when a face with its key was constrained on an old record
  // or on the record across; links across constrained faces are kept both
  // ways before the outside is pruned and are -1 after (see pruned).
  std::vector<Record> replace(std::span<const Record> old, std::span<const Quad> made);

  // The records around point p, from its anchor (empty when it has none).
  void star(PointIndex p, std::vector<Record>& out) const;
  // A live record holding every one of `points` (at most four), or -1. The
  // stars of the points are walked in turn, one record each, so the work is
  // at most the number of points times the smallest of their stars (a point
  // without an anchor takes no part). The same record for the same mesh.
  Record record_holding(std::span<const PointIndex> points) const;
  // A live record holding the edge (a, b), or -1: the first of a's star, in
  // its walk's order, the walk stopping there.
  Record edge_record(PointIndex a, PointIndex b) const;
  // The same, with the records of a's star the walk reached, in its order
  // (empty where a has no live anchor): the walk for another edge from a
  // reaches them first, in that order.
  Record edge_record(PointIndex a, PointIndex b, std::vector<Record>& reached) const;
  // The records around the edge (a, b) in turn order (r a record holding
  // it) and the ring of their other vertices: records[i] holds ring[i] and
  // ring[i + 1] (cyclically). Returns whether the turn closes; when it meets
  // the boundary of what stands (a face about the edge with no neighbour),
  // the lists run from one such face to the other and the ring has one
  // vertex more than the records.
  bool edge_ring(PointIndex a, PointIndex b, Record r, std::vector<Record>& records,
                 std::vector<PointIndex>& ring) const;
  // Whether the edge (a, b) is an edge of the mesh (as edge_record finds
  // one). Before the outside is pruned every star is whole, so both ends'
  // stars are walked in turn (record_holding), ending within the smaller:
  // the hub of a fanned cap has thousands of records, the other end of each
  // of its chords dozens.
  bool has_edge(PointIndex a, PointIndex b) const;

  // The subedges that must stay edges.
  bool is_held(PointIndex a, PointIndex b) const;
  void hold(PointIndex a, PointIndex b);
  void release(PointIndex a, PointIndex b);

  // After the outside is pruned: links across constrained faces are -1.
  bool pruned = false;

  // Kills the records on the super-tetrahedron's vertices: what stands is
  // then the hull of the envelope's points, its faces with no neighbour. The
  // dead records are dropped (compact: the live ones keep their order) and
  // the anchors found again.
  void drop_super_records();

  // The anchors of every point from the live records (after bulk changes
  // made outside replace()).
  void rebuild_anchors();

  // A full check of the structure (links both ways on the same face,
  // positive records, faces without neighbour constrained once pruned):
  // the first defect found, empty when none. For tests and debugging.
  std::string audit() const;

  struct Snapshot {
    TetMesh mesh;
    std::vector<Point3> coords;
    Subfaces surface;
    std::vector<Record> anchor;
    std::vector<std::uint8_t> on_surface;
    FlatMap<std::uint64_t, std::uint8_t, WordHash> held;
    bool pruned;
  };
  Snapshot snapshot() const;
  void restore(Snapshot s);

 private:
  FlatMap<std::uint64_t, std::uint8_t, WordHash> held_;
};

// The face (local index) of record `r` that is shared with record `n`, or -1.
inline int face_towards(const TetMesh& mesh, Record r, Record n) noexcept {
  const Tet& t = mesh.tet(r);
  for (int k = 0; k < 4; ++k)
    if (t.n[k] == n) return k;
  return -1;
}

// The local index of point p in record r, or -1.
inline int vertex_index(const Tet& t, PointIndex p) noexcept {
  for (int k = 0; k < 4; ++k)
    if (t.v[k] == p) return k;
  return -1;
}

}  // namespace quenlith::ops::mesher::vol
