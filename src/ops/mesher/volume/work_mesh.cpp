#include "ops/mesher/volume/work_mesh.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

namespace quenlith::ops::mesher::vol {

Subfaces Subfaces::of(std::span<const Tri> envelope) {
  Subfaces s;
  s.envelope.assign(envelope.begin(), envelope.end());
  s.faces = s.envelope;
  s.origin.resize(envelope.size());
  for (std::uint32_t i = 0; i < s.origin.size(); ++i) s.origin[i] = i;
  s.dead.assign(envelope.size(), 0);
  return s;
}

std::vector<Tri> Subfaces::live(std::vector<std::uint32_t>* index) const {
  std::vector<Tri> out;
  if (index) index->clear();
  for (std::size_t i = 0; i < faces.size(); ++i)
    if (!dead[i]) {
      out.push_back(faces[i]);
      if (index) index->push_back(static_cast<std::uint32_t>(i));
    }
  return out;
}

std::uint32_t Subfaces::add(const Tri& f, std::uint32_t from_origin) {
  faces.push_back(f);
  origin.push_back(from_origin);
  dead.push_back(0);
  return static_cast<std::uint32_t>(faces.size() - 1);
}

PointIndex WorkMesh::add_point(const Point3& work) { return add_point(work, frame.to_true(work)); }

PointIndex WorkMesh::add_point(const Point3& work, const Point3& truth) {
  const auto p = static_cast<PointIndex>(mesh.points.size());
  mesh.points.push_back(work);
  coords.push_back(truth);
  anchor.push_back(-1);
  on_surface.push_back(0);
  return p;
}

bool WorkMesh::positive(const Quad& q) const {
  if (!(mesh.orient(q[0], q[1], q[2], q[3]) > 0.0)) return false;
  if (!pruned || on_surface[q[0]] || on_surface[q[1]] || on_surface[q[2]] || on_surface[q[3]]) return true;
  return orient3d_sign(coords[q[0]], coords[q[1]], coords[q[2]], coords[q[3]]) > 0.0;
}

namespace {

// The lists replace() builds, reused on one thread (it runs for every flip
// tried and taken back), held through one pointer: the module's block of
// thread-local storage is small and fixed in size.
struct ReplaceScratch {
  std::vector<FaceKey> flagged;
  std::vector<Record> outer;
};
ReplaceScratch& replace_scratch() {
  thread_local const auto s = std::make_unique<ReplaceScratch>();
  return *s;
}

}  // namespace

std::vector<Record> WorkMesh::replace(std::span<const Record> old, std::span<const Quad> made) {
  ReplaceScratch& scratch = replace_scratch();
  std::vector<FaceKey>& flagged = scratch.flagged;
  std::vector<Record>& outer = scratch.outer;
  flagged.clear();
  outer.clear();
  std::vector<Record> fresh;
  for (const Record r : old) {
    const Tet& t = mesh.tet(r);
    for (int k = 0; k < 4; ++k) {
      if (t.c[k]) flagged.push_back(face_key(t.face(k)));
      if (t.n[k] >= 0) outer.push_back(t.n[k]);
    }
  }
  for (const Record r : old) mesh.tet(r).dead = true;
  std::erase_if(outer, [&](Record o) { return mesh.tet(o).dead; });
  std::sort(outer.begin(), outer.end());
  outer.erase(std::unique(outer.begin(), outer.end()), outer.end());
  std::sort(flagged.begin(), flagged.end());
  fresh.reserve(made.size());
  for (const Quad& v : made) {
    Tet t;
    t.v = v;
    for (int k = 0; k < 4; ++k) t.c[k] = std::binary_search(flagged.begin(), flagged.end(), face_key(t.face(k)));
    const auto r = static_cast<Record>(mesh.tets.size());
    fresh.push_back(r);
    mesh.tets.push_back(t);
    for (const PointIndex p : v) anchor[p] = r;
  }
  if (mesh.inside.size() < mesh.tets.size()) mesh.inside.resize(mesh.tets.size(), pruned ? 1 : 0);
  link_fresh(mesh, fresh, outer);
  if (pruned)
    for (const Record r : fresh) {
      Tet& t = mesh.tet(r);
      for (int k = 0; k < 4; ++k)
        if (t.c[k]) t.n[k] = -1;
    }
  return fresh;
}

void WorkMesh::star(PointIndex p, std::vector<Record>& out) const {
  out.clear();
  const Record r = p < anchor.size() ? anchor[p] : -1;
  if (r < 0 || mesh.tet(r).dead) return;
  point_star(mesh, p, r, out);
}

namespace {

// One walk per point of a record_holding() search: the records reached about
// the point so far, the next one to look at, and the set of those reached.
struct StarWalk {
  std::vector<Record> found;
  std::size_t next = 0;
  IndexSet seen;
};
std::array<StarWalk, 4>& star_walks() {
  thread_local const auto w = std::make_unique<std::array<StarWalk, 4>>();
  return *w;
}

}  // namespace

Record WorkMesh::record_holding(std::span<const PointIndex> points) const {
  // The walks go in turn, one record each, so that the search ends within
  // the smallest star: the first to finish without the record shows there
  // is none (a pole or a bounding point has thousands of records, its
  // neighbours dozens).
  std::array<StarWalk, 4>& walks = star_walks();
  const std::size_t n = std::min<std::size_t>(points.size(), 4);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    StarWalk& s = walks[i];
    s.found.clear();
    s.next = 0;
    const PointIndex p = points[i];
    const Record r = p < anchor.size() ? anchor[p] : -1;
    if (r < 0 || mesh.tet(r).dead) continue;
    s.seen.start(32);
    s.seen.insert(static_cast<std::uint32_t>(r));
    s.found.push_back(r);
    any = true;
  }
  const auto holds_all = [&](const Tet& t) {
    for (std::size_t i = 0; i < n; ++i)
      if (!t.has(points[i])) return false;
    return true;
  };
  while (any) {
    any = false;
    for (std::size_t i = 0; i < n; ++i) {
      StarWalk& s = walks[i];
      if (s.found.empty()) continue;  // no anchor: this walk cannot tell
      if (s.next == s.found.size()) return -1;
      const Record r = s.found[s.next++];
      const Tet& t = mesh.tet(r);
      if (holds_all(t)) return r;
      for (int k = 0; k < 4; ++k) {
        const Record m = t.n[k];
        if (t.v[k] == points[i] || m < 0 || !s.seen.insert(static_cast<std::uint32_t>(m))) continue;
        s.found.push_back(m);
      }
      any = true;
    }
  }
  return -1;
}

