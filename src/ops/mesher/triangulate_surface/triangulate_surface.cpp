#include "ops/mesher/triangulate_surface/triangulate_surface.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "containers/mesh/submesh.hpp"
#include "dump/number_format.hpp"
#include "ops/mesher/triangulate_surface/constrain.hpp"
#include "ops/mesher/triangulate_surface/mesh_check.hpp"
#include "containers/mesh/node_refs.hpp"
#include "ops/mesher/triangulate_surface/refine.hpp"
#include "base/error.hpp"
#include "store/guard.hpp"
#include "store/store.hpp"

namespace quenlith::ops::mesher {

using containers::mesh::NodeRefs;
using containers::mesh::Coords;
using containers::mesh::ElementType;
using containers::mesh::Mesh;
using containers::mesh::NodeId;
using containers::mesh::SubMesh;

namespace {

using Point3 = std::array<double, 3>;

// A loop as read: ids and their coordinates (2 or 3 values each).
struct RawLoop {
  std::vector<NodeId> ids;
  std::vector<Point3> coords;
};

RawLoop extract_loop(const store::Handle<SubMesh>& handle, std::uint8_t dim) {
  store::ReadGuard<SubMesh> sub = store::read(handle);
  QUENLITH_VERIFY(sub->element_type() == ElementType::SEG2,
                  "triangulate_surface: contour submeshes must be SEG2, got {}",
                  containers::mesh::name(sub->element_type()));
  const std::uint64_t n_cells = sub->cell_count();
  QUENLITH_VERIFY(n_cells >= 3, "triangulate_surface: a boundary loop needs at least 3 segments");
  std::unordered_map<NodeId, NodeId> succ;
  succ.reserve(n_cells);
  for (std::uint64_t c = 0; c < n_cells; ++c) {
    const auto cell = sub->cell(c);
    QUENLITH_VERIFY(succ.emplace(cell[0], cell[1]).second,
                    "triangulate_surface: a boundary submesh is not a simple loop (branching at node {}): give a loop "
                    "that passes twice through a node as two loops (submeshes) that share it",
                    cell[0]);
  }
  RawLoop loop;
  loop.ids.reserve(n_cells);
  std::unordered_set<NodeId> visited;
  visited.reserve(n_cells);
  const NodeId start = sub->cell(0)[0];
  NodeId cur = start;
  for (std::uint64_t i = 0; i < n_cells; ++i) {
    QUENLITH_VERIFY(visited.insert(cur).second,
                    "triangulate_surface: a boundary submesh is not a simple loop (repeated node)");
    loop.ids.push_back(cur);
    const auto it = succ.find(cur);
    QUENLITH_VERIFY(it != succ.end(), "triangulate_surface: a boundary submesh is not closed");
    cur = it->second;
  }
  QUENLITH_VERIFY(cur == start, "triangulate_surface: a boundary submesh is not closed");
  {
    store::ReadGuard<Coords> coords = store::read(sub->coords());
    loop.coords.reserve(loop.ids.size());
    for (NodeId id : loop.ids) {
      const std::vector<double> x = coords->coord(id);
      Point3 p{0.0, 0.0, 0.0};
      for (std::uint8_t d = 0; d < dim; ++d) p[d] = x[d];
      // Non-finite points would make every predicate and area meaningless.
      for (std::uint8_t d = 0; d < dim; ++d)
        QUENLITH_VERIFY(std::isfinite(p[d]), "triangulate_surface: contour node {} has a non-finite coordinate", id);
      loop.coords.push_back(p);
    }
  }
  return loop;
}

// Whether x - s is a double, exactly (the error of the rounded difference, by
// the error-free transformation, is 0).
inline bool exact_difference(double x, double s) noexcept {
  const double r = x - s;
  const double bv = x - r, av = r + bv;
  return (x - av) + (bv - s) == 0.0;
}

// Per axis, the middle of the loops' bounding box rounded to a multiple of the
// largest power of two not above the box's extent (0 on unused axes). Subtracting
// it is exact wherever the box lies away from the origin compared with its size
// (the coordinates and the shift then share their last bits), and a contour moved
// by a multiple of that power of two is meshed from the very same relative
// coordinates, so it gives the same cells. A box around the origin gets 0, and
// so does an axis where the shift would round a coordinate.
Point3 contour_shift(const std::vector<RawLoop>& loops, std::uint8_t dim) {
  Point3 shift{0.0, 0.0, 0.0};
  for (std::uint8_t d = 0; d < dim; ++d) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const RawLoop& l : loops)
      for (const Point3& p : l.coords) {
        lo = std::min(lo, p[d]);
        hi = std::max(hi, p[d]);
      }
    const double extent = hi - lo;
    if (!(extent < std::numeric_limits<double>::infinity())) continue;  // no point, or an overflowing box
    if (extent == 0.0) {
      shift[d] = lo;  // a flat axis: every coordinate becomes exactly 0
      continue;
    }
    int e = 0;
    std::frexp(extent, &e);
    const double step = std::ldexp(1.0, e - 1);
    shift[d] = std::nearbyint((lo + extent / 2.0) / step) * step;
    // Only an exact shift: the mesher decides on the relative coordinates, so
    // they must be the contour's own. (Near the origin, where a coordinate much
    // smaller than the shift would round, none is needed.)
    for (const RawLoop& l : loops)
      for (const Point3& p : l.coords)
        if (!exact_difference(p[d], shift[d])) {
          shift[d] = 0.0;
          break;
        }
  }
  return shift;
}

