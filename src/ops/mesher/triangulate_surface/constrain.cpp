/*
 * Builds a triangulation that contains given boundary segments as edges and marks which triangles
 * lie inside them. All phases edit one Triangulation, whose triangles live in numbered slots: edge
 * k runs from v[k] to v[next3(k)], n[k] is the slot across it and c[k] says it is constrained.
 * Segments are first forced in by replacing the triangles they cross, then flagged, and those
 * flags stop both the later flips and the flood fill. The phases depend on the order in
 * build_constrained, since each reads the links or flags left by earlier ones.
 */
#include "ops/mesher/triangulate_surface/constrain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.hpp"

namespace quenlith::ops::mesher::tri {

namespace {

const char* const kInternalRecovery = "triangulate_surface: internal error recovering a boundary edge";

// Marks inside every triangle reached from the stack's across unconstrained
// edges (the stack's own are marked already), polling for each one taken.
void flood_inside(Triangulation& tr, std::vector<Slot>& stack, const store::InterruptCheck& interrupt) {
  // Slots are marked when pushed, not when popped, so none enters the stack twice.
  while (!stack.empty()) {
    const Slot s = stack.back();
    stack.pop_back();
    interrupt();
    const Triangle& t = tr.tri(s);
    for (int k = 0; k < 3; ++k) {
      const Slot nb = t.n[k];
      // The fill stops at a missing neighbour, at a constrained edge and at a slot already marked.
      if (nb < 0 || t.c[k] || tr.inside[static_cast<std::size_t>(nb)]) continue;
      tr.inside[static_cast<std::size_t>(nb)] = true;
      stack.push_back(nb);
    }
  }
}

}  // namespace

std::vector<Segment> boundary_segments(std::span<const LoopRange> loops) {
  std::vector<Segment> out;
  // The modulo closes the loop: first = 4 and count = 3 give 4-5, 5-6 and 6-4.
  for (const LoopRange& r : loops)
    for (Vertex i = 0; i < r.count; ++i) out.push_back({r.first + i, r.first + (i + 1) % r.count});
  return out;
}

void start_domain(Triangulation& tr, std::span<const Point2> boundary_points, const store::InterruptCheck& interrupt) {
  const auto nb = static_cast<Vertex>(boundary_points.size());
  // Starting from opposite infinities lets the first point set all four bounds.
  double min_x = std::numeric_limits<double>::infinity(), max_x = -min_x;
  double min_y = min_x, max_y = -min_x;
  for (const Point2& p : boundary_points) {
    if (p[0] < min_x) min_x = p[0];
    if (p[0] > max_x) max_x = p[0];
    if (p[1] < min_y) min_y = p[1];
    if (p[1] > max_y) max_y = p[1];
  }
  const double dx = max_x - min_x, dy = max_y - min_y;
  const double d2 = dx * dx + dy * dy;
  QUENLITH_VERIFY(d2 != 0.0, "triangulate_surface: contour is degenerate (zero extent)");
  // Scales with the larger extent: a 10 by 2 box gives m = 10 · 1000 + 1 = 10001, placing the
  // super corners tens of thousands of units from its centre. The added 1 keeps m above 1 for tiny
  // contours.
  const double m = std::max(std::max(dx, 1e-12), std::max(dy, 1e-12)) * 1000.0 + 1.0;
  const double cx = (min_x + max_x) / 2.0, cy = (min_y + max_y) / 2.0;
  tr = Triangulation{};
  tr.super_first = nb;
  tr.points.reserve(boundary_points.size() + 3);
  for (const Point2& p : boundary_points) tr.add_point(p, true);
  // The super vertices take ids nb, nb + 1 and nb + 2, after every boundary point, so they can
  // later be cut off without renumbering. They run counter-clockwise.
  tr.add_point({cx - 2.0 * m, cy - m}, false);
  tr.add_point({cx + 2.0 * m, cy - m}, false);
  tr.add_point({cx, cy + 2.0 * m}, false);
  const Slot s0 = tr.alloc_triangle();
  tr.tri(s0).v = {nb, nb + 1, nb + 2};
  tr.hint = 0;
  for (Vertex k = 0; k < nb; ++k) tr.insert_point(k, tr.hint, interrupt);
}

// Walks from a to b through the triangles the segment crosses, gathers their vertices into a right
// and a left chain, and fills the two polygons anew. If only (a, R, L) and (b, L, R) are crossed,
// the chains give (a, R, b) and (b, L, a), which amounts to flipping the edge between R and L.
Recovery recover_segment(Triangulation& tr, Vertex a, Vertex b, std::span<const Slot> slots_of_a) {
  Recovery r;
  for (Slot s : slots_of_a)
    if (tr.find_edge(s, a, b) >= 0 || tr.find_edge(s, b, a) >= 0) return r;
  r.needed = true;
  // Which side of the line a -> b a point lies on (never on it, with the
  // perturbation).
  auto left_of_ab = [&](Vertex w) { return tr.ccw(a, b, w); };
  Slot t = -1;
  Vertex R = 0, L = 0;
  for (Slot s : slots_of_a) {
    const Triangle& tt = tr.tri(s);
    const int k = tt.v[0] == a ? 0 : (tt.v[1] == a ? 1 : 2);
    const Vertex r_ = tt.v[next3(k)], l_ = tt.v[prev3(k)];
    // The segment leaves a through the triangle whose next vertex is on the right and previous one
    // on the left. The opposite pairing would belong to the triangle behind a.
    if (!left_of_ab(r_) && left_of_ab(l_)) {
      t = s;
      R = r_;
      L = l_;
      break;
    }
  }
  QUENLITH_VERIFY(t >= 0, "triangulate_surface: could not recover a boundary edge (degenerate contour?)");
  // An alias of r.killed, so the caller receives the slots in walk order.
  std::vector<Slot>& crossed = r.killed;
  crossed.push_back(t);
  std::vector<Vertex> right{a, R}, left{a, L};
  // At the top of each turn R -> L is an edge of t, with R right of the segment and L left of it.
  // The new vertex w replaces whichever of the two is on its side, so the next crossed edge again
  // runs from R to L.
  for (;;) {
    const int e = tr.find_edge(t, R, L);
    if (e < 0) throw Error::message(kInternalRecovery);
    const Slot u = tr.tri(t).n[e];
    QUENLITH_VERIFY(u >= 0, "triangulate_surface: boundary edge recovery ran off the mesh (degenerate contour?)");
    // A walk longer than the mesh means broken links: stop rather than loop.
    if (!tr.live(u) || crossed.size() > tr.slot_count()) throw Error::message(kInternalRecovery);
    const Triangle& tu = tr.tri(u);
    int wk = -1;
    for (int k = 0; k < 3; ++k)
      if (tu.v[k] != R && tu.v[k] != L) wk = k;
    if (wk < 0) throw Error::message(kInternalRecovery);
    const Vertex w = tu.v[wk];
    crossed.push_back(u);
    // Tested before the side test, since b lies on the line itself.
    if (w == b) break;
    if (!left_of_ab(w)) {
      right.push_back(w);
      R = w;
    } else {
      left.push_back(w);
      L = w;
    }
    if (tr.find_edge(u, R, L) < 0) throw Error::message(kInternalRecovery);
    t = u;
  }
  right.push_back(b);
  left.push_back(b);
  // The neighbours outside the cavity, before the crossed slots are reused.
  for (Slot s : crossed) {
    for (Slot nb : tr.tri(s).n) {
      if (nb < 0 || !tr.live(nb)) continue;
      if (std::find(crossed.begin(), crossed.end(), nb) != crossed.end()) continue;
      // A neighbour can border the cavity along more than one edge but is listed once.
      if (std::find(r.outer.begin(), r.outer.end(), nb) == r.outer.end()) r.outer.push_back(nb);
    }
  }
  for (Slot s : crossed) {
    r.killed_vertices.push_back(tr.tri(s).v);
    tr.kill(s);
  }
  // The right chain and the segment bound a polygon run counter-clockwise; the
  // left one, clockwise.
  std::reverse(left.begin(), left.end());
  for (const auto* chain : {&right, &left}) {
    for (const Triple& v : triangulate_polygon(tr, *chain)) {
      const Slot s = tr.alloc_triangle();
      // Dropping constraint flags loses nothing in the full build, because mark_constraints runs
      // after all recoveries.
      tr.tri(s) = Triangle{v, {-1, -1, -1}, {false, false, false}, false};
      r.created.push_back(s);
    }
  }
  return r;
}

// Repeatedly cuts off a corner that turns left and has no other corner in its triangle. A chain of
// n corners gives n - 2 triangles when an ear is found each time; fewer than three corners give
// none. The convex chain 0, 1, 2, 3 yields (3, 0, 1), then (1, 2, 3).
std::vector<Triple> triangulate_polygon(const Triangulation& tr, std::span<const Vertex> chain) {
  std::vector<Triple> out;
  const std::size_t n = chain.size();
  if (n < 3) return out;
  std::vector<Vertex> list(chain.begin(), chain.end());
  if (n == 3) {
    out.push_back({list[0], list[1], list[2]});
    return out;
  }
  while (list.size() > 3) {
    const std::size_t m = list.size();
    bool found = false;
    for (std::size_t l = 0; l < m && !found; ++l) {
      const std::size_t ip = (l + m - 1) % m, in = (l + 1) % m;
      const Vertex prev = list[ip], cur = list[l], next = list[in];
      // A corner that does not turn left cannot be an ear.
      if (!tr.ccw(prev, cur, next)) continue;
      // No other corner inside the ear (none lies on its sides, with the
      // perturbation).
      bool empty = true;
      for (std::size_t j = 0; j < m && empty; ++j) {
        if (j == ip || j == l || j == in) continue;
        const Vertex q = list[j];
        if (tr.ccw(prev, cur, q) && tr.ccw(cur, next, q) && tr.ccw(next, prev, q)) empty = false;
      }
      if (!empty) continue;
      out.push_back({prev, cur, next});
      // Removing cur leaves prev and next adjacent; the next search starts again from the front of
      // the shortened list.
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(l));
      found = true;
    }
    if (!found) return out;  // no ear: the rest of the polygon stays open
  }
  out.push_back({list[0], list[1], list[2]});
  return out;
}

