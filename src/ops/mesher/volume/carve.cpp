#include "ops/mesher/volume/carve.hpp"

#include <algorithm>

#include "base/error.hpp"

namespace quenlith::ops::mesher::vol {

namespace {

std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) {
  while (parent[x] != x) x = parent[x] = parent[parent[x]];
  return x;
}

}  // namespace

void carve(WorkMesh& w, const store::InterruptCheck& interrupt) {
  interrupt();
  TetMesh& mesh = w.mesh;
  const auto n = static_cast<std::uint32_t>(mesh.tets.size());
  const std::uint32_t outside = n;  // the void beyond the hull
  // Regions: records joined across unconstrained faces.
  std::vector<std::uint32_t> parent(n + 1);
  for (std::uint32_t i = 0; i <= n; ++i) parent[i] = i;
  for (std::uint32_t r = 0; r < n; ++r) {
    const Tet& t = mesh.tets[r];
    if (t.dead) continue;
    for (int k = 0; k < 4; ++k) {
      if (t.c[k]) continue;
      const auto other = t.n[k] < 0 ? outside : static_cast<std::uint32_t>(t.n[k]);
      const std::uint32_t a = find_root(parent, r), b = find_root(parent, other);
      if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
  }
  // The regions across each subface, and the parity from the void.
  std::vector<std::vector<std::uint32_t>> across(n + 1);
  for (std::uint32_t r = 0; r < n; ++r) {
    const Tet& t = mesh.tets[r];
    if (t.dead) continue;
    for (int k = 0; k < 4; ++k) {
      if (!t.c[k]) continue;
      const std::uint32_t here = find_root(parent, r);
      const std::uint32_t there = find_root(parent, t.n[k] < 0 ? outside : static_cast<std::uint32_t>(t.n[k]));
      across[here].push_back(there);
      // A face on the hull is seen from one side only: the void's side too.
      if (t.n[k] < 0) across[there].push_back(here);
    }
  }
  constexpr std::uint8_t kOpen = 0, kInside = 1, kOuter = 2;
  std::vector<std::uint8_t> state(n + 1, kOpen);
  std::vector<std::uint32_t> queue{find_root(parent, outside)};
  state[queue.front()] = kOuter;
  const auto inconsistent = [] {
    return Error::message(
        "volume: surface is inconsistently oriented — a shell lies inside another and faces the same way (turn the "
        "inner one over for a hollow)");
  };
  for (std::size_t x = 0; x < queue.size(); ++x) {
    const std::uint32_t here = queue[x];
    const std::uint8_t want = state[here] == kOuter ? kInside : kOuter;
    for (const std::uint32_t there : across[here]) {
      std::uint8_t& s = state[there];
      if (s == kOpen) {
        s = want;
        queue.push_back(there);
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
    for (const Tri& f : faces) {
      const Record r0 = w.edge_record(f[0], f[1]);
      if (r0 < 0) continue;
      std::vector<Record> records;
      std::vector<PointIndex> ring;
      w.edge_ring(f[0], f[1], r0, records, ring);
      for (const Record r : records) {
        const Tet& t = mesh.tet(r);
        if (!t.has(f[2])) continue;
        PointIndex apex = 0;
        for (const PointIndex v : t.v)
          if (v != f[0] && v != f[1] && v != f[2]) apex = v;
        const bool towards = mesh.orient(f[0], f[1], f[2], apex) > 0.0;
        if (state[find_root(parent, static_cast<std::uint32_t>(r))] != kInside) continue;
        const int s = towards ? 1 : -1;
        if (sense == 0) sense = s;
        if (s != sense) throw inconsistent();
      }
    }
  }
  mesh.inside.assign(n, 0);
  bool any = false;
  for (std::uint32_t r = 0; r < n; ++r) {
    Tet& t = mesh.tets[r];
    if (t.dead) continue;
    if (state[find_root(parent, r)] == kInside) {
      mesh.inside[r] = 1;
      any = true;
    } else {
      t.dead = true;
    }
  }
  QUENLITH_VERIFY(any, "volume: found no interior tetrahedron to seed the fill (degenerate envelope?)");
  for (Tet& t : mesh.tets) {
    if (t.dead) continue;
    for (Record& x : t.n)
      if (x >= 0 && mesh.tet(x).dead) x = -1;
  }
  w.pruned = true;
  w.rebuild_anchors();
}

}  // namespace quenlith::ops::mesher::vol
