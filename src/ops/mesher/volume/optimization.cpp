#include "ops/mesher/volume/optimization.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <queue>
#include <utility>
#include <vector>

#include "ops/mesher/vec3.hpp"
#include "ops/mesher/volume/ascent.hpp"
#include "ops/mesher/volume/flips.hpp"
#include "ops/mesher/volume/measure.hpp"
#include "parallel/kept.hpp"
#include "parallel/pool.hpp"

namespace quenlith::ops::mesher::vol {

double optimization_measure(const WorkMesh& w, const Quad& q) {
  const Point3 &a = w.coords[q[0]], &b = w.coords[q[1]], &c = w.coords[q[2]], &d = w.coords[q[3]];
  if (!(orient3d_sign(a, b, c, d) > 0.0)) return -1.0;
  const double s = tet_shape(a, b, c, d);
  return s > 0.0 ? s : std::numeric_limits<double>::denorm_min();
}

namespace {

bool beats(double x, double y) noexcept { return x > y + kImproveMargin * std::fabs(y); }

// The least of a list of measures (+infinity for none).
double least(std::span<const double> v) noexcept {
  double m = std::numeric_limits<double>::infinity();
  for (const double x : v) m = std::min(m, x);
  return m;
}

// Buffers reused across calls on one thread, held through one pointer: the
// module's block of thread-local storage is small and fixed in size.
std::pair<std::vector<double>, std::vector<double>>* sorted_scratch() {
  thread_local const auto s = std::make_unique<std::pair<std::vector<double>, std::vector<double>>>();
  return s.get();
}

}  // namespace

bool improves(std::span<const double> made, std::span<const double> removed) {
  if (made.empty() || removed.empty()) return false;
  // Sorted, the first place compares the least of each: it mostly decides.
  const double m0 = least(made), r0 = least(removed);
  if (beats(m0, r0)) return true;
  if (beats(r0, m0)) return false;
  auto& [m, r] = *sorted_scratch();
  m.assign(made.begin(), made.end());
  r.assign(removed.begin(), removed.end());
  std::sort(m.begin(), m.end());
  std::sort(r.begin(), r.end());
  for (std::size_t i = 0; i < m.size() && i < r.size(); ++i) {
    if (beats(m[i], r[i])) return true;
    if (beats(r[i], m[i])) return false;
  }
  return false;
}

namespace {

constexpr PointIndex kNoPoint = 0xffffffffu;
// The most records an insertion's cavity takes (before it is cut back to
// what its point sees): a bad record's neighbourhood, not a region to mesh.
constexpr std::size_t kMaxInsertionCavity = 40;
// The most times one point is smoothed: each time its star rises by the
// margin at least, but past the worst record (ties broken by the next) a
// star can creep up by margins for long.
constexpr std::uint8_t kMaxSmoothings = 4;
// The most records looked at per record below the target at the start:
// keeps the stage linear in the bad records whatever near-ties pass.
constexpr std::int64_t kTriesPerRecord = 8;
// The looks every mesh may take beyond that, however few its bad records.
constexpr std::int64_t kLooksAtLeast = 1024;
// The looks are also judged in passes, a pass being as many looks as records
// were below the target at the start, plus kLooksAtLeast: the stage stops
// once two passes have not raised the worst records (kWorstShare of those
// below the target at the start, at least kWorstAtLeast) by a factor of
// kPassGain in their geometric mean, nor raised the worst one. Where the
// worst is fixed, the records above it still creep up by margins (a few per
// cent a pass on counterbores, holed plates and the bracket, over six
// passes); a chain of moves about a worst record raises it and its
// neighbours by whole factors, with a pause of a pass at most between
// them on the fanned caps and the jittered boxes. The passes of a small mesh
// are longer than its bad records: a jittered box of a few hundred records
// pauses for a thousand looks before its worst rises three hundred times.
constexpr std::size_t kWorstShare = 100;
constexpr std::size_t kWorstAtLeast = 8;
constexpr double kPassGain = 1.1;
// Where the worst record measures at least this, one pass that raises
// neither ends the looks, and after the first pass, a quarter of a pass.
// The pauses of a pass between a chain's moves were met only where the
// worst is far lower (the fanned caps at 1e-13, the jittered boxes at 1e-5
// to 3e-4, the revolved vase at 2e-3); above it the looks after the first
// pass add to the records near the target alone (the 10^6-cell sphere's
// second and third passes, half the optimiser's time, left its worst as
// it was).
constexpr double kSettledWorst = 1e-2;
// The budget of looks covers this many passes at least: the rule above
// judges a pass against the one two before, from the third on, and a budget
// of fewer passes ended a small mesh's looks before the rule could see its
// chains rise (a jittered box of 500 records, 305 below the target, spent
// its 3 464 looks with its worst at 4.7e-6; with 4 488 it reached 2.4e-4).
constexpr std::int64_t kPassesAtLeast = 4;
// The target of a record about a point recovery put in (and suppression
// moved inside): such a point carries no size asked for, and records about
// it are looked at until they are as good as a lattice's (0.272, the Kuhn
// tetrahedron), which the moves about it, its removal among them, most
// often reach.
constexpr double kRecoveredTarget = 0.3;
// Once the looks end, the worst records (kPolishRecords of them) are looked
// at again, their points' failures and caps forgotten, in rounds while a
// round raises the worst (kPolishRounds at most). Over the 974 envelopes
// of the targets' bench, 8 records raised the worst by a tenth or more on
// 79 and 32 records on 88, none lower, at no cost the bench could see.
constexpr std::size_t kPolishRecords = 32;
constexpr int kPolishRounds = 16;
// The records queued that are planned ahead at once, side by side.
constexpr std::size_t kPlannedAhead = 256;
// The records per block of the scans over every record.
constexpr std::size_t kScanBlock = 4096;

// The cone of p's record q over its face opposite p.
Cone cone_of(const WorkMesh& w, const Quad& q, PointIndex p) {
  Quad t = q;
  const auto k = static_cast<std::size_t>(std::find(t.begin(), t.end(), p) - t.begin());
  // p last; an odd permutation is undone by a second swap.
  if (k != 3) {
    std::swap(t[k], t[3]);
    std::swap(t[0], t[1]);
  }
  return cone_over(w.coords[t[0]], w.coords[t[1]], w.coords[t[2]]);
}

// Stamps per entry (record or point): which pass last took it.
struct Marks {
  std::vector<std::uint32_t> of;
  std::uint32_t now = 0;
  // A stamp no entry carries yet, `of` sized to n entries.
  std::uint32_t next(std::size_t n) {
    if (of.size() < n) of.resize(n, 0);
    if (++now == 0) {
      std::fill(of.begin(), of.end(), 0);
      now = 1;
    }
    return now;
  }
};

// Where a planned insertion's new point stands in the quads it makes: the
// point gets its index only when the move is applied.
constexpr PointIndex kPlanned = kNoPoint - 1;

// A move planned on a frozen mesh: what it takes out and makes, and the
// failures met on the way (each stands until a record about its point
// changes).
struct Plan {
  enum class Kind : std::uint8_t { none, replace, smooth, insert, remove };
  Kind kind = Kind::none;
  std::vector<Record> old;
  std::vector<Quad> made;  // replace, remove, insert (the new point as kPlanned)
  std::vector<double> measures;  // of made; smooth: of old with the point moved
  PointIndex point = kNoPoint;  // smooth: the point moved; remove: the point taken out
  Vec3 at{0.0, 0.0, 0.0};  // smooth: its new place; insert: the new point's
  // Points whose stars hold every record the plan read: it stands while
  // none of them has changed (filled only when asked for; see plan).
  std::vector<PointIndex> reads;
  std::vector<PointIndex> smooth_failed, remove_failed;
  // The records the flips and the insertions read (whatever their answer):
  // where every move fails, each kind fails again while those stand.
  std::vector<Record> flips_read, insert_read;
};

// The lists one plan uses, reused on one thread, held through one pointer:
// the module's block of thread-local storage is small and fixed in size.
struct PlanScratch {
  std::vector<Record> star, cavity, seeds, best_cavity;
  Vec3 best_point{0.0, 0.0, 0.0};
  std::vector<std::array<std::int8_t, 4>> sees;
  std::vector<Quad> made, best_made;
  std::vector<double> made_q, old_q, best_q;
  std::vector<Cone> cones;
  std::vector<PointIndex> ring;
  EdgeRing edge;
  Move move, best_move;
  Marks records;   // per record: the star or cavity that last took it
  Marks read;      // per point: the plan that last listed it as read
  Marks boundary;  // per point: the cavity boundary that last held it
  Marks listed;    // per point: the star ring that last listed it
};
PlanScratch& plan_scratch() {
  thread_local const auto s = std::make_unique<PlanScratch>();
  return *s;
}

class Optimizer {
 public:
  Optimizer(WorkMesh& w, const store::InterruptCheck& interrupt, PointIndex kept_from, PointIndex kept_to)
      : w_(w), interrupt_(interrupt), kept_from_(kept_from), kept_to_(kept_to) {}
  void run();