void recover_boundary(Triangulation& tr, std::span<const Segment> segments) {
  // vertex -> live slots holding it, in slot order.
  std::vector<std::vector<Slot>> slots_of(tr.points.size());
  // Visiting slots in ascending order leaves each list sorted, which the binary searches below
  // rely on.
  for (std::size_t s = 0; s < tr.slot_count(); ++s) {
    if (tr.triangles[s].dead) continue;
    for (Vertex v : tr.triangles[s].v) slots_of[v].push_back(static_cast<Slot>(s));
  }
  for (const Segment& seg : segments) {
    const Vertex a = seg[0], b = seg[1];
    // The recovery only reads the index; it is updated below from what it reports.
    const Recovery r = recover_segment(tr, a, b, slots_of[a]);
    if (!r.needed) continue;
    // Update the index: killed slots leave their (old) vertices' lists, new slots
    // join theirs in slot order.
    for (std::size_t i = 0; i < r.killed.size(); ++i) {
      // The old vertices come from the recovery's record, because a reused slot already holds a
      // new triangle in tr.
      for (Vertex v : r.killed_vertices[i]) {
        auto& list = slots_of[v];
        auto it = std::lower_bound(list.begin(), list.end(), r.killed[i]);
        if (it != list.end() && *it == r.killed[i]) list.erase(it);
      }
    }
    for (Slot s : r.created) {
      for (Vertex v : tr.tri(s).v) {
        auto& list = slots_of[v];
        list.insert(std::lower_bound(list.begin(), list.end(), s), s);
      }
    }
    // Relink exactly what a full rebuild would change: the new triangles and the
    // outer neighbours of the cavity. A full rebuild maps each directed edge to the
    // last slot holding it.
    auto relink_one = [&](Slot s) {
      Triangle& t = tr.tri(s);
      for (int k = 0; k < 3; ++k) {
        // The triangle across edge k holds the same edge in the opposite direction, so the search
        // goes through the slots around p.
        const Vertex p = t.v[next3(k)], q = t.v[k];  // looking for p -> q
        Slot found = -1;
        const auto& list = slots_of[p];
        // The lists ascend, so going backwards meets the highest matching slot first.
        for (auto it = list.rbegin(); it != list.rend(); ++it)
          if (tr.find_edge(*it, p, q) >= 0) {
            found = *it;
            break;
          }
        // Stays -1 when no triangle holds the reverse edge.
        t.n[k] = found;
      }
    };
    // Relinking waits until the index has been fully updated, as its searches must see every new
    // triangle.
    for (Slot s : r.created) relink_one(s);
    for (Slot s : r.outer)
      if (tr.live(s)) relink_one(s);
  }
}