// A relative coordinate back in place; without a shift the value is kept as it
// is (adding 0 would turn -0 into +0).
inline double unshift(double x, double shift) noexcept { return shift == 0.0 ? x : x + shift; }

// The best-fit plane: u and v span it, n is its unit normal (u x v).
struct PlaneBasis {
  Point3 origin, u, v, n;
};

inline double dot3(const Point3& a, const Point3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

PlaneBasis fit_plane(const std::vector<RawLoop>& loops) {
  Point3 sum{0.0, 0.0, 0.0};
  std::size_t count = 0;
  for (const RawLoop& l : loops)
    for (const Point3& p : l.coords) {
      for (int d = 0; d < 3; ++d) sum[d] += p[d];
      ++count;
    }
  QUENLITH_VERIFY(count > 0, "triangulate_surface: empty contour");
  const double nc = static_cast<double>(count);
  const Point3 origin{sum[0] / nc, sum[1] / nc, sum[2] / nc};
  Point3 n{0.0, 0.0, 0.0};
  for (const RawLoop& l : loops) {
    const std::size_t m = l.coords.size();
    for (std::size_t i = 0; i < m; ++i) {
      const Point3& a = l.coords[i];
      const Point3& b = l.coords[(i + 1) % m];
      n[0] += (a[1] - b[1]) * (a[2] + b[2]);
      n[1] += (a[2] - b[2]) * (a[0] + b[0]);
      n[2] += (a[0] - b[0]) * (a[1] + b[1]);
    }
  }
  const double len = std::sqrt(dot3(n, n));
  QUENLITH_VERIFY(len >= 1e-30, "triangulate_surface: contour points are collinear or degenerate");
  for (double& x : n) x /= len;
  const Point3 t = std::fabs(n[0]) < 0.9 ? Point3{1.0, 0.0, 0.0} : Point3{0.0, 1.0, 0.0};
  const double tn = dot3(t, n);
  Point3 u{t[0] - tn * n[0], t[1] - tn * n[1], t[2] - tn * n[2]};
  const double ul = std::sqrt(dot3(u, u));
  for (double& x : u) x /= ul;
  const Point3 v{n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]};
  return {origin, u, v, n};
}

// The plane of a 3-D contour seen along the axis its normal is closest to: the
// two other coordinates, in the order that keeps the turn about the normal.
// Dropping a coordinate rounds nothing, so points that coincide or lie on a
// segment in 3-D still do in these two.
struct AxisView {
  int a, b, dropped;
};

