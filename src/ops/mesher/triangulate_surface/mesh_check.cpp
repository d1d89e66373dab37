#include "ops/mesher/triangulate_surface/mesh_check.hpp"

#include <algorithm>
#include <array>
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

void check_inside_mesh(const InsideMesh& mesh, std::span<const Segment> segments) {
  // Per boundary point (a Triangulation index below nb), the segments it
  // starts: row a of `starts` lists (end point, segment number).
  Vertex nb = 0;
  for (const Segment& seg : segments) nb = std::max({nb, seg[0] + 1, seg[1] + 1});
  std::vector<std::uint32_t> row(nb + 1, 0);
  for (const Segment& seg : segments) ++row[seg[0] + 1];
  for (Vertex a = 0; a < nb; ++a) row[a + 1] += row[a];
  std::vector<std::array<std::uint32_t, 2>> starts(segments.size());
  {
    std::vector<std::uint32_t> fill(row.begin(), row.end() - 1);
    for (std::size_t k = 0; k < segments.size(); ++k)
      starts[fill[segments[k][0]]++] = {segments[k][1], static_cast<std::uint32_t>(k)};
  }
  std::vector<std::atomic<std::uint32_t>> runs(segments.size());  // per segment, the triangles running it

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
        const Vertex from = index[a], to = index[b];
        std::int64_t found = -1;
        if (from < nb)
          for (std::uint32_t e = row[from]; e < row[from + 1] && found < 0; ++e)
            if (starts[e][0] == to) found = starts[e][1];
        if (found < 0) fail("an edge inside the domain has a triangle on one side only");
        runs[static_cast<std::size_t>(found)].fetch_add(1, std::memory_order_relaxed);
      }
    }
    unpaired.fetch_add(links, std::memory_order_relaxed);
    return area2;
  });
  if (unpaired.load() != 0) fail("two neighbouring triangles do not share their edge");
  // Every open edge counted for its segment: each segment exactly once.
  for (const auto& r : runs)
    if (r.load(std::memory_order_relaxed) != 1) fail("a boundary segment is not run by one triangle");

  // The domain's area, from its segments' points. The triangles' sum (2 n
  // products and 2 n sums, none above the largest square of a boundary point's
  // distance to the origin: inside points lie within the loops) rounds by far
  // less than 2^-48 n times that square.
  std::vector<InsideMesh::Id> where(nb);
  for (std::size_t p = 0; p < mesh.point_count(); ++p)
    if (index[p] < nb) where[index[p]] = static_cast<InsideMesh::Id>(p);
  double domain2 = 0.0, domain_size = 0.0, reach2 = 0.0;
  for (const Segment& seg : segments) {
    const Point2 &a = pos[where[seg[0]]], &b = pos[where[seg[1]]];
    reach2 = std::max(reach2, a[0] * a[0] + a[1] * a[1]);
    const double l = a[0] * b[1], r = a[1] * b[0];
    domain2 += l - r;
    domain_size += std::fabs(l) + std::fabs(r);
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