// Runs while the super triangle is still there: a segment on the convex hull then has a triangle
// on both sides, whereas after the removal its outer one would be gone and the check below would
// throw. Both sides are flagged because flips and fills may reach the edge from either.
void mark_constraints(Triangulation& tr, std::span<const Segment> segments) {
  const EdgeTable edges = EdgeTable::of_live(tr.triangles);
  for (const Segment& seg : segments) {
    const auto t1 = static_cast<Slot>(edges.first(seg[0], seg[1]));
    const auto t2 = static_cast<Slot>(edges.first(seg[1], seg[0]));
    if (t1 < 0 || t2 < 0) throw Error::message(kInternalRecovery);
    tr.tri(t1).c[tr.find_edge(t1, seg[0], seg[1])] = true;
    tr.tri(t2).c[tr.find_edge(t2, seg[1], seg[0])] = true;
  }
}

void remove_super_triangle(Triangulation& tr) {
  const Vertex nb = tr.super_first;
  for (std::size_t s = 0; s < tr.slot_count(); ++s) {
    const Triangle& t = tr.triangles[s];
    if (!t.dead && (t.v[0] >= nb || t.v[1] >= nb || t.v[2] >= nb)) tr.kill(static_cast<Slot>(s));
  }
  // Super vertices are the last ids, so cutting the lists at nb leaves the boundary ids unchanged.
  // Surviving triangles may still link to killed slots until the next link_triangles.
  tr.points.resize(nb);
  tr.boundary.resize(nb);
}

