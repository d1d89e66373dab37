#include "ops/mesher/triangulate_surface/contour_check.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <set>

#include "base/error.hpp"

namespace quenlith::ops::mesher::tri {

namespace {

constexpr const char* kPrefix = "triangulate_surface: ";

// Lexicographic order of points (x, then y): the sweep's order, which treats a
// vertical segment as if turned by an infinitesimal angle.
inline bool lex_less(const Point2& p, const Point2& q) noexcept {
  return p[0] < q[0] || (p[0] == q[0] && p[1] < q[1]);
}

inline int sign_of(double x) noexcept { return x > 0.0 ? 1 : (x < 0.0 ? -1 : 0); }

// The exact sign of orient2d.
inline int orient(const Point2& a, const Point2& b, const Point2& c) { return sign_of(orient2d(a, b, c)); }

// Whether q, on the line through p1 and p2, lies on the closed segment.
inline bool within(const Point2& p1, const Point2& p2, const Point2& q) noexcept {
  const Point2& lo = lex_less(p1, p2) ? p1 : p2;
  const Point2& hi = lex_less(p1, p2) ? p2 : p1;
  return !lex_less(q, lo) && !lex_less(hi, q);
}

// The loops' points and segments under one numbering: point g of loop l is
// loops[l][g - first[l]], and segment g runs from point g to the next point of
// its loop.
class Segments {
 public:
  explicit Segments(std::span<const std::vector<Point2>> loops) : loops_(loops) {
    std::size_t n = 0;
    for (const auto& l : loops) {
      first_.push_back(n);
      n += l.size();
    }
    first_.push_back(n);
    loop_of_.resize(n);
    for (std::size_t l = 0; l < loops.size(); ++l)
      for (std::size_t g = first_[l]; g < first_[l + 1]; ++g) loop_of_[g] = static_cast<std::uint32_t>(l);
  }
  std::size_t size() const noexcept { return loop_of_.size(); }
  std::size_t loop(std::size_t g) const noexcept { return loop_of_[g]; }
  std::size_t index(std::size_t g) const noexcept { return g - first_[loop_of_[g]]; }
  std::size_t first(std::size_t l) const noexcept { return first_[l]; }
  std::size_t count(std::size_t l) const noexcept { return first_[l + 1] - first_[l]; }
  const Point2& point(std::size_t g) const noexcept { return loops_[loop_of_[g]][index(g)]; }
  std::size_t next(std::size_t g) const noexcept {
    return g + 1 == first_[loop_of_[g] + 1] ? first_[loop_of_[g]] : g + 1;
  }
  std::size_t prev(std::size_t g) const noexcept {
    return g == first_[loop_of_[g]] ? first_[loop_of_[g] + 1] - 1 : g - 1;
  }
  // Segment g's lexicographically lower and upper points.
  std::size_t low(std::size_t g) const noexcept { return lex_less(point(g), point(next(g))) ? g : next(g); }
  std::size_t high(std::size_t g) const noexcept { return lex_less(point(g), point(next(g))) ? next(g) : g; }
  // Segments sharing a point: they may meet there (and nowhere else, once no
  // spike is left).
  bool adjacent(std::size_t s, std::size_t t) const noexcept { return next(s) == t || next(t) == s; }