 private:
  using Entry = std::pair<double, Record>;
  class Planner;

  WorkMesh& w_;
  const store::InterruptCheck& interrupt_;
  PointIndex kept_from_, kept_to_;  // points never removed (see optimize)
  std::vector<double> quality_;  // per record: its measure (+infinity for dead ones)
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
  std::vector<std::uint64_t> changed_;  // per point: the move that last changed a record about it
  std::vector<std::uint8_t> smoothed_;  // per point: the times it was moved
  // Per point: the move count when smoothing it, or taking it out, last
  // failed (kNever: not tried). Tried again only once its star has changed.
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  std::vector<std::uint64_t> smooth_failed_, remove_failed_;
  // Per record: the move count when every move last failed on it. A record
  // queued twice (made worse, then looked at again before the first entry
  // came up) is not looked at again until a record about one of its points
  // has changed: every move it tries reads only those.
  std::vector<std::uint64_t> record_failed_;
  bool record_failed_before(Record r) const {
    const auto i = static_cast<std::size_t>(r);
    if (i >= record_failed_.size() || record_failed_[i] == kNever) return false;
    const Quad& v = w_.mesh.tet(r).v;
    return std::none_of(v.begin(), v.end(), [&](PointIndex p) { return p < changed_.size() && changed_[p] > record_failed_[i]; });
  }
  bool failed_before(const std::vector<std::uint64_t>& failed, PointIndex p) const {
    return p < failed.size() && failed[p] != kNever && (p >= changed_.size() || changed_[p] <= failed[p]);
  }
  void fail(std::vector<std::uint64_t>& failed, PointIndex p, std::uint64_t when) {
    if (p >= failed.size()) failed.resize(p + 1, kNever);
    failed[p] = when;
  }
  std::uint64_t moves_ = 0;

  // Per record: the move count when it was taken out or one of its points
  // moved. A record whose slot is unspoilt reads the same as it did: same
  // points, same places, same links (a link changes only with the record
  // across, which is then taken out).
  std::vector<std::uint64_t> spoilt_;
  void spoil(Record r) { spoilt_[static_cast<std::size_t>(r)] = moves_; }
  bool unspoilt(std::span<const Record> read, std::uint64_t since) const {
    return std::all_of(read.begin(), read.end(), [&](Record s) { return spoilt_[static_cast<std::size_t>(s)] <= since; });
  }
  // The records the flips and the insertions read on the last look at a
  // record where every move failed, and when. A record is looked at again
  // once a record about one of its points has changed, but the flips read
  // only the records about its edges, and an insertion only its cavity and
  // what borders it: while those are unspoilt, that kind fails again.
  struct FailedLook {
    std::uint64_t at = 0;
    std::vector<Record> flips, insert;
  };
  static constexpr std::uint32_t kNoLook = ~std::uint32_t{0};
  std::vector<std::uint32_t> failed_look_;  // per record: its entry in failed_looks_, or kNoLook
  std::vector<FailedLook> failed_looks_;
  std::vector<std::uint32_t> free_looks_;  // entries of records taken out, for reuse
  const FailedLook* failed_look(Record r) const {
    const auto i = static_cast<std::size_t>(r);
    return i < failed_look_.size() && failed_look_[i] != kNoLook ? &failed_looks_[failed_look_[i]] : nullptr;
  }
  void remember_failure(Record r, const Plan& m);
  void forget_failure(Record r) {
    const auto i = static_cast<std::size_t>(r);
    if (i >= failed_look_.size() || failed_look_[i] == kNoLook) return;
    free_looks_.push_back(failed_look_[i]);
    failed_look_[i] = kNoLook;
  }

  // The target of a record: higher about a point recovery put in (see
  // kRecoveredTarget).
  double target(const Quad& v) const {
    for (const PointIndex p : v)
      if (p >= w_.first_added && p < kept_from_) return kRecoveredTarget;
    return kOptimizationTarget;
  }
  // Whether record r is below the target and a move could still raise it:
  // not yet at the most its faces on the envelope allow (no move changes
  // those, and the record that ends on such a face measures no more).
  bool below(Record r) const {
    const double q = quality_[static_cast<std::size_t>(r)];
    const Tet& t = w_.mesh.tet(r);
    if (!(q < target(t.v))) return false;
    for (int k = 0; k < 4; ++k)
      if (t.c[k] && !beats(best_on(w_, t.face(k)), q)) return false;
    return true;
  }
  // The most any record on the face f measures, whatever its apex.
  static double best_on(const WorkMesh& w, const Tri& f) {
    const Vec3 &a = w.coords[f[0]], &b = w.coords[f[1]], &c = w.coords[f[2]];
    const double l2 = std::max({dot(sub(b, a), sub(b, a)), dot(sub(c, a), sub(c, a)), dot(sub(c, b), sub(c, b))});
    return kSqrt2 * norm(cross(sub(b, a), sub(c, a))) / l2;
  }
  void push(Record r) {
    if (below(r)) queue_.push({quality_[static_cast<std::size_t>(r)], r});
  }
  void touch(const Quad& q) {
    for (const PointIndex v : q) {
      if (v >= changed_.size()) changed_.resize(v + 1, 0);
      changed_[v] = moves_;
    }
  }
  void set_point(PointIndex p, const Vec3& truth) {
    w_.coords[p] = truth;
    w_.mesh.points[p] = w_.frame.to_work(truth);
  }
  void commit(std::span<const Record> old, std::span<const Quad> made, std::span<const double> measures);
  void apply(const Plan& m);
  std::pair<double, double> worst_records(std::size_t k) const;

