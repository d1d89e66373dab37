#include "ops/mesher/volume/carve.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "parallel/kept.hpp"
#include "parallel/pool.hpp"

namespace quenlith::ops::mesher::vol {

namespace {

// The root of x's component: parents only ever point to a smaller index, so
// a parent read at any time is an ancestor, and storing a grandparent in
// place of a parent (path halving) keeps every tree sound while other
// threads do the same.
Record component_root(std::vector<Record>& parent, Record x) {
  for (;;) {
    std::atomic_ref<Record> up(parent[static_cast<std::size_t>(x)]);
    const Record p = up.load(std::memory_order_acquire);
    if (p == x) return x;
    const Record g = std::atomic_ref<Record>(parent[static_cast<std::size_t>(p)]).load(std::memory_order_acquire);
    if (g != p) up.store(g, std::memory_order_release);
    x = g;
  }
}

// The components of the live records across unconstrained faces, as a root
// per record (dead records are their own): a union-find, each root hung
// under the smaller one, so that a component's root is its smallest record.
// The links are made on one thread (most faces join two records of one
// component already: a lookup, no link, where links made in parallel would
// each cost an atomic exchange and lose more than they gain); the roots are
// then read in parallel.
std::vector<Record> components(const TetMesh& mesh) {
  const std::size_t n = mesh.tets.size();
  std::vector<Record> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<Record>(i);
  const auto root = [&](Record x) {
    while (parent[static_cast<std::size_t>(x)] != x)
      x = parent[static_cast<std::size_t>(x)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(x)])];
    return x;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Tet& T = mesh.tets[i];
    if (T.dead) continue;
    for (int k = 0; k < 4; ++k) {
      if (T.n[k] < static_cast<Record>(i) || T.c[k]) continue;  // each face once, from its smaller record
      const Record a = root(static_cast<Record>(i)), b = root(T.n[k]);
      if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
    }
  }
  parallel::for_chunks(n, 4096, [&](parallel::Index begin, parallel::Index end) {
    for (parallel::Index i = begin; i < end; ++i) {
      const Record top = component_root(parent, static_cast<Record>(i));
      std::atomic_ref<Record>(parent[i]).store(top, std::memory_order_release);
    }
  });
  return parent;
}

// The regions: the components, those with an open face joined into the void
// beyond the hull, named `n` (the record count).
std::vector<Record> regions(const TetMesh& mesh) {
  const std::size_t n = mesh.tets.size();
  std::vector<Record> region = components(mesh);
  std::vector<std::uint8_t> open(n, 0);
  parallel::for_chunks(n, 4096, [&](parallel::Index begin, parallel::Index end) {
    for (parallel::Index r = begin; r < end; ++r) {
      const Tet& t = mesh.tets[r];
      if (t.dead) continue;
      for (int k = 0; k < 4; ++k)
        if (!t.c[k] && t.n[k] < 0)
          std::atomic_ref<std::uint8_t>(open[static_cast<std::size_t>(region[r])]).store(1, std::memory_order_relaxed);
    }
  });
  const auto void_region = static_cast<Record>(n);
  parallel::for_chunks(n, 4096, [&](parallel::Index begin, parallel::Index end) {
    for (parallel::Index r = begin; r < end; ++r)
      if (open[static_cast<std::size_t>(region[r])]) region[r] = void_region;
  });
  return region;
}

// Each subface as the pair of regions it parts, (here, there) from the
// record holding it, sorted; a subface on the hull is seen from the void's
// side too.
std::vector<std::pair<Record, Record>> subface_links(const TetMesh& mesh, std::span<const Record> region) {
  const std::size_t n = mesh.tets.size();
  const auto void_region = static_cast<Record>(n);
  const auto faced = [&](std::size_t r) { return !mesh.tets[r].dead && mesh.tets[r].any_constrained(); };
  const std::vector<std::size_t> start = parallel::kept_starts(n, faced);
  std::vector<Record> holders(start.back());
  parallel::place_kept(n, faced, start, [&](std::size_t r, std::size_t k) { holders[k] = static_cast<Record>(r); });
  std::vector<std::pair<Record, Record>> links;
  for (const Record r : holders) {
    const Tet& t = mesh.tet(r);
    for (int k = 0; k < 4; ++k) {
      if (!t.c[k]) continue;
      const Record here = region[static_cast<std::size_t>(r)];
      const Record there = t.n[k] < 0 ? void_region : region[static_cast<std::size_t>(t.n[k])];
      links.emplace_back(here, there);
      if (t.n[k] < 0) links.emplace_back(there, here);
    }
  }
  std::sort(links.begin(), links.end());
  return links;
}

