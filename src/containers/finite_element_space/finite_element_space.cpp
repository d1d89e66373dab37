/*
 * Builds one stored subspace per submesh from a mesh and a matching list of choices, and leads
 * back from such a list to its submeshes. The shorter ways in, by name or with one choice for all,
 * only prepare pairs for from_choices. The reading side locks one subspace at a time and copies
 * out what it needs before moving on.
 */
#include "containers/finite_element_space/finite_element_space.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "store/guard.hpp"
#include "store/store.hpp"

namespace quenlith::containers::finite_element_space {

using mesh::SubMesh;
using store::Handle;

ChoicePair choice_pair_from_names(std::string_view interpolation, std::string_view quadrature) {
  const std::optional<Interpolation> i = interpolation_from_name(interpolation);
  QUENLITH_VERIFY(i.has_value(), "unknown interpolation: {}", interpolation);
  const std::optional<QuadratureRule> q = quadrature_rule_from_name(quadrature);
  QUENLITH_VERIFY(q.has_value(), "unknown quadrature rule: {}", quadrature);
  return {*i, *q};
}

std::vector<ChoicePair> repeat_choice_pair(const ChoicePair& pair, std::uint64_t n) {
  return std::vector<ChoicePair>(n, pair);
}

FiniteElementSpace FiniteElementSpace::from_choices(const mesh::Mesh& mesh, std::span<const ChoicePair> choices) {
  // Tested before the sizes, since an empty mesh with an empty list would pass that comparison;
  // lagrange1 on an empty mesh ends here too.
  QUENLITH_VERIFY(!mesh.empty(), "FiniteElementSpace: mesh has no submesh");
  QUENLITH_VERIFY(choices.size() == mesh.size(),
                  "FiniteElementSpace: {} (interpolation, quadrature) pair(s) supplied for {} submesh(es)",
                  choices.size(), mesh.size());
  // On a failure the handles gathered so far go with `out`: those subspaces are freed.
  FiniteElementSpace out;
  out.mutable_subs().reserve(mesh.size());
  for (std::size_t i = 0; i < mesh.size(); ++i) {
    // i is handed over as the submesh's position as well as selecting its pair.
    out.mutable_subs().push_back(store::insert(
        SubFiniteElementSpace::create(mesh.subs()[i], choices[i].first, choices[i].second, i)));
  }
  return out;
}

FiniteElementSpace FiniteElementSpace::lagrange1(const mesh::Mesh& mesh) {
  const std::vector<ChoicePair> pairs =
      repeat_choice_pair({Interpolation::LAGRANGE1, QuadratureRule::GAUSS}, mesh.size());
  return from_choices(mesh, pairs);
}

// Repeats are found by comparing handles in a linear search, so subspaces over submeshes A, B, A
// give a mesh of A, B. The cost grows with the square of the number of distinct submeshes at
// worst.
mesh::Mesh FiniteElementSpace::mesh() const {
  mesh::Mesh out;
  std::vector<Handle<SubMesh>> seen;
  for (const SubSpaceHandle& h : subs()) {
    Handle<SubMesh> sub;
    {
      store::ReadGuard<SubFiniteElementSpace> guard = store::read(h);
      sub = guard->submesh();
    }
    if (std::find(seen.begin(), seen.end(), sub) != seen.end()) continue;
    // Copied before the move below, which gives the handle away.
    seen.push_back(sub);
    out.push_sub(std::move(sub));
  }
  return out;
}

// The guard's scope closes before h is moved into the result.
std::pair<SubSpaceHandle, std::uint64_t> FiniteElementSpace::elements(std::uint64_t index) const {
  SubSpaceHandle h = sub_at(index);
  std::uint64_t n;
  {
    store::ReadGuard<SubFiniteElementSpace> guard = store::read(h);
    n = guard->cell_count();
  }
  return {std::move(h), n};
}

std::string FiniteElementSpace::display_text() const {
  return fmt::format("FiniteElementSpace: {} subspace(s)", size());
}

}  // namespace quenlith::containers::finite_element_space
