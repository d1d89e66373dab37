/*
 * Solves a linear system under equality constraints by removing one unknown per constraint instead
 * of keeping multiplier rows. Each relation gives up one DOF, its slave, which is written in terms
 * of the others (its masters) through a matrix T, so that u = T·u_r + u0 with u0 carrying the
 * imposed values. build_condensation strips the multiplier rows and columns, picks the slaves, and
 * factorises Tᵀ·K·T. solve_eliminate reuses or builds that result, reduces the right-hand side,
 * solves for u_r, expands it, and reads each constraint's reaction from the residual of the full
 * physics block. Slave indices come from the columns but also address rows, so both sides must
 * list their DOFs in matching order.
 */
#include "ops/solver/eliminate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "ops/solver/lu.hpp"
#include "store/guard.hpp"

namespace quenlith::ops::solver {

using containers::matrix::Csr;
using containers::matrix::CsrBuilder;
using containers::matrix::Dof;
using containers::matrix::Matrix;
using containers::matrix::Side;
using containers::model::Model;
using containers::model::SubModel;
using containers::node_field::NodeField;
using models::Relation;
using models::Sense;

namespace {

// The singular reduced system: a non-finite solution, or null pivots named after it.
constexpr std::string_view kReducedSingular = "solve: reduced LU failed (matrix is singular)";
// No index: a multiplier row or column in the physics maps, a slave in the free one.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

using SubHandles = std::span<const store::Handle<SubModel>>;

bool has_constraint(SubHandles subs) {
  for (const auto& h : subs) {
    store::ReadGuard<SubModel> sub = store::read(h);
    if (sub->kind().constraint()) return true;
  }
  return false;
}

// Gathers relations in submodel order, then in each constraint's own order. That order matters:
// pick_pivot excludes DOFs used by earlier relations, so it decides which DOFs become slaves. An
// inequality stops the whole solve, because substituting a slave enforces equality.
std::vector<Relation> equality_relations(SubHandles subs) {
  std::vector<Relation> out;
  for (const auto& h : subs) {
    store::ReadGuard<SubModel> sub = store::read(h);
    const models::MultiplierConstraint* c = sub->kind().constraint();
    if (!c) continue;
    for (Relation& r : c->relations()) {
      if (r.sense != Sense::Equal)
        throw Error::message("elimination: relation at multiplier node {} is unilateral ('{}') — solve it with "
                             "solve_unilateral",
                             r.multiplier_node, models::sense_text(r.sense));
      out.push_back(std::move(r));
    }
  }
  return out;
}

// The entries of a table whose node is no multiplier node, in table order.
std::vector<Dof> physics_part(const std::vector<Dof>& table,
                              const std::unordered_set<containers::mesh::NodeId>& multipliers,
                              std::vector<std::uint64_t>& physics_of) {
  std::vector<Dof> out;
  // The map runs from table index to physics index. For nodes A, M, B with M a multiplier node it
  // ends as 0, kNone, 1.
  physics_of.assign(table.size(), kNone);
  for (std::size_t i = 0; i < table.size(); ++i)
    if (!multipliers.contains(table[i].node)) {
      physics_of[i] = out.size();
      out.push_back(table[i]);
    }
  return out;
}

// The entries of `a` whose row and column both have a physics index, re-indexed.
// Both maps keep the order of the indices, so each row's columns stay sorted.
Csr physics_block(const Csr& a, const std::vector<std::uint64_t>& row_of, const std::vector<std::uint64_t>& col_of,
                  std::uint64_t n) {
  CsrBuilder out(n, n, a.nnz());
  for (std::uint64_t r = 0; r < a.n_rows; ++r) {
    if (row_of[r] == kNone) continue;
    for (std::uint64_t k = a.row_begin(r); k < a.row_end(r); ++k)
      if (const std::uint64_t c = col_of[a.col(k)]; c != kNone) out.push(c, a.values[k]);
    // Closed for every kept row, even one left with no entries, so that row numbers stay in step
    // with the physics indices. Skipped multiplier rows never get here.
    out.end_row();
  }
  return out.finish();
}

// A relation while T is being built: the slave's data, and its masters as physics index and raw
// coefficient, not yet divided by the slave's coefficient.
struct Record {
  Elimination e;
  std::vector<std::pair<std::uint64_t, double>> masters;
};

}  // namespace

// Picks the term with the largest absolute coefficient among DOFs that no earlier relation uses,
// which keeps the ratios in T small. Returns nothing when every term is taken or there are none.
// The result is a position in `terms`, not a DOF index.
std::optional<std::size_t> pick_pivot(std::span<const PivotTerm> terms,
                                      const std::unordered_set<std::uint64_t>& slaves,
                                      const std::unordered_set<std::uint64_t>& masters) {
  std::optional<std::size_t> best;
  std::uint64_t best_magnitude = 0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (slaves.contains(terms[i].index) || masters.contains(terms[i].index)) continue;
    // With the sign cleared, the bit patterns of finite doubles sort as their values do, so
    // integers can be compared. The >= gives ties to the later term: for 2, -3, 3 the pick is
    // position 2.
    const auto magnitude = std::bit_cast<std::uint64_t>(std::fabs(terms[i].coefficient));
    if (!best || magnitude >= best_magnitude) {
      best = i;
      best_magnitude = magnitude;
    }
  }
  return best;
}