 private:
  std::span<const std::vector<Point2>> loops_;
  std::vector<std::size_t> first_;
  std::vector<std::uint32_t> loop_of_;
};

enum class Meet { None, Cross, Touch, Overlap };

struct Meeting {
  Meet kind = Meet::None;
  Point2 at{0.0, 0.0};
  std::size_t vertex = SIZE_MAX;  // the loop point where they meet, if there is one
};

// How the closed segments s and t (not adjacent) meet, exactly.
Meeting meet(const Segments& g, std::size_t s, std::size_t t) {
  const std::size_t s1 = s, s2 = g.next(s), t1 = t, t2 = g.next(t);
  const Point2 &p1 = g.point(s1), &p2 = g.point(s2), &q1 = g.point(t1), &q2 = g.point(t2);
  const int o1 = orient(p1, p2, q1), o2 = orient(p1, p2, q2), o3 = orient(q1, q2, p1), o4 = orient(q1, q2, p2);
  Meeting m;
  if (o1 * o2 < 0 && o3 * o4 < 0) {
    // The crossing point, for the message only.
    const double a = orient2d(q1, q2, p1), b = orient2d(q1, q2, p2);
    const double f = a / (a - b);
    m.kind = Meet::Cross;
    m.at = {p1[0] + f * (p2[0] - p1[0]), p1[1] + f * (p2[1] - p1[1])};
    return m;
  }
  if (o1 == 0 && o2 == 0) {
    // Along one line: the overlap of the two intervals in the sweep's order.
    const std::size_t lo = lex_less(g.point(g.low(s)), g.point(g.low(t))) ? g.low(t) : g.low(s);
    const std::size_t hi = lex_less(g.point(g.high(s)), g.point(g.high(t))) ? g.high(s) : g.high(t);
    if (lex_less(g.point(hi), g.point(lo))) return m;
    m.kind = lex_less(g.point(lo), g.point(hi)) ? Meet::Overlap : Meet::Touch;
    m.vertex = lo;
    m.at = g.point(lo);
    return m;
  }
  const std::size_t ends[4][3] = {{t1, s1, s2}, {t2, s1, s2}, {s1, t1, t2}, {s2, t1, t2}};
  const int side[4] = {o1, o2, o3, o4};
  for (int k = 0; k < 4; ++k) {
    if (side[k] != 0 || !within(g.point(ends[k][1]), g.point(ends[k][2]), g.point(ends[k][0]))) continue;
    m.kind = Meet::Touch;
    m.vertex = ends[k][0];
    m.at = g.point(ends[k][0]);
    return m;
  }
  return m;
}

// Two loops' numbers for a message: "loop 3 crosses itself" or "loops 1 and 3
// cross".
std::string loops_text(std::size_t a, std::size_t b, const char* one, const char* two) {
  if (a == b) return fmt::format("loop {} {}", a, one);
  return fmt::format("loops {} and {} {}", std::min(a, b), std::max(a, b), two);
}

[[noreturn]] void refuse_meeting(const Segments& g, std::size_t s, std::size_t t, const Meeting& m,
                                 const PointText& text) {
  const std::size_t a = g.loop(s), b = g.loop(t);
  const std::string where =
      m.vertex != SIZE_MAX ? text.vertex(g.loop(m.vertex), g.index(m.vertex)) : text.point(m.at);
  std::string what;
  switch (m.kind) {
    case Meet::Cross: what = loops_text(a, b, "crosses itself", "cross"); break;
    case Meet::Overlap: what = loops_text(a, b, "overlaps itself", "overlap"); break;
    default: what = loops_text(a, b, "touches itself", "touch"); break;
  }
  throw Error::message(fmt::format("{}{} at {}", kPrefix, what, where));
}

// A meeting found by the sweep's order itself: a new segment's first point lies
// on a segment of the sweep line.
struct Hit {
  std::size_t s, t;
};

// The sweep line's order of two segments at the current event, one of which is
// the segment being added (its lower point is the event point): below is less.
class Below {
 public:
  explicit Below(const Segments* g) : g_(g) {}
  bool operator()(std::size_t s, std::size_t t) const {
    if (s == t) return false;
    const Point2 &ls = g_->point(g_->low(s)), &lt = g_->point(g_->low(t));
    if (ls == lt) {
      // Both start at the event point (the two segments of one point): by
      // slope, never equal without a spike.
      return orient(ls, g_->point(g_->high(t)), g_->point(g_->high(s))) < 0;
    }
    if (lex_less(lt, ls)) {  // s is the new one
      const int o = orient(lt, g_->point(g_->high(t)), ls);
      if (o == 0) throw Hit{s, t};
      return o < 0;
    }
    const int o = orient(ls, g_->point(g_->high(s)), lt);
    if (o == 0) throw Hit{s, t};
    return o > 0;
  }

