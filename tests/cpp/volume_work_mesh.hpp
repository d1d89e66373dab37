#pragma once
// Hand-made WorkMeshes for the tests of the volume mesher's stages.
#include <set>
#include <utility>
#include <vector>

#include "ops/mesher/predicates.hpp"
#include "ops/mesher/volume/tet_mesh.hpp"
#include "ops/mesher/volume/work_mesh.hpp"
#include "store/interrupt.hpp"

namespace quenlith::testing {

// The poll for stages run outside Python: it never interrupts.
inline const store::InterruptCheck kNever;

// Gives `w` (its points set) the records `quads`, each turned to be positive
// on the working coordinates, as a pruned solid: the faces with no
// neighbour are the constrained envelope.
inline void set_pruned_records(ops::mesher::vol::WorkMesh& w, std::vector<ops::mesher::vol::Quad> quads) {
  using namespace ops::mesher::vol;
  const std::vector<ops::mesher::Point3>& work = w.mesh.points;
  for (Quad& q : quads) {
    if (ops::mesher::orient3d(work[q[0]], work[q[1]], work[q[2]], work[q[3]]) < 0.0) std::swap(q[0], q[1]);
    Tet t;
    t.v = q;
    w.mesh.tets.push_back(t);
  }
  tet_adjacency(w.mesh);
  std::vector<Tri> envelope;
  for (Tet& t : w.mesh.tets)
    for (int k = 0; k < 4; ++k)
      if (t.n[k] < 0) {
        t.c[k] = true;
        envelope.push_back(t.face(k));
      }
  w.mesh.inside.assign(w.mesh.tets.size(), 1);
  w.surface = Subfaces::of(envelope);
  w.pruned = true;
  w.rebuild_anchors();
}

// The constrained faces of the live records.
inline std::set<ops::mesher::vol::FaceKey> surface_of(const ops::mesher::vol::WorkMesh& w) {
  std::set<ops::mesher::vol::FaceKey> out;
  for (const ops::mesher::vol::Tet& t : w.mesh.tets)
    if (!t.dead)
      for (int k = 0; k < 4; ++k)
        if (t.c[k]) out.insert(ops::mesher::vol::face_key(t.face(k)));
  return out;
}

}  // namespace quenlith::testing
