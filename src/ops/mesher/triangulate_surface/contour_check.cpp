#include "ops/mesher/triangulate_surface/contour_check.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <optional>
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

// The loops' points under one numbering, in one array (the sweep reads them
// all the time): point g of loop l is loops[l][g - first[l]].
class Points {
 public:
  explicit Points(std::span<const std::vector<Point2>> loops) {
    std::size_t n = 0;
    for (const auto& l : loops) {
      first_.push_back(n);
      n += l.size();
    }
    first_.push_back(n);
    loop_of_.resize(n);
    points_.reserve(n);
    for (std::size_t l = 0; l < loops.size(); ++l) {
      points_.insert(points_.end(), loops[l].begin(), loops[l].end());
      for (std::size_t g = first_[l]; g < first_[l + 1]; ++g) loop_of_[g] = static_cast<std::uint32_t>(l);
    }
  }
  std::size_t size() const noexcept { return loop_of_.size(); }
  std::uint32_t loop(std::size_t g) const noexcept { return loop_of_[g]; }
  std::size_t index(std::size_t g) const noexcept { return g - first_[loop_of_[g]]; }
  const Point2& point(std::size_t g) const noexcept { return points_[g]; }
  std::size_t next(std::size_t g) const noexcept {
    return g + 1 == first_[loop_of_[g] + 1] ? first_[loop_of_[g]] : g + 1;
  }
  std::size_t prev(std::size_t g) const noexcept {
    return g == first_[loop_of_[g]] ? first_[loop_of_[g] + 1] - 1 : g - 1;
  }

 private:
  std::vector<std::size_t> first_;
  std::vector<std::uint32_t> loop_of_;
  std::vector<Point2> points_;
};

// A segment of the sweep: from point `from` to point `to` (a loop point, or the
// point of a place where a piece of the segment was split off), on loop `loop`;
// `orig` is the loop segment it is a piece of (numbered by its first point);
// `up`: it runs up the sweep's order (from its lower point), as its pieces do.
struct Seg {
  std::uint32_t from, to, loop, orig;
  bool up;
};

class Segments {
 public:
  explicit Segments(const Points& g) : g_(g) {
    segs_.reserve(g.size());
    for (std::size_t p = 0; p < g.size(); ++p) {
      const auto v = static_cast<std::uint32_t>(p);
      const auto w = static_cast<std::uint32_t>(g.next(p));
      segs_.push_back({v, w, g.loop(p), v, lex_less(g.point(v), g.point(w))});
    }
  }
  std::size_t size() const noexcept { return segs_.size(); }
  const Seg& operator[](std::size_t s) const noexcept { return segs_[s]; }
  Seg& operator[](std::size_t s) noexcept { return segs_[s]; }
  std::uint32_t add(const Seg& s) {
    segs_.push_back(s);
    return static_cast<std::uint32_t>(segs_.size() - 1);
  }
  const Points& points() const noexcept { return g_; }
  const Point2& point(std::size_t p) const noexcept { return g_.point(p); }
  // Segment s's lexicographically lower and upper points.
  std::uint32_t low(std::size_t s) const noexcept { return segs_[s].up ? segs_[s].from : segs_[s].to; }
  std::uint32_t high(std::size_t s) const noexcept { return segs_[s].up ? segs_[s].to : segs_[s].from; }
  // Whether s runs up the sweep's order: its left side is then above it.
  bool rightwards(std::size_t s) const noexcept { return segs_[s].up; }
  // Segments with a common end: they meet there (and nowhere else, or they
  // overlap, which the check at that point finds).
  bool adjacent(std::size_t s, std::size_t t) const noexcept {
    return segs_[s].to == segs_[t].from || segs_[t].to == segs_[s].from;
  }

 private:
  const Points& g_;
  std::vector<Seg> segs_;
};

enum class Meet { None, Cross, Touch, Overlap };

struct Meeting {
  Meet kind = Meet::None;
  Point2 at{0.0, 0.0};
  std::size_t vertex = SIZE_MAX;  // the loop point where they meet, if there is one
};

