#include "ops/mesher/volume/suppression.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "ops/mesher/vec3.hpp"
#include "ops/mesher/volume/cavity.hpp"

namespace quenlith::ops::mesher::vol {

namespace {

// The axis dropped to project an envelope face to 2-D (its normal's largest
// component) and the sign of its corners' turn there.
struct Projection {
  int i = 0, j = 1;
  double sign = 1.0;
  Point2 of(const Point3& p) const noexcept { return {p[static_cast<std::size_t>(i)], p[static_cast<std::size_t>(j)]}; }
};

Projection projection_of(const WorkMesh& w, const Tri& f) {
  const Point3 &a = w.point(f[0]), &b = w.point(f[1]), &c = w.point(f[2]);
  const Vec3 n = cross(sub(b, a), sub(c, a));
  int drop = 0;
  for (int d = 1; d < 3; ++d)
    if (std::fabs(n[static_cast<std::size_t>(d)]) > std::fabs(n[static_cast<std::size_t>(drop)])) drop = d;
  Projection p;
  p.i = (drop + 1) % 3;
  p.j = (drop + 2) % 3;
  p.sign = orient2d(p.of(a), p.of(b), p.of(c)) > 0.0 ? 1.0 : -1.0;
  return p;
}

// Triangulates the simple polygon `poly` (turning as `proj.sign` says):
// of the triangulations whose triangles all turn strictly as the face does
// (which makes them tile the polygon), the one whose worst triangle is best
// shaped (area over the sum of the squared edges, on the working
// coordinates), by dynamic programming over the polygon's diagonals. A point
// recovery put on the face's edge is a corner flat in truth that rounding may
// turn either way: a triangle on it and its two neighbours along the edge is
// flat but for rounding, its plane anywhere about the edge, and the point
// taken off the surface may lie beyond it (then no point near it sees the
// cone over it). Such a triangle is the worst there is, so it is made only
// where no other triangulation is left. False when none turns right.
bool triangulate(const WorkMesh& w, const Projection& proj, const std::vector<PointIndex>& poly,
                 std::vector<Tri>& out) {
  // Two points: the point went with a subface flat along the envelope's
  // edge (it lay between them), and nothing is left of it in this face.
  if (poly.size() == 2) return true;
  const std::size_t n = poly.size();
  const auto shape = [&](PointIndex a, PointIndex b, PointIndex c) {
    const Point3 &A = w.point(a), &B = w.point(b), &C = w.point(c);
    const Vec3 ab = sub(B, A), bc = sub(C, B), ca = sub(A, C);
    const double edges = dot(ab, ab) + dot(bc, bc) + dot(ca, ca);
    return edges > 0.0 ? norm(cross(ab, sub(C, A))) / edges : 0.0;
  };
  constexpr double none = -1.0;  // no triangulation turns right
  std::vector<double> best(n * n, none);
  std::vector<std::size_t> apex(n * n, 0);
  for (std::size_t i = 0; i + 1 < n; ++i) best[i * n + i + 1] = std::numeric_limits<double>::infinity();
  for (std::size_t gap = 2; gap < n; ++gap)
    for (std::size_t i = 0; i + gap < n; ++i) {
      const std::size_t j = i + gap;
      for (std::size_t k = i + 1; k < j; ++k) {
        const double worse = std::min(best[i * n + k], best[k * n + j]);
        if (!(worse > best[i * n + j])) continue;
        const Point2 A = proj.of(w.point(poly[i])), B = proj.of(w.point(poly[k])), C = proj.of(w.point(poly[j]));
        if (!(proj.sign * orient2d(A, B, C) > 0.0)) continue;
        const double value = std::min(worse, shape(poly[i], poly[k], poly[j]));
        if (value > best[i * n + j]) {
          best[i * n + j] = value;
          apex[i * n + j] = k;
        }
      }
    }
  if (!(best[n - 1] > none)) return false;
  std::vector<std::pair<std::size_t, std::size_t>> todo{{0, n - 1}};
  while (!todo.empty()) {
    const auto [i, j] = todo.back();
    todo.pop_back();
    if (j - i < 2) continue;
    const std::size_t k = apex[i * n + j];
    out.push_back({poly[i], poly[k], poly[j]});
    todo.push_back({k, j});
    todo.push_back({i, k});
  }
  return true;
}

// One envelope face about the point s: its subfaces there, the triangles
// that replace them, the side the solid is on.
struct FaceAround {
  std::uint32_t origin = 0;
  std::vector<std::uint32_t> old;  // subfaces holding s
  std::vector<Tri> made;           // their polygon triangulated without s
  double inside = 1.0;             // sign of orient3d(subface, a point inside)
  Vec3 inward{0.0, 0.0, 0.0};      // unit normal towards the solid
};

Error internal(const char* what) {
  return Error::message("volume: internal check failed — {}; please report this envelope", what);
}

// The polygon about sp of the subfaces (x, y, sp) of one face, in the
// face's turn, from the link that no other continues.
std::vector<PointIndex> polygon_about(const Subfaces& s, const std::vector<std::uint32_t>& subfaces, PointIndex sp) {
  std::vector<std::pair<PointIndex, PointIndex>> links;
  for (const std::uint32_t i : subfaces) {
    Tri t = s.faces[i];
    while (t[2] != sp) t = {t[1], t[2], t[0]};
    links.push_back({t[0], t[1]});
  }
  PointIndex start = links.front().first;
  for (const auto& [x, y] : links)
    if (std::none_of(links.begin(), links.end(), [&](const auto& l) { return l.second == x; })) start = x;
  std::vector<PointIndex> poly{start};
  for (std::size_t k = 0; k < links.size(); ++k) {
    const auto it = std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.first == poly.back(); });
    if (it == links.end()) throw internal("a point on the surface has no fan of subfaces");
    if (it->second == start) break;
    poly.push_back(it->second);
  }
  return poly;
}