AxisView axis_view(const Point3& n) noexcept {
  int d = 0;
  for (int k = 1; k < 3; ++k)
    if (std::fabs(n[k]) > std::fabs(n[d])) d = k;
  const int a = (d + 1) % 3, b = (d + 2) % 3;
  return n[d] > 0.0 ? AxisView{a, b, d} : AxisView{b, a, d};
}

double signed_area(const std::vector<Point2>& pts) noexcept {
  double s = 0.0;
  const std::size_t m = pts.size();
  for (std::size_t i = 0; i < m; ++i) {
    const Point2& a = pts[i];
    const Point2& b = pts[(i + 1) % m];
    s += a[0] * b[1] - a[1] * b[0];
  }
  return 0.5 * s;
}

}  // namespace

std::vector<Domain> classify_loops(std::vector<BoundaryLoop> loops, const tri::PointText& text) {
  for (const BoundaryLoop& l : loops)
    QUENLITH_VERIFY(!(std::fabs(signed_area(l.points)) < 1e-300), "triangulate_surface: a boundary loop has zero area");
  std::vector<std::vector<Point2>> places;
  std::vector<std::vector<std::uint32_t>> nodes;
  places.reserve(loops.size());
  nodes.reserve(loops.size());
  for (const BoundaryLoop& l : loops) {
    places.push_back(l.places.empty() ? l.points : l.places);
    nodes.push_back(l.ids);
  }
  const tri::LoopNesting nesting = tri::check_loops(places, nodes, text);
  if (nesting.touching) {
    // Each loop with the contour points that lie on its segments, in order.
    std::vector<BoundaryLoop> split(loops.size());
    for (std::size_t l = 0; l < loops.size(); ++l) {
      BoundaryLoop& out = split[l];
      auto add = [&](std::size_t loop, std::size_t i) {
        const BoundaryLoop& from = loops[loop];
        out.ids.push_back(from.ids[i]);
        out.coords.push_back(from.coords[i]);
        out.points.push_back(from.points[i]);
        out.places.push_back(places[loop][i]);
      };
      const auto& row = nesting.split_first[l];
      for (std::size_t i = 0; i < loops[l].ids.size(); ++i) {
        add(l, i);
        for (std::uint32_t k = row[i]; k < row[i + 1]; ++k) add(nesting.split_at[k].loop, nesting.split_at[k].index);
      }
    }
    loops = std::move(split);
  }
  // Each domain is led by its first counter-clockwise loop (the outer loop,
  // when the loops touch nothing), else by its first loop.
  std::vector<std::size_t> lead(loops.size(), SIZE_MAX);
  for (std::size_t l = 0; l < loops.size(); ++l) {
    std::size_t& d = lead[nesting.domain[l]];
    if (d == SIZE_MAX || (nesting.ccw[l] && !nesting.ccw[d])) d = l;
  }
  std::vector<Domain> domains;
  std::vector<std::size_t> domain_of(loops.size(), 0);
  for (std::size_t l = 0; l < loops.size(); ++l) {
    if (lead[nesting.domain[l]] != l) continue;
    domain_of[nesting.domain[l]] = domains.size();
    domains.push_back(Domain{std::move(loops[l]), {}, nesting.touching});
  }
  for (std::size_t l = 0; l < loops.size(); ++l)
    if (lead[nesting.domain[l]] != l) domains[domain_of[nesting.domain[l]]].holes.push_back(std::move(loops[l]));
  return domains;
}

