/*
 * Locks a submesh and its Coords once, then serves geometry for any number of cells from what it
 * noted while doing so. The constructor does the locking and checking and keeps sizes, spans and
 * the guards themselves. The member routines pass those sizes, with the subspace's derivative
 * table for one Gauss point, to the free functions of geometry.hpp.
 */
#include "containers/finite_element_space/cell_geometry.hpp"

#include "base/error.hpp"
#include "containers/finite_element_space/geometry.hpp"
#include "containers/mesh/submesh.hpp"
#include "store/guard.hpp"
#include "store/store.hpp"

namespace quenlith::containers::finite_element_space {

using mesh::Coords;
using mesh::ElementType;
using mesh::NodeId;
using mesh::SubMesh;

struct CellGeometry::Guards {
  store::ReadGuard<SubMesh> submesh;
  store::ReadGuard<Coords> coords;
};

Error singular_cell_error(std::uint64_t cell, std::uint64_t submesh, ElementType type, std::uint64_t g) {
  return Error::message("{} — cell {} of submesh {} ({}), Gauss point {}", kSingularJacobian, cell, submesh, type, g);
}

CellGeometry::CellGeometry(const SubFiniteElementSpace& space) : space_(space) {
  store::ReadGuard<SubMesh> sub = store::read(space.submesh());
  const store::Handle<Coords> coords_handle = sub->coords();
  store::ReadGuard<Coords> coords = store::read(coords_handle);
  const ElementType t = sub->element_type();
  type_ = t;
  npc_ = mesh::nodes_per_cell(t);
  r_ = mesh::ref_dim(t);
  space.check_tables(npc_, r_, t);
  s_ = space.space_dim();
  // node_coords steps through the buffer by dim_ but copies s_ values per node, so the two must
  // agree.
  QUENLITH_VERIFY(coords->dim() == s_, "SubFiniteElementSpace: space dim {} ≠ Coords dim {}", s_, coords->dim());
  dim_ = coords->dim();
  n_g_ = space.gauss_count();
  n_cells_ = sub->cell_count();
  connectivity_ = sub->connectivity();
  coords_ = coords->active_buffer();
  // The spans taken above point into guarded data, so the guards move into the object instead of
  // ending with the constructor.
  guards_ = std::make_unique<Guards>(Guards{std::move(sub), std::move(coords)});
  coords_object_ = &*guards_->coords;
}

// Defaulted here because unique_ptr needs the complete Guards to delete it.
CellGeometry::~CellGeometry() = default;

void CellGeometry::jacobian(std::span<const double> x, std::uint64_t g,
                                                   std::span<double> out) const {
  jacobian_from_nodes(x, space_.dn_at_g(g), s_, r_, npc_, out);
}

void CellGeometry::dn_dx(std::uint64_t cell, std::span<const double> x, std::uint64_t g,
                         std::span<double> j_scratch, std::span<double> out) const {
  const std::span<const double> d = space_.dn_at_g(g);
  jacobian_from_nodes(x, d, s_, r_, npc_, j_scratch);
  // A false return comes before anything is written to out; j_scratch already holds J by then.
  if (!try_dn_dx_from_jacobian(j_scratch, d, s_, r_, npc_, out)) throw singular_point_error(cell, g);
}

Error CellGeometry::singular_point_error(std::uint64_t cell, std::uint64_t g) const {
  return singular_cell_error(cell, space_.submesh_index(), type_, g);
}

}  // namespace quenlith::containers::finite_element_space