// A direction from sp into the solid and how far along it to start.
struct Way {
  Vec3 unit;
  double reach;
};

// Takes the points recovery put on the surface off it, one at a time.
class Suppression {
 public:
  explicit Suppression(WorkMesh& w) : w_(w), s_(w.surface), incident_(w.mesh.points.size()) {
    for (std::uint32_t i = 0; i < s_.faces.size(); ++i)
      if (!s_.dead[i])
        for (const PointIndex v : s_.faces[i]) incident_[v].push_back(i);
  }

  // Takes sp off the surface; false when no place was found for it (nothing
  // changed then).
  bool suppress(PointIndex sp) {
    w_.star(sp, star_);
    if (star_.empty()) {
      if (!incident_[sp].empty()) throw internal("a point on the surface has no record");
      w_.on_surface[sp] = 0;
      return true;
    }
    std::vector<FaceAround> around = faces_around(sp);
    const std::vector<Way> ways = ways_out(sp, around);
    const PointIndex p = w_.add_point(w_.point(sp));
    if (!place(sp, p, around, ways)) {
      w_.mesh.points.pop_back();
      w_.coords.pop_back();
      w_.anchor.pop_back();
      w_.on_surface.pop_back();
      return false;
    }
    w_.on_surface[sp] = 0;
    w_.anchor[sp] = -1;
    retile(around);
    return true;
  }

 private:
  // The envelope faces about sp, each with its subfaces there, their polygon
  // triangulated again without sp, and the side the solid is on.
  std::vector<FaceAround> faces_around(PointIndex sp) const {
    std::vector<FaceAround> around;
    for (const std::uint32_t i : incident_[sp]) {
      auto it = std::find_if(around.begin(), around.end(), [&](const FaceAround& f) { return f.origin == s_.origin[i]; });
      if (it == around.end()) {
        around.push_back(FaceAround{s_.origin[i]});
        it = around.end() - 1;
      }
      it->old.push_back(i);
    }
    for (FaceAround& f : around) {
      const std::vector<PointIndex> poly = polygon_about(s_, f.old, sp);
      if (!triangulate(w_, projection_of(w_, s_.envelope[f.origin]), poly, f.made)) {
        throw internal("the subfaces about a point on the surface could not be triangulated again");
      }
      // The solid's side: the apex of the record on one of the subfaces.
      Tri t = s_.faces[f.old.front()];
      const Vec3 n = cross(sub(w_.point(t[1]), w_.point(t[0])), sub(w_.point(t[2]), w_.point(t[0])));
      for (const Record r : star_) {
        const Tet& R = w_.mesh.tet(r);
        for (int k = 0; k < 4; ++k)
          if (R.c[k] && face_key(R.face(k)) == face_key(t))
            f.inside = w_.mesh.orient(t[0], t[1], t[2], R.v[k]) > 0.0 ? 1.0 : -1.0;
      }
      const double length = norm(n);
      if (length > 0.0) f.inward = scaled(n, f.inside / length);
    }
    return around;
  }