namespace {

// A domain's boundary as the mesher takes it: its points (one per place), their
// node ids and own coordinates, and its segments.
struct DomainBoundary {
  std::vector<Point2> points;
  std::vector<NodeId> ids;
  std::vector<Point3> coords;
  std::vector<tri::Segment> segments;
  // Points where one loop passes by several of its own nodes: per such point,
  // the segments leaving it (far point, the node they leave from and its own
  // coordinates).
  struct Leaving {
    tri::Vertex to;
    NodeId node;
    Point3 coords;
  };
  std::vector<std::pair<tri::Vertex, std::vector<Leaving>>> several;
};

DomainBoundary domain_boundary(const Domain& domain) {
  DomainBoundary b;
  std::vector<const BoundaryLoop*> loops{&domain.outer};
  for (const BoundaryLoop& h : domain.holes) loops.push_back(&h);
  if (!domain.touching) {
    std::vector<tri::LoopRange> ranges;
    for (const BoundaryLoop* l : loops) {
      ranges.push_back({static_cast<tri::Vertex>(b.points.size()), static_cast<tri::Vertex>(l->points.size())});
      b.points.insert(b.points.end(), l->points.begin(), l->points.end());
      b.ids.insert(b.ids.end(), l->ids.begin(), l->ids.end());
      b.coords.insert(b.coords.end(), l->coords.begin(), l->coords.end());
    }
    b.segments = tri::boundary_segments(ranges);
    return b;
  }
  // Loop points at one place (on the points the contour was checked on) are
  // one point, numbered where it first comes.
  struct At {
    const BoundaryLoop* loop;
    std::size_t i;
  };
  std::vector<At> all;
  for (const BoundaryLoop* l : loops)
    for (std::size_t i = 0; i < l->ids.size(); ++i) all.push_back({l, i});
  auto place = [&](std::size_t k) -> const Point2& { return all[k].loop->places[all[k].i]; };
  std::vector<std::size_t> order(all.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
    const Point2 &a = place(p), &c = place(q);
    if (a != c) return a[0] < c[0] || (a[0] == c[0] && a[1] < c[1]);
    return p < q;
  });
  std::vector<std::size_t> first_at(all.size());
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i;
    while (j < order.size() && place(order[j]) == place(order[i])) first_at[order[j++]] = order[i];
    i = j;
  }
  std::vector<tri::Vertex> vertex(all.size());
  std::vector<char> several;
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (first_at[k] != k) {
      vertex[k] = vertex[first_at[k]];
      if (all[k].loop->ids[all[k].i] != b.ids[vertex[k]]) several[vertex[k]] = 1;
      continue;
    }
    vertex[k] = static_cast<tri::Vertex>(b.points.size());
    b.points.push_back(all[k].loop->points[all[k].i]);
    b.ids.push_back(all[k].loop->ids[all[k].i]);
    b.coords.push_back(all[k].loop->coords[all[k].i]);
    several.push_back(0);
  }
  std::vector<std::size_t> wedge_of(b.points.size(), SIZE_MAX);
  std::size_t k0 = 0;
  for (const BoundaryLoop* l : loops) {
    const std::size_t m = l->ids.size();
    for (std::size_t i = 0; i < m; ++i) {
      const tri::Vertex from = vertex[k0 + i], to = vertex[k0 + (i + 1) % m];
      b.segments.push_back({from, to});
      if (!several[from]) continue;
      if (wedge_of[from] == SIZE_MAX) {
        wedge_of[from] = b.several.size();
        b.several.push_back({from, {}});
      }
      b.several[wedge_of[from]].second.push_back({to, l->ids[i], l->coords[i]});
    }
    k0 += m;
  }
  return b;
}