std::shared_ptr<const Condensation> build_condensation(SubHandles subs, const Matrix& matrix,
                                                       const store::InterruptCheck& interrupt) {
  const std::vector<Relation> relations = equality_relations(subs);
  std::unordered_set<containers::mesh::NodeId> multiplier_nodes;
  for (const Relation& r : relations) multiplier_nodes.insert(r.multiplier_node);

  const std::vector<Dof> rows = matrix.dof_table(Side::Rows);
  const std::vector<Dof> cols = matrix.dof_table(Side::Cols);
  std::vector<std::uint64_t> row_of, col_of;
  const std::vector<Dof> physics_rows = physics_part(rows, multiplier_nodes, row_of);
  const std::vector<Dof> physics_cols = physics_part(cols, multiplier_nodes, col_of);
  if (physics_rows.size() != physics_cols.size())
    throw Error::message("elimination: physics block is not square ({} dual rows vs {} primal cols)",
                         physics_rows.size(), physics_cols.size());
  // A slave's column index is later used to read its row in f and K·u, so row i and column i must
  // belong to the same node. Only the nodes are compared; the variable names differ between the
  // dual and primal sides.
  for (std::size_t i = 0; i < physics_rows.size(); ++i)
    if (physics_rows[i].node != physics_cols[i].node)
      throw Error::message(
          "elimination: physics row/column DOFs are not conjugate-aligned; this physics is unsupported by the "
          "elimination solver");
  if (!matrix.is_finalized()) throw Error::message("Matrix has not been finalized; call finalize() before solving");
  const std::uint64_t n = physics_cols.size();

  auto out = std::make_shared<Condensation>();
  out->k = physics_block(matrix.finalized()->csr, row_of, col_of, n);
  out->row_dofs = containers::matrix::dof_list(physics_rows);
  out->col_dofs = containers::matrix::dof_list(physics_cols);
  refuse_non_finite_matrix(out->k, SystemNames{"elimination", {}, out->row_dofs, out->col_dofs});

  std::unordered_map<Dof, std::uint64_t> column_index;
  column_index.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) column_index.emplace(physics_cols[i], i);

  std::unordered_set<std::uint64_t> slaves, masters;
  std::vector<Record> records;
  records.reserve(relations.size());
  std::vector<PivotTerm> terms;
  for (const Relation& r : relations) {
    terms.clear();
    for (const models::RelationTerm& t : r.terms) {
      const auto it = column_index.find(Dof{t.node, t.variable});
      if (it == column_index.end())
        throw Error::message("elimination: term {} is not a physics DOF of the matrix", dof_text(t.node, t.variable));
      // T holds the coefficients' ratios: a NaN or an infinity would reach the
      // factorisation through Tᵀ·K·T.
      if (!std::isfinite(t.coefficient))
        throw Error::message("elimination: relation at multiplier node {} has a non-finite coefficient at {}",
                             r.multiplier_node, dof_text(t.node, t.variable));
      terms.push_back(PivotTerm{it->second, t.coefficient});
    }
    const std::optional<std::size_t> pivot = pick_pivot(terms, slaves, masters);
    if (!pivot)
      throw Error::message("elimination: relation at multiplier node {} has no eliminable DOF — all its terms are "
                           "already constrained (chaining is out of scope, v1)",
                           r.multiplier_node);
    // `terms` received one entry per relation term, in order, so the pivot's position is valid in
    // both lists.
    const models::RelationTerm& slave_term = r.terms[*pivot];
    const std::uint64_t s = terms[*pivot].index;
    const double c_s = terms[*pivot].coefficient;
    // The pivot has the largest magnitude among the eligible terms, so a zero here means all of
    // them are zero. Dividing by it would put infinities or NaNs in T and u0.
    if (c_s == 0.0)
      throw Error::message("elimination: relation at multiplier node {} has no term with a nonzero coefficient",
                           r.multiplier_node);
    Record rec;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i == *pivot) continue;
      // The slave named again would be its own master: T has no free column for it.
      if (terms[i].index == s)
        throw Error::message("elimination: relation at multiplier node {} names its slave DOF {} more than once — "
                             "merge those terms into one",
                             r.multiplier_node, dof_text(slave_term.node, slave_term.variable));
      // Together with pick_pivot's skipping of earlier masters, this keeps slaves and masters
      // disjoint across all relations. Each master therefore has a free column, and T needs no
      // repeated substitution.
      if (slaves.contains(terms[i].index))
        throw Error::message("elimination: master DOF {} is a slave of another relation — chaining is out of scope "
                             "(v1)",
                             dof_text(r.terms[i].node, r.terms[i].variable));
      rec.masters.emplace_back(terms[i].index, terms[i].coefficient);
    }
    // Recorded only once the relation's own checks are done, so that they compare against earlier
    // relations alone.
    slaves.insert(s);
    for (const auto& [m, c] : rec.masters) masters.insert(m);
    rec.e = Elimination{slave_term.target_dual, r.imposed_value, s, c_s, slave_term.node, r.multiplier_node};
    records.push_back(std::move(rec));
  }

  // Free numbering: physics indices in order, slaves skipped.
  std::vector<std::uint64_t> free_of(n, kNone);
  // With four DOFs and slave 1, free_of becomes 0, kNone, 1, 2 and n_r is 3.
  std::uint64_t n_r = 0;
  for (std::uint64_t j = 0; j < n; ++j)
    if (!slaves.contains(j)) free_of[j] = n_r++;
  // These pointers stay valid because `records` no longer grows, and its contents are moved out
  // only after T is finished.
  std::vector<const Record*> record_of(n, nullptr);
  for (const Record& rec : records) record_of[rec.e.slave_index] = &rec;
  CsrBuilder t(n, n_r, n);
  std::vector<std::pair<std::uint64_t, double>> row;
  for (std::uint64_t j = 0; j < n; ++j) {
    row.clear();
    // For 2x + y = 4 with x as slave, x's row holds -0.5 in y's column, and the constant 2 goes to
    // u0 at solve time. A relation with a single term leaves its row empty, so its slave takes the
    // imposed value alone.
    if (const Record* rec = record_of[j]) {
      // A master named twice in one relation adds up.
      for (const auto& [m, c] : rec->masters) row.emplace_back(free_of[m], -c / rec->e.slave_coefficient);
    } else {
      row.emplace_back(free_of[j], 1.0);
    }
    t.push_row(row);
  }
  out->t = t.finish();
  out->t_transpose = containers::matrix::csr_transpose(out->t);
  const Csr kr = containers::matrix::csr_product(containers::matrix::csr_product(out->t_transpose, out->k), out->t);
  // The reduced system's rows and unknowns: the physics DOFs that are no slave.
  containers::field::DofList free_rows, free_cols;
  free_rows.reserve(n_r);
  free_cols.reserve(n_r);
  for (std::uint64_t j = 0; j < n; ++j)
    if (free_of[j] != kNone) {
      free_rows.push(physics_rows[j].node, physics_rows[j].var);
      free_cols.push(physics_cols[j].node, physics_cols[j].var);
    }
  out->lu = lu_factorize(kr, SystemNames{"elimination", kReducedSingular, free_rows, free_cols}, interrupt);

  out->slaves.reserve(records.size());
  // Both lists are filled in the same order, which lets the solve pair the i-th imposed value with
  // the i-th slave.
  for (Record& rec : records) {
    out->imposed_dofs.push(rec.e.multiplier_node, rec.e.imposed_value);
    out->slaves.push_back(std::move(rec.e));
  }
  return out;
}