  // Along the faces' mean inward normal first, ever nearer sp. Where the
  // envelope folds back at sp (an edge of a part thinner than rounding can
  // tell, its faces' normals opposed) that leaves the wedge between them;
  // then towards the centroid of each record about sp in turn: the segment
  // from sp to it lies inside that record, so inside the solid. Where the
  // faces' mean is short (below 1e-3) the first way is one face's normal;
  // if nothing else works, the mean itself is tried last: short as it is,
  // it points into a wedge narrower than the records about sp are thin.
  std::vector<Way> ways_out(PointIndex sp, const std::vector<FaceAround>& around) const {
    Vec3 mean{0.0, 0.0, 0.0};
    for (const FaceAround& f : around) mean = {mean[0] + f.inward[0], mean[1] + f.inward[1], mean[2] + f.inward[2]};
    const double mean_length = norm(mean);
    const Vec3 d = mean_length > 1e-3 ? scaled(mean, 1.0 / mean_length)
                                      : scaled(around.front().inward, 1.0 / norm(around.front().inward));
    double shortest = std::numeric_limits<double>::infinity();
    for (const Record r : star_)
      for (const PointIndex v : w_.mesh.tet(r).v)
        if (v != sp) shortest = std::min(shortest, norm(sub(w_.point(v), w_.point(sp))));
    std::vector<Way> ways{{d, shortest}};
    for (const Record r : star_) {
      const Quad& v = w_.mesh.tet(r).v;
      Vec3 to{0.0, 0.0, 0.0};
      for (const PointIndex u : v)
        for (std::size_t c = 0; c < 3; ++c) to[c] += 0.25 * (w_.point(u)[c] - w_.point(sp)[c]);
      const double reach = norm(to);
      if (reach > 0.0) ways.push_back({scaled(to, 1.0 / reach), reach});
    }
    if (!(mean_length > 1e-3) && mean_length > 0.0) ways.push_back({scaled(mean, 1.0 / mean_length), shortest});
    return ways;
  }

  // Puts p along each way in turn at heights halving from half its reach,
  // until the cones from p replace the records about sp.
  bool place(PointIndex sp, PointIndex p, const std::vector<FaceAround>& around, const std::vector<Way>& ways) {
    constexpr int kHeightHalvings = 79;
    for (std::size_t attempt = 0; attempt < ways.size() * kHeightHalvings; ++attempt) {
      const auto& [way, reach] = ways[attempt / kHeightHalvings];
      const double height = reach * std::ldexp(1.0, -1 - static_cast<int>(attempt % kHeightHalvings));
      const Point3 x{w_.point(sp)[0] + height * way[0], w_.point(sp)[1] + height * way[1],
                     w_.point(sp)[2] + height * way[2]};
      w_.mesh.points[p] = x;
      w_.coords[p] = w_.frame.to_true(x);
      if (!cone(sp, p, around) || !keeps_points(w_.mesh, cavity_, cones_, sp)) continue;
      const std::vector<Record> made = w_.replace(cavity_, cones_);
      // The cones over the surface: their face opposite p is the envelope's.
      for (std::size_t i = 0; i < made.size(); ++i)
        if (cone_on_surface_[i]) {
          Tet& t = w_.mesh.tet(made[i]);
          const int k = vertex_index(t, p);
          t.c[k] = true;
          t.n[k] = -1;
        }
      return true;
    }
    return false;
  }

