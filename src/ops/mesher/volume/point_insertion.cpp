#include "ops/mesher/volume/point_insertion.hpp"

#include <array>

#include "ops/mesher/volume/flips.hpp"

namespace quenlith::ops::mesher::vol {

namespace {

inline std::uint32_t next_turn(std::uint32_t& state) noexcept {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// orient3d of record t with vertex k replaced by x.
inline double replaced_orient(const TetMesh& mesh, const Tet& t, int k, const Point3& x) {
  std::array<const Point3*, 4> q{&mesh.point(t.v[0]), &mesh.point(t.v[1]), &mesh.point(t.v[2]), &mesh.point(t.v[3])};
  q[static_cast<std::size_t>(k)] = &x;
  return orient3d_sign(*q[0], *q[1], *q[2], *q[3]);
}

}  // namespace

Record locate(const WorkMesh& w, const Point3& x, Record hint) {
  const TetMesh& mesh = w.mesh;
  std::uint32_t turn = 0x2545f491u;
  Record t = hint;
  const std::size_t limit = 4 * mesh.tets.size() + 64;
  for (std::size_t step = 0; step < limit && t >= 0 && !mesh.tet(t).dead; ++step) {
    const Tet& T = mesh.tet(t);
    const std::uint32_t base = next_turn(turn);
    Record next = -2;
    for (std::uint32_t i = 0; i < 4; ++i) {
      const int k = static_cast<int>((base + i) & 3u);
      if (replaced_orient(mesh, T, k, x) < 0.0) {
        next = T.n[k];
        break;
      }
    }
    if (next == -2) return t;
    t = next;
  }
  for (std::size_t r = 0; r < mesh.tets.size(); ++r)
    if (!mesh.tets[r].dead && mesh.contains(static_cast<Record>(r), x)) return static_cast<Record>(r);
  return -1;
}

namespace {

// The split of the ring about the edge (u, v) by p: each record (u, v, x, y)
// becomes (p, v, x, y) and (u, p, x, y). False when it may not be made.
bool plan_edge_split(const WorkMesh& w, PointIndex p, PointIndex u, PointIndex v, Record r, Move& split) {
  if (w.is_held(u, v)) return false;
  std::vector<Record> ring_records;
  std::vector<PointIndex> ring;
  w.edge_ring(u, v, r, ring_records, ring);
  for (std::size_t i = 0; i < ring_records.size(); ++i) {
    const Tet& R = w.mesh.tet(ring_records[i]);
    if (R.c[vertex_index(R, ring[i])] || R.c[vertex_index(R, ring[(i + 1) % ring.size()])]) return false;
  }
  split.old = ring_records;
  split.made.clear();
  for (const Record x : ring_records) {
    const Tet& R = w.mesh.tet(x);
    for (const PointIndex e : {u, v}) {
      Quad q = R.v;
      q[static_cast<std::size_t>(vertex_index(R, e))] = p;
      split.made.push_back(q);
    }
  }
  return true;
}

// The split of the two records on face k of record r by p (three each).
bool plan_face_split(const WorkMesh& w, PointIndex p, Record r, int k, Move& split) {
  const Tet& T = w.mesh.tet(r);
  const Record u = T.n[k];
  if (T.c[k]) return false;
  split.old = {r};
  if (u >= 0) split.old.push_back(u);  // none on the boundary of what stands
  split.made.clear();
  for (const Record x : split.old) {
    const Tet& R = w.mesh.tet(x);
    for (int i = 0; i < 4; ++i) {
      // The vertex off the face keeps its place; each face vertex in turn
      // gives way to p.
      if (R.v[i] == T.v[k] || !T.has(R.v[i])) continue;
      Quad q = R.v;
      q[static_cast<std::size_t>(i)] = p;
      split.made.push_back(q);
    }
  }
  return true;
}

// Applies the split when every record it makes is positive, then the
// Lawson flips about p: each face opposite p whose record across holds p
// in its sphere goes, by a 2-3 flip, or by a 3-2 flip about an edge of that
// face.
bool split_then_flip(WorkMesh& w, PointIndex p, const Move& split) {
  for (const Quad& q : split.made)
    if (!w.positive(q)) return false;
  TetMesh& mesh = w.mesh;
  std::vector<Record> todo = apply(w, split);
  std::size_t flips = 0;
  Move move;
  std::vector<Record> ring_records;
  std::vector<PointIndex> ring;
  while (!todo.empty() && flips < 4096) {
    const Record r = todo.back();
    todo.pop_back();
    if (mesh.tet(r).dead) continue;
    const Tet& R = mesh.tet(r);
    const int k = vertex_index(R, p);
    if (k < 0) continue;
    const Record n = R.n[k];
    if (n < 0 || R.c[k]) continue;
    const Tet& N = mesh.tet(n);
    PointIndex q = 0;
    for (const PointIndex v : N.v)
      if (!R.has(v)) q = v;
    if (!in_circumsphere_oriented(mesh.points, q, R.v, mesh.bias, 1.0)) continue;
    bool done = plan_flip23(w, r, k, move);
    if (!done) {
      const Tri f = R.face(k);
      for (int e = 0; e < 3 && !done; ++e) {
        const PointIndex a = f[e], b = f[(e + 1) % 3];
        double worth = 0.0;
        if (!w.edge_ring(a, b, r, ring_records, ring) || ring.size() != 3) continue;
        done = plan_edge_removal(w, a, b, r, [](const Quad&) { return 0.0; }, Worth::sum, move, worth);
      }
    }
    if (!done) continue;
    ++flips;
    for (const Record made : apply(w, move))
      if (mesh.tet(made).has(p)) todo.push_back(made);
  }
  return true;
}

}  // namespace

bool insert_on_edge(WorkMesh& w, PointIndex p, PointIndex u, PointIndex v) {
  const Record r = w.edge_record(u, v);
  Move split;
  return r >= 0 && plan_edge_split(w, p, u, v, r, split) && split_then_flip(w, p, split);
}

bool insert_on_face(WorkMesh& w, PointIndex p, Record r, int k) {
  Move split;
  return plan_face_split(w, p, r, k, split) && split_then_flip(w, p, split);
}

bool insert_point(WorkMesh& w, PointIndex p, Record hint) {
  TetMesh& mesh = w.mesh;
  const Point3& x = mesh.point(p);
  const Record t0 = locate(w, x, hint);
  if (t0 < 0) return false;
  const Tet T = mesh.tet(t0);
  std::array<double, 4> o;
  int zeros = 0;
  for (int k = 0; k < 4; ++k) {
    o[static_cast<std::size_t>(k)] = replaced_orient(mesh, T, k, x);
    zeros += o[static_cast<std::size_t>(k)] == 0.0;
  }
  Move split;
  if (zeros == 0) {
    split.old = {t0};
    for (int k = 0; k < 4; ++k) {
      Quad q = T.v;
      q[static_cast<std::size_t>(k)] = p;
      split.made.push_back(q);
    }
  } else if (zeros == 1) {
    int k = 0;
    while (o[static_cast<std::size_t>(k)] != 0.0) ++k;
    if (!plan_face_split(w, p, t0, k, split)) return false;
  } else if (zeros == 2) {
    std::array<PointIndex, 2> edge{};
    std::size_t n = 0;
    for (int k = 0; k < 4; ++k)
      if (o[static_cast<std::size_t>(k)] != 0.0) edge[n++] = T.v[k];
    if (!plan_edge_split(w, p, edge[0], edge[1], t0, split)) return false;
  } else {
    return false;  // p is a point already there
  }
  return split_then_flip(w, p, split);
}

}  // namespace quenlith::ops::mesher::vol