Record WorkMesh::edge_record(PointIndex a, PointIndex b) const {
  thread_local std::vector<Record> around;
  return edge_record(a, b, around);
}

Record WorkMesh::edge_record(PointIndex a, PointIndex b, std::vector<Record>& reached) const {
  reached.clear();
  if (a >= anchor.size() || anchor[a] < 0 || mesh.tet(anchor[a]).dead) return -1;
  // A walk around a, through the faces that hold a, to a record holding b.
  return star_record_with(mesh, a, anchor[a], b, reached);
}

bool WorkMesh::has_edge(PointIndex a, PointIndex b) const {
  if (a >= anchor.size() || anchor[a] < 0 || mesh.tet(anchor[a]).dead) return false;
  if (pruned) return edge_record(a, b) >= 0;
  const std::array<PointIndex, 2> ends{a, b};
  return record_holding(ends) >= 0;
}

bool WorkMesh::edge_ring(PointIndex a, PointIndex b, Record r, std::vector<Record>& records,
                         std::vector<PointIndex>& ring) const {
  records.clear();
  ring.clear();
  const Tet& t0 = mesh.tet(r);
  PointIndex c = 0, d = 0;
  {
    int found = 0;
    for (const PointIndex v : t0.v)
      if (v != a && v != b) (found++ == 0 ? c : d) = v;
  }
  const auto other = [&](const Tet& T, PointIndex x) {
    for (const PointIndex v : T.v)
      if (v != a && v != b && v != x) return v;
    return x;
  };
  // Forward from `start`, each record left across the face holding a, b
  // and the ring's next vertex; false where it meets the boundary.
  const auto walk = [&](Record start, PointIndex from) {
    Record t = start;
    ring.push_back(from);
    for (std::size_t guard = 0; guard < 65536; ++guard) {
      records.push_back(t);
      const Tet& T = mesh.tet(t);
      const PointIndex next = other(T, from);
      ring.push_back(next);
      const Record n = T.n[vertex_index(T, from)];
      if (n < 0) return false;
      if (n == start) {
        ring.pop_back();
        return true;
      }
      from = next;
      t = n;
    }
    return false;
  };
  // Most turns close: one walk from r. One that meets the boundary is
  // walked back to its start first, then forward again from there.
  if (walk(r, c)) return true;
  records.clear();
  ring.clear();
  // Back to the start of the turn: records (a, b, behind, ahead), each left
  // across the face holding a, b and `behind`.
  Record start = r;
  PointIndex first = c;
  {
    Record t = r;
    PointIndex behind = c, ahead = d;
    for (std::size_t guard = 0; guard < 65536; ++guard) {
      const Tet& T = mesh.tet(t);
      const Record n = T.n[vertex_index(T, ahead)];
      if (n == r) break;
      if (n < 0) {
        start = t;
        first = behind;
        break;
      }
      ahead = behind;
      behind = other(mesh.tet(n), behind);
      t = n;
    }
  }
  return walk(start, first);
}