  // The looks the stage may still take, and its passes (see kLooksAtLeast).
  class Budget;
  // The records taken from the queue and planned ahead, side by side.
  struct Ahead {
    std::vector<Entry> pending;         // in queue order
    std::vector<std::uint8_t> planned;  // per pending entry: whether it was planned ahead
    std::vector<Plan> plans;
    std::size_t next = 0;
    std::uint64_t planned_at = 0;  // moves_ when the pending entries were planned
    std::vector<std::size_t> to_plan;  // the pending entries planned ahead
  };
  std::size_t measure_and_queue();
  void plan_ahead(Ahead& ahead, const Budget& budget, parallel::Crew* crew);
  void looks(Budget& budget, Ahead& ahead, Planner& here, Plan& now, parallel::Crew* crew);
  bool next_entry(Ahead& ahead, Entry& e, std::size_t& i);
  bool requeue_stuck(std::vector<std::pair<Record, std::uint64_t>>& stuck, Budget& budget);
  void polish(Planner& here, Plan& now);
  // Whether point p was put in by recovery or by a move: not the
  // envelope's, the lattice's or refinement's (those carry the size).
  bool carries_no_size(PointIndex p) const { return p >= w_.first_added && !(p >= kept_from_ && p < kept_to_); }
  std::vector<Record> worst_live(std::size_t k) const;
  // The live records below their target that a move could still raise, in
  // record order (scanned in parallel: each record's answer is its own).
  std::vector<Entry> below_target() const {
    return parallel::gather_in_order<Entry>(quality_.size(), kScanBlock, [&](std::size_t r, std::vector<Entry>& out) {
      if (!w_.mesh.tets[r].dead && below(static_cast<Record>(r))) out.push_back({quality_[r], static_cast<Record>(r)});
    });
  }
};

// Plans the best move for one record on the mesh as it stands, changing
// nothing: many plan side by side, each on its own thread's scratch.
class Optimizer::Planner {
 public:
  Planner(const Optimizer& o, PlanScratch& s)
      : o_(o), w_(o.w_), quality_(o.quality_), star_(s.star), cavity_(s.cavity), seeds_(s.seeds),
        best_cavity_(s.best_cavity), best_point_(s.best_point), sees_(s.sees), made_(s.made),
        best_made_(s.best_made), made_q_(s.made_q), old_q_(s.old_q), best_q_(s.best_q), cones_(s.cones),
        ring_(s.ring), edge_(s.edge), move_(s.move), best_move_(s.best_move), records_(s.records),
        read_marks_(s.read), boundary_(s.boundary), ring_marks_(s.listed) {}
  // The first kind of move on r that passes the rule, its best candidate,
  // into `out` (Kind::none: none passes). With `reads`, the points of every
  // record it read go to out.reads.
  void plan(Record r, Plan& out, bool reads = false);

 private:
  const Optimizer& o_;
  const WorkMesh& w_;
  const std::vector<double>& quality_;
  std::vector<Record>&star_, &cavity_, &seeds_, &best_cavity_;
  Vec3& best_point_;
  // Per record of cavity_: whether the cone from the point over each face is
  // positive (-1: not tested yet). The cut back rescans the cavity after
  // each cut; a face's answer does not change, only whether it bounds.
  std::vector<std::array<std::int8_t, 4>>& sees_;
  std::vector<Quad>&made_, &best_made_;
  std::vector<double>&made_q_, &old_q_, &best_q_;
  std::vector<Cone>& cones_;
  std::vector<PointIndex>& ring_;
  EdgeRing& edge_;
  Move &move_, &best_move_;
  Marks &records_, &read_marks_, &boundary_, &ring_marks_;
  Plan* out_ = nullptr;
  bool reads_ = false;
  // The points of q join out_->reads, each once.
  void read_points(const Quad& q) {
    for (const PointIndex v : q)
      if (read_marks_.of[v] != read_marks_.now) {
        read_marks_.of[v] = read_marks_.now;
        out_->reads.push_back(v);
      }
  }
  // A record an insertion reads: logged with the insertion's reads; its
  // points join out_->reads (an insertion's cavity grows beyond the stars of
  // its record's points).
  void read(Record n) {
    out_->insert_read.push_back(n);
    if (reads_) read_points(w_.mesh.tet(n).v);
  }

