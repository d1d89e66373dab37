#include "ops/mesher/volume/flips.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <limits>

#include "ops/mesher/flat_map.hpp"

namespace quenlith::ops::mesher::vol {

// Buffers reused across calls on one thread, held through one pointer: the
// module's block of thread-local storage is small and fixed in size.
EdgeRing* ring_scratch() {
  thread_local const auto s = std::make_unique<EdgeRing>();
  return s.get();
}

bool plan_flip23(const WorkMesh& w, Record r, int k, Move& out) {
  const Tet& t = w.mesh.tet(r);
  const Record n = t.n[k];
  if (n < 0 || t.c[k] || w.mesh.tet(n).dead) return false;
  const Tet& u = w.mesh.tet(n);
  const PointIndex p = t.v[k];
  PointIndex q = 0;
  for (const PointIndex v : u.v)
    if (!t.has(v)) q = v;
  const Tri f = t.face(k);
  // Valid exactly when the segment pq crosses the face's interior: the three
  // records around it then turn the same way.
  std::array<Quad, 3> made;
  double sign = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double o = w.mesh.orient(p, q, f[i], f[(i + 1) % 3]);
    if (o == 0.0 || (sign != 0.0 && (o > 0.0) != (sign > 0.0))) return false;
    sign = o;
    made[static_cast<std::size_t>(i)] = o > 0.0 ? Quad{p, q, f[i], f[(i + 1) % 3]} : Quad{q, p, f[i], f[(i + 1) % 3]};
  }
  for (const Quad& m : made)
    if (!w.positive(m)) return false;
  out.old = {r, n};
  out.made.assign(made.begin(), made.end());
  return true;
}

bool removable_edge(const WorkMesh& w, PointIndex a, PointIndex b, Record r, EdgeRing& out,
                    std::vector<Record>* read) {
  if (w.is_held(a, b)) return false;
  auto& [records, ring] = out;
  const bool closed = w.edge_ring(a, b, r, records, ring);
  if (read) read->insert(read->end(), records.begin(), records.end());
  const std::size_t n = ring.size();
  if (n < 3 || n > kMaxRing) return false;
  // On the boundary of what stands (before the outside is pruned: the
  // hull), the edge goes only where its two boundary faces lie on one
  // plane: the new boundary faces then cover what the old ones did.
  if (!closed && (w.pruned || w.mesh.orient(a, b, ring.front(), ring.back()) != 0.0)) return false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Tet& t = w.mesh.tet(records[i]);
    if (t.c[vertex_index(t, ring[i])] || t.c[vertex_index(t, ring[(i + 1) % n])]) return false;
  }
  return true;
}