bool WorkMesh::is_held(PointIndex a, PointIndex b) const {
  const std::uint8_t* h = held_.find(edge_key(a, b));
  return h != nullptr && *h != 0;
}

void WorkMesh::hold(PointIndex a, PointIndex b) { *held_.try_emplace(edge_key(a, b)).first = 1; }

void WorkMesh::release(PointIndex a, PointIndex b) {
  if (std::uint8_t* h = held_.find(edge_key(a, b))) *h = 0;
}

std::string WorkMesh::audit() const {
  for (std::size_t r = 0; r < mesh.tets.size(); ++r) {
    const Tet& t = mesh.tets[r];
    if (t.dead) continue;
    if (!(mesh.orient(t.v[0], t.v[1], t.v[2], t.v[3]) > 0.0)) return fmt::format("record {} not positive", r);
    for (int k = 0; k < 4; ++k) {
      const Record n = t.n[k];
      if (n < 0) {
        if (pruned && !t.c[k])
          return fmt::format("record {} ({} {} {} {}) face {} open and not constrained", r, t.v[0], t.v[1], t.v[2],
                             t.v[3], k);
        continue;
      }
      if (mesh.tet(n).dead) return fmt::format("record {} links dead {}", r, n);
      const int back = face_towards(mesh, n, static_cast<Record>(r));
      if (back < 0) return fmt::format("record {} -> {} not linked back", r, n);
      if (face_key(t.face(k)) != face_key(mesh.tet(n).face(back))) return fmt::format("record {} -> {} other face", r, n);
      if (t.c[k] != mesh.tet(n).c[back]) return fmt::format("record {} -> {} constrained one side", r, n);
    }
  }
  // Every point's star is connected: the records found from its anchor are
  // all the records holding it.
  std::vector<std::uint32_t> holding(mesh.points.size(), 0);
  for (const Tet& t : mesh.tets)
    if (!t.dead)
      for (const PointIndex v : t.v) ++holding[v];
  std::vector<Record> around;
  for (PointIndex p = 0; p < holding.size(); ++p) {
    if (holding[p] == 0) continue;
    star(p, around);
    if (around.size() != holding[p])
      return fmt::format("point {}: star from its anchor {} has {} of its {} records", p, anchor[p], around.size(),
                         holding[p]);
  }
  return {};
}

void WorkMesh::drop_super_records() {
  for (Tet& t : mesh.tets)
    if (!t.dead && mesh.outside(t)) t.dead = true;
  for (Tet& t : mesh.tets) {
    if (t.dead) continue;
    for (Record& n : t.n)
      if (n >= 0 && mesh.tet(n).dead) n = -1;
  }
  // Records are never reused while a stage runs, so that a stale index is
  // seen dead; recovery on a fine part makes and takes back millions of
  // records for some thousands live, and the stages after it would walk
  // and size their lists by every one.
  compact(mesh);
  rebuild_anchors();
}

void WorkMesh::rebuild_anchors() { anchor = last_live_records(mesh); }

WorkMesh::Snapshot WorkMesh::snapshot() const { return Snapshot{mesh, coords, surface, anchor, on_surface, held_, pruned}; }

void WorkMesh::restore(Snapshot s) {
  mesh = std::move(s.mesh);
  coords = std::move(s.coords);
  surface = std::move(s.surface);
  anchor = std::move(s.anchor);
  on_surface = std::move(s.on_surface);
  held_ = std::move(s.held);
  pruned = s.pruned;
}

}  // namespace quenlith::ops::mesher::vol
