#include "ops/mesher/volume/final_check.hpp"

#include <atomic>
#include <cstdint>
#include <string>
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

}  // namespace

void check_result(const TetMesh& mesh, std::span<const Point3> coords, std::span<const Tri> faces) {
  FlatMap<FaceKey, std::uint32_t, FaceHash> index(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) index.try_emplace(face_key(faces[i]), static_cast<std::uint32_t>(i));
  // How many records have each envelope face as a free face.
  std::vector<std::uint32_t> free_on(faces.size(), 0);
  // Each chunk goes in record order and stops at its first failure: the pool
  // then reports the failure of the lowest record, whatever the threads.
  parallel::for_chunks(mesh.tets.size(), 2048, [&](parallel::Index begin, parallel::Index end) {
    for (parallel::Index i = begin; i < end; ++i) {
      const Tet& t = mesh.tets[i];
      if (t.dead) continue;
      const auto r = static_cast<Record>(i);
      const Quad& v = t.v;
      if (!(orient3d_sign(coords[v[0]], coords[v[1]], coords[v[2]], coords[v[3]]) > 0.0))
        failed(fmt::format("cell ({}, {}, {}, {}) is flat or inverted", v[0], v[1], v[2], v[3]));
      for (int k = 0; k < 4; ++k) {
        const Tri f = t.face(k);
        const FaceKey key = face_key(f);
        const Record n = t.n[k];
        if (n < 0) {
          const std::uint32_t* e = index.find(key);
          if (!e) bad_face(mesh, key, "is on one cell and not on the envelope (a hole)");
          std::atomic_ref<std::uint32_t>(free_on[*e]).fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        // Linked: the neighbour lives, holds the face, links back across it,
        // and its apex lies strictly beyond the face (the records' own apex
        // is on the side kInward[k] gives, as the record is positive).
        if (!mesh.live(n)) bad_face(mesh, key, "links to a removed cell");
        const Tet& o = mesh.tet(n);
        int back = -1;
        for (int j = 0; j < 4; ++j)
          if (o.n[j] == r && face_key(o.face(j)) == key) back = j;
        if (back < 0) bad_face(mesh, key, "is linked one way only");
        if (n < r) continue;  // seen from the other side already
        const double beyond = orient3d_sign(coords[f[0]], coords[f[1]], coords[f[2]], coords[o.v[back]]);
        if (!(kInward[k] * beyond < 0.0)) bad_face(mesh, key, "has both its cells on one side");
      }
    }
  });
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const Tri& f = faces[i];
    if (free_on[i] == 0) failed(fmt::format("envelope face ({}, {}, {}) is on no cell", f[0], f[1], f[2]));
    if (free_on[i] > 1)
      failed(fmt::format("envelope face ({}, {}, {}) is on {} cells", f[0], f[1], f[2], free_on[i]));
  }
}

}  // namespace quenlith::ops::mesher::vol