Error inconsistent() {
  return Error::message(
      "volume: surface is inconsistently oriented — a shell lies inside another and faces the same way (turn the "
      "inner one over for a hollow)");
}

}  // namespace

void carve(WorkMesh& w, const store::InterruptCheck& interrupt) {
  interrupt();
  TetMesh& mesh = w.mesh;
  const std::size_t n = mesh.tets.size();
  const std::vector<Record> region = regions(mesh);
  const std::vector<std::pair<Record, Record>> links = subface_links(mesh, region);
  // The parity from the void, across subfaces.
  constexpr std::uint8_t kOpen = 0, kInside = 1, kOuter = 2;
  std::vector<std::uint8_t> state(n + 1, kOpen);
  std::vector<Record> queue{static_cast<Record>(n)};
  state[n] = kOuter;
  for (std::size_t x = 0; x < queue.size(); ++x) {
    const Record here = queue[x];
    const std::uint8_t want = state[static_cast<std::size_t>(here)] == kOuter ? kInside : kOuter;
    auto it = std::lower_bound(links.begin(), links.end(), std::pair<Record, Record>{here, -1});
    for (; it != links.end() && it->first == here; ++it) {
      std::uint8_t& s = state[static_cast<std::size_t>(it->second)];
      if (s == kOpen) {
        s = want;
        queue.push_back(it->second);
      } else if (s != want) {
        throw inconsistent();
      }
    }
  }
  {
    // By the subfaces as the envelope turns them: the record on the side a
    // subface turns towards is inside for all of them, or for none.
    const std::vector<Tri> faces = w.surface.live();
    int sense = 0;
    std::vector<Record> records;
    std::vector<PointIndex> ring;
    for (const Tri& f : faces) {
      const Record r0 = w.edge_record(f[0], f[1]);
      if (r0 < 0) continue;
      w.edge_ring(f[0], f[1], r0, records, ring);
      for (const Record r : records) {
        const Tet& t = mesh.tet(r);
        if (!t.has(f[2])) continue;
        PointIndex apex = 0;
        for (const PointIndex v : t.v)
          if (v != f[0] && v != f[1] && v != f[2]) apex = v;
        const bool towards = mesh.orient(f[0], f[1], f[2], apex) > 0.0;
        if (state[static_cast<std::size_t>(region[static_cast<std::size_t>(r)])] != kInside) continue;
        const int s = towards ? 1 : -1;
        if (sense == 0) sense = s;
        if (s != sense) throw inconsistent();
      }
    }
  }
  QUENLITH_VERIFY(std::find(state.begin(), state.end(), kInside) != state.end(),
                  "volume: found no interior tetrahedron to seed the fill (degenerate envelope?)");
  mesh.inside.assign(n, 0);
  parallel::for_chunks(n, 4096, [&](parallel::Index begin, parallel::Index end) {
    for (parallel::Index r = begin; r < end; ++r) {
      Tet& t = mesh.tets[r];
      if (t.dead) continue;
      if (state[static_cast<std::size_t>(region[r])] == kInside)
        mesh.inside[r] = 1;
      else
        t.dead = true;
    }
  });
  // Each record's links are its own; the flags read are all settled above.
  parallel::for_chunks(n, 4096, [&](parallel::Index begin, parallel::Index end) {
    for (parallel::Index r = begin; r < end; ++r) {
      Tet& t = mesh.tets[r];
      if (t.dead) continue;
      for (Record& x : t.n)
        if (x >= 0 && mesh.tet(x).dead) x = -1;
    }
  });
  w.pruned = true;
  w.rebuild_anchors();
}

}  // namespace quenlith::ops::mesher::vol
