#pragma once
// The symmetric equilibration that every factorisation works on, so that what the
// solvers decide about a system (symmetric or not, regular or singular, which
// unknowns have no pivot) does not depend on its units.
//
// A system in pascals and metres, the same one in megapascals and millimetres and
// the same one with E = 1 differ by diagonal scalings of their rows and columns:
// the stiffness rows by E, the multiplier rows by one, the displacements by the
// length unit. The factorisation is handed S = R·A·C with R and C chosen from A
// itself in a way that follows any such scaling: for A' = P·A·Q (P, Q positive
// diagonal) the factors become R' = P⁻¹·R and C' = C·Q⁻¹ wherever A tells P from
// Q, so S' = S. When P and Q are made of powers of two this is exact to the bit (a
// product by a power of two commutes with rounding, and so does a square root by a
// power of four); for any other, S' and S differ by rounding.
//
// The factors, index by index:
// - a row whose diagonal leads it (a_ii ≠ 0 and |a_ij| ≤ 2·sqrt(|a_ii·a_jj|) for
//   every other entry with a_jj ≠ 0, as in every positive semi-definite matrix)
//   takes r_i = c_i = 1 / sqrt(|a_ii|): its diagonal becomes ±1 and its other
//   entries at most 2. The diagonal is scaled by P·Q alone: S' = S to the bit when
//   p_i·q_i is a power of four (rows and columns scaled alike, or by powers whose
//   exponents add up to an even number), to rounding otherwise;
// - any other row (a multiplier row, whose diagonal is zero) takes
//   r_i = 1 / max_j |a_ij|·c_j over the columns already scaled, and its column
//   c_i = 1 / max_j |a_ji|·r_j over the rows already scaled, so that their largest
//   such entries become 1. Rows and columns reached only through other such ones
//   are scaled in the following passes, each pass reading the factors of the passes
//   before it. A symmetric A (to rounding) keeps r = c, and S is symmetric;
// - a row or column that no pass reaches (a block without any leading diagonal: a
//   DOF of no stiffness held by its own multiplier) takes 1 / sqrt of its largest
//   entry, and one without any non-zero entry 1: these follow scalings to rounding
//   only.
// A factor that would leave the range of doubles (beyond 2^±500) is clamped there.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "containers/matrix/csr.hpp"
#include "ops/solver/sparse_direct.hpp"

namespace quenlith::ops::solver {

struct Equilibrated {
  containers::matrix::Csr matrix;  // S = R·A·C, the pattern of A
  std::vector<double> rows;        // the diagonal of R
  std::vector<double> cols;        // the diagonal of C
};

// The factors of `a` (square, every value finite) and the scaled matrix. Rows in
// parallel (the column maxima of the rows without leading diagonal in one pass in
// row order); the same bits for any number of threads.
Equilibrated equilibrate(const containers::matrix::Csr& a);

// The factors of S = R·A·C seen as factors of A: A·x = b is solved as S·y = R·b,
// x = C·y. Null pivots are those of S (the same rows and unknowns).
class EquilibratedFactors final : public SparseFactors {
 public:
  EquilibratedFactors(std::shared_ptr<const SparseFactors> scaled, std::vector<double> rows, std::vector<double> cols)
      : scaled_(std::move(scaled)), rows_(std::move(rows)), cols_(std::move(cols)) {}

  std::uint64_t order() const noexcept override { return scaled_->order(); }
  Structure structure() const noexcept override { return scaled_->structure(); }
  void solve(std::span<double> b) const override { solve_columns(b, 1); }
  void solve_columns(std::span<double> b, std::uint64_t count) const override;
  const FactorMemory& memory() const noexcept override { return scaled_->memory(); }
  std::span<const std::uint64_t> null_pivots() const noexcept override { return scaled_->null_pivots(); }

 private:
  std::shared_ptr<const SparseFactors> scaled_;
  std::vector<double> rows_;
  std::vector<double> cols_;
};

}  // namespace quenlith::ops::solver