bool triangulate_ring(const WorkMesh& w, PointIndex a, PointIndex b, const EdgeRing& edge, RecordValue value,
                      Worth worth, Move& out, double& best, const Kept* kept) {
  const auto& [records, ring] = edge;
  const std::size_t n = ring.size();
  // With sigma the turn of (a, b, ring[0], ring[1]), a triangle (x, y, z) of
  // ring positions in ring order has b on its positive side and a on its
  // negative one when sigma is positive, the reverse otherwise.
  const bool forward = w.mesh.orient(a, b, ring[0], ring[1]) > 0.0;
  auto quads = [&](std::size_t i, std::size_t j, std::size_t k) {
    const PointIndex x = ring[i], y = ring[j], z = ring[k];
    return forward ? std::array<Quad, 2>{Quad{x, z, y, a}, Quad{x, y, z, b}}
                   : std::array<Quad, 2>{Quad{x, y, z, a}, Quad{x, z, y, b}};
  };
  const double none = -std::numeric_limits<double>::infinity();
  const double identity = worth == Worth::least ? std::numeric_limits<double>::infinity() : 0.0;
  auto combine = [&](double x, double y) { return worth == Worth::least ? std::min(x, y) : x + y; };
  // worth[i][j]: the best triangulation of the chain i .. j (j > i + 1),
  // closed by the chord (i, j); apex[i][j] its triangle's third vertex.
  std::array<std::array<double, kMaxRing>, kMaxRing> value_of;
  std::array<std::array<std::uint8_t, kMaxRing>, kMaxRing> apex;
  for (std::size_t i = 0; i + 1 < n; ++i) value_of[i][i + 1] = identity;
  for (std::size_t len = 2; len < n; ++len)
    for (std::size_t i = 0; i + len < n; ++i) {
      const std::size_t j = i + len;
      double best_here = none;
      std::uint8_t best_apex = 0;
      for (std::size_t k = i + 1; k < j; ++k) {
        if (value_of[i][k] == none || value_of[k][j] == none) continue;
        const double sides = combine(value_of[i][k], value_of[k][j]);
        // By the least, a triangle whose sides are already no better than
        // the best here cannot replace it: its records go unmeasured.
        if (worth == Worth::least && !(sides > best_here)) continue;
        const auto q = quads(i, k, j);
        double v0 = 0.0, v1 = 0.0;
        if (kept) {
          // Measured first: a record not kept rules the triangle out before
          // its exact orientation is tested.
          v0 = value(q[0]);
          if (!(*kept)(v0)) continue;
          v1 = value(q[1]);
          if (!(*kept)(v1)) continue;
          if (!w.positive(q[0]) || !w.positive(q[1])) continue;
        } else {
          if (!w.positive(q[0]) || !w.positive(q[1])) continue;
          v0 = value(q[0]);
          v1 = value(q[1]);
        }
        const double v = combine(sides, combine(v0, v1));
        if (v > best_here) best_here = v, best_apex = static_cast<std::uint8_t>(k);
      }
      value_of[i][j] = best_here;
      apex[i][j] = best_apex;
    }
  if (value_of[0][n - 1] == none) return false;
  best = value_of[0][n - 1];
  out.old.assign(records.begin(), records.end());
  out.made.clear();
  std::array<std::array<std::size_t, 2>, kMaxRing> todo;
  std::size_t top = 0;
  todo[top++] = {0, n - 1};
  while (top > 0) {
    const auto [i, j] = todo[--top];
    const std::size_t k = apex[i][j];
    const auto q = quads(i, k, j);
    out.made.push_back(q[0]);
    out.made.push_back(q[1]);
    if (k - i > 1) todo[top++] = {i, k};
    if (j - k > 1) todo[top++] = {k, j};
  }
  return true;
}

bool plan_edge_removal(const WorkMesh& w, PointIndex a, PointIndex b, Record r, RecordValue value, Worth worth,
                       Move& out, double& best, std::vector<Record>* read) {
  EdgeRing& edge = *ring_scratch();
  return removable_edge(w, a, b, r, edge, read) && triangulate_ring(w, a, b, edge, value, worth, out, best);
}

