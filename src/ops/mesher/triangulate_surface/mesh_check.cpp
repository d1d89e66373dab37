#include "ops/mesher/triangulate_surface/mesh_check.hpp"

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "dump/number_format.hpp"
#include "parallel/pool.hpp"

namespace quenlith::ops::mesher::tri {

namespace {

constexpr parallel::Index kCheckChunk = 4096;

[[noreturn]] void fail(const std::string& what) {
  throw Error::message("triangulate_surface: internal check failed \u2014 " + what);
}

// Twice the signed area of a closed polygon, and the sum of its terms' sizes
// (what its rounding is measured against), added to the running sums.
template <class Corners>
void add_area(const Point2* points, const Corners& c, double& area2, double& size) noexcept {
  const std::size_t n = c.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point2 &a = points[c[i]], &b = points[c[(i + 1) % n]];
    const double l = a[0] * b[1], r = a[1] * b[0];
    area2 += l - r;
    size += std::fabs(l) + std::fabs(r);
  }
}

void compare_areas(double cells2, double cells_size, double domain2, double domain_size) {
  if (!(std::fabs(cells2 - domain2) <= 1e-9 * (cells_size + domain_size)))
    fail("the cells' area " + dump::plain_number(cells2 / 2.0) + " is not the domain's " +
         dump::plain_number(domain2 / 2.0));
}

}  // namespace

void check_inside_mesh(const InsideMesh& mesh, std::span<const LoopRange> loops) {
  // Per boundary point (a Triangulation index below nb), the next point of its
  // loop: the segment it starts.
  Vertex nb = 0;
  for (const LoopRange& r : loops) nb = std::max(nb, r.first + r.count);
  std::vector<Vertex> next(nb);
  for (const LoopRange& r : loops)
    for (Vertex i = 0; i < r.count; ++i) next[r.first + i] = r.first + (i + 1) % r.count;
  std::vector<std::atomic<std::uint32_t>> runs(nb);  // per segment, the triangles running it

  const std::size_t n = mesh.triangle_count();
  const auto* corners = mesh.corners.data();
  const auto* across = mesh.across.data();
  const Point2* pos = mesh.pos.data();
  const Vertex* index = mesh.index.data();
  const double n_open = parallel::sum_chunks(n, kCheckChunk, [&](parallel::Index begin, parallel::Index end) {
    double open = 0.0;
    for (parallel::Index i = begin; i < end; ++i) {
      const auto& c = corners[i];
      if (!(orient2d(pos[c[0]], pos[c[1]], pos[c[2]]) > 0.0)) fail("a triangle is flat or turned over");
      for (int k = 0; k < 3; ++k) {
        const auto a = c[k], b = c[next3(k)];
        const std::int32_t u = across[i][k];
        if (u >= 0) {
          const int back = mesh.find_edge(static_cast<InsideMesh::Id>(u), b, a);
          if (back < 0 || across[u][back] != static_cast<std::int32_t>(i))
            fail("two neighbouring triangles do not share their edge");
          continue;
        }
        // No neighbour that may flip: a neighbour across a boundary segment, or
        // none. Either way the edge must be a boundary segment, in its own
        // direction.
        const Vertex from = index[a];
        if (!(from < nb && next[from] == index[b])) fail("an edge inside the domain has a triangle on one side only");
        runs[from].fetch_add(1, std::memory_order_relaxed);
        open += 1.0;
      }
    }
    return open;
  });
  std::size_t n_segments = 0;
  for (const LoopRange& r : loops) n_segments += r.count;
  for (const LoopRange& r : loops)
    for (Vertex i = 0; i < r.count; ++i)
      if (runs[r.first + i].load(std::memory_order_relaxed) != 1) fail("a boundary segment is not run by one triangle");
  if (n_open != static_cast<double>(n_segments)) fail("a boundary segment is not run by one triangle");

  // Areas: the triangles' (summed on the pool, in a fixed grouping) and the
  // loops'.
  const double cells2 = parallel::sum_chunks(n, kCheckChunk, [&](parallel::Index begin, parallel::Index end) {
    double area2 = 0.0, size = 0.0;
    for (parallel::Index i = begin; i < end; ++i) add_area(pos, corners[i], area2, size);
    return area2;
  });
  const double cells_size = parallel::sum_chunks(n, kCheckChunk, [&](parallel::Index begin, parallel::Index end) {
    double area2 = 0.0, size = 0.0;
    for (parallel::Index i = begin; i < end; ++i) add_area(pos, corners[i], area2, size);
    return size;
  });
  // The loops' points in Triangulation order: their storage numbers.
  std::vector<InsideMesh::Id> where(nb);
  for (std::size_t p = 0; p < mesh.point_count(); ++p)
    if (index[p] < nb) where[index[p]] = static_cast<InsideMesh::Id>(p);
  double domain2 = 0.0, domain_size = 0.0;
  for (const LoopRange& r : loops) {
    std::vector<InsideMesh::Id> loop(r.count);
    for (Vertex i = 0; i < r.count; ++i) loop[i] = where[r.first + i];
    add_area(pos, loop, domain2, domain_size);
  }
  compare_areas(cells2, cells_size, domain2, domain_size);
}

void check_quads(std::span<const Point2> points, std::span<const Triple> f, std::span<const Quad> quads,
                 std::span<const Triple> leftover) {
  for (const Quad& q : quads)
    for (int k = 0; k < 4; ++k)
      if (!(orient2d(points[q[k]], points[q[(k + 1) % 4]], points[q[(k + 2) % 4]]) > 0.0))
        fail("a quadrilateral is not strictly convex");
  if (2 * quads.size() + leftover.size() != f.size()) fail("the cells are not the triangles paired");
  double before2 = 0.0, before_size = 0.0, after2 = 0.0, after_size = 0.0;
  for (const Triple& t : f) add_area(points.data(), t, before2, before_size);
  for (const Quad& q : quads) add_area(points.data(), q, after2, after_size);
  for (const Triple& t : leftover) add_area(points.data(), t, after2, after_size);
  compare_areas(after2, after_size, before2, before_size);
}

}  // namespace quenlith::ops::mesher::tri