  // A stamp no record carries yet.
  std::uint32_t next_stamp() { return records_.next(w_.mesh.tets.size()); }
  // Point p of the records taken at x (truth) and xw (working), the others
  // where they stand: the tests a move makes before it is applied.
  bool positive_at(const Quad& q, PointIndex p, const Point3& xw, const Vec3& x) const {
    const auto work = [&](PointIndex v) -> const Point3& { return v == p ? xw : w_.mesh.points[v]; };
    if (!(orient3d_sign(work(q[0]), work(q[1]), work(q[2]), work(q[3])) > 0.0)) return false;
    if (!w_.pruned) return true;
    for (const PointIndex v : q)
      if (v != p && w_.on_surface[v]) return true;
    if (p != kPlanned && w_.on_surface[p]) return true;
    const auto truth = [&](PointIndex v) -> const Vec3& { return v == p ? x : w_.coords[v]; };
    return orient3d_sign(truth(q[0]), truth(q[1]), truth(q[2]), truth(q[3])) > 0.0;
  }
  double measure_at(const Quad& q, PointIndex p, const Vec3& x) const {
    const auto truth = [&](PointIndex v) -> const Vec3& { return v == p ? x : w_.coords[v]; };
    const Vec3 &a = truth(q[0]), &b = truth(q[1]), &c = truth(q[2]), &d = truth(q[3]);
    if (!(orient3d_sign(a, b, c, d) > 0.0)) return -1.0;
    const double s = tet_shape(a, b, c, d);
    return s > 0.0 ? s : std::numeric_limits<double>::denorm_min();
  }
  void old_measures(std::span<const Record> records, std::vector<double>& out) const {
    out.clear();
    for (const Record r : records) out.push_back(quality_[static_cast<std::size_t>(r)]);
  }
  // Whether records on the faces opposite p in `quads` could beat the
  // worst of `old`: a point moved over fixed faces never does better than
  // the best each face allows.
  bool within_reach(std::span<const Quad> quads, PointIndex p, std::span<const double> old) const {
    const double floor = least(old);
    for (const Quad& q : quads) {
      const auto k = static_cast<int>(std::find(q.begin(), q.end(), p) - q.begin());
      Tri f{};
      for (int i = 0, j = 0; i < 4; ++i)
        if (i != k) f[static_cast<std::size_t>(j++)] = q[static_cast<std::size_t>(i)];
      if (beats(floor, best_on(w_, f))) return false;
    }
    return true;
  }
  // The best candidate of a move's kind so far: taken only when it passes
  // the rule, and kept only when its worst record beats the one kept.
  struct Best {
    bool found = false;
    double worst = 0.0;
  };
  // Whether the candidate just measured (made_q_ against old_q_) is the new
  // best; its measures then go to best_q_.
  bool keep_if_best(Best& best) {
    if (!improves(made_q_, old_q_)) return false;
    const double m = least(made_q_);
    if (best.found && !(m > best.worst)) return false;
    best = {true, m};
    best_q_ = made_q_;
    return true;
  }
  // The points of the records in star_ but p, sorted, into ring_.
  // Each point comes in several records of the star: marked once, then the
  // few distinct ones sorted.
  void star_ring(PointIndex p) {
    ring_.clear();
    const std::uint32_t listed = ring_marks_.next(w_.mesh.points.size());
    for (const Record r : star_)
      for (const PointIndex v : w_.mesh.tet(r).v)
        if (v != p && ring_marks_.of[v] != listed) {
          ring_marks_.of[v] = listed;
          ring_.push_back(v);
        }
    std::sort(ring_.begin(), ring_.end());
  }
  // The move found: it takes out `old` and makes `made` measuring `measures`.
  void found(Plan::Kind kind, std::span<const Record> old, std::span<const Quad> made, std::span<const double> measures) {
    out_->kind = kind;
    out_->old.assign(old.begin(), old.end());
    out_->made.assign(made.begin(), made.end());
    out_->measures.assign(measures.begin(), measures.end());
  }
  bool try_flips(Record r);
  bool smooth_point(PointIndex p);
  bool remove_point(PointIndex p);
  bool try_insert(Record r);
  void split_across(Record r, Best& best);
  bool insert_at(std::span<const Record> seeds, const Vec3& x, Best* plan = nullptr);
  // The steps of insert_at: the cavity (its records stamped `taken`) grown,
  // cut back, its vertices kept on its boundary (made_ its cones).
  void grow_insertion_cavity(std::span<const Record> seeds, const Point3& xw, std::uint32_t taken);
  int cut_unseen(std::size_t& held, std::uint32_t taken, const Point3& xw, const Vec3& x);
  int keep_vertices(std::size_t held, std::uint32_t taken);
  bool cut_back_insertion(std::size_t held, std::uint32_t taken, const Point3& xw, const Vec3& x);
  // The records about p into star_, by their links across the faces that
  // hold p; false when one of those is on the surface (p is not inside).
  bool inner_star(PointIndex p);
};

void Optimizer::commit(std::span<const Record> old, std::span<const Quad> made, std::span<const double> measures) {
  ++moves_;
  for (const Record r : old) {
    touch(w_.mesh.tet(r).v);
    quality_[static_cast<std::size_t>(r)] = std::numeric_limits<double>::infinity();
    spoil(r);
    forget_failure(r);
  }
  const std::vector<Record> fresh = w_.replace(old, made);
  if (quality_.size() < w_.mesh.tets.size()) quality_.resize(w_.mesh.tets.size(), std::numeric_limits<double>::infinity());
  if (spoilt_.size() < w_.mesh.tets.size()) spoilt_.resize(w_.mesh.tets.size(), 0);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    quality_[static_cast<std::size_t>(fresh[i])] = measures[i];
    touch(made[i]);
    push(fresh[i]);
  }
}

void Optimizer::apply(const Plan& m) {
  switch (m.kind) {
    case Plan::Kind::none:
      return;
    case Plan::Kind::replace:
      commit(m.old, m.made, m.measures);
      return;
    case Plan::Kind::remove:
      commit(m.old, m.made, m.measures);
      w_.anchor[m.point] = -1;
      return;
    case Plan::Kind::insert: {
      const PointIndex p = w_.add_point(w_.frame.to_work(m.at), m.at);
      std::vector<Quad> made = m.made;
      for (Quad& q : made)
        for (PointIndex& v : q)
          if (v == kPlanned) v = p;
      commit(m.old, made, m.measures);
      return;
    }
    case Plan::Kind::smooth: {
      set_point(m.point, m.at);
      ++moves_;
      if (m.point >= smoothed_.size()) smoothed_.resize(m.point + 1, 0);
      ++smoothed_[m.point];
      for (std::size_t i = 0; i < m.old.size(); ++i) {
        quality_[static_cast<std::size_t>(m.old[i])] = m.measures[i];
        spoil(m.old[i]);
        touch(w_.mesh.tet(m.old[i]).v);
        push(m.old[i]);
      }
      return;
    }
  }
}

void Optimizer::remember_failure(Record r, const Plan& m) {
  const auto i = static_cast<std::size_t>(r);
  if (failed_look_.size() <= i) failed_look_.resize(w_.mesh.tets.size(), kNoLook);
  if (failed_look_[i] == kNoLook) {
    if (free_looks_.empty()) {
      failed_look_[i] = static_cast<std::uint32_t>(failed_looks_.size());
      failed_looks_.emplace_back();
    } else {
      failed_look_[i] = free_looks_.back();
      free_looks_.pop_back();
    }
  }
  FailedLook& f = failed_looks_[failed_look_[i]];
  f.at = moves_;
  f.flips = m.flips_read;
  f.insert = m.insert_read;
}

bool Optimizer::Planner::inner_star(PointIndex p) {
  star_.clear();
  const Record r0 = p < w_.anchor.size() ? w_.anchor[p] : -1;
  if (r0 < 0 || w_.mesh.tet(r0).dead) return false;
  next_stamp();
  star_.push_back(r0);
  records_.of[static_cast<std::size_t>(r0)] = records_.now;
  for (std::size_t i = 0; i < star_.size(); ++i) {
    const Tet& t = w_.mesh.tet(star_[i]);
    for (int k = 0; k < 4; ++k) {
      if (t.v[k] == p) continue;
      const Record n = t.n[k];
      if (n < 0) return false;
      if (records_.of[static_cast<std::size_t>(n)] == records_.now) continue;
      records_.of[static_cast<std::size_t>(n)] = records_.now;
      star_.push_back(n);
    }
  }
  return true;
}

bool Optimizer::Planner::try_flips(Record r) {
  const Tet t = w_.mesh.tet(r);
  // Every record a flip makes has passed WorkMesh::positive, which tests
  // the true orientation where no point of it is on the surface: the
  // measure need not test it again.
  const auto value = [this](const Quad& q) {
    if (!w_.pruned || w_.on_surface[q[0]] || w_.on_surface[q[1]] || w_.on_surface[q[2]] || w_.on_surface[q[3]])
      return optimization_measure(w_, q);
    const double s = tet_shape(w_.coords[q[0]], w_.coords[q[1]], w_.coords[q[2]], w_.coords[q[3]]);
    return s > 0.0 ? s : std::numeric_limits<double>::denorm_min();
  };
  Best best;
  // A move whose made records have one below the worst it takes out never
  // passes: it is dropped before its records are all measured.
  auto consider = [&] {
    old_measures(move_.old, old_q_);
    const double floor = least(old_q_);
    made_q_.clear();
    for (const Quad& q : move_.made) {
      made_q_.push_back(value(q));
      if (beats(floor, made_q_.back())) return;
    }
    if (keep_if_best(best)) best_move_ = move_;
  };
  std::vector<Record>& read = out_->flips_read;
  read.push_back(r);
  for (int k = 0; k < 4; ++k) {
    if (t.n[k] >= 0) read.push_back(t.n[k]);
    if (plan_flip23(w_, r, k, move_)) consider();
  }
  // An edge removal passes only where no record it makes is beaten by the
  // worst of its ring: the triangulations are measured against that bound.
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) {
      if (!removable_edge(w_, t.v[i], t.v[j], r, edge_, &read)) continue;
      old_measures(edge_.records, old_q_);
      const double floor = least(old_q_);
      const auto keep = [floor](double m) { return !beats(floor, m); };
      const Kept kept(keep);
      double worth = 0.0;
      if (triangulate_ring(w_, t.v[i], t.v[j], edge_, value, Worth::least, move_, worth, &kept)) consider();
    }
  if (!best.found) return false;
  found(Plan::Kind::replace, best_move_.old, best_move_.made, best_q_);
  return true;
}