bool plan_edge_removal_through(const WorkMesh& w, PointIndex a, PointIndex b, Record r, PointIndex x, PointIndex y,
                               Move& out) {
  if (w.is_held(a, b)) return false;
  auto& [records, ring] = *ring_scratch();
  if (!w.edge_ring(a, b, r, records, ring)) return false;
  const std::size_t n = ring.size();
  const auto ix = std::find(ring.begin(), ring.end(), x), iy = std::find(ring.begin(), ring.end(), y);
  if (ix == ring.end() || iy == ring.end()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const Tet& t = w.mesh.tet(records[i]);
    if (t.c[vertex_index(t, ring[i])] || t.c[vertex_index(t, ring[(i + 1) % n])]) return false;
  }
  const bool forward = w.mesh.orient(a, b, ring[0], ring[1]) > 0.0;
  const auto quads = [&](PointIndex p, PointIndex q, PointIndex s) {
    return forward ? std::array<Quad, 2>{Quad{p, s, q, a}, Quad{p, q, s, b}}
                   : std::array<Quad, 2>{Quad{p, q, s, a}, Quad{p, s, q, b}};
  };
  out.old.assign(records.begin(), records.end());
  out.made.clear();
  // Each half of the ring, from x to y and from y back to x in ring order,
  // closed by the chord: triangulated by the dynamic programme over its
  // chain, any triangulation whose records are all positive.
  const auto from = static_cast<std::size_t>(ix - ring.begin()), to = static_cast<std::size_t>(iy - ring.begin());
  std::vector<PointIndex> chain;
  std::vector<std::uint8_t> ok, apex;
  for (const auto& [first, last] : {std::pair{from, to}, std::pair{to, from}}) {
    chain.clear();
    for (std::size_t i = first;; i = (i + 1) % n) {
      chain.push_back(ring[i]);
      if (i == last) break;
    }
    const std::size_t m = chain.size();
    if (m > kMaxHalfRing) return false;
    if (m < 3) continue;  // (x, y) is an edge of the ring already on this side
    ok.assign(m * m, 0);
    apex.assign(m * m, 0);
    for (std::size_t i = 0; i + 1 < m; ++i) ok[i * m + i + 1] = 1;
    for (std::size_t len = 2; len < m; ++len)
      for (std::size_t i = 0; i + len < m; ++i) {
        const std::size_t j = i + len;
        for (std::size_t k = i + 1; k < j && !ok[i * m + j]; ++k) {
          if (!ok[i * m + k] || !ok[k * m + j]) continue;
          const auto q = quads(chain[i], chain[k], chain[j]);
          if (!w.positive(q[0]) || !w.positive(q[1])) continue;
          ok[i * m + j] = 1;
          apex[i * m + j] = static_cast<std::uint8_t>(k);
        }
      }
    if (!ok[m - 1]) return false;
    std::vector<std::pair<std::size_t, std::size_t>> todo{{0, m - 1}};
    while (!todo.empty()) {
      const auto [i, j] = todo.back();
      todo.pop_back();
      const std::size_t k = apex[i * m + j];
      const auto q = quads(chain[i], chain[k], chain[j]);
      out.made.push_back(q[0]);
      out.made.push_back(q[1]);
      if (k - i > 1) todo.push_back({i, k});
      if (j - k > 1) todo.push_back({k, j});
    }
  }
  return true;
}

namespace {

Quad sorted_quad(Quad q) {
  std::sort(q.begin(), q.end());
  return q;
}

}  // namespace

std::uint64_t quad_hash(const Quad& q) {
  const Quad s = sorted_quad(q);
  std::uint64_t h = 0x9e3779b97f4a7c15ull;
  for (const PointIndex v : s) h = mix64(h ^ v);
  return h;
}

namespace {

std::uint64_t step_change(const Journal::Step& step) {
  std::uint64_t h = 0;
  for (const Quad& q : step.old) h ^= quad_hash(q);
  for (const Quad& q : step.made) h ^= quad_hash(q);
  return h;
}

}  // namespace

Journal::Place Journal::place_of(Record r) const {
  if (first_made_ < 0 || r < first_made_) return kNowhere;
  const auto i = static_cast<std::size_t>(r - first_made_);
  if (i >= made_at_.size()) return kNowhere;
  const Place p = made_at_[i];
  if (p == kNowhere || p.first >= steps.size() || p.second >= steps[p.first].now.size() ||
      steps[p.first].now[p.second] != r)
    return kNowhere;
  return p;
}

void Journal::made_at(Record r, Place p) {
  if (first_made_ < 0) first_made_ = r;
  if (r < first_made_) return;  // made before the journal's first: cannot be (records are numbered in order)
  const auto i = static_cast<std::size_t>(r - first_made_);
  if (i >= made_at_.size()) made_at_.resize(i + 1, kNowhere);
  made_at_[i] = p;
}

void Journal::apply(WorkMesh& w, const Move& m) {
  Step step;
  for (const Record r : m.old) {
    step.old.push_back(w.mesh.tet(r).v);
    step.from.push_back(place_of(r));
  }
  step.made = m.made;
  step.word = step_change(step);
  change ^= step.word;
  step.now = w.replace(m.old, m.made);
  const auto s = static_cast<std::uint32_t>(steps.size());
  for (std::uint32_t i = 0; i < step.now.size(); ++i) made_at(step.now[i], {s, i});
  steps.push_back(std::move(step));
}

