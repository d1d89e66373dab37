#include "ops/mesher/triangulate_surface/mesh_check.hpp"

#include <algorithm>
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

// Twice the cells' area against twice the domain's, within `tolerance`.
void compare_areas(double cells2, double domain2, double tolerance) {
  if (!(std::fabs(cells2 - domain2) <= tolerance))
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
  // One pass on the pool: orientation, links and open edges, and the area. A
  // link is followed from the lower-numbered of its two triangles only, which
  // must find the edge reversed across it and a link back; every link then
  // belongs to one pair so found exactly when the links counted are twice the
  // pairs (`unpaired` adds up the difference).
  std::atomic<std::int64_t> unpaired{0};
  const double cells2 = parallel::sum_chunks(n, kCheckChunk, [&](parallel::Index begin, parallel::Index end) {
    double area2 = 0.0, size = 0.0;
    std::int64_t links = 0;
    for (parallel::Index i = begin; i < end; ++i) {
      const auto& c = corners[i];
      if (!orient2d_positive(pos[c[0]], pos[c[1]], pos[c[2]])) fail("a triangle is flat or turned over");
      add_area(pos, c, area2, size);
      for (int k = 0; k < 3; ++k) {
        const auto a = c[k], b = c[next3(k)];
        const std::int32_t u = across[i][k];
        if (u >= 0) {
          ++links;
          if (u < static_cast<std::int32_t>(i)) continue;
          const int back = mesh.find_edge(static_cast<InsideMesh::Id>(u), b, a);
          if (back < 0 || across[u][back] != static_cast<std::int32_t>(i))
            fail("two neighbouring triangles do not share their edge");
          links -= 2;
          continue;
        }
        // No neighbour that may flip: a neighbour across a boundary segment, or
        // none. Either way the edge must be a boundary segment, in its own
        // direction.
        const Vertex from = index[a];
        if (!(from < nb && next[from] == index[b])) fail("an edge inside the domain has a triangle on one side only");
        runs[from].fetch_add(1, std::memory_order_relaxed);
      }
    }
    unpaired.fetch_add(links, std::memory_order_relaxed);
    return area2;
  });
  if (unpaired.load() != 0) fail("two neighbouring triangles do not share their edge");
  // Every open edge counted for its segment: each segment exactly once.
  for (const LoopRange& r : loops)
    for (Vertex i = 0; i < r.count; ++i)
      if (runs[r.first + i].load(std::memory_order_relaxed) != 1) fail("a boundary segment is not run by one triangle");

  // The loops' area, from their points' storage numbers. The triangles' sum
  // (2 n products and 2 n sums, none above the largest square of a boundary
  // point's distance to the origin: inside points lie within the loops) rounds
  // by far less than 2^-48 n times that square.
  std::vector<InsideMesh::Id> where(nb);
  for (std::size_t p = 0; p < mesh.point_count(); ++p)
    if (index[p] < nb) where[index[p]] = static_cast<InsideMesh::Id>(p);
  double domain2 = 0.0, domain_size = 0.0, reach2 = 0.0;
  for (const LoopRange& r : loops) {
    std::vector<InsideMesh::Id> loop(r.count);
    for (Vertex i = 0; i < r.count; ++i) {
      loop[i] = where[r.first + i];
      const Point2& p = pos[loop[i]];
      reach2 = std::max(reach2, p[0] * p[0] + p[1] * p[1]);
    }
    add_area(pos, loop, domain2, domain_size);
  }
  compare_areas(cells2, domain2, 1e-9 * domain_size + 0x1p-48 * static_cast<double>(n) * reach2);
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
  compare_areas(after2, before2, 1e-9 * (after_size + before_size));
}

}  // namespace quenlith::ops::mesher::tri
