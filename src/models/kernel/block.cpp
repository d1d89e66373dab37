/*
 * Runs per-cell kernels over the subspaces of a block and places their dense results at
 * block-local rows and columns. BlockCells holds the guards and geometries and makes the movable
 * contexts; BlockPlacement maps the nodes of a cell to support positions and then to indices. Two
 * routes use them: for_each_element_block visits cells by colour and hands each block to a sink,
 * while assemble_block visits cells in plain chunks and writes each cell's triplets to a slice of
 * its own. Kernels add into their buffer, so both routes zero it before each call.
 */
#include "models/kernel/block.hpp"

#include <algorithm>
#include <array>

#include "base/error.hpp"
#include "containers/finite_element_space/coloring.hpp"
#include "containers/finite_element_space/geometry.hpp"
#include "containers/finite_element_space/scatter.hpp"
#include "parallel/pool.hpp"
#include "store/store.hpp"

namespace quenlith::models::kernel {

namespace fes = containers::finite_element_space;
using containers::node_field::IdIndex;

// Guard k and geometry k describe the same subspace, and make_contexts pairs them by index, so
// both vectors must grow together. The submesh test compares handles and comes before the geometry
// of a further subspace is built.
BlockCells::BlockCells(std::span<const SpaceHandle> fespaces, Messages messages) {
  if (fespaces.empty()) throw Error::message(std::string(messages.no_space));
  spaces_.reserve(fespaces.size());
  geometries_.reserve(fespaces.size());
  spaces_.push_back(store::read(fespaces.front()));
  geometries_.push_back(std::make_unique<fes::CellGeometry>(*spaces_.front()));
  for (std::size_t k = 1; k < fespaces.size(); ++k) {
    store::ReadGuard<fes::SubFiniteElementSpace> space = store::read(fespaces[k]);
    if (!(space->submesh() == spaces_.front()->submesh())) throw Error::message(std::string(messages.one_submesh));
    geometries_.push_back(std::make_unique<fes::CellGeometry>(*space));
    spaces_.push_back(std::move(space));
  }
}

BlockCells::~BlockCells() {
  // The geometries hold guards on the submesh and its Coords: they go before the
  // guards on the subspaces.
  geometries_.clear();
}

const fes::CellColoring& BlockCells::coloring() const { return containers::finite_element_space::cell_coloring(*spaces_.front()); }

std::vector<CellContext> BlockCells::make_contexts() const {
  std::vector<CellContext> ctxs;
  ctxs.reserve(spaces_.size());
  for (std::size_t k = 0; k < spaces_.size(); ++k) ctxs.emplace_back(*spaces_[k], *geometries_[k], 0);
  return ctxs;
}

// The extra walk costs nothing unless the loop fails, and it relies on dn_dx throwing again for
// the cell that failed.
void BlockCells::in_cell_order(parallel::FunctionRef<void()> loop) const {
  try {
    loop();
  } catch (const Error& e) {
    // The message prefix is what identifies a degenerate cell; other errors are rethrown as they
    // are.
    if (e.kind() != Error::Kind::Message || !e.payload().starts_with(fes::kSingularJacobian)) throw;
    // Every kernel that failed there asks for dN/dx at each Gauss point of every cell:
    // the first cell and point where that fails in order is the one a sequential
    // loop would have met. The walk is the error path alone.
    std::vector<CellContext> ctxs = make_contexts();
    std::array<double, kMaxCellCoords> dn;
    // One gradient block of nodes times dimension, overwritten at each point: only the failure of
    // dn_dx matters, not its values.
    const std::span<double> out(dn.data(), nodes_per_cell() * space_dim());
    for (std::uint64_t c = 0; c < cell_count(); ++c)
      for (CellContext& ctx : ctxs) {
        ctx.set_cell(c);
        for (std::uint64_t g = 0; g < ctx.n_gauss(); ++g) ctx.dn_dx(g, out);
      }
    // Reached only if the walk met no failure; the error caught above is then passed on.
    throw;
  }
}

// The ids are copied so that the result stays valid after the guard ends on return.
std::vector<NodeId> support_nodes(const SupportHandle& support) {
  store::ReadGuard<containers::mesh::SubMesh> guard = store::read(support);
  const std::span<const NodeId> ids = guard->connectivity();
  return std::vector<NodeId>(ids.begin(), ids.end());
}

namespace {
// try_insert keeps the position already stored, so nodes 7, 9, 7 map 7 to 0 and 9 to 1, and
// position 2 is never returned.
IdIndex first_positions(std::span<const NodeId> nodes) {
  IdIndex index = IdIndex::for_ids(nodes);
  for (std::size_t p = 0; p < nodes.size(); ++p) index.try_insert(nodes[p], static_cast<std::uint32_t>(p));
  return index;
}
}  // namespace

// The indices are built from the members, not from the parameters, which have been moved from by
// then. This depends on the declaration order in the class: both node lists first, then
// row_index_, then col_index_.
BlockPlacement::BlockPlacement(std::vector<NodeId> row_nodes, std::vector<NodeId> col_nodes, std::uint64_t n_dual,
                               std::uint64_t n_primal, Ordering ordering)
    : row_nodes_(std::move(row_nodes)),
      col_nodes_(std::move(col_nodes)),
      row_index_(first_positions(row_nodes_)),
      // Rows and columns usually list the same nodes (one support for both).
      col_index_(col_nodes_ == row_nodes_ ? row_index_ : first_positions(col_nodes_)),
      n_dual_(n_dual),
      n_primal_(n_primal),
      ordering_(ordering) {}

void BlockPlacement::locate(std::span<const NodeId> cell_nodes, std::string_view who, std::span<std::uint32_t> row_pos,
                            std::span<std::uint32_t> col_pos) const {
  // Both output spans need room for one position per cell node. On a missing node, the positions
  // of the nodes before it have already been written.
  for (std::size_t a = 0; a < cell_nodes.size(); ++a) {
    const NodeId id = cell_nodes[a];
    const auto r = row_index_.find(id);
    if (!r) throw Error::message("{}: node {} not in row support", who, id);
    const auto c = col_index_.find(id);
    if (!c) throw Error::message("{}: node {} not in col support", who, id);
    row_pos[a] = *r;
    col_pos[a] = *c;
  }
}

namespace {

// Visits the entries of one cell's element block in element order (a, k, i, j).
template <class F>
void for_each_entry(const BlockPlacement& p, std::span<const std::uint32_t> row_pos,
                    std::span<const std::uint32_t> col_pos, F&& f) {
  const std::uint64_t npc = row_pos.size(), nd = p.n_dual(), np = p.n_primal();
  // e counts entries in row-major order, so it equals (a * nd + k) * npc * np + i * np + j. With
  // npc = 2 and nd = np = 2, the entry a = 1, k = 0, i = 1, j = 0 has e = 10.
  std::uint64_t e = 0;
  for (std::uint64_t a = 0; a < npc; ++a)
    for (std::uint64_t k = 0; k < nd; ++k) {
      const std::uint64_t row = p.row(row_pos[a], k);
      for (std::uint64_t i = 0; i < npc; ++i)
        for (std::uint64_t j = 0; j < np; ++j) f(e++, row, p.col(col_pos[i], j));
    }
}

// Sizes the stack buffers for support positions, so the nodes per cell must not exceed it.
constexpr std::size_t kMaxNodesPerCell = 27;

}  // namespace

void element_block_pattern(std::span<const NodeId> cell_nodes, const BlockPlacement& placement,
                           std::span<std::pair<std::uint64_t, std::uint64_t>> out) {
  std::uint32_t row_pos[kMaxNodesPerCell], col_pos[kMaxNodesPerCell];
  const std::size_t npc = cell_nodes.size();
  // All nodes are located before the first pair is written, so a missing node leaves `out`
  // untouched.
  placement.locate(cell_nodes, "element_block_pattern", std::span(row_pos, npc), std::span(col_pos, npc));
  for_each_entry(placement, std::span<const std::uint32_t>(row_pos, npc), std::span<const std::uint32_t>(col_pos, npc),
                 [&](std::uint64_t e, std::uint64_t row, std::uint64_t col) { out[e] = {row, col}; });
}

void for_each_element_block(const BlockCells& cells, std::uint64_t n_dual, std::uint64_t n_primal, CellRoutine kernel,
                            parallel::FunctionRef<void(std::uint64_t cell, std::span<const double> block)> sink,
                            const store::InterruptCheck* interrupt, const PreparedKernel* prepared) {
  const std::uint64_t npc = cells.nodes_per_cell();
  // Four nodes with three dual and three primal variables give a 12 x 12 block, 144 values.
  const std::uint64_t len = npc * n_dual * npc * n_primal;
  cells.in_cell_order([&] {
    containers::finite_element_space::for_each_colored_run(
        cells.coloring(), containers::finite_element_space::min_cells_per_task(npc), [&](std::uint64_t begin, std::uint64_t end) {
          std::vector<CellContext> ctxs;  // made when a cell first needs them
          std::vector<double> blocks(2 * len);
          // Two blocks share one allocation per run, so that a pair of cells can be computed side
          // by side.
          const std::span<double> one(blocks.data(), len), two(blocks.data() + len, len);
          // The kind's own kernel on a cell its prepared kernel declined.
          const auto by_kind = [&](std::uint64_t c, std::span<double> block) {
            std::fill(block.begin(), block.end(), 0.0);
            // A cell from a declined pair is offered here once more on its own, so one unsuitable
            // cell need not send its neighbour to `kernel`.
            if (prepared && prepared->add_cell(c, block)) return;
            if (ctxs.empty()) ctxs = cells.make_contexts();
            for (CellContext& ctx : ctxs) ctx.set_cell(c);
            // Cleared again because a declined add_cell may have left partial sums, which `kernel`
            // would otherwise add to.
            std::fill(block.begin(), block.end(), 0.0);
            kernel(ctxs, block);
          };
          // c is shared by the two loops below. A run from 10 up to but excluding 15 goes as (10,
          // 11), (12, 13), then 14 alone; without a prepared kernel the second loop takes the
          // whole run.
          std::uint64_t c = begin;
          // Cells two by two where the prepared kernel takes pairs; each block is still
          // handed over in cell order.
          for (; prepared && c + 1 < end; c += 2) {
            std::fill(blocks.begin(), blocks.end(), 0.0);
            if (!prepared->add_pair(c, c + 1, one, two)) {
              by_kind(c, one);
              by_kind(c + 1, two);
            }
            // Both blocks are finished before either is handed over, so a failure on the second
            // cell also keeps the first from the sink.
            sink(c, one);
            sink(c + 1, two);
          }
          for (; c < end; ++c) {
            by_kind(c, one);
            sink(c, one);
          }
        },
        interrupt);
  });
}

containers::matrix::SubMatrix assemble_block(std::span<const SpaceHandle> fespaces, const SupportHandle& row_support,
                                             const SupportHandle& col_support, std::vector<std::string> dual_vars,
                                             std::vector<std::string> primal_vars, Ordering ordering, bool symmetric,
                                             CellRoutine kernel) {
  containers::matrix::CooMatrix coo;
  {
    // The inner scope releases the subspace guards before from_coo is called.
    const BlockCells cells(fespaces, {"element_block_triplets_per_cell: no FE subspace",
                                      "element_block_triplets_per_cell: all FE subspaces of a block must share one "
                                      "submesh"});
    // The variable counts are taken here, before the name lists are moved into the result.
    const BlockPlacement placement(support_nodes(row_support), support_nodes(col_support), dual_vars.size(),
                                   primal_vars.size(), ordering);
    const std::uint64_t n_cells = cells.cell_count(), npc = cells.nodes_per_cell();
    const std::uint64_t len = placement.block_len(npc);
    coo.nrows = placement.n_rows();
    coo.ncols = placement.n_cols();
    // Checked before anything is allocated: with at most 2^32 rows and columns, the largest index
    // is 2^32 - 1 and the 32-bit casts below lose nothing.
    QUENLITH_VERIFY(coo.nrows <= containers::matrix::CooMatrix::kMaxSide &&
                        coo.ncols <= containers::matrix::CooMatrix::kMaxSide,
                    "assemble_block: invalid COO: {}×{} is beyond 2^32 rows or columns", coo.nrows, coo.ncols);
    // Sized up front so that workers write by index and the arrays never grow while they are
    // shared.
    coo.rows.resize(n_cells * len);
    coo.cols.resize(n_cells * len);
    coo.values.resize(n_cells * len);
    // Each cell writes its own slice: cells run in any order and on any thread.
    parallel::for_chunks(n_cells, containers::finite_element_space::min_cells_per_task(npc), [&](parallel::Index begin,
                                                                             parallel::Index end) {
      // Contexts and buffers belong to one chunk because set_cell and the kernel modify them;
      // sharing them between threads would mix cells.
      std::vector<CellContext> ctxs = cells.make_contexts();
      std::vector<double> block(len);
      std::uint32_t row_pos[kMaxNodesPerCell], col_pos[kMaxNodesPerCell];
      for (std::uint64_t c = begin; c < end; ++c) {
        for (CellContext& ctx : ctxs) ctx.set_cell(c);
        std::fill(block.begin(), block.end(), 0.0);
        kernel(ctxs, block);
        // Located after the kernel has run, so for a given cell a kernel failure is reported ahead
        // of a node missing from a support.
        placement.locate(cells.node_ids(c), "element_block_triplets", std::span(row_pos, npc), std::span(col_pos, npc));
        // Cell c owns entries c * len up to (c + 1) * len: with len = 4, cell 3 fills 12 to 15.
        // The result therefore does not depend on which thread ran the cell.
        const std::uint64_t base = c * len;
        for_each_entry(placement, std::span<const std::uint32_t>(row_pos, npc),
                       std::span<const std::uint32_t>(col_pos, npc),
                       [&](std::uint64_t e, std::uint64_t row, std::uint64_t col) {
                         coo.rows[base + e] = static_cast<std::uint32_t>(row);
                         coo.cols[base + e] = static_cast<std::uint32_t>(col);
                         coo.values[base + e] = block[e];
                       });
      }
    });
  }
  return containers::matrix::SubMatrix::from_coo(row_support, col_support, std::move(dual_vars),
                                                 std::move(primal_vars), ordering, symmetric, std::move(coo));
}

}  // namespace quenlith::models::kernel