bool Optimizer::Planner::smooth_point(PointIndex p) {
  if (!w_.movable(p)) return false;
  if (p < o_.smoothed_.size() && o_.smoothed_[p] >= kMaxSmoothings) return false;
  if (!inner_star(p)) return false;
  cones_.clear();
  for (const Record r : star_) cones_.push_back(cone_of(w_, w_.mesh.tet(r).v, p));
  star_ring(p);
  old_measures(star_, old_q_);
  made_.clear();
  for (const Record r : star_) made_.push_back(w_.mesh.tet(r).v);
  if (!within_reach(made_, p, old_q_)) return false;
  const Vec3 x0 = w_.coords[p];
  Vec3 centre{0.0, 0.0, 0.0};
  double shortest = std::numeric_limits<double>::infinity();
  for (const PointIndex v : ring_) {
    const Vec3& y = w_.coords[v];
    centre = {centre[0] + y[0], centre[1] + y[1], centre[2] + y[2]};
    shortest = std::min(shortest, norm(sub(y, x0)));
  }
  centre = scaled(centre, 1.0 / static_cast<double>(ring_.size()));
  // The ascent from the point or from the centre of its ring (where a point
  // pressed against a face has its best chance), whichever starts higher.
  double near_centre = std::numeric_limits<double>::infinity();
  for (const PointIndex v : ring_) near_centre = std::min(near_centre, norm(sub(w_.coords[v], centre)));
  const bool from_centre = worst_of(cones_, centre) > worst_of(cones_, x0);
  double worst = 0.0;
  const Vec3 y = from_centre ? ascend(cones_, centre, 0.5 * near_centre, worst) : ascend(cones_, x0, 0.5 * shortest, worst);
  if (y == x0) return false;
  // The star measured with the point at y, the mesh untouched.
  const Point3 yw = w_.frame.to_work(y);
  made_q_.clear();
  for (const Quad& q : made_) {
    if (!positive_at(q, p, yw, y)) return false;
    made_q_.push_back(measure_at(q, p, y));
  }
  if (!improves(made_q_, old_q_)) return false;
  out_->kind = Plan::Kind::smooth;
  out_->old = star_;
  out_->measures = made_q_;
  out_->point = p;
  out_->at = y;
  return true;
}

bool Optimizer::Planner::remove_point(PointIndex p) {
  // Lattice points and those kept stay (see the header); envelope points never go.
  if (p < w_.first_added || (p >= o_.kept_from_ && p < o_.kept_to_)) return false;
  if (!inner_star(p)) return false;
  star_ring(p);
  old_measures(star_, old_q_);
  const double floor = least(old_q_);
  Best best;
  // The star coned again from each neighbour v: the records holding v go,
  // the others trade p for v. Positive everywhere, they fill the star. A
  // cone below the worst of the star, or no better than the best kept,
  // fails the candidate whatever the others: the rest go unmeasured.
  for (const PointIndex v : ring_) {
    made_.clear();
    made_q_.clear();
    bool valid = true;
    for (const Record r : star_) {
      const Tet& t = w_.mesh.tet(r);
      if (t.has(v)) continue;
      Quad q = t.v;
      for (PointIndex& x : q)
        if (x == p) x = v;
      if (!w_.positive(q)) {
        valid = false;
        break;
      }
      const double m = optimization_measure(w_, q);
      if (beats(floor, m) || (best.found && !(m > best.worst))) {
        valid = false;
        break;
      }
      made_.push_back(q);
      made_q_.push_back(m);
    }
    if (!valid) continue;
    if (keep_if_best(best)) best_made_ = made_;
  }
  if (!best.found) return false;
  found(Plan::Kind::remove, star_, best_made_, best_q_);
  out_->point = p;
  return true;
}

bool Optimizer::Planner::try_insert(Record r) {
  // First the record's centroid.
  read(r);
  const Tet t = w_.mesh.tet(r);
  Vec3 c{0.0, 0.0, 0.0};
  for (const PointIndex v : t.v) c = add(c, w_.coords[v]);
  c = scaled(c, 0.25);
  seeds_.assign(1, r);
  if (insert_at(seeds_, c)) return true;
  const bool two = std::count(t.c.begin(), t.c.end(), true) == 2;
  const bool flat = quality_[static_cast<std::size_t>(r)] < kFlatShape;
  if (!two && !flat) return false;
  // Then points off its plane on the side of its open faces (it may hold
  // no point that sees its faces): the centroid of the vertices of it and
  // of the records across them, then halfway from its centroid to each apex
  // across them. A record flat but for rounding, or not positive in truth,
  // must go: for one with two faces, the removal of its edge across them is
  // tried too, and the best insertion of all is made; for the others, the
  // first that passes the rule.
  Best best;
  Best* plan = flat ? &best : nullptr;
  if (two && flat) split_across(r, best);
  seeds_.assign(1, r);
  Vec3 x = scaled(c, 4.0);
  std::size_t n = 4;
  for (int k = 0; k < 4; ++k) {
    if (t.n[k] < 0 || t.c[k]) continue;
    read(t.n[k]);
    for (const PointIndex v : w_.mesh.tet(t.n[k]).v) x = add(x, w_.coords[v]);
    n += 4;
  }
  if (n > 4 && insert_at(seeds_, scaled(x, 1.0 / static_cast<double>(n)), plan) && !plan) return true;
  for (int k = 0; k < 4; ++k) {
    if (t.n[k] < 0 || t.c[k]) continue;
    for (const PointIndex v : w_.mesh.tet(t.n[k]).v)
      if (!t.has(v) && insert_at(seeds_, scaled(add(c, w_.coords[v]), 0.5), plan) && !plan) return true;
  }
  if (!best.found) return false;
  found(Plan::Kind::insert, best_cavity_, best_made_, best_q_);
  out_->at = best_point_;
  return true;
}

void Optimizer::Planner::split_across(Record r, Best& best) {
  // The record has two faces on the envelope, so its four points are the
  // envelope's and no move but its removal changes it. Flat but for
  // rounding (two faces of a planar quad whose corners rounding bent
  // apart), it spans nearly a half-turn about its edge across those faces,
  // which lies in their plane: no point near that edge sees both the
  // record's faces and those of the records on its other side. So the edge
  // goes: every record about it, the point halfway from the edge's middle
  // to the centroid of the rest of its ring (a point on the edge sees every
  // face about it; one moved towards the ring sees the quad's two triangles
  // too).
  const Tet& t = w_.mesh.tet(r);
  int i = 0;
  while (!t.c[i]) ++i;
  int j = i + 1;
  while (!t.c[j]) ++j;
  // Faces i and j are on the envelope; the edge across them joins their
  // apexes, vertices i and j.
  const PointIndex b = t.v[static_cast<std::size_t>(i)], d = t.v[static_cast<std::size_t>(j)];
  const bool closed = w_.edge_ring(b, d, r, seeds_, ring_);
  for (const Record s : seeds_) read(s);
  if (!closed || seeds_.size() < 3) return;
  Vec3 far{0.0, 0.0, 0.0};
  std::size_t n = 0;
  for (const PointIndex v : ring_) {
    if (t.has(v)) continue;
    far = add(far, w_.coords[v]);
    ++n;
  }
  if (n == 0) return;
  const Vec3 mid = scaled(add(w_.coords[b], w_.coords[d]), 0.5);
  insert_at(seeds_, scaled(add(mid, scaled(far, 1.0 / static_cast<double>(n))), 0.5), &best);
}