void lawson_pass(Triangulation& tr) {
  struct Item {
    Slot t;
    int e;
  };
  std::vector<Item> queue;
  const std::size_t n_slots = tr.slot_count();
  queue.reserve(3 * n_slots);
  for (std::size_t s = 0; s < n_slots; ++s)
    if (!tr.triangles[s].dead)
      for (int e = 0; e < 3; ++e) queue.push_back({static_cast<Slot>(s), e});
  // Caps the work so that the pass ends even if flips keep requeuing edges: 50 slots allow 1100
  // items. Edges left in the queue at the cap keep their current state.
  const std::size_t max_taken = 20 * n_slots + 100;
  std::size_t head = 0;
  for (std::size_t taken = 0; taken < max_taken && head < queue.size(); ++taken) {
    const Item item = queue[head++];
    // Items name a slot and an edge number, not vertices, so after earlier flips they refer to
    // whatever edge is there now. The checks that follow are made on the current triangles.
    if (!tr.live(item.t)) continue;
    const Triangle& t = tr.tri(item.t);
    const int e = item.e;
    if (t.c[e] || t.n[e] < 0) continue;
    const Slot u = t.n[e];
    if (!tr.live(u)) continue;
    const Vertex a = t.v[e], b = t.v[next3(e)], c = t.v[prev3(e)];
    // The shared edge runs b -> a in u, and w is u's corner opposite it.
    const int eu = tr.find_edge(u, b, a);
    if (eu < 0) continue;
    const Vertex w = tr.tri(u).v[prev3(eu)];
    if (!tr.in_circle(a, b, c, w)) continue;
    // These are the two triangles the flip would produce; both must be counter-clockwise, so a
    // quadrilateral that is not convex keeps its edge.
    if (!(tr.ccw(c, a, w) && tr.ccw(c, w, b))) continue;  // a guard, as in insert_point
    const auto [x, y] = tr.flip_edge(item.t, e);
    // A flip can spoil the edges around it, so all six edges of the two triangles are queued
    // again.
    for (Slot s : {x, y})
      for (int k = 0; k < 3; ++k) queue.push_back({s, k});
  }
}

void mark_interior(Triangulation& tr, const store::InterruptCheck& interrupt, std::span<const Segment> every_segment) {
  Slot start = -1;
  // The slot holding 0 -> 1 in this direction is on the left of the first segment, which is inside
  // when the outer loop runs counter-clockwise.
  for (std::size_t s = 0; s < tr.slot_count() && start < 0; ++s)
    if (!tr.triangles[s].dead && tr.find_edge(static_cast<Slot>(s), 0, 1) >= 0) start = static_cast<Slot>(s);
  QUENLITH_VERIFY(start >= 0, "triangulate_surface: internal error locating the domain interior");
  std::vector<Slot> stack;
  auto fill = [&](Slot from) {
    // flood_inside expects the slots on its stack to be marked already.
    tr.inside[static_cast<std::size_t>(from)] = true;
    stack.push_back(from);
    flood_inside(tr, stack, interrupt);
  };
  fill(start);
  if (every_segment.empty()) return;
  const EdgeTable edges = EdgeTable::of_live(tr.triangles);
  for (const Segment& seg : every_segment) {
    const auto t = static_cast<Slot>(edges.first(seg[0], seg[1]));
    QUENLITH_VERIFY(t >= 0, "triangulate_surface: internal error locating the domain interior");
    // Two squares meeting at one vertex share no edge, so the first fill covers one square and a
    // segment of the other starts a second fill.
    if (!tr.inside[static_cast<std::size_t>(t)]) fill(t);
  }
}


void build_constrained(Triangulation& tr, std::span<const Point2> boundary_points, std::span<const LoopRange> loops,
                       const store::InterruptCheck& interrupt) {
  // Passing false means a single fill from the first segment, enough when the domain is connected
  // through edges.
  build_constrained(tr, boundary_points, boundary_segments(loops), false, interrupt);
}

void build_constrained(Triangulation& tr, std::span<const Point2> boundary_points, std::span<const Segment> segments,
                       bool touching, const store::InterruptCheck& interrupt) {
  start_domain(tr, boundary_points, interrupt);
  recover_boundary(tr, segments);
  tr.link_triangles();
  mark_constraints(tr, segments);
  remove_super_triangle(tr);
  // Needed again after the removal, as flood_inside follows links without testing whether the slot
  // is live.
  tr.link_triangles();
  lawson_pass(tr);
  // Comes last because inside marks belong to slots, and flips change the triangles those slots
  // hold.
  mark_interior(tr, interrupt, touching ? segments : std::span<const Segment>{});
}

}  // namespace quenlith::ops::mesher::tri