// Where a loop passes by several of its nodes at one point, each triangle
// there takes the node of the side of the domain it lies in: the side that
// starts at the last segment leaving the point at or before the triangle's
// first edge, counter-clockwise. Such corners are renumbered to new boundary
// points (after the others, at the same place) that carry those nodes.
void give_corners_their_nodes(const DomainBoundary& b, DomainMesh& out, tri::LargeArray<tri::Triple>& f,
                              std::vector<Point3>& original) {
  const auto nb = static_cast<tri::Vertex>(b.points.size());
  std::vector<std::int64_t> several_at(nb, -1);
  for (std::size_t w = 0; w < b.several.size(); ++w) several_at[b.several[w].first] = static_cast<std::int64_t>(w);
  std::vector<std::pair<tri::Vertex, NodeId>> extra;  // (point, node) of each new boundary point
  auto node_of = [&](tri::Vertex v, tri::Vertex next) {
    const auto& leaving = b.several[static_cast<std::size_t>(several_at[v])].second;
    const Point2& p = out.points[v];
    std::size_t best = SIZE_MAX, last = 0;
    for (std::size_t k = 0; k < leaving.size(); ++k) {
      const Point2& a = out.points[leaving[k].to];
      if (k > 0 && tri::compare_around(p, a, out.points[leaving[last].to]) > 0) last = k;
      if (tri::compare_around(p, a, out.points[next]) > 0) continue;
      if (best == SIZE_MAX || tri::compare_around(p, a, out.points[leaving[best].to]) > 0) best = k;
    }
    return leaving[best == SIZE_MAX ? last : best];
  };
  std::vector<std::array<std::uint32_t, 3>> renamed;  // (triangle, corner, new point)
  for (std::size_t t = 0; t < f.size(); ++t)
    for (int c = 0; c < 3; ++c) {
      const tri::Vertex v = f[t][c];
      if (v >= nb || several_at[v] < 0) continue;
      const NodeId node = node_of(v, f[t][tri::next3(c)]).node;
      if (node == b.ids[v]) continue;
      std::size_t e = 0;
      while (e < extra.size() && extra[e] != std::pair<tri::Vertex, NodeId>{v, node}) ++e;
      if (e == extra.size()) extra.emplace_back(v, node);
      renamed.push_back({static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(c), nb + static_cast<tri::Vertex>(e)});
    }
  if (extra.empty()) return;
  const auto n_extra = static_cast<tri::Vertex>(extra.size());
  for (auto& t : f)
    for (tri::Vertex& v : t)
      if (v >= nb) v += n_extra;
  for (const auto& r : renamed) f[r[0]][r[1]] = r[2];
  tri::LargeArray<Point2> points;
  points.reserve(out.points.size() + n_extra);
  points.insert(points.end(), out.points.begin(), out.points.begin() + nb);
  for (const auto& [v, node] : extra) {
    points.push_back(out.points[v]);
    out.ids.push_back(node);
  }
  points.insert(points.end(), out.points.begin() + nb, out.points.end());
  out.points = std::move(points);
  // The new points' own coordinates: those of the loop point with that node.
  for (const auto& [v, node] : extra)
    for (const auto& leaving : b.several[static_cast<std::size_t>(several_at[v])].second)
      if (leaving.node == node) {
        original.push_back(leaving.coords);
        break;
      }
}

}  // namespace

DomainMesh triangulate_domain(const Domain& domain, ElementType type, std::optional<double> size,
                              const store::InterruptCheck& interrupt) {
  DomainMesh out;
  DomainBoundary b = domain_boundary(domain);
  out.ids = b.ids;
  double h;
  if (size) {
    h = *size;
  } else {
    double total = 0.0;
    for (const tri::Segment& seg : b.segments) {
      const Point2& p = b.points[seg[0]];
      const Point2& q = b.points[seg[1]];
      total += std::sqrt((q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]));
    }
    h = total / static_cast<double>(b.segments.empty() ? 1 : b.segments.size());
  }
  QUENLITH_VERIFY(h > 0.0, "triangulate_surface: could not determine a positive element size");
  std::optional<tri::InsideMesh> inside;
  {
    tri::Triangulation tr;
    tri::build_constrained(tr, b.points, b.segments, domain.touching, interrupt);
    tri::refine_ruppert(tr, h, interrupt);
    inside.emplace(tr);
  }  // the last stage needs only the inside triangles: its rings take the memory freed here
  tri::Rings rings(*inside);
  tri::improve(*inside, interrupt, &rings);
  if (inside->triangle_count() > 0) tri::check_inside_mesh(*inside, b.segments);
  tri::LargeArray<tri::Triple> f = inside->triangles_by_rank();
  out.points = inside->points_by_index();
  inside.reset();
  QUENLITH_VERIFY(!f.empty(), "triangulate_surface: produced no cell for a domain (degenerate contour?)");
  std::vector<Point3> original = std::move(b.coords);  // the boundary points' own coordinates
  if (!b.several.empty()) give_corners_their_nodes(b, out, f, original);
  out.boundary_count = out.ids.size();
  if (type == ElementType::TRI3) {
    out.triangles = std::move(f);
  } else {
    auto [quads, leftover] = tri::recombine_quads(out.points, f, original);
    tri::check_quads(out.points, f, quads, leftover);
    out.quads = std::move(quads);
    out.leftover = std::move(leftover);
  }
  return out;
}