// Plans a point at x in `seeds` and the records about them whose spheres
// hold it, cut back until it sees their boundary (the seeds among them),
// smoothed in its cones. With `plan`, the insertion is kept (best_cavity_,
// best_made_, best_q_, best_point_) when it passes the rule and beats the
// one kept; without, it is the move found when it passes the rule.
bool Optimizer::Planner::insert_at(std::span<const Record> seeds, const Vec3& x, Best* plan) {
  const PointIndex p = kPlanned;
  const std::uint32_t taken = next_stamp();
  const Point3 xw = w_.frame.to_work(x);
  grow_insertion_cavity(seeds, xw, taken);
  if (!cut_back_insertion(seeds.size(), taken, xw, x)) return false;
  old_measures(cavity_, old_q_);
  if (!within_reach(made_, p, old_q_)) return false;
  // The point smoothed in its cones.
  cones_.clear();
  double shortest = std::numeric_limits<double>::infinity();
  for (const Quad& q : made_) {
    cones_.push_back(cone_of(w_, q, p));
    for (const PointIndex v : q)
      if (v != p) shortest = std::min(shortest, norm(sub(w_.coords[v], x)));
  }
  // No place of the point passes where the bound on its cones' worst is
  // beaten by the cavity's worst: the ascent is spared (see cones_bound).
  const double floor = least(old_q_);
  if (beats(floor, cones_bound(cones_, floor / (1.0 + kImproveMargin)))) return false;
  double worst = 0.0;
  const Vec3 y = ascend(cones_, x, 0.5 * shortest, worst);
  const Point3 yw = w_.frame.to_work(y);
  // A cone below the worst of the cavity (or no better than the best kept)
  // fails the insertion whatever the others.
  made_q_.clear();
  for (const Quad& q : made_) {
    if (!positive_at(q, p, yw, y)) return false;
    const double m = measure_at(q, p, y);
    if (beats(floor, m) || (plan && plan->found && !(m > plan->worst))) return false;
    made_q_.push_back(m);
  }
  if (plan) {
    if (!keep_if_best(*plan)) return false;
    best_cavity_ = cavity_;
    best_made_ = made_;
    best_point_ = y;
    return true;
  }
  if (!improves(made_q_, old_q_)) return false;
  found(Plan::Kind::insert, cavity_, made_, made_q_);
  out_->at = y;
  return true;
}

// The seeds and the records about them whose spheres hold the point (xw,
// working), across open faces, at most kMaxInsertionCavity.
void Optimizer::Planner::grow_insertion_cavity(std::span<const Record> seeds, const Point3& xw,
                                               std::uint32_t taken) {
  cavity_.assign(seeds.begin(), seeds.end());
  for (const Record r : seeds) records_.of[static_cast<std::size_t>(r)] = taken;
  for (std::size_t i = 0; i < cavity_.size(); ++i) {
    const Tet& c = w_.mesh.tet(cavity_[i]);
    for (int k = 0; k < 4; ++k) {
      const Record n = c.n[k];
      if (n < 0 || c.c[k] || cavity_.size() >= kMaxInsertionCavity ||
          records_.of[static_cast<std::size_t>(n)] == taken)
        continue;
      read(n);
      const Quad& v = w_.mesh.tet(n).v;
      if (insphere_sign(w_.point(v[0]), w_.point(v[1]), w_.point(v[2]), w_.point(v[3]), xw) > 0.0) {
        cavity_.push_back(n);
        records_.of[static_cast<std::size_t>(n)] = taken;
      }
    }
  }
  sees_.assign(cavity_.size(), {-1, -1, -1, -1});
}

// Cuts the cavity back until the point sees every face of its boundary and
// every vertex of the cavity stays on it (made_ then its cones); false
// where that leaves no cavity. cavity_[0, held) are the seeds and the
// records joined to them.
bool Optimizer::Planner::cut_back_insertion(std::size_t held, std::uint32_t taken, const Point3& xw, const Vec3& x) {
  for (;;) {
    const int unseen = cut_unseen(held, taken, xw, x);
    if (unseen < 0) return false;
    if (unseen > 0) continue;
    const int vanishing = keep_vertices(held, taken);
    if (vanishing < 0) return false;
    if (vanishing == 0) return true;
  }
}