 private:
  const Segments* g_;
};

}  // namespace

LoopNesting check_loops(std::span<const std::vector<Point2>> loops, const PointText& text) {
  const Segments g(loops);
  const std::size_t n = g.size(), n_loops = loops.size();

  // Spikes: a point whose two neighbours lie on one ray from it.
  for (std::size_t v = 0; v < n; ++v) {
    const Point2 &a = g.point(g.prev(v)), &b = g.point(v), &c = g.point(g.next(v));
    if (a == b || c == b || orient(a, b, c) != 0) continue;
    // On one line: the same side of b when the coordinates compare alike (on
    // the first axis where they differ from b).
    const int axis = a[0] != b[0] ? 0 : 1;
    if ((a[axis] < b[axis]) == (c[axis] < b[axis]))
      throw Error::message(fmt::format("{}loop {} has a zero-width spike at {}", kPrefix, g.loop(v),
                                       text.vertex(g.loop(v), g.index(v))));
  }

  // Points at the same place, found next to each other in the sweep's order.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
    if (lex_less(g.point(p), g.point(q))) return true;
    if (lex_less(g.point(q), g.point(p))) return false;
    return p < q;
  });
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t p = order[i - 1], q = order[i];
    if (g.point(p) != g.point(q)) continue;
    throw Error::message(fmt::format("{}{} at {}", kPrefix, loops_text(g.loop(p), g.loop(q), "touches itself", "touch"),
                                     text.vertex(g.loop(p), g.index(p))));
  }

  // Orientation: the turn at a loop's lowest point (in the sweep's order) is
  // the loop's, and never straight there without a spike.
  LoopNesting nesting;
  nesting.ccw.resize(n_loops);
  nesting.parent.assign(n_loops, -1);
  std::vector<std::size_t> lowest(n_loops, SIZE_MAX);
  for (const std::size_t v : order)
    if (lowest[g.loop(v)] == SIZE_MAX) lowest[g.loop(v)] = v;
  for (std::size_t l = 0; l < n_loops; ++l) {
    const std::size_t v = lowest[l];
    nesting.ccw[l] = orient(g.point(g.prev(v)), g.point(v), g.point(g.next(v))) > 0;
  }

  // The sweep: at each point in order, its segments that end there leave the
  // line and those that start there join it; every two segments that become
  // neighbours on the line are tested.
  using Line = std::set<std::size_t, Below>;
  Line line{Below(&g)};
  std::vector<Line::iterator> place(n, line.end());
  auto test = [&](Line::iterator x, Line::iterator y) {
    if (x == line.end() || y == line.end() || g.adjacent(*x, *y)) return;
    const Meeting m = meet(g, *x, *y);
    if (m.kind != Meet::None) refuse_meeting(g, *x, *y, m, text);
  };
  for (const std::size_t v : order) {
    const std::size_t segs[2] = {g.prev(v), v};  // the segments into and out of v
    for (const std::size_t s : segs) {
      if (g.high(s) != v) continue;
      const Line::iterator it = place[s];
      const Line::iterator above = std::next(it);
      const Line::iterator below = it == line.begin() ? line.end() : std::prev(it);
      line.erase(it);
      test(below, above);
    }
    std::size_t added[2];
    std::size_t n_added = 0;
    for (const std::size_t s : segs) {
      if (g.low(s) != v) continue;
      try {
        place[s] = line.insert(s).first;
      } catch (const Hit& hit) {
        const Meeting m = meet(g, hit.s, hit.t);
        refuse_meeting(g, hit.s, hit.t, m.kind == Meet::None ? Meeting{Meet::Touch, g.point(v), v} : m, text);
      }
      added[n_added++] = s;
    }
    for (std::size_t i = 0; i < n_added; ++i) {
      const Line::iterator it = place[added[i]];
      test(it == line.begin() ? line.end() : std::prev(it), it);
      test(it, std::next(it));
    }
    const std::size_t l = g.loop(v);
    if (v != lowest[l]) continue;
    // The loop around l: the one whose segment lies just below l's lowest
    // point, if l is inside it; else the loop around that one. The region a
    // loop encloses lies on the left of its segments if it runs
    // counter-clockwise, on the right if not.
    Line::iterator lower = place[g.prev(v)];
    if (std::next(lower) != place[v]) lower = place[v];
    if (lower == line.begin()) continue;
    const std::size_t s = *std::prev(lower);
    const std::size_t ls = g.loop(s);
    const bool rightwards = g.low(s) == s;
    nesting.parent[l] = rightwards == static_cast<bool>(nesting.ccw[ls]) ? static_cast<std::int64_t>(ls)
                                                                          : nesting.parent[ls];
  }

  if (std::find(nesting.ccw.begin(), nesting.ccw.end(), 1) == nesting.ccw.end())
    throw Error::message(fmt::format("{}no counter-clockwise (outer) loop found", kPrefix));
  for (std::size_t l = 0; l < n_loops; ++l) {
    const std::int64_t p = nesting.parent[l];
    if (nesting.ccw[l]) {
      if (p >= 0 && nesting.ccw[static_cast<std::size_t>(p)])
        throw Error::message(fmt::format("{}loops {} and {} overlap at {}", kPrefix, std::min<std::size_t>(p, l),
                                         std::max<std::size_t>(p, l), text.vertex(l, 0)));
    } else if (p < 0) {
      throw Error::message(fmt::format("{}a hole (clockwise) loop is not contained in any outer loop", kPrefix));
    } else if (!nesting.ccw[static_cast<std::size_t>(p)]) {
      throw Error::message(
          fmt::format("{}loop {} lies inside hole {}, in no domain, at {}", kPrefix, l, p, text.vertex(l, 0)));
    }
  }
  return nesting;
}

}  // namespace quenlith::ops::mesher::tri