Mesh triangulate_surface(const Mesh& contour, ElementType element_type, std::optional<double> size,
                         const store::InterruptCheck& interrupt) {
  QUENLITH_VERIFY(element_type == ElementType::TRI3 || element_type == ElementType::QUA4,
                  "triangulate_surface: element_type must be TRI3 or QUA4, got {}",
                  containers::mesh::name(element_type));
  if (size)
    QUENLITH_VERIFY(*size > 0.0, "triangulate_surface: target_size must be > 0, got {}", dump::plain_number(*size));
  const store::Handle<Coords> coords = contour.coords();
  std::uint8_t dim;
  {
    store::ReadGuard<Coords> guard = store::read(coords);
    dim = guard->dim();
  }
  QUENLITH_VERIFY(dim == 2 || dim == 3, "triangulate_surface: contour must be 2-D or 3-D, got dim={}", dim);
  std::vector<RawLoop> raw;
  for (const auto& sub : contour.subs()) raw.push_back(extract_loop(sub, dim));
  QUENLITH_VERIFY(!raw.empty(), "triangulate_surface: contour has no boundary loop");

  // The mesher works on coordinates relative to the contour's bounding box: far
  // from the origin the areas, the circumcentres and the predicates' filters would
  // otherwise lose every digit of the contour's own size.
  const Point3 shift = contour_shift(raw, dim);
  std::vector<std::vector<Point3>> original;  // the coordinates as read
  original.reserve(raw.size());
  for (const RawLoop& r : raw) original.push_back(r.coords);
  for (RawLoop& r : raw)
    for (Point3& p : r.coords)
      for (std::uint8_t d = 0; d < dim; ++d) p[d] -= shift[d];
  std::optional<PlaneBasis> basis;
  std::optional<AxisView> view;
  if (dim == 3) {
    basis = fit_plane(raw);
    view = axis_view(basis->n);
  }
  std::vector<BoundaryLoop> loops;
  loops.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    RawLoop& r = raw[i];
    BoundaryLoop l;
    l.coords = std::move(original[i]);
    l.points.reserve(r.coords.size());
    for (const Point3& p : r.coords) {
      if (basis) {
        const Point3 d{p[0] - basis->origin[0], p[1] - basis->origin[1], p[2] - basis->origin[2]};
        l.points.push_back({dot3(d, basis->u), dot3(d, basis->v)});
      } else {
        l.points.push_back({p[0], p[1]});
      }
    }
    if (view) {
      l.places.reserve(r.coords.size());
      for (const Point3& p : r.coords) l.places.push_back({p[view->a], p[view->b]});
    }
    l.ids = std::move(r.ids);
    loops.push_back(std::move(l));
  }
  // The points of the messages, in the contour's own coordinates: a loop's
  // point as read; a point of the plane lifted and moved back.
  auto write = [dim](const Point3& p) {
    std::string out = "(";
    for (std::uint8_t d = 0; d < dim; ++d) out += (d ? ", " : "") + dump::plain_number(p[d]);
    return out + ")";
  };
  // A point of the plane in the contour's coordinates (the third 0 in 2-D).
  auto place = [&](const Point2& p) {
    Point3 x{unshift(p[0], shift[0]), unshift(p[1], shift[1]), 0.0};
    if (basis)
      for (int d = 0; d < 3; ++d) x[d] = unshift(basis->origin[d] + p[0] * basis->u[d] + p[1] * basis->v[d], shift[d]);
    return x;
  };
  // A point where the contour was checked, back on the plane: the dropped
  // coordinate from the plane's equation.
  auto checked = [&](const Point2& p) {
    if (!view) return place(p);
    const Point3& o = basis->origin;
    const Point3& n = basis->n;
    const int a = view->a, b = view->b, d = view->dropped;
    Point3 x{0.0, 0.0, 0.0};
    x[a] = p[0];
    x[b] = p[1];
    x[d] = o[d] - (n[a] * (p[0] - o[a]) + n[b] * (p[1] - o[b])) / n[d];
    for (int k = 0; k < 3; ++k) x[k] = unshift(x[k], shift[k]);
    return x;
  };
  tri::PointText text;
  text.vertex = [&](std::size_t loop, std::size_t index) { return write(loops[loop].coords[index]); };
  text.point = [&](const Point2& p) { return write(checked(p)); };
  const std::vector<Domain> domains = classify_loops(loops, text);
  std::vector<DomainMesh> meshes;
  meshes.reserve(domains.size());
  for (const Domain& d : domains) meshes.push_back(triangulate_domain(d, element_type, size, interrupt));

  // Emit: interior nodes first (domain after domain, in insertion order), then
  // cells. The new nodes are held by `fresh` (one reference each, given back when
  // it goes) until the cells have taken theirs; it is declared before the
  // submeshes so that a partial output gives its references back first.
  std::size_t n_fresh = 0;
  for (const DomainMesh& dm : meshes) n_fresh += dm.points.size() - dm.boundary_count;
  tri::LargeArray<double> lifted;
  lifted.reserve(n_fresh * dim);
  for (const DomainMesh& dm : meshes) {
    for (std::size_t i = dm.boundary_count; i < dm.points.size(); ++i) {
      const Point3 x = place(dm.points[i]);
      for (std::uint8_t d = 0; d < dim; ++d) lifted.push_back(x[d]);
    }
  }
  NodeRefs fresh(coords);
  fresh.reserve(n_fresh);
  fresh.create(lifted);
  std::optional<SubMesh> tris, quads;
  tri::LargeArray<NodeId> cells;
  // Every cell of `list` through the domain's vertex map: its boundary ids, then
  // its new nodes in order.
  auto append = [&](std::optional<SubMesh>& sub, ElementType type, const DomainMesh& dm, std::size_t first_fresh,
                    const auto& list) {
    if (list.empty()) return;
    if (!sub) sub.emplace(type, coords);
    cells.clear();
    cells.reserve(list.size() * list.front().size());
    for (const auto& cell : list)
      for (const tri::Vertex v : cell)
        cells.push_back(v < dm.boundary_count ? dm.ids[v] : fresh[first_fresh + (v - dm.boundary_count)]);
    sub->add_cells(cells);
  };
  std::size_t first_fresh = 0;
  for (const DomainMesh& dm : meshes) {
    if (element_type == ElementType::TRI3) {
      if (!tris) tris.emplace(ElementType::TRI3, coords);
      append(tris, ElementType::TRI3, dm, first_fresh, dm.triangles);
    } else {
      if (!quads) quads.emplace(ElementType::QUA4, coords);
      append(quads, ElementType::QUA4, dm, first_fresh, dm.quads);
      append(tris, ElementType::TRI3, dm, first_fresh, dm.leftover);
    }
    first_fresh += dm.points.size() - dm.boundary_count;
  }
  Mesh result;
  for (std::optional<SubMesh>* sub : {&quads, &tris}) {
    if (*sub && (*sub)->cell_count() > 0) result.push_sub(store::insert(std::move(**sub)));
    sub->reset();
  }
  QUENLITH_VERIFY(!result.empty(), "triangulate_surface: produced no cell");
  return result;
}

}  // namespace quenlith::ops::mesher