// One cut where the point does not see a boundary face: a face of a seed
// (or a record joined to them) is crossed instead, when open: the record
// beyond joins for good, and so on from it (a record flat in truth is seen
// from no point; the records across its open faces make room for one);
// another record leaves. 1 after a cut, 0 when every face is seen, -1 where
// a held record's face is closed or the cavity is full.
int Optimizer::Planner::cut_unseen(std::size_t& held, std::uint32_t taken, const Point3& xw, const Vec3& x) {
  const PointIndex p = kPlanned;
  for (std::size_t i = 0; i < cavity_.size(); ++i) {
    const Tet& c = w_.mesh.tet(cavity_[i]);
    for (int k = 0; k < 4; ++k) {
      if (c.n[k] >= 0 && !c.c[k] && records_.of[static_cast<std::size_t>(c.n[k])] == taken) continue;
      std::int8_t& sees = sees_[i][static_cast<std::size_t>(k)];
      if (sees < 0) {
        Quad q = c.v;
        q[static_cast<std::size_t>(k)] = p;
        sees = positive_at(q, p, xw, x) ? 1 : 0;
      }
      if (sees) continue;
      if (i < held) {
        if (c.n[k] < 0 || c.c[k] || held >= kMaxInsertionCavity) return -1;
        read(c.n[k]);
        records_.of[static_cast<std::size_t>(c.n[k])] = taken;
        cavity_.insert(cavity_.begin() + static_cast<std::ptrdiff_t>(held), c.n[k]);
        sees_.insert(sees_.begin() + static_cast<std::ptrdiff_t>(held++), {-1, -1, -1, -1});
      } else {
        records_.of[static_cast<std::size_t>(cavity_[i])] = 0;
        cavity_.erase(cavity_.begin() + static_cast<std::ptrdiff_t>(i));
        sees_.erase(sees_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return 1;
    }
  }
  return 0;
}

// Every vertex of the cavity stays on its boundary: a vertex whose every
// record the cavity took loses the first of them not held. made_: the cones
// over the boundary. 1 after a cut, 0 when every vertex stays, -1 where only
// held records have the vertex.
int Optimizer::Planner::keep_vertices(std::size_t held, std::uint32_t taken) {
  const PointIndex p = kPlanned;
  made_.clear();
  for (const Record c : cavity_) {
    const Tet& T = w_.mesh.tet(c);
    for (int k = 0; k < 4; ++k) {
      if (T.n[k] >= 0 && !T.c[k] && records_.of[static_cast<std::size_t>(T.n[k])] == taken) continue;
      Quad q = T.v;
      q[static_cast<std::size_t>(k)] = p;
      made_.push_back(q);
    }
  }
  // The boundary's points, marked once: p (not in the mesh yet) is on every
  // record made and no record of the cavity holds it.
  const std::uint32_t on_boundary = boundary_.next(w_.mesh.points.size());
  for (const Quad& q : made_)
    for (const PointIndex v : q)
      if (v != p) boundary_.of[v] = on_boundary;
  for (std::size_t i = 0; i < cavity_.size(); ++i)
    for (const PointIndex v : w_.mesh.tet(cavity_[i]).v) {
      if (boundary_.of[v] == on_boundary) continue;
      std::size_t j = held;
      while (j < cavity_.size() && !w_.mesh.tet(cavity_[j]).has(v)) ++j;
      if (j == cavity_.size()) return -1;
      records_.of[static_cast<std::size_t>(cavity_[j])] = 0;
      cavity_.erase(cavity_.begin() + static_cast<std::ptrdiff_t>(j));
      sees_.erase(sees_.begin() + static_cast<std::ptrdiff_t>(j));
      return 1;
    }
  return 0;
}

void Optimizer::Planner::plan(Record r, Plan& out, bool reads) {
  out_ = &out;
  reads_ = reads;
  out.kind = Plan::Kind::none;
  out.smooth_failed.clear();
  out.remove_failed.clear();
  out.reads.clear();
  out.flips_read.clear();
  out.insert_read.clear();
  if (reads) {
    // Flips, smoothing and removal read only the stars of r's points: their
    // records, the places of those records' points, their measures and
    // their links across the faces that hold the centre. A move stamps every
    // point of each record it takes out, makes or moves a point of (a
    // smoothing takes in its point's whole star), so any change to a star
    // stamps its centre: r's four points stand for all of it. An insertion's
    // cavity grows beyond the stars; the points of its records are listed as
    // it reads them.
    read_marks_.next(w_.mesh.points.size());
    read_points(w_.mesh.tet(r).v);
  }
  // A kind that failed on the last look and whose records are unspoilt
  // fails again: its reads are carried over (their points join out.reads,
  // so a plan made ahead stands only while they do).
  const FailedLook* before = o_.failed_look(r);
  const auto fails_again = [&](std::vector<Record> FailedLook::*kind, std::vector<Record>& into) {
    if (!before || !o_.unspoilt(before->*kind, before->at)) return false;
    into = before->*kind;
    if (reads)
      for (const Record s : into) read_points(w_.mesh.tet(s).v);
    return true;
  };
  [&] {
    if (!fails_again(&FailedLook::flips, out.flips_read) && try_flips(r)) return;
    const Quad v = w_.mesh.tet(r).v;
    for (const PointIndex p : v) {
      if (o_.failed_before(o_.smooth_failed_, p)) continue;
      if (smooth_point(p)) return;
      out.smooth_failed.push_back(p);
    }
    for (const PointIndex p : v) {
      if (o_.failed_before(o_.remove_failed_, p)) continue;
      if (remove_point(p)) return;
      out.remove_failed.push_back(p);
    }
    if (!fails_again(&FailedLook::insert, out.insert_read)) try_insert(r);
  }();
}

// The geometric mean of the k lowest measures of live records below the
// target, and the lowest (the target, where none is below).
std::pair<double, double> Optimizer::worst_records(std::size_t k) const {
  std::vector<double> q;
  for (std::size_t r = 0; r < quality_.size(); ++r)
    if (quality_[r] < kOptimizationTarget && !w_.mesh.tets[r].dead) q.push_back(quality_[r]);
  if (q.empty()) return {kOptimizationTarget, kOptimizationTarget};
  k = std::min(k, q.size());
  std::nth_element(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(k - 1), q.end());
  double logs = 0.0, lowest = q[k - 1];
  for (std::size_t i = 0; i < k; ++i) {
    logs += std::log(std::max(q[i], std::numeric_limits<double>::min()));
    lowest = std::min(lowest, q[i]);
  }
  return {std::exp(logs / static_cast<double>(k)), lowest};
}

// Every record tried a bounded number of times: linear in the bad ones,
// whatever near-ties the margin lets through. The records the final check
// refuses (flat but for rounding, or not positive) have a budget of their
// own: no number of tries on the others leaves one of them untried. The
// looks also end once the passes stop raising the worst records.
class Optimizer::Budget {
 public:
  Budget(const Optimizer& o, std::size_t bad)
      : o_(o),
        budget_(std::max(kTriesPerRecord * static_cast<std::int64_t>(bad) + kLooksAtLeast,
                         kPassesAtLeast * (static_cast<std::int64_t>(bad) + kLooksAtLeast))),
        flat_budget_(budget_),
        pass_(bad + static_cast<std::size_t>(kLooksAtLeast)), quarter_(pass_ / 4),
        worst_k_(std::max(kWorstAtLeast, bad / kWorstShare)) {}

  // The budget a record measuring q draws on.
  std::int64_t& of(double q) noexcept { return q >= kFlatShape ? budget_ : flat_budget_; }
  std::int64_t of(double q) const noexcept { return q >= kFlatShape ? budget_ : flat_budget_; }
  std::int64_t left() const noexcept { return budget_; }
  std::int64_t flat_left() const noexcept { return flat_budget_; }

  // Counts a look at a record measuring q; false where its budget is spent.
  bool look(double q) {
    std::int64_t& left = of(q);
    if (left <= 0) return false;
    if (++looked_ % 2048 == 0) o_.interrupt_();
    --left;
    if (budget_ > 0 && looked_ % quarter_ == 0) end_quarter();
    if (budget_ > 0 && looked_ % pass_ == 0) end_pass();
    return true;
  }

 private:
  using Worst = std::pair<double, double>;  // worst_records: the worst few's geometric mean, the worst

  static bool gained(const Worst& from, const Worst& to) {
    return to.first >= kPassGain * from.first || beats(to.second, from.second);
  }
  // The worst records at the end of each of the last three passes: the
  // looks end once two passes have raised neither (one, once settled).
  void end_pass() {
    passes_[0] = passes_[1];
    passes_[1] = passes_[2];
    passes_[2] = o_.worst_records(worst_k_);
    ++passes_done_;
    // Judged against the pass two before, or where the worst has settled
    // (kSettledWorst), against the one before.
    const std::size_t back = passes_[2].second >= kSettledWorst ? 1 : 0;
    if (passes_done_ >= 3 - back && !gained(passes_[back], passes_[2])) budget_ = 0;
  }
  // Once every record below the target has had its look (the first pass)
  // and the worst has settled, a quarter of a pass that raises neither ends
  // the looks.
  void end_quarter() {
    const Worst now = o_.worst_records(worst_k_);
    if (passes_done_ >= 1 && now.second >= kSettledWorst && !gained(last_quarter_, now)) budget_ = 0;
    last_quarter_ = now;
  }

  const Optimizer& o_;
  std::int64_t budget_, flat_budget_;
  std::size_t pass_, quarter_, worst_k_;
  std::array<Worst, 3> passes_{};
  Worst last_quarter_{};
  std::size_t passes_done_ = 0;
  std::size_t looked_ = 0;
};

// Measures every record, each on its own (the same for any number of
// threads), and queues those below the target; returns how many.
std::size_t Optimizer::measure_and_queue() {
  const std::size_t n = w_.mesh.tets.size();
  quality_.assign(n, std::numeric_limits<double>::infinity());
  parallel::for_chunks(n, kScanBlock, [&](parallel::Index begin, parallel::Index end) {
    for (std::size_t r = begin; r < end; ++r) {
      const Tet& t = w_.mesh.tets[r];
      if (!t.dead) quality_[r] = optimization_measure(w_, t.v);
    }
  });
  interrupt_();
  changed_.assign(w_.mesh.points.size(), 0);
  spoilt_.assign(n, 0);
  const std::vector<Entry> bad = below_target();
  for (const Entry& e : bad) queue_.push(e);
  return bad.size();
}

// Takes the next kPlannedAhead records from the queue and plans, by the
// crew side by side, those whose turn would plan them: live, and within
// their budget.
void Optimizer::plan_ahead(Ahead& ahead, const Budget& budget, parallel::Crew* crew) {
  ahead.pending.clear();
  while (ahead.pending.size() < kPlannedAhead && !queue_.empty()) {
    ahead.pending.push_back(queue_.top());
    queue_.pop();
  }
  ahead.next = 0;
  ahead.planned.assign(ahead.pending.size(), 0);
  std::int64_t left = budget.left(), flat_left = budget.flat_left();
  ahead.to_plan.clear();
  for (std::size_t i = 0; i < ahead.pending.size(); ++i) {
    const auto [q, r] = ahead.pending[i];
    std::int64_t& tries = q >= kFlatShape ? left : flat_left;
    ahead.planned[i] = tries > 0 && !w_.mesh.tet(r).dead && quality_[static_cast<std::size_t>(r)] == q &&
                       !record_failed_before(r);
    if (ahead.planned[i]) {
      --tries;
      ahead.to_plan.push_back(i);
    }
  }
  if (ahead.plans.size() < ahead.pending.size()) ahead.plans.resize(ahead.pending.size());
  ahead.planned_at = moves_;
  crew->for_each(ahead.to_plan.size(), [&](parallel::Index k) {
    const std::size_t i = ahead.to_plan[k];
    Planner(*this, plan_scratch()).plan(ahead.pending[i].second, ahead.plans[i], true);
  });
}

// The next record queued, worst first, whether planned ahead (`i` its
// place among the pending) or not (`i` past them); false when none is left.
bool Optimizer::next_entry(Ahead& ahead, Entry& e, std::size_t& i) {
  i = ahead.pending.size();
  if (ahead.next < ahead.pending.size() && (queue_.empty() || !(queue_.top() < ahead.pending[ahead.next]))) {
    i = ahead.next++;
    e = ahead.pending[i];
    return true;
  }
  if (queue_.empty()) return false;
  e = queue_.top();
  queue_.pop();
  return true;
}

// A record no move improved is looked at again once something about it has
// changed; false where none is.
bool Optimizer::requeue_stuck(std::vector<std::pair<Record, std::uint64_t>>& stuck, Budget& budget) {
  bool again = false;
  for (const auto& [r, stamp] : stuck) {
    if (w_.mesh.tet(r).dead || !below(r) || budget.of(quality_[static_cast<std::size_t>(r)]) <= 0) continue;
    const Quad& v = w_.mesh.tet(r).v;
    if (std::none_of(v.begin(), v.end(), [&](PointIndex p) { return p < changed_.size() && changed_[p] > stamp; }))
      continue;
    push(r);
    again = true;
  }
  stuck.clear();
  return again;
}

// The records are taken one at a time, worst first, each planned and its
// move applied at once. With more than one thread, the next records queued
// are planned ahead, side by side, on the mesh as it stands; a record's plan
// ahead is used when its turn comes if no point of a record it read has
// changed since (nothing else it reads changes without one), else it is
// planned again. The plan is then the one made in its turn, so the mesh is
// the same on any number of threads.
//
// The batches ahead are a few dozen plans of tens of microseconds each, with
// the moves and the plans in turn between them: they are planned by a crew
// (parallel::with_crew), whose threads wait for the next batch awake. Planned
// by the pool's loops, each batch waited for its threads to wake: on eight
// CPUs the 10^6-cell sphere's 1 155 batches took 0.31 s where their plans
// took 1.2 s of CPU.
void Optimizer::run() {
  Budget budget(*this, measure_and_queue());
  Ahead ahead;
  Plan now;
  Planner here(*this, plan_scratch());
  if (parallel::max_threads() > 1)
    parallel::with_crew([&](parallel::Crew& crew) { looks(budget, ahead, here, now, &crew); });
  else
    looks(budget, ahead, here, now, nullptr);
  polish(here, now);
}

// The looks, worst first, until the queue is empty or the budget spent.
void Optimizer::looks(Budget& budget, Ahead& ahead, Planner& here, Plan& now, parallel::Crew* crew) {
  std::vector<std::pair<Record, std::uint64_t>> stuck;
  do {
    for (;;) {
      if (crew && ahead.next == ahead.pending.size()) plan_ahead(ahead, budget, crew);
      Entry e;
      std::size_t i;
      if (!next_entry(ahead, e, i)) break;
      const auto [q, r] = e;
      if (w_.mesh.tet(r).dead || quality_[static_cast<std::size_t>(r)] != q || record_failed_before(r)) continue;
      if (!budget.look(q)) continue;
      const bool stands = i < ahead.pending.size() && ahead.planned[i] &&
                          std::none_of(ahead.plans[i].reads.begin(), ahead.plans[i].reads.end(),
                                       [&](PointIndex v) { return changed_[v] > ahead.planned_at; });
      if (!stands) here.plan(r, now);
      const Plan& m = stands ? ahead.plans[i] : now;
      for (const PointIndex p : m.smooth_failed) fail(smooth_failed_, p, moves_);
      for (const PointIndex p : m.remove_failed) fail(remove_failed_, p, moves_);
      if (m.kind != Plan::Kind::none) {
        apply(m);
        continue;
      }
      if (record_failed_.size() < w_.mesh.tets.size()) record_failed_.resize(w_.mesh.tets.size(), kNever);
      record_failed_[static_cast<std::size_t>(r)] = moves_;
      remember_failure(r, m);
      stuck.push_back({r, moves_});
    }
  } while (requeue_stuck(stuck, budget));
}

// The k lowest live records that a move could still raise, worst first.
std::vector<Record> Optimizer::worst_live(std::size_t k) const {
  std::vector<Entry> q = below_target();
  k = std::min(k, q.size());
  std::partial_sort(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(k), q.end());
  std::vector<Record> out;
  for (std::size_t i = 0; i < k; ++i) out.push_back(q[i].second);
  return out;
}

// The worst records once the looks have ended, each looked at again with
// every kind of move, the failures remembered about its points forgotten
// and the smoothing cap lifted for its points that carry no size. The cap
// keeps a whole mesh from creeping up by margins, but it also leaves a
// point whose star later moves changed where one more smoothing would lift
// it; among the worst few that is what sets the worst cell (the long
// jittered boxes, the revolved vases, the uv-spheres by a factor of 2 to
// 30). The lattice's and refinement's points keep their cap: moved again,
// those beside a coarse face left a hole in the spacing asked for. A move
// never lowers the worst of what it touches, so neither does this.
void Optimizer::polish(Planner& here, Plan& now) {
  double before = -std::numeric_limits<double>::infinity();
  for (int round = 0; round <= kPolishRounds; ++round) {
    interrupt_();
    const std::vector<Record> worst = worst_live(kPolishRecords);
    if (worst.empty()) return;
    // Each round but the first must have raised the worst.
    const double lowest = quality_[static_cast<std::size_t>(worst.front())];
    if (round == kPolishRounds || (round > 0 && !beats(lowest, before))) return;
    before = lowest;
    for (const Record r : worst) {
      if (w_.mesh.tet(r).dead) continue;
      for (const PointIndex p : w_.mesh.tet(r).v) {
        if (p < smoothed_.size() && carries_no_size(p)) smoothed_[p] = 0;
        if (p < smooth_failed_.size()) smooth_failed_[p] = kNever;
        if (p < remove_failed_.size()) remove_failed_[p] = kNever;
      }
      forget_failure(r);
      here.plan(r, now);
      if (now.kind != Plan::Kind::none) apply(now);
    }
  }
}

}  // namespace

void optimize(WorkMesh& w, const store::InterruptCheck& interrupt, PointIndex kept_from, PointIndex kept_to) {
  Optimizer(w, interrupt, kept_from, kept_to).run();
}

}  // namespace quenlith::ops::mesher::vol
