#include "ops/solver/equilibrate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "parallel/pool.hpp"

namespace quenlith::ops::solver {

using containers::matrix::Csr;

namespace {

constexpr parallel::Index kRowChunk = 4096;
// How far an entry may pass the geometric mean of its two diagonals, |a_ij| ≤
// kLeadBound·sqrt(|a_ii·a_jj|), in a row that its diagonal leads. Positive
// semi-definite matrices keep within 1; the margin keeps rounding away from the
// edge, so that a scaling of A (which rounds its entries anew) cannot move a row of
// a stiffness matrix from one rule to the other.
constexpr double kLeadBound = 2.0;
// The factors stay within 2^±500: their products with each other and with any
// finite entry stay finite.
constexpr double kSmallestScale = 0x1p-500;
constexpr double kLargestScale = 0x1p500;

double clamped(double d) { return std::clamp(d, kSmallestScale, kLargestScale); }

// The factors, `column` the column indices of `a` in their stored width.
template <class Columns>
Equilibrated equilibrate_with(const Csr& a, const Columns& column) {
  const std::uint64_t n = a.n_rows;
  // 1 / sqrt(|a_ii|) for every non-zero diagonal, 0 elsewhere.
  std::vector<double> diagonal(n, 0.0);
  parallel::for_chunks(n, kRowChunk, [&](parallel::Index b, parallel::Index e) {
    for (parallel::Index i = b; i < e; ++i) {
      const auto* first = column.data() + a.row_begin(i);
      const auto* last = column.data() + a.row_end(i);
      const auto* at = std::lower_bound(first, last, i);
      if (at == last || *at != i) continue;
      if (const double v = a.values[a.row_begin(i) + static_cast<std::uint64_t>(at - first)]; v != 0.0)
        diagonal[i] = 1.0 / std::sqrt(std::fabs(v));
    }
  });
  // The rows their diagonal leads take its factor, for the row and the column; the
  // others wait (0).
  std::vector<double> rows(n, 0.0), cols(n, 0.0);
  parallel::for_chunks(n, kRowChunk, [&](parallel::Index b, parallel::Index e) {
    for (parallel::Index i = b; i < e; ++i) {
      if (diagonal[i] == 0.0) continue;
      bool leads = true;
      for (std::uint64_t k = a.row_begin(i); k < a.row_end(i) && leads; ++k)
        leads = std::fabs(a.values[k]) * diagonal[i] * diagonal[column[k]] <= kLeadBound;  // 0 where a_jj = 0
      if (leads) rows[i] = cols[i] = clamped(diagonal[i]);
    }
  });
  // The other rows and columns, pass by pass, each from the columns (rows) scaled
  // before the pass.
  std::vector<std::uint64_t> waiting;
  for (std::uint64_t i = 0; i < n; ++i)
    if (rows[i] == 0.0) waiting.push_back(i);
  std::vector<double> row_found(waiting.size()), col_found(n, 0.0);
  while (!waiting.empty()) {
    parallel::for_chunks(waiting.size(), kRowChunk, [&](parallel::Index b, parallel::Index e) {
      for (parallel::Index w = b; w < e; ++w) {
        const std::uint64_t i = waiting[w];
        if (rows[i] != 0.0) {  // waiting for its column only
          row_found[w] = rows[i];
          continue;
        }
        double largest = 0.0;
        for (std::uint64_t k = a.row_begin(i); k < a.row_end(i); ++k)
          largest = std::max(largest, std::fabs(a.values[k]) * cols[column[k]]);
        row_found[w] = largest > 0.0 ? clamped(1.0 / largest) : 0.0;
      }
    });
    // Column maxima over the scaled rows: one pass over the entries, in row order
    // (a maximum: the order does not change it).
    for (std::uint64_t r = 0; r < n; ++r) {
      if (rows[r] == 0.0) continue;
      for (std::uint64_t k = a.row_begin(r); k < a.row_end(r); ++k)
        if (const std::uint64_t c = column[k]; cols[c] == 0.0)
          col_found[c] = std::max(col_found[c], std::fabs(a.values[k]) * rows[r]);
    }
    std::size_t kept = 0;
    bool reached = false;
    for (std::size_t w = 0; w < waiting.size(); ++w) {
      const std::uint64_t i = waiting[w];
      reached = reached || (rows[i] == 0.0 && row_found[w] != 0.0) || (cols[i] == 0.0 && col_found[i] != 0.0);
      if (row_found[w] != 0.0) rows[i] = row_found[w];
      if (col_found[i] != 0.0) cols[i] = clamped(1.0 / col_found[i]);
      col_found[i] = 0.0;
      if (rows[i] == 0.0 || cols[i] == 0.0) waiting[kept++] = i;
    }
    if (!reached) break;  // nothing reached in this pass: nothing will be
    waiting.resize(kept);
    row_found.resize(kept);
  }
  // Rows and columns that no leading diagonal reaches.
  for (const std::uint64_t i : waiting) {
    if (rows[i] == 0.0) {
      double largest = 0.0;
      for (std::uint64_t k = a.row_begin(i); k < a.row_end(i); ++k) largest = std::max(largest, std::fabs(a.values[k]));
      rows[i] = largest > 0.0 ? clamped(1.0 / std::sqrt(largest)) : 1.0;
    }
  }
  std::vector<double> col_largest(n, 0.0);
  bool columns_left = false;
  for (const std::uint64_t i : waiting) columns_left = columns_left || cols[i] == 0.0;
  if (columns_left) {
    for (std::uint64_t r = 0; r < n; ++r)
      for (std::uint64_t k = a.row_begin(r); k < a.row_end(r); ++k)
        col_largest[column[k]] = std::max(col_largest[column[k]], std::fabs(a.values[k]));
    for (const std::uint64_t i : waiting)
      if (cols[i] == 0.0) cols[i] = col_largest[i] > 0.0 ? clamped(1.0 / std::sqrt(col_largest[i])) : 1.0;
  }

  Csr s;
  s.n_rows = a.n_rows;
  s.n_cols = a.n_cols;
  s.offsets = a.offsets;
  s.cols = a.cols;
  s.values = containers::matrix::PodArray<double>(a.nnz());
  parallel::for_chunks(n, kRowChunk, [&](parallel::Index b, parallel::Index e) {
    for (parallel::Index i = b; i < e; ++i)
      for (std::uint64_t k = a.row_begin(i); k < a.row_end(i); ++k) s.values[k] = a.values[k] * rows[i] * cols[column[k]];
  });
  return Equilibrated{std::move(s), std::move(rows), std::move(cols)};
}

}  // namespace

Equilibrated equilibrate(const Csr& a) {
  return std::visit([&](const auto& column) { return equilibrate_with(a, column); }, a.cols);
}

void EquilibratedFactors::solve_columns(std::span<double> b, std::uint64_t count) const {
  const std::uint64_t n = rows_.size();
  if (count == 0) return;
  if (b.size() != count * n)
    throw Error::message("solve: substitution failed: {} value(s) for {} right-hand side(s) of order {}", b.size(),
                         count, n);
  const auto apply = [&](const std::vector<double>& scale) {
    parallel::for_chunks(b.size(), kRowChunk, [&](parallel::Index lo, parallel::Index hi) {
      for (parallel::Index k = lo; k < hi; ++k) b[k] *= scale[k % n];
    });
  };
  apply(rows_);
  scaled_->solve_columns(b, count);
  apply(cols_);
}

}  // namespace quenlith::ops::solver