void Journal::undo(WorkMesh& w, std::size_t keep) {
  std::vector<Record> now;
  while (steps.size() > keep) {
    const Step step = std::move(steps.back());
    steps.pop_back();
    change ^= step.word;
    now.clear();
    for (std::size_t i = 0; i < step.made.size(); ++i) {
      const Quad& q = step.made[i];
      const Tet& t = w.mesh.tet(step.now[i]);
      if (!t.dead && t.has(q[0]) && t.has(q[1]) && t.has(q[2]) && t.has(q[3])) {
        now.push_back(step.now[i]);
        continue;
      }
      // Changed by a hand other than the journal's: found within the
      // smallest star of its points (a bounding point or a pole holds
      // thousands of records).
      if (const Record r = w.record_holding(q); r >= 0) now.push_back(r);
    }
    const std::vector<Record> fresh = w.replace(now, step.old);
    for (std::size_t i = 0; i < step.old.size(); ++i) {
      if (step.from[i] == kNowhere) continue;
      const auto [s, k] = step.from[i];
      steps[s].now[k] = fresh[i];
      made_at(fresh[i], step.from[i]);
    }
  }
}

namespace {

bool flip_out_edge_logged(WorkMesh& w, PointIndex a, PointIndex b, int level, RecordValue value, Worth worth,
                          std::int64_t& budget, Journal& journal, std::span<const PointIndex> keep) {
  const auto kept = [&](PointIndex p) { return std::find(keep.begin(), keep.end(), p) != keep.end(); };
  const std::size_t mark = journal.steps.size();
  std::vector<Record> records;
  std::vector<PointIndex> ring;
  Move move;
  while (budget > 0) {
    const Record r = w.edge_record(a, b);
    if (r < 0) return true;
    --budget;
    double best = 0.0;
    if (plan_edge_removal(w, a, b, r, value, worth, move, best)) {
      journal.apply(w, move);
      return true;
    }
    if (level == 0 || w.is_held(a, b) || !w.edge_ring(a, b, r, records, ring) || ring.size() <= 3) break;
    const std::size_t n = ring.size();
    // A 2-3 flip of a face (a, b, ring[i]) takes ring[i] out of the ring.
    bool flipped = false;
    for (std::size_t i = 0; i < n && !flipped && budget > 0; ++i) {
      if (kept(ring[i])) continue;
      const Record before = records[(i + n - 1) % n];
      const Tet& t = w.mesh.tet(before);
      const int k = vertex_index(t, ring[(i + n - 1) % n]);
      --budget;
      if (plan_flip23(w, before, k, move)) {
        journal.apply(w, move);
        flipped = true;
      }
    }
    if (flipped) continue;
    // Each such flip blocked by the edge from a or b to the ring point: that
    // edge removed first, one level down.
    for (std::size_t i = 0; i < n && !flipped && budget > 0; ++i) {
      const PointIndex p = ring[(i + n - 1) % n], x = ring[i], q = ring[(i + 1) % n];
      if (kept(x)) continue;
      // pq meets the plane of (a, b, x) inside it when the three turns
      // agree; the side whose turn differs from that of (a, b) blocks.
      const double ab = w.mesh.orient(p, q, a, b), bx = w.mesh.orient(p, q, b, x), xa = w.mesh.orient(p, q, x, a);
      PointIndex blocker = 0;
      bool found = false;
      if (ab != 0.0 && bx != 0.0 && (bx > 0.0) != (ab > 0.0)) blocker = b, found = true;
      else if (ab != 0.0 && xa != 0.0 && (xa > 0.0) != (ab > 0.0)) blocker = a, found = true;
      if (!found || w.is_held(blocker, x)) continue;
      flipped = flip_out_edge_logged(w, blocker, x, level - 1, [](const Quad&) { return 0.0; }, Worth::sum, budget,
                                     journal, {});
    }
    if (!flipped) break;
  }
  journal.undo(w, mark);
  return false;
}

}  // namespace

bool flip_out_edge(WorkMesh& w, PointIndex a, PointIndex b, int level, RecordValue value, Worth worth,
                   std::int64_t& budget, Journal* journal, std::span<const PointIndex> keep) {
  if (journal) return flip_out_edge_logged(w, a, b, level, value, worth, budget, *journal, keep);
  Journal own;
  return flip_out_edge_logged(w, a, b, level, value, worth, budget, own, keep);
}

}  // namespace quenlith::ops::mesher::vol