// How the closed segments s and t (not adjacent) meet, exactly.
Meeting meet(const Segments& g, std::size_t s, std::size_t t) {
  const std::size_t s1 = g[s].from, s2 = g[s].to, t1 = g[t].from, t2 = g[t].to;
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

std::string vertex_text(const Points& g, const PointText& text, std::size_t v) {
  return text.vertex(g.loop(v), g.index(v));
}

[[noreturn]] void refuse(std::size_t a, std::size_t b, Meet kind, const std::string& where) {
  std::string what;
  switch (kind) {
    case Meet::Cross: what = loops_text(a, b, "crosses itself", "cross"); break;
    case Meet::Overlap: what = loops_text(a, b, "overlaps itself", "overlap"); break;
    default: what = loops_text(a, b, "touches itself", "touch"); break;
  }
  throw Error::message(fmt::format("{}{} at {}", kPrefix, what, where));
}

[[noreturn]] void refuse_meeting(const Segments& g, std::size_t s, std::size_t t, const Meeting& m,
                                 const PointText& text) {
  refuse(g[s].loop, g[t].loop, m.kind,
         m.vertex != SIZE_MAX ? vertex_text(g.points(), text, m.vertex) : text.point(m.at));
}

// A meeting found by the sweep's order itself: a new segment's first point lies
// on a segment of the sweep line.
struct Hit {
  std::size_t s, t;
};

// The sweep line's order of two segments at the current event, one of which is
// the segment being added (its lower point is the event point): below is less.
// A point compares with the segments through it as equal.
class Below {
 public:
  using is_transparent = void;
  explicit Below(const Segments* g) : g_(g) {}
  bool operator()(std::size_t s, std::size_t t) const {
    if (s == t) return false;
    const Point2 &ls = g_->point(g_->low(s)), &lt = g_->point(g_->low(t));
    if (ls == lt) {
      // Both start at the event point: by slope (never equal: the check of the
      // point refused segments along one line first).
      const int o = orient(ls, g_->point(g_->high(t)), g_->point(g_->high(s)));
      if (o == 0) throw Hit{s, t};
      return o < 0;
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
  bool operator()(std::size_t s, const Point2& p) const { return side(s, p) > 0; }
  bool operator()(const Point2& p, std::size_t s) const { return side(s, p) < 0; }
  // Whether p lies on the line of s (on s itself, for a segment of the line
  // at the event point p).
  bool through(std::size_t s, const Point2& p) const { return side(s, p) == 0; }

 private:
  int side(std::size_t s, const Point2& p) const {
    return orient(g_->point(g_->low(s)), g_->point(g_->high(s)), p);
  }
  const Segments* g_;
};

// One end of a segment at a place: the segment arrives there or leaves, during
// one pass of its loop through the place (`pass`); `other` is its far end and
// `node` the node it uses at the place.
struct End {
  std::uint32_t other;
  std::uint32_t pass;
  std::uint32_t loop;
  std::uint32_t node;
  bool leaves;
};

// The refusal of a loop that passes one place by two of its nodes where a
// mesh could not tell which node its cells there should use.
std::string two_nodes_text(std::size_t loop, const std::string& where, std::uint32_t a, std::uint32_t b) {
  return fmt::format("{}loop {} touches itself at {} through distinct nodes {} and {}: give it as two loops that share "
                     "one node there",
                     kPrefix, loop, where, std::min(a, b), std::max(a, b));
}

// The checks of one place where several loop points lie, or a point lies on a
// segment: no two ends along one line, no two passes that cross (refused at
// once), and, where one loop passes by two of its own nodes, each side of the
// domain bounded by one of them (else the refusal, returned: it is given only
// if the winding numbers are right, which say more when they are not). Passes
// that meet at the place in another order than out, in, out, in
// (counter-clockwise) leave a winding number other than 0 or 1 next to it,
// which the sweep reports.
std::optional<std::string> check_place(const Points& g, std::vector<End>& ends, bool several_nodes,
                                       std::uint32_t at, const PointText& text) {
  const Point2& p = g.point(at);
  auto around = [&](const End& a, const End& b) { return compare_around(p, g.point(a.other), g.point(b.other)); };
  std::stable_sort(ends.begin(), ends.end(), [&](const End& a, const End& b) { return around(a, b) < 0; });
  const std::size_t k = ends.size();
  for (std::size_t i = 0; i < k; ++i) {
    const End &a = ends[i], &b = ends[(i + 1) % k];
    if (around(a, b) == 0)
      refuse(a.loop, b.loop, Meet::Overlap, vertex_text(g, text, at));
  }
  // Passes cross when their ends alternate around the place: each pass must
  // close before any pass opened inside it.
  std::vector<std::uint32_t> open;
  std::vector<char> seen(k, 0);  // passes are numbered from 0 at each place
  for (const End& e : ends) {
    if (!seen[e.pass]) {
      seen[e.pass] = 1;
      open.push_back(e.pass);
      continue;
    }
    if (open.back() != e.pass) {
      std::uint32_t other = 0;
      for (const End& f : ends)
        if (f.pass == open.back()) other = f.loop;
      refuse(e.loop, other, Meet::Cross, vertex_text(g, text, at));
    }
    open.pop_back();
  }
  if (!several_nodes) return std::nullopt;
  for (std::size_t i = 0; i < k; ++i)
    if (ends[i].leaves == ends[(i + 1) % k].leaves) return std::nullopt;  // the winding check speaks
  // Each side of the domain runs from a leaving end to the next, arriving, end.
  for (std::size_t i = 0; i < k; ++i) {
    const End &a = ends[i], &b = ends[(i + 1) % k];
    if (a.leaves && a.node != b.node) return two_nodes_text(a.loop, vertex_text(g, text, at), a.node, b.node);
  }
  return std::nullopt;
}

class Groups {
 public:
  explicit Groups(std::size_t n) : up_(n) { std::iota(up_.begin(), up_.end(), std::uint32_t{0}); }
  std::uint32_t root(std::uint32_t a) {
    while (up_[a] != a) a = up_[a] = up_[up_[a]];
    return a;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    a = root(a);
    b = root(b);
    if (a != b) up_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<std::uint32_t> up_;
};

}  // namespace

int compare_around(const Point2& p, const Point2& a, const Point2& b) {
  // 0: from +x (included) to -x (excluded), 1: the rest.
  auto half = [&](const Point2& q) { return q[1] > p[1] || (q[1] == p[1] && q[0] > p[0]) ? 0 : 1; };
  const int ha = half(a), hb = half(b);
  if (ha != hb) return ha < hb ? -1 : 1;
  return -orient(p, a, b);
}

LoopNesting check_loops(std::span<const std::vector<Point2>> loops, std::span<const std::vector<std::uint32_t>> nodes,
                        const PointText& text) {
  const Points g(loops);
  const std::size_t n = g.size(), n_loops = loops.size();
  auto node = [&](std::size_t v) { return nodes[g.loop(v)][g.index(v)]; };

  // Spikes: a point whose two neighbours lie on one ray from it.
  for (std::size_t v = 0; v < n; ++v) {
    const Point2 &a = g.point(g.prev(v)), &b = g.point(v), &c = g.point(g.next(v));
    if (a == b || c == b || orient(a, b, c) != 0) continue;
    // On one line: the same side of b when the coordinates compare alike (on
    // the first axis where they differ from b).
    const int axis = a[0] != b[0] ? 0 : 1;
    if ((a[axis] < b[axis]) == (c[axis] < b[axis]))
      throw Error::message(
          fmt::format("{}loop {} has a zero-width spike at {}", kPrefix, g.loop(v), vertex_text(g, text, v)));
  }
  for (std::size_t v = 0; v < n; ++v)
    if (g.point(v) == g.point(g.next(v)))
      throw Error::message(
          fmt::format("{}loop {} has a repeated point at {}", kPrefix, g.loop(v), vertex_text(g, text, v)));

  // Points at one place, found next to each other in the sweep's order. Loops
  // may meet there through one node; distinct nodes only within one loop.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
    if (lex_less(g.point(p), g.point(q))) return true;
    if (lex_less(g.point(q), g.point(p))) return false;
    return p < q;
  });
  LoopNesting nesting;
  std::vector<char> several_nodes;  // per place (its first point in `order`)
  several_nodes.assign(n, 0);
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && g.point(order[j]) == g.point(order[i])) ++j;
    if (j - i > 1) {
      nesting.touching = true;
      const std::size_t p = order[i];
      std::size_t q = SIZE_MAX, r = SIZE_MAX;  // another node; a point of another loop
      for (std::size_t k = i + 1; k < j; ++k) {
        if (q == SIZE_MAX && node(order[k]) != node(p)) q = order[k];
        if (r == SIZE_MAX && g.loop(order[k]) != g.loop(p)) r = order[k];
      }
      if (q != SIZE_MAX) {
        several_nodes[p] = 1;
        if (r != SIZE_MAX) {
          // Two loops and two nodes: some pair differs in both.
          std::size_t a = p, b = q;
          if (g.loop(q) == g.loop(p)) {
            a = r;
            b = node(r) != node(p) ? p : q;
          }
          throw Error::message(fmt::format(
              "{}{} at {} through distinct nodes {} and {}: merge them (merge_nodes)", kPrefix,
              loops_text(g.loop(a), g.loop(b), "touches itself", "touch"), vertex_text(g, text, p),
              std::min(node(a), node(b)), std::max(node(a), node(b))));
        }
      }
    }
    i = j;
  }

  // Orientation: the turn at a loop's lowest point (in the sweep's order) is
  // the loop's when it passes there once, and never straight there without a
  // spike.
  nesting.ccw.resize(n_loops);
  nesting.parent.assign(n_loops, -1);
  std::vector<std::size_t> lowest(n_loops, SIZE_MAX);
  for (const std::size_t v : order)
    if (lowest[g.loop(v)] == SIZE_MAX) lowest[g.loop(v)] = v;
  for (std::size_t l = 0; l < n_loops; ++l) {
    const std::size_t v = lowest[l];
    nesting.ccw[l] = orient(g.point(g.prev(v)), g.point(v), g.point(g.next(v))) > 0;
  }

  // The sweep: at each place in order, the segments that pass through it are
  // split there, those that end there leave the line and those that start there
  // join it; every two segments that become neighbours on the line are tested.
  Segments segs(g);
  std::vector<std::uint32_t> seg_in(n), seg_out(n);  // per point, its current segments
  for (std::size_t p = 0; p < n; ++p) {
    seg_out[p] = static_cast<std::uint32_t>(p);
    seg_in[g.next(p)] = static_cast<std::uint32_t>(p);
  }
  using Line = std::set<std::size_t, Below>;
  const Below below_order(&segs);
  Line line{below_order};
  std::vector<Line::iterator> place(n, line.end());
  std::vector<int> winding_above(n, 0);  // the winding number just above each segment on the line
  Groups groups(n_loops);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> splits;  // (loop segment, point), in sweep order
  // The first segment with a wrong winding number on one side: its place's
  // point, its loop and the loop of the segment below it (-1: none).
  struct Wrong {
    std::uint32_t at, loop;
    std::int64_t other;
    int winding_right;
  };
  std::optional<Wrong> wrong;
  std::optional<std::string> two_nodes;  // the first place where a loop's two nodes leave the mesh no choice

  auto test = [&](Line::iterator x, Line::iterator y) {
    if (x == line.end() || y == line.end() || segs.adjacent(*x, *y)) return;
    const Meeting m = meet(segs, *x, *y);
    if (m.kind == Meet::Cross || m.kind == Meet::Overlap) refuse_meeting(segs, *x, *y, m, text);
  };
  // Takes s off the line; returns the segment that followed it.
  auto remove = [&](std::size_t s) {
    const Line::iterator it = place[s];
    const Line::iterator above = std::next(it);
    const Line::iterator below = it == line.begin() ? line.end() : std::prev(it);
    line.erase(it);
    place[s] = line.end();
    test(below, above);
    return above;
  };
  auto at_place = [&](Line::iterator it, const Point2& p) { return it != line.end() && below_order.through(*it, p); };
  std::vector<std::size_t> through;
  std::vector<std::uint32_t> starting;
  std::vector<End> ends;
  std::vector<std::pair<Line::iterator, std::uint32_t>> lowest_here;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && g.point(order[j]) == g.point(order[i])) ++j;
    const std::span<const std::size_t> pts(order.data() + i, j - i);
    const auto at = static_cast<std::uint32_t>(order[i]);
    const Point2 P = g.point(at);
    i = j;

    // The segments at P on the line (ending there or passing through it) are
    // neighbours: those passing through lie next to where the ending ones were,
    // or, when none ends here, where P falls.
    std::optional<Line::iterator> gap;
    for (const std::size_t v : pts)
      for (const std::uint32_t s : {seg_in[v], seg_out[v]})
        if (segs.point(segs.high(s)) == P && place[s] != line.end()) gap = remove(s);
    through.clear();
    if (!gap) gap = line.lower_bound(P);
    for (auto it = *gap; at_place(it, P); ++it) through.push_back(*it);
    for (auto it = *gap; it != line.begin() && at_place(std::prev(it), P);) through.push_back(*--it);
    if (!through.empty()) nesting.touching = true;

    // Split each segment through P into the piece that ends here (which leaves
    // the line) and the one that starts here.
    ends.clear();
    starting.clear();
    for (std::size_t k = 0; k < through.size(); ++k) {
      const auto t = static_cast<std::uint32_t>(through[k]);
      remove(t);
      const Seg whole = segs[t];
      std::uint32_t arrives = t, leaves = t;
      if (segs.rightwards(t)) {
        segs[t].to = at;
        leaves = segs.add({at, whole.to, whole.loop, whole.orig, true});
        seg_in[whole.to] = leaves;
      } else {
        segs[t].from = at;
        arrives = segs.add({whole.from, at, whole.loop, whole.orig, false});
        seg_out[whole.from] = arrives;
      }
      place.push_back(line.end());
      winding_above.push_back(0);
      splits.emplace_back(whole.orig, at);
      starting.push_back(segs.low(arrives) == at ? arrives : leaves);
      const auto pass = static_cast<std::uint32_t>(pts.size() + k);
      ends.push_back({segs[arrives].from, pass, whole.loop, node(at), false});
      ends.push_back({segs[leaves].to, pass, whole.loop, node(at), true});
    }
    for (const std::size_t v : pts)
      for (const std::uint32_t s : {seg_in[v], seg_out[v]})
        if (segs.low(s) == v) starting.push_back(s);
    if (pts.size() > 1 || !through.empty()) {
      if (!through.empty() && several_nodes[at] && !two_nodes)
        two_nodes = two_nodes_text(g.loop(at), vertex_text(g, text, at), node(pts[0]), node(pts[1]));
      for (std::size_t m = 0; m < pts.size(); ++m) {
        const std::size_t v = pts[m];
        const auto pass = static_cast<std::uint32_t>(m);
        ends.push_back({segs[seg_in[v]].from, pass, g.loop(v), node(v), false});
        ends.push_back({segs[seg_out[v]].to, pass, g.loop(v), node(v), true});
      }
      std::optional<std::string> refusal = check_place(g, ends, several_nodes[at] != 0, at, text);
      if (refusal && !two_nodes) two_nodes = std::move(refusal);
    }

    for (const std::uint32_t s : starting) {
      try {
        place[s] = line.insert(s).first;
      } catch (const Hit& hit) {
        const Meeting m = meet(segs, hit.s, hit.t);
        refuse_meeting(segs, hit.s, hit.t, m.kind == Meet::None ? Meeting{Meet::Touch, P, at} : m, text);
      }
    }
    // The winding numbers of the new segments, from below; the loops on both
    // sides of each face of the domain that now lies between two neighbours
    // join one domain.
    // The new segments are neighbours on the line.
    Line::iterator first = line.end(), last = line.end();
    if (!starting.empty()) {
      first = place[starting.front()];
      while (first != line.begin() && segs.point(segs.low(*std::prev(first))) == P) --first;
      last = first;
      while (last != line.end() && segs.point(segs.low(*last)) == P) ++last;
    } else {
      first = last = through.empty() ? *gap : line.lower_bound(P);
    }
    Line::iterator lower = first == line.begin() ? line.end() : std::prev(first);
    int winding = lower == line.end() ? 0 : winding_above[*lower];
    for (Line::iterator it = first; it != last; lower = it, ++it) {
      const std::size_t s = *it;
      const bool up = segs.rightwards(s);
      if (winding != (up ? 0 : 1) && !wrong) {
        const std::int64_t other = lower == line.end() ? -1 : static_cast<std::int64_t>(segs[*lower].loop);
        wrong = Wrong{at, segs[s].loop, other, up ? winding : winding - 1};
      }
      if (winding == 1 && lower != line.end()) groups.join(segs[*lower].loop, segs[s].loop);
      winding += up ? 1 : -1;
      winding_above[s] = winding;
    }
    if (winding == 1 && lower != line.end() && last != line.end()) groups.join(segs[*lower].loop, segs[*last].loop);
    for (const std::uint32_t s : starting) {
      const Line::iterator it = place[s];
      test(it == line.begin() ? line.end() : std::prev(it), it);
      test(it, std::next(it));
    }

    // The loop around each loop whose lowest point is here, lowest first: the
    // one whose segment lies just below its lower segment, if the loop is
    // inside it; else the loop around that one. The region a loop encloses lies
    // on the left of its segments if it runs counter-clockwise, on the right if
    // not.
    lowest_here.clear();
    for (const std::size_t v : pts) {
      const std::uint32_t l = g.loop(v);
      if (v != lowest[l]) continue;
      const Line::iterator a = place[seg_in[v]], b = place[seg_out[v]];
      lowest_here.emplace_back(below_order(*a, *b) ? a : b, l);
    }
    std::sort(lowest_here.begin(), lowest_here.end(),
              [&](const auto& x, const auto& y) { return below_order(*x.first, *y.first); });
    for (const auto& [low_seg, l] : lowest_here) {
      if (low_seg == line.begin()) continue;
      const std::size_t s = *std::prev(low_seg);
      const std::size_t ls = segs[s].loop;
      nesting.parent[l] = segs.rightwards(s) == static_cast<bool>(nesting.ccw[ls]) ? static_cast<std::int64_t>(ls)
                                                                                    : nesting.parent[ls];
    }
  }

  if (wrong) {
    // Where loops nest without touching, the loop around each one says what
    // is wrong.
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
    // Loops that touch: the first segment found with another domain on its
    // right, or no domain on its left.
    if (wrong->winding_right > 0 && wrong->other >= 0)
      refuse(wrong->loop, static_cast<std::size_t>(wrong->other), Meet::Overlap, vertex_text(g, text, wrong->at));
    throw Error::message(
        fmt::format("{}loop {} lies in no domain at {}", kPrefix, wrong->loop, vertex_text(g, text, wrong->at)));
  }
  if (two_nodes) throw Error::message(*two_nodes);

  nesting.domain.resize(n_loops);
  for (std::size_t l = 0; l < n_loops; ++l) nesting.domain[l] = groups.root(static_cast<std::uint32_t>(l));
  if (nesting.touching) {
    // The points on each segment, in its direction: the sweep met them in its
    // own order, which is the segment's or the reverse.
    std::stable_sort(splits.begin(), splits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    nesting.split_first.resize(n_loops);
    nesting.split_at.reserve(splits.size());
    std::size_t k = 0;
    for (std::size_t l = 0, v = 0; l < n_loops; ++l) {
      auto& row = nesting.split_first[l];
      row.reserve(loops[l].size() + 1);
      for (std::size_t idx = 0; idx < loops[l].size(); ++idx, ++v) {
        row.push_back(static_cast<std::uint32_t>(nesting.split_at.size()));
        const std::size_t begin = k;
        while (k < splits.size() && splits[k].first == v) ++k;
        const bool forwards = lex_less(g.point(v), g.point(g.next(v)));
        for (std::size_t m = 0; m < k - begin; ++m) {
          const std::uint32_t p = splits[forwards ? begin + m : k - 1 - m].second;
          nesting.split_at.push_back({g.loop(p), static_cast<std::uint32_t>(g.index(p))});
        }
      }
      row.push_back(static_cast<std::uint32_t>(nesting.split_at.size()));
    }
  }
  return nesting;
}

}  // namespace quenlith::ops::mesher::tri