// Without constraints this is the ordinary solve. Otherwise the returned field holds every physics
// DOF, slaves included, followed by one reaction per relation.
NodeField solve_eliminate(const Model& model, const Matrix& matrix, const NodeField& rhs, bool cache,
                          const store::InterruptCheck& interrupt) {
  interrupt();
  if (!has_constraint(model.subs())) return solve(matrix, rhs, cache, interrupt);
  // The cached object holds K, T and the factorisation but no right-hand side data, so one
  // condensation serves several load cases. On a hit the relations are not read again.
  std::shared_ptr<const Condensation> c = cache ? matrix.solver_cache().get_as<Condensation>() : nullptr;
  if (!c) {
    c = build_condensation(model.subs(), matrix, interrupt);
    if (cache) matrix.solver_cache().set(c);
  }
  interrupt();
  // Imposed values are taken from `rhs` at the multiplier nodes, not from the values stored when
  // the condensation was built.
  const std::vector<double> g = rhs.dof_values(c->imposed_dofs);
  refuse_non_finite_rhs(g, c->imposed_dofs, "elimination");
  const std::uint64_t n = c->k.n_rows;
  std::vector<double> u0(n, 0.0);
  for (std::size_t i = 0; i < c->slaves.size(); ++i)
    u0[c->slaves[i].slave_index] = g[i] / c->slaves[i].slave_coefficient;
  const std::vector<double> f = rhs.dof_values(c->row_dofs);
  refuse_non_finite_rhs(f, c->row_dofs, "elimination");
  // Moves the known part u0 to the right-hand side: f_eff first holds K·u0, then f - K·u0 in
  // place. Tᵀ then adds each slave's load to its masters, weighted by their ratios.
  std::vector<double> f_eff = c->k.mul_dense(u0);
  for (std::uint64_t i = 0; i < n; ++i) f_eff[i] = f[i] - f_eff[i];
  std::vector<double> u_r = c->t_transpose.mul_dense(f_eff);
  interrupt();
  // Overwrites u_r, the reduced right-hand side, with the solution.
  lu_solve(*c->lu, u_r);
  if (!all_finite(u_r)) {
    // The reduced unknowns: the physics DOFs that are no slave, in order.
    std::vector<bool> slave(n, false);
    for (const Elimination& e : c->slaves) slave[e.slave_index] = true;
    containers::field::DofList free_cols;
    for (std::uint64_t j = 0; j < n; ++j)
      if (!slave[j]) free_cols.push(c->col_dofs.nodes()[j], c->col_dofs.names()[c->col_dofs.vars()[j]]);
    refuse_non_finite_solution(u_r, SystemNames{"elimination", kReducedSingular, free_cols, free_cols});
  }
  // T leaves free DOFs as solved and computes the slaves from their masters; u0 is nonzero only at
  // slaves, so adding it completes the relations.
  std::vector<double> u = c->t.mul_dense(u_r);
  for (std::uint64_t i = 0; i < n; ++i) u[i] += u0[i];
  interrupt();
  const std::vector<double> ku = c->k.mul_dense(u);

  containers::field::DofList dofs = c->col_dofs;
  std::vector<double> values = std::move(u);
  values.reserve(n + c->slaves.size());
  for (const Elimination& e : c->slaves) {
    dofs.push(e.slave_node, e.slave_dual);
    // What the full equations leave unbalanced in the slave's row is the constraint's action
    // there. It is stored as that residual, without division by the slave's coefficient, under the
    // slave's node and dual name. Values must be appended in the same order as `dofs`.
    values.push_back(f[e.slave_index] - ku[e.slave_index]);
  }
  return NodeField::from_dof_values(rhs.coords(), dofs, std::move(values));
}

}  // namespace quenlith::ops::solver
