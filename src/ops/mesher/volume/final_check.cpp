#include "ops/mesher/volume/final_check.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "parallel/pool.hpp"

namespace quenlith::ops::mesher::vol {

namespace {

[[noreturn]] void failed(const std::string& what) {
  throw Error::message("volume: internal check failed — {}; please report this envelope", what);
}

// The live records holding the face `key`: the failure path only.
std::size_t holders(const TetMesh& mesh, const FaceKey& key) {
  std::size_t n = 0;
  for (const Tet& t : mesh.tets)
    if (!t.dead)
      for (int k = 0; k < 4; ++k) n += face_key(t.face(k)) == key;
  return n;
}

[[noreturn]] void bad_face(const TetMesh& mesh, const FaceKey& key, const char* otherwise) {
  const std::size_t n = holders(mesh, key);
  if (n > 2) failed(fmt::format("face ({}, {}, {}) is shared by {} cells", key[0], key[1], key[2], n));
  failed(fmt::format("face ({}, {}, {}) {}", key[0], key[1], key[2], otherwise));
}

// Face k of a record, turned so that the record's own apex lies on its
// positive side when the record is positive.
Tri turned(Tri f, int k) {
  if (kInward[k] < 0.0) std::swap(f[1], f[2]);
  return f;
}

}  // namespace

void check_result(const TetMesh& mesh, std::span<const Point3> coords, std::span<const Tri> faces,
                  std::span<const std::uint32_t> names) {
  FlatMap<FaceKey, std::uint32_t, FaceHash> index(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) index.try_emplace(face_key(faces[i]), static_cast<std::uint32_t>(i));
  // How many records have each envelope face as a free face.
  std::vector<std::uint32_t> free_on(faces.size(), 0);
  // Each link is followed from its smaller record only, which finds the
  // link back; the links from the larger side are counted, and a count
  // that differs shows a link one way (looked for then, in record order).
  std::atomic<std::size_t> down{0}, paired{0};
  // Each chunk goes in record order and stops at its first failure: the pool
  // then reports the failure of the lowest record, whatever the threads.
  parallel::for_chunks(mesh.tets.size(), 2048, [&](parallel::Index begin, parallel::Index end) {
    std::size_t below = 0, pairs = 0;
    for (parallel::Index i = begin; i < end; ++i) {
      const Tet& t = mesh.tets[i];
      if (t.dead) continue;
      const auto r = static_cast<Record>(i);
      const Quad& v = t.v;
      if (!(orient3d_sign(coords[v[0]], coords[v[1]], coords[v[2]], coords[v[3]]) > 0.0))
        failed(fmt::format("cell ({}, {}, {}, {}) is flat or inverted", v[0], v[1], v[2], v[3]));
      for (int k = 0; k < 4; ++k) {
        const Record n = t.n[k];
        if (n < 0) {
          const FaceKey key = face_key(t.face(k));
          const std::uint32_t* e = index.find(key);
          if (!e) bad_face(mesh, key, "is on one cell and not on the envelope (a hole)");
          std::atomic_ref<std::uint32_t>(free_on[*e]).fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        // Linked: the neighbour lives, links back across the same face, and
        // lies on its other side. Both cells are positive (checked exactly,
        // the neighbour in its own turn), so each one's apex lies on the
        // positive side of its face turned by kInward: the apexes are on
        // opposite sides exactly when the two turned faces run opposite ways.
        if (n < r) {
          ++below;
          continue;
        }
        if (!mesh.live(n)) bad_face(mesh, face_key(t.face(k)), "links to a removed cell");
        const Tet& o = mesh.tet(n);
        int back = 0;
        while (back < 4 && o.n[back] != r) ++back;
        if (back == 4) bad_face(mesh, face_key(t.face(k)), "is linked one way only");
        ++pairs;
        const Tri f = turned(t.face(k), k), g = turned(o.face(back), back);
        int at = 0;
        while (at < 3 && g[at] != f[0]) ++at;
        const bool opposite = at < 3 && g[(at + 1) % 3] == f[2] && g[(at + 2) % 3] == f[1];
        if (!opposite) {
          const bool same = at < 3 && g[(at + 1) % 3] == f[1] && g[(at + 2) % 3] == f[2];
          bad_face(mesh, face_key(f), same ? "has both its cells on one side" : "is linked one way only");
        }
      }
    }
    down.fetch_add(below, std::memory_order_relaxed);
    paired.fetch_add(pairs, std::memory_order_relaxed);
  });
  if (down.load() != paired.load())
    for (std::size_t i = 0; i < mesh.tets.size(); ++i) {
      const Tet& t = mesh.tets[i];
      if (t.dead) continue;
      for (int k = 0; k < 4; ++k) {
        const Record n = t.n[k];
        if (n < 0 || n > static_cast<Record>(i)) continue;
        if (!mesh.live(n)) bad_face(mesh, face_key(t.face(k)), "links to a removed cell");
        const auto& back = mesh.tet(n).n;
        if (std::find(back.begin(), back.end(), static_cast<Record>(i)) == back.end())
          bad_face(mesh, face_key(t.face(k)), "is linked one way only");
      }
    }
  auto name = [&](PointIndex v) { return names.empty() ? v : names[v]; };
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const Tri& f = faces[i];
    if (free_on[i] == 0)
      failed(fmt::format("envelope face ({}, {}, {}) is on no cell", name(f[0]), name(f[1]), name(f[2])));
    if (free_on[i] > 1)
      failed(fmt::format("envelope face ({}, {}, {}) is on {} cells", name(f[0]), name(f[1]), name(f[2]),
                         free_on[i]));
  }
}

}  // namespace quenlith::ops::mesher::vol