  // The cones from p over the cavity's boundary faces that do not hold sp,
  // the cavity (from the records about sp) grown across any that p does not
  // see, never across the surface; then those over the new subfaces. False
  // when p sees one of them not strictly.
  bool cone(PointIndex sp, PointIndex p, const std::vector<FaceAround>& around) {
    cavity_ = star_;
    for (std::size_t grown = 0;; ++grown) {
      cones_.clear();
      cone_on_surface_.clear();
      std::sort(cavity_.begin(), cavity_.end());
      Record beyond = -1;
      for (const Record r : cavity_) {
        const Tet& R = w_.mesh.tet(r);
        for (int k = 0; k < 4 && beyond < 0; ++k) {
          const Tri f = R.face(k);
          if (f[0] == sp || f[1] == sp || f[2] == sp) continue;
          if (R.n[k] >= 0 && std::binary_search(cavity_.begin(), cavity_.end(), R.n[k])) continue;
          Quad q = R.v;
          q[static_cast<std::size_t>(k)] = p;
          if (!w_.positive(q)) {
            if (R.c[k] || R.n[k] < 0) return false;
            beyond = R.n[k];
            continue;
          }
          cones_.push_back(q);
          cone_on_surface_.push_back(R.c[k]);
        }
        if (beyond >= 0) break;
      }
      if (beyond < 0) break;
      if (grown > 64) return false;
      cavity_.push_back(beyond);
    }
    for (const FaceAround& f : around)
      for (const Tri& t : f.made) {
        const Quad q = f.inside > 0.0 ? Quad{t[0], t[1], t[2], p} : Quad{t[0], t[2], t[1], p};
        if (!w_.positive(q)) return false;
        cones_.push_back(q);
        cone_on_surface_.push_back(1);
      }
    return true;
  }

  // The faces' subfaces about the point taken off give way to their new
  // triangles.
  void retile(const std::vector<FaceAround>& around) {
    for (const FaceAround& f : around) {
      for (const std::uint32_t i : f.old) {
        s_.dead[i] = 1;
        for (const PointIndex v : s_.faces[i]) std::erase(incident_[v], i);
      }
      for (const Tri& t : f.made) {
        const std::uint32_t i = s_.add(t, f.origin);
        for (const PointIndex v : t) {
          if (v >= incident_.size()) incident_.resize(v + 1);
          incident_[v].push_back(i);
        }
      }
    }
  }

  WorkMesh& w_;
  Subfaces& s_;
  std::vector<std::vector<std::uint32_t>> incident_;  // the live subfaces about each point
  std::vector<Record> star_, cavity_;
  std::vector<Quad> cones_;
  std::vector<std::uint8_t> cone_on_surface_;
};

}  // namespace

void suppress_surface_points(WorkMesh& w, const store::InterruptCheck& interrupt) {
  Suppression suppression(w);
  // A point whose cavity reaches a record flat on the surface (four points
  // recovery put in one envelope plane, the rounding of the working
  // coordinates tilting it outwards) finds no place while its neighbours on
  // that plane are still on it; once they are taken off, the records about
  // it are the cones of their new points. Such points wait, and are tried
  // again while a pass takes any off.
  std::vector<PointIndex> waiting;
  const auto n_points = static_cast<PointIndex>(w.mesh.points.size());
  for (PointIndex sp = 0; sp < n_points; ++sp) {
    if (!w.on_surface[sp]) continue;
    interrupt();
    if (!suppression.suppress(sp)) waiting.push_back(sp);
  }
  for (std::size_t before = waiting.size() + 1; !waiting.empty() && waiting.size() < before;) {
    before = waiting.size();
    std::erase_if(waiting, [&](const PointIndex sp) {
      interrupt();
      return suppression.suppress(sp);
    });
  }
  if (!waiting.empty()) throw internal("a point recovery put on the surface found no place inside");
}

}  // namespace quenlith::ops::mesher::vol
