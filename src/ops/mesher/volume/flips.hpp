#pragma once
// The flips of the volume mesher: the local changes of records that keep the
// points and the region they fill, shared by boundary recovery and by the
// optimiser.
//   - 2-3: two records across a face become three around the segment
//     joining their apexes (valid when that segment crosses the face);
//   - edge removal (3-2, 4-4 and n to 2n - 4): the ring of records around an
//     edge becomes the pairs of records over a triangulation of the ring's
//     polygon, coned to the edge's two ends; the triangulation is chosen by
//     dynamic programming over the polygon's chains.
// No flip takes out a constrained face (an envelope face recovered), a held
// edge (an envelope edge recovered), or a face on the outside of what stands.
// Every record a flip makes is positive on the working and the true
// coordinates (WorkMesh::positive). A flip is planned first (a Move: the
// records out, the records in) and applied by WorkMesh::replace.
#include <cstdint>
#include <utility>
#include <span>
#include <vector>

#include "ops/mesher/volume/work_mesh.hpp"
#include "parallel/function_ref.hpp"

namespace quenlith::ops::mesher::vol {

struct Move {
  std::vector<Record> old;
  std::vector<Quad> made;
};

// Applies a move; returns the new records.
inline std::vector<Record> apply(WorkMesh& w, const Move& m) { return w.replace(m.old, m.made); }

// The moves of an attempt, to take them back when it fails: each step's old
// records and the records it made, by their vertices, and the records that
// hold those now (a step taken back makes new records for the old ones: the
// step that made one of those is told its new number, see Step::from; a
// record changed by another hand is found again by
// WorkMesh::record_holding).
struct Journal {
  // A place among the steps' made records: step, then index in its `made`.
  using Place = std::pair<std::uint32_t, std::uint32_t>;
  static constexpr Place kNowhere{~std::uint32_t{0}, ~std::uint32_t{0}};
  struct Step {
    std::vector<Quad> old, made;
    std::vector<Record> now;  // the records holding `made`, kept so as steps after it are taken back
    // Per old record, the place of the step still written down that made
    // it (kNowhere: none did): taking this step back makes it again, and
    // that step learns where it now is, so no star is searched.
    std::vector<Place> from;
    std::uint64_t word = 0;  // this step's share of `change`
  };
  std::vector<Step> steps;
  // What the steps kept changed, as one word: the exclusive or of a hash of
  // each record they took out and each record they made. A record made and
  // taken out again cancels, so the same records give the same word
  // whatever the way there: a sequence of steps that comes back to records
  // it had is seen (but for a collision of 64-bit hashes).
  std::uint64_t change = 0;

  // Applies the move and writes it down.
  void apply(WorkMesh& w, const Move& m);
  // Takes back every step after the first `keep`, last first.
  void undo(WorkMesh& w, std::size_t keep = 0);

 private:
  // Per record a step made (or made again in taking a later step back), its
  // place: stands while that step is written down and still holds it there
  // (records are not reused, so a place taken over by a later step does not
  // name the record). Records are numbered in the order they are made, so
  // those of the journal's steps are listed from the first of them on.
  std::vector<Place> made_at_;
  Record first_made_ = -1;
  Place place_of(Record r) const;
  void made_at(Record r, Place p);
};

// A hash of a record by its points, whatever their order.
std::uint64_t quad_hash(const Quad& q);

// The 2-3 flip across face k of record r, into `out`; false when it is not
// valid.
bool plan_flip23(const WorkMesh& w, Record r, int k, Move& out);

// The longest ring an edge removal triangulates.
inline constexpr std::size_t kMaxRing = 16;

// How an edge removal values its candidate triangulations: each made record
// gets a value; a triangulation is worth the least value of its records
// (`least`, to raise the worst record) or their sum (to count records, e.g.
// those a segment still meets, with values of -1 and 0). The best one
// wins; records that are not positive are never made.
enum class Worth : std::uint8_t { least, sum };
using RecordValue = parallel::FunctionRef<double(const Quad&)>;

// The removal of the edge (a, b), r a record holding it, the triangulation
// of its ring best by `value` and `worth`, into `out`; `best` receives its
// worth. False when the edge is held, is on the outside or on a constrained
// face, its ring is longer than kMaxRing, or no triangulation is valid.
// With `read`, the records of the ring it walked (with the held edges,
// everything it reads) are appended to it, whatever the answer.
bool plan_edge_removal(const WorkMesh& w, PointIndex a, PointIndex b, Record r, RecordValue value, Worth worth,
                       Move& out, double& best, std::vector<Record>* read = nullptr);

// plan_edge_removal in its two steps, for a caller that judges the ring's
// records before the triangulations are measured.
struct EdgeRing {
  std::vector<Record> records;  // about the edge, in ring order
  std::vector<PointIndex> ring;  // record i joins ring[i] and ring[i + 1]
};
// The ring of the edge (a, b) into `out`; false where the edge may not be
// removed (as plan_edge_removal). `read` as there.
bool removable_edge(const WorkMesh& w, PointIndex a, PointIndex b, Record r, EdgeRing& out,
                    std::vector<Record>* read = nullptr);
// Whether a record measuring a value may be made (see triangulate_ring).
using Kept = parallel::FunctionRef<bool(double)>;
// The best triangulation of the ring, as plan_edge_removal. With `kept`, a
// triangle whose two records are not both kept is no candidate: by
// Worth::least, a caller that would refuse any triangulation holding a record
// it does not keep gets the same answer, without measuring the rest.
bool triangulate_ring(const WorkMesh& w, PointIndex a, PointIndex b, const EdgeRing& edge, RecordValue value,
                      Worth worth, Move& out, double& best, const Kept* kept = nullptr);

// The longest half ring plan_edge_removal_through triangulates (the
// programme is cubic in it).
inline constexpr std::size_t kMaxHalfRing = 32;

// The removal of the edge (a, b), r a record holding it, whose ring holds x
// and y, into `out`: the ring's polygon triangulated through the chord
// (x, y), each of its halves on its own (so no bound kMaxRing on the whole
// ring, only kMaxHalfRing on each half). Where (a, b, x, y) lie on one
// plane, the edge (x, y) takes the place of (a, b) there, as a flip of a
// planar triangulation does. False when the edge is held, on a constrained
// face, or no such triangulation has every record positive.
bool plan_edge_removal_through(const WorkMesh& w, PointIndex a, PointIndex b, Record r, PointIndex x, PointIndex y,
                               Move& out);

// Removes the edge (a, b) by edge removal (the triangulation best by
// `value` and `worth`); where its ring allows none, first takes points out
// of the ring by 2-3 flips of the faces about the edge (the flip of the face
// (a, b, r) joins r's two neighbours on the ring), and where such a flip is
// blocked by the edge from a or b to r, removes that edge first, `level`
// levels down. Each flip tried spends one unit of `budget`; none is tried
// once it is spent. When the removal fails, the flips made on the way are
// taken back. Returns whether (a, b) is gone. With `journal`, what it made
// is written there too (for a caller that may take it all back). The points
// in `keep` stay on the ring: no 2-3 flip takes them out (a caller that
// needs the removal to join two of them).
bool flip_out_edge(WorkMesh& w, PointIndex a, PointIndex b, int level, RecordValue value, Worth worth,
                   std::int64_t& budget, Journal* journal = nullptr, std::span<const PointIndex> keep = {});

}  // namespace quenlith::ops::mesher::vol
