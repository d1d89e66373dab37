// Adaptive exact predicates: a filtered floating-point evaluation, then an exact
// re-evaluation with floating-point expansions when the filter cannot decide.
//
// An expansion is a list of doubles of increasing magnitude, pairwise
// non-overlapping, whose exact sum is the value represented; its sign is the sign
// of its last (largest) component. The error-free transformations below (two_sum,
// two_diff, two_product with Dekker's split) need round-to-nearest arithmetic and
// no fused multiply-add, which the build guarantees.
#include "ops/mesher/predicates.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quenlith::ops::mesher {
namespace {

constexpr double kEps = 0x1p-53;  // half an ulp of 1: the unit roundoff
constexpr double kSplitter = 0x1p27 + 1.0;

// An expansion's components: inline up to a small count, which most exact
// evaluations stay below (each arithmetic step makes a new expansion, so heap
// storage would cost an allocation per step), on the heap beyond it.
class Expansion {
 public:
  Expansion() = default;
  Expansion(const Expansion& o) { copy_from(o); }
  Expansion(Expansion&& o) noexcept { move_from(o); }
  Expansion& operator=(const Expansion& o) {
    if (this != &o) copy_from(o);
    return *this;
  }
  Expansion& operator=(Expansion&& o) noexcept {
    if (this != &o) move_from(o);
    return *this;
  }
  void reserve(std::size_t n) {
    if (n > capacity()) grow(n);
  }
  void push_back(double x) {
    if (size_ == capacity()) grow(2 * capacity());
    data()[size_++] = x;
  }
  std::size_t size() const noexcept { return size_; }
  void resize(std::size_t n) noexcept { size_ = n; }  // shrinking only
  bool empty() const noexcept { return size_ == 0; }
  double& operator[](std::size_t i) noexcept { return data()[i]; }
  double operator[](std::size_t i) const noexcept { return data()[i]; }
  double back() const noexcept { return data()[size_ - 1]; }
  double* begin() noexcept { return data(); }
  double* end() noexcept { return data() + size_; }
  const double* begin() const noexcept { return data(); }
  const double* end() const noexcept { return data() + size_; }

 private:
  static constexpr std::size_t kInline = 32;
  double* data() noexcept { return big_ ? heap_.data() : inline_; }
  const double* data() const noexcept { return big_ ? heap_.data() : inline_; }
  std::size_t capacity() const noexcept { return big_ ? heap_.size() : kInline; }
  void grow(std::size_t n) {
    if (!big_) {
      heap_.assign(inline_, inline_ + size_);
      big_ = true;
    }
    heap_.resize(n);
  }
  void copy_from(const Expansion& o) {
    size_ = 0;
    reserve(o.size_);
    std::copy(o.begin(), o.end(), data());
    size_ = o.size_;
  }
  void move_from(Expansion& o) noexcept {
    if (o.big_) {
      heap_ = std::move(o.heap_);
      big_ = true;
      o.big_ = false;
    } else {
      std::copy(o.inline_, o.inline_ + o.size_, data());
    }
    size_ = o.size_;
    o.size_ = 0;
  }

  std::size_t size_ = 0;
  bool big_ = false;
  double inline_[kInline];
  std::vector<double> heap_;
};

inline void two_sum(double a, double b, double& x, double& y) {
  x = a + b;
  const double bv = x - a;
  const double av = x - bv;
  y = (a - av) + (b - bv);
}

inline void fast_two_sum(double a, double b, double& x, double& y) {  // |a| >= |b|
  x = a + b;
  y = b - (x - a);
}

inline void two_diff(double a, double b, double& x, double& y) {
  x = a - b;
  const double bv = a - x;
  const double av = x + bv;
  y = (a - av) + (bv - b);
}

inline void split(double a, double& hi, double& lo) {
  const double c = kSplitter * a;
  const double big = c - a;
  hi = c - big;
  lo = a - hi;
}

inline void two_product(double a, double b, double& x, double& y) {
  x = a * b;
  double ahi, alo, bhi, blo;
  split(a, ahi, alo);
  split(b, bhi, blo);
  const double err1 = x - ahi * bhi;
  const double err2 = err1 - alo * bhi;
  const double err3 = err2 - ahi * blo;
  y = alo * blo - err3;
}

// The exact difference a - b as an expansion of at most two components.
Expansion diff(double a, double b) {
  double x, y;
  two_diff(a, b, x, y);
  Expansion e;
  if (y != 0.0) e.push_back(y);
  if (x != 0.0) e.push_back(x);
  return e;
}

// h + b in place, zero components dropped: each output is written at or
// before the component it came from (read already), so no new expansion is
// made per term.
void grow_in_place(Expansion& h, double b) {
  double q = b;
  std::size_t n = 0;
  const std::size_t size = h.size();
  for (std::size_t i = 0; i < size; ++i) {
    double sum, err;
    two_sum(q, h[i], sum, err);
    if (err != 0.0) h[n++] = err;
    q = sum;
  }
  h.resize(n);
  if (q != 0.0) h.push_back(q);
}

// e + f as repeated growth by f's components (the same components as growing
// a fresh expansion term by term).
Expansion add(const Expansion& e, const Expansion& f, double sign = 1.0) {
  Expansion h = e;
  h.reserve(e.size() + f.size());
  for (double c : f) grow_in_place(h, sign * c);
  return h;
}

Expansion sub(const Expansion& e, const Expansion& f) { return add(e, f, -1.0); }

// e * b, zero components dropped.
Expansion scale(const Expansion& e, double b) {
  Expansion h;
  if (e.empty() || b == 0.0) return h;
  h.reserve(2 * e.size());
  double q, err;
  two_product(e[0], b, q, err);
  if (err != 0.0) h.push_back(err);
  for (std::size_t i = 1; i < e.size(); ++i) {
    double p1, p0, sum, x;
    two_product(e[i], b, p1, p0);
    two_sum(q, p0, sum, x);
    if (x != 0.0) h.push_back(x);
    fast_two_sum(p1, sum, q, x);
    if (x != 0.0) h.push_back(x);
  }
  if (q != 0.0) h.push_back(q);
  return h;
}

Expansion mul(const Expansion& e, const Expansion& f) {
  Expansion h;
  for (double c : f) {
    const Expansion term = scale(e, c);
    h.reserve(h.size() + term.size());
    for (double t : term) grow_in_place(h, t);
  }
  return h;
}

// An approximation of the value with the exact sign: components summed from the
// smallest, so the largest one dominates; 0 exactly when the expansion is empty.
double estimate(const Expansion& e) {
  if (e.empty()) return 0.0;
  double s = 0.0;
  for (double c : e) s += c;
  // Cancellation cannot flip the sign of a non-overlapping expansion's sum, but
  // rounding the partial sums could give 0: keep the top component's sign then.
  if (s == 0.0 || std::signbit(s) != std::signbit(e.back())) return e.back();
  return s;
}

// |u x v| parts for 2-D exact determinants: u0 v1 - u1 v0.
Expansion cross2(const Expansion& u0, const Expansion& u1, const Expansion& v0, const Expansion& v1) {
  return sub(mul(u0, v1), mul(u1, v0));
}


double incircle_exact(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  const Expansion adx = diff(a[0], d[0]), ady = diff(a[1], d[1]);
  const Expansion bdx = diff(b[0], d[0]), bdy = diff(b[1], d[1]);
  const Expansion cdx = diff(c[0], d[0]), cdy = diff(c[1], d[1]);
  const Expansion alift = add(mul(adx, adx), mul(ady, ady));
  const Expansion blift = add(mul(bdx, bdx), mul(bdy, bdy));
  const Expansion clift = add(mul(cdx, cdx), mul(cdy, cdy));
  Expansion det = mul(alift, cross2(bdx, bdy, cdx, cdy));
  det = add(det, mul(blift, cross2(cdx, cdy, adx, ady)));
  det = add(det, mul(clift, cross2(adx, ady, bdx, bdy)));
  return estimate(det);
}

// det [a - d; b - d; c - d], the opposite sign of orient3d.
Expansion det3_exact(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  const Expansion adx = diff(a[0], d[0]), ady = diff(a[1], d[1]), adz = diff(a[2], d[2]);
  const Expansion bdx = diff(b[0], d[0]), bdy = diff(b[1], d[1]), bdz = diff(b[2], d[2]);
  const Expansion cdx = diff(c[0], d[0]), cdy = diff(c[1], d[1]), cdz = diff(c[2], d[2]);
  Expansion det = mul(adz, cross2(bdx, bdy, cdx, cdy));
  det = add(det, mul(bdz, cross2(cdx, cdy, adx, ady)));
  det = add(det, mul(cdz, cross2(adx, ady, bdx, bdy)));
  return det;
}

// The insphere determinant in expansions; with weights w (a, b, c, d, e),
// the power test of weighted points: each lifted height relative to e's is
// |p - e|^2 - (w_p - w_e) (a linear term in p - e would not change it).
double insphere_lifted_exact(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e,
                             const std::array<double, 5>* w) {
  const Expansion aex = diff(a[0], e[0]), aey = diff(a[1], e[1]), aez = diff(a[2], e[2]);
  const Expansion bex = diff(b[0], e[0]), bey = diff(b[1], e[1]), bez = diff(b[2], e[2]);
  const Expansion cex = diff(c[0], e[0]), cey = diff(c[1], e[1]), cez = diff(c[2], e[2]);
  const Expansion dex = diff(d[0], e[0]), dey = diff(d[1], e[1]), dez = diff(d[2], e[2]);
  const Expansion ab = cross2(aex, aey, bex, bey);
  const Expansion bc = cross2(bex, bey, cex, cey);
  const Expansion cd = cross2(cex, cey, dex, dey);
  const Expansion da = cross2(dex, dey, aex, aey);
  const Expansion ac = cross2(aex, aey, cex, cey);
  const Expansion bd = cross2(bex, bey, dex, dey);
  const Expansion abc = add(sub(mul(aez, bc), mul(bez, ac)), mul(cez, ab));
  const Expansion bcd = add(sub(mul(bez, cd), mul(cez, bd)), mul(dez, bc));
  const Expansion cda = add(add(mul(cez, da), mul(dez, ac)), mul(aez, cd));
  const Expansion dab = add(add(mul(dez, ab), mul(aez, bd)), mul(bez, da));
  auto lift = [&](const Expansion& x, const Expansion& y, const Expansion& z, int k) {
    const Expansion h = add(add(mul(x, x), mul(y, y)), mul(z, z));
    return w ? sub(h, diff((*w)[static_cast<std::size_t>(k)], (*w)[4])) : h;
  };
  const Expansion alift = lift(aex, aey, aez, 0), blift = lift(bex, bey, bez, 1);
  const Expansion clift = lift(cex, cey, cez, 2), dlift = lift(dex, dey, dez, 3);
  const Expansion det = add(sub(mul(dlift, abc), mul(clift, dab)), sub(mul(blift, cda), mul(alift, bcd)));
  // The determinant is positive for an inside point of a tetrahedron with
  // det [a - d; b - d; c - d] > 0, that is orient3d < 0: flip to our convention.
  return -estimate(det);
}

double insphere_exact(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e) {
  return insphere_lifted_exact(a, b, c, d, e, nullptr);
}

// Points whose coordinates are all integers of magnitude at most 2^20 (a
// lattice in its own units): their determinants are exact in 128-bit integers,
// far cheaper than expansions, and such points are where exact ties are common.
constexpr double kSmallInt = 0x1p20;

inline bool small_ints(const Point3& p) noexcept {
  for (double x : p)
    if (!(x >= -kSmallInt && x <= kSmallInt) || x != std::floor(x)) return false;
  return true;
}

using Wide = __int128;

inline double sign_of(Wide v) noexcept { return v > 0 ? static_cast<double>(v) : v < 0 ? static_cast<double>(v) : 0.0; }

// det [a - d; b - d; c - d] of small-integer points, exactly (below 2^66).
Wide det3_ints(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  const auto i = [](double x) { return static_cast<std::int64_t>(x); };
  const std::int64_t adx = i(a[0]) - i(d[0]), ady = i(a[1]) - i(d[1]), adz = i(a[2]) - i(d[2]);
  const std::int64_t bdx = i(b[0]) - i(d[0]), bdy = i(b[1]) - i(d[1]), bdz = i(b[2]) - i(d[2]);
  const std::int64_t cdx = i(c[0]) - i(d[0]), cdy = i(c[1]) - i(d[1]), cdz = i(c[2]) - i(d[2]);
  return Wide{adz} * (bdx * cdy - cdx * bdy) + Wide{bdz} * (cdx * ady - adx * cdy) +
         Wide{cdz} * (adx * bdy - bdx * ady);
}

// orient3d of small-integer points, exactly.
double orient3d_ints(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  return -sign_of(det3_ints(a, b, c, d));
}

// insphere of small-integer points, exactly (differences below 2^21: every
// product below 2^110).
double insphere_ints(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e) {
  const auto i = [](double x) { return static_cast<std::int64_t>(x); };
  const std::int64_t aex = i(a[0]) - i(e[0]), aey = i(a[1]) - i(e[1]), aez = i(a[2]) - i(e[2]);
  const std::int64_t bex = i(b[0]) - i(e[0]), bey = i(b[1]) - i(e[1]), bez = i(b[2]) - i(e[2]);
  const std::int64_t cex = i(c[0]) - i(e[0]), cey = i(c[1]) - i(e[1]), cez = i(c[2]) - i(e[2]);
  const std::int64_t dex = i(d[0]) - i(e[0]), dey = i(d[1]) - i(e[1]), dez = i(d[2]) - i(e[2]);
  const std::int64_t ab = aex * bey - bex * aey, bc = bex * cey - cex * bey, cd = cex * dey - dex * cey;
  const std::int64_t da = dex * aey - aex * dey, ac = aex * cey - cex * aey, bd = bex * dey - dex * bey;
  const Wide abc = Wide{aez} * bc - Wide{bez} * ac + Wide{cez} * ab;
  const Wide bcd = Wide{bez} * cd - Wide{cez} * bd + Wide{dez} * bc;
  const Wide cda = Wide{cez} * da + Wide{dez} * ac + Wide{aez} * cd;
  const Wide dab = Wide{dez} * ab + Wide{aez} * bd + Wide{bez} * da;
  const std::int64_t alift = aex * aex + aey * aey + aez * aez, blift = bex * bex + bey * bey + bez * bez;
  const std::int64_t clift = cex * cex + cey * cey + cez * cez, dlift = dex * dex + dey * dey + dez * dez;
  const Wide det = (dlift * abc - clift * dab) + (blift * cda - alift * bcd);
  return -sign_of(det);
}

// The floating-point evaluation of insphere (about e) in T, with unit
// roundoff u: the value, and whether its forward error bound, relative to
// the permanent, proves its sign.
// With `weights` (a, b, c, d, e), the power test: each lifted height less
// (w_p - w_e), whose magnitude its permanent takes in.
template <class T>
T insphere_filter(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e, T u,
                  bool& decided, T* permanent_out = nullptr, const std::array<double, 5>* weights = nullptr) {
  auto f = [](T v) { return std::fabs(v); };
  const T aex = T(a[0]) - T(e[0]), aey = T(a[1]) - T(e[1]), aez = T(a[2]) - T(e[2]);
  const T bex = T(b[0]) - T(e[0]), bey = T(b[1]) - T(e[1]), bez = T(b[2]) - T(e[2]);
  const T cex = T(c[0]) - T(e[0]), cey = T(c[1]) - T(e[1]), cez = T(c[2]) - T(e[2]);
  const T dex = T(d[0]) - T(e[0]), dey = T(d[1]) - T(e[1]), dez = T(d[2]) - T(e[2]);
  const T aexbey = aex * bey, bexaey = bex * aey;
  const T bexcey = bex * cey, cexbey = cex * bey;
  const T cexdey = cex * dey, dexcey = dex * cey;
  const T dexaey = dex * aey, aexdey = aex * dey;
  const T aexcey = aex * cey, cexaey = cex * aey;
  const T bexdey = bex * dey, dexbey = dex * bey;
  const T ab = aexbey - bexaey, bc = bexcey - cexbey, cd = cexdey - dexcey;
  const T da = dexaey - aexdey, ac = aexcey - cexaey, bd = bexdey - dexbey;
  const T abc = aez * bc - bez * ac + cez * ab;
  const T bcd = bez * cd - cez * bd + dez * bc;
  const T cda = cez * da + dez * ac + aez * cd;
  const T dab = dez * ab + aez * bd + bez * da;
  T alift = aex * aex + aey * aey + aez * aez;
  T blift = bex * bex + bey * bey + bez * bez;
  T clift = cex * cex + cey * cey + cez * cez;
  T dlift = dex * dex + dey * dey + dez * dez;
  // The lifted heights' magnitudes, for the permanent.
  T alift_p = alift, blift_p = blift, clift_p = clift, dlift_p = dlift;
  if (weights) {
    const auto& w = *weights;
    const T wa = T(w[0]) - T(w[4]), wb = T(w[1]) - T(w[4]), wc = T(w[2]) - T(w[4]), wd = T(w[3]) - T(w[4]);
    alift_p = alift + f(wa), blift_p = blift + f(wb), clift_p = clift + f(wc), dlift_p = dlift + f(wd);
    alift = alift - wa, blift = blift - wb, clift = clift - wc, dlift = dlift - wd;
  }
  const T det = (dlift * abc - clift * dab) + (blift * cda - alift * bcd);
  const T az = f(aez), bz = f(bez), cz = f(cez), dz = f(dez);
  const T p_ab = f(aexbey) + f(bexaey), p_bc = f(bexcey) + f(cexbey);
  const T p_cd = f(cexdey) + f(dexcey), p_da = f(dexaey) + f(aexdey);
  const T p_ac = f(aexcey) + f(cexaey), p_bd = f(bexdey) + f(dexbey);
  const T permanent = (p_cd * bz + p_bd * cz + p_bc * dz) * alift_p + (p_da * cz + p_ac * dz + p_cd * az) * blift_p +
                      (p_ab * dz + p_bd * az + p_da * bz) * clift_p + (p_bc * az + p_ac * bz + p_ab * cz) * dlift_p;
  // Twice the published bound of this evaluation order: a margin that costs
  // only a few more exact evaluations on near-degenerate input. The weights
  // add two roundings to each lifted height (their difference, then the
  // height less it): twice that again.
  if (permanent_out) *permanent_out = permanent;
  const T bound = (weights ? 4 : 2) * (16 + 224 * u) * u * permanent;
  decided = det > bound || -det > bound;
  // The determinant is positive for an inside point of a tetrahedron with
  // det [a - d; b - d; c - d] > 0, that is orient3d < 0: flip to our convention.
  return -det;
}

}  // namespace

double detail::orient2d_exact(const Point2& a, const Point2& b, const Point2& c) {
  return estimate(cross2(diff(b[0], a[0]), diff(b[1], a[1]), diff(c[0], a[0]), diff(c[1], a[1])));
}

double incircle(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  const detail::Filtered f = detail::incircle_filter(a, b, c, d);
  if (f.det > f.bound || -f.det > f.bound) return f.det;
  return incircle_exact(a, b, c, d);
}

double orient3d(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  bool decided;
  const double o = detail::orient3d_filter(a, b, c, d, decided);
  if (decided) return o;
  if (small_ints(a) && small_ints(b) && small_ints(c) && small_ints(d)) return orient3d_ints(a, b, c, d);
  return -estimate(det3_exact(a, b, c, d));
}

double orient3d_sum(std::span<const std::array<const Point3*, 4>> quads, std::span<const double> weights) {
  // Small-integer points with integer weights up to 2^20 (a lattice's ties,
  // biased by whole steps): each term below 2^86, the sum of at most 64 exact
  // in 128 bits.
  bool ints = quads.size() <= 64;
  for (std::size_t k = 0; k < quads.size() && ints; ++k) {
    const double w = weights[k];
    const auto& q = quads[k];
    ints = w == 0.0 || (w >= -kSmallInt && w <= kSmallInt && w == std::floor(w) && small_ints(*q[0]) &&
                        small_ints(*q[1]) && small_ints(*q[2]) && small_ints(*q[3]));
  }
  if (ints) {
    Wide sum = 0;
    for (std::size_t k = 0; k < quads.size(); ++k)
      if (weights[k] != 0.0) {
        const auto& q = quads[k];
        sum -= Wide{static_cast<std::int64_t>(weights[k])} * det3_ints(*q[0], *q[1], *q[2], *q[3]);
      }
    return sign_of(sum);
  }
  Expansion sum;
  for (std::size_t k = 0; k < quads.size(); ++k) {
    if (weights[k] == 0.0) continue;
    const auto& q = quads[k];
    // det3_exact is det [a - d; b - d; c - d] = -orient3d.
    sum = sub(sum, scale(det3_exact(*q[0], *q[1], *q[2], *q[3]), weights[k]));
  }
  return estimate(sum);
}

double insphere_weighted(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e,
                         const std::array<double, 5>& weights) {
  if (weights[0] == 0.0 && weights[1] == 0.0 && weights[2] == 0.0 && weights[3] == 0.0 && weights[4] == 0.0)
    return insphere_sign(a, b, c, d, e);
  bool decided;
  const double s = insphere_filter<double>(a, b, c, d, e, kEps, decided, nullptr, &weights);
  if (decided) return s;
  return insphere_lifted_exact(a, b, c, d, e, &weights);
}

bool cocircular(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  if (orient3d_sign(a, b, c, d) != 0.0) return false;
  Point3 e = a;
  for (int axis = 0; axis < 3; ++axis) {
    e = a;
    e[axis] += 1.0;
    if (orient3d_sign(a, b, c, e) != 0.0) break;
  }
  return orient3d_sign(a, b, c, e) != 0.0 && insphere_sign(a, b, c, e, d) == 0.0;
}

double insphere(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e) {
  bool decided;
  const double s = insphere_filter(a, b, c, d, e, kEps, decided);
  if (decided) return s;
  if (small_ints(a) && small_ints(b) && small_ints(c) && small_ints(d) && small_ints(e))
    return insphere_ints(a, b, c, d, e);
  return insphere_exact(a, b, c, d, e);
}

namespace {

// Expansions of bounded length on the stack, for the staged signs: the
// arithmetic of the general exact evaluation without its allocations and
// copies. Every routine drops zero components but keeps at least one.

// h = e + f, both non-overlapping with components in increasing magnitude;
// h holds at most elen + flen components.
int sum_fixed(int elen, const double* e, int flen, const double* f, double* h) {
  int i = 0, j = 0, n = 0;
  double q;
  auto take_e = [&](double fnow) {
    const double enow = e[i];
    return (fnow > enow) == (fnow > -enow);  // |e[i]| < |f[j]|, ties to e
  };
  if (take_e(f[0])) {
    q = e[i++];
  } else {
    q = f[j++];
  }
  double sum, err;
  if (i < elen && j < flen) {
    if (take_e(f[j])) {
      fast_two_sum(e[i++], q, sum, err);
    } else {
      fast_two_sum(f[j++], q, sum, err);
    }
    q = sum;
    if (err != 0.0) h[n++] = err;
    while (i < elen && j < flen) {
      if (take_e(f[j])) {
        two_sum(q, e[i++], sum, err);
      } else {
        two_sum(q, f[j++], sum, err);
      }
      q = sum;
      if (err != 0.0) h[n++] = err;
    }
  }
  while (i < elen) {
    two_sum(q, e[i++], sum, err);
    q = sum;
    if (err != 0.0) h[n++] = err;
  }
  while (j < flen) {
    two_sum(q, f[j++], sum, err);
    q = sum;
    if (err != 0.0) h[n++] = err;
  }
  if (q != 0.0 || n == 0) h[n++] = q;
  return n;
}

// h = e * b; h holds at most 2 * elen components.
int scale_fixed(int elen, const double* e, double b, double* h) {
  int n = 0;
  double q, err;
  two_product(e[0], b, q, err);
  if (err != 0.0) h[n++] = err;
  for (int i = 1; i < elen; ++i) {
    double p1, p0, sum;
    two_product(e[i], b, p1, p0);
    two_sum(q, p0, sum, err);
    if (err != 0.0) h[n++] = err;
    fast_two_sum(p1, sum, q, err);
    if (err != 0.0) h[n++] = err;
  }
  if (q != 0.0 || n == 0) h[n++] = q;
  return n;
}

// h = a * b - c * d exactly: at most 4 components.
int cross_fixed(double a, double b, double c, double d, double* h) {
  double x[2], y[2];
  two_product(a, b, x[1], x[0]);
  two_product(c, d, y[1], y[0]);
  y[0] = -y[0], y[1] = -y[1];
  return sum_fixed(2, x, 2, y, h);
}

// h = (a * x + b * y + c * z), the 4-component expansions x, y, z: at most
// 24 components.
int combine3_fixed(double a, const double* x, int xn, double b, const double* y, int yn, double c, const double* z,
                   int zn, double* h) {
  double u[8], v[8], w[8], uv[16];
  const int un = scale_fixed(xn, x, a, u), vn = scale_fixed(yn, y, b, v), wn = scale_fixed(zn, z, c, w);
  const int uvn = sum_fixed(un, u, vn, v, uv);
  return sum_fixed(uvn, uv, wn, w, h);
}

// h = lift * m with lift = x^2 + y^2 + z^2, m of at most 24 components: at
// most 288 components.
int lift_times_fixed(double x, double y, double z, const double* m, int mn, double* h) {
  double t1[48], t2[96], a[96], b[96], ab[192];
  int n1 = scale_fixed(mn, m, x, t1);
  const int an = scale_fixed(n1, t1, x, a);
  n1 = scale_fixed(mn, m, y, t1);
  const int bn = scale_fixed(n1, t1, y, b);
  const int abn = sum_fixed(an, a, bn, b, ab);
  n1 = scale_fixed(mn, m, z, t1);
  const int cn = scale_fixed(n1, t1, z, t2);
  return sum_fixed(abn, ab, cn, t2, h);
}

// Differences whose rounding error is zero, all twelve (or nine) of them.
template <std::size_t N>
bool exact_differences(const std::array<const Point3*, N>& p, const Point3& base, std::array<double, 3 * N>& out) {
  for (std::size_t i = 0; i < N; ++i)
    for (int d = 0; d < 3; ++d) {
      double x, y;
      two_diff((*p[i])[d], base[d], x, y);
      if (y != 0.0) return false;
      out[3 * i + static_cast<std::size_t>(d)] = x;
    }
  return true;
}

// Double-double numbers (hi + lo, |lo| <= half an ulp of hi), for a stage
// between the extended-precision filter and the exact evaluation. Each
// operation below returns its exact result times (1 + d) with |d| <= 7 u^2,
// u = 2^-53 (the accurate double-double sum: 3 u^2; the product: 7 u^2),
// unless a partial product underflows.
struct Twofold {
  double hi, lo;
};

inline Twofold exact_difference(double a, double b) {
  Twofold r;
  two_diff(a, b, r.hi, r.lo);
  return r;
}

inline Twofold operator+(Twofold a, Twofold b) {
  double s, e, t, f;
  two_sum(a.hi, b.hi, s, e);
  two_sum(a.lo, b.lo, t, f);
  e += t;
  fast_two_sum(s, e, s, e);
  e += f;
  Twofold r;
  fast_two_sum(s, e, r.hi, r.lo);
  return r;
}

inline Twofold operator-(Twofold a) { return {-a.hi, -a.lo}; }
inline Twofold operator-(Twofold a, Twofold b) { return a + -b; }

inline Twofold operator*(Twofold a, Twofold b) {
  double p, e;
  two_product(a.hi, b.hi, p, e);
  e += a.hi * b.lo + a.lo * b.hi;
  Twofold r;
  fast_two_sum(p, e, r.hi, r.lo);
  return r;
}

// The insphere determinant of the filter, in double-double, and whether its
// sign is proven. The expression tree is eight operations deep, each leaf
// (a difference) exact: the error is below (1 + 7 u^2)^8 - 1 < 2^-99 times
// the permanent. The sign counts as proven only 2^9 times above that, and
// only for a permanent between 2^-600 and 2^600: what underflow loses is then
// far below the margin, and a product that overflows leaves a NaN, which
// decides nothing.
double insphere_twofold(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e,
                        double permanent, bool& decided) {
  decided = false;
  if (!(permanent >= 0x1p-600 && permanent <= 0x1p600)) return 0.0;
  const Point3* rows[4] = {&a, &b, &c, &d};
  Twofold x[4][3];
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 3; ++k) x[r][k] = exact_difference((*rows[r])[k], e[k]);
  const Twofold &aex = x[0][0], &aey = x[0][1], &aez = x[0][2], &bex = x[1][0], &bey = x[1][1], &bez = x[1][2];
  const Twofold &cex = x[2][0], &cey = x[2][1], &cez = x[2][2], &dex = x[3][0], &dey = x[3][1], &dez = x[3][2];
  const Twofold ab = aex * bey - bex * aey, bc = bex * cey - cex * bey, cd = cex * dey - dex * cey;
  const Twofold da = dex * aey - aex * dey, ac = aex * cey - cex * aey, bd = bex * dey - dex * bey;
  const Twofold abc = (aez * bc - bez * ac) + cez * ab;
  const Twofold bcd = (bez * cd - cez * bd) + dez * bc;
  const Twofold cda = (cez * da + dez * ac) + aez * cd;
  const Twofold dab = (dez * ab + aez * bd) + bez * da;
  const Twofold alift = (aex * aex + aey * aey) + aez * aez;
  const Twofold blift = (bex * bex + bey * bey) + bez * bez;
  const Twofold clift = (cex * cex + cey * cey) + cez * cez;
  const Twofold dlift = (dex * dex + dey * dey) + dez * dez;
  const Twofold det = (dlift * abc - clift * dab) + (blift * cda - alift * bcd);
  const double bound = 0x1p-90 * permanent;
  decided = det.hi > bound || -det.hi > bound;
  return -det.hi;  // the filter's convention
}

// Whether the four points, seen along one of the axes, show at most two
// distinct points.
bool over_two_points(const Point3& a, const Point3& b, const Point3& c, const Point3& d) noexcept {
  const std::array<const Point3*, 4> p{&a, &b, &c, &d};
  for (int k = 0; k < 3; ++k) {
    const int i = (k + 1) % 3, j = (k + 2) % 3;
    auto same = [&](const Point3& u, const Point3& v) { return u[i] == v[i] && u[j] == v[j]; };
    const Point3* other = nullptr;
    bool two = true;
    for (int m = 1; m < 4 && two; ++m) {
      if (same(*p[m], a)) continue;
      if (!other) other = p[m];
      else two = same(*p[m], *other);
    }
    if (two) return true;
  }
  return false;
}

}  // namespace

double detail::orient3d_sign_undecided(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  // Four points with one coordinate in common (a flat cap, a face of a box)
  // are exactly coplanar: a column of the determinant is zero. The filter
  // cannot tell a zero, and where their other differences round (a rim of
  // cosines) the expansions would be the most of recovering such a face.
  for (int k = 0; k < 3; ++k)
    if (a[k] == d[k] && b[k] == d[k] && c[k] == d[k]) return 0.0;
  // Two of the points the same (a segment tested against a triangle it
  // shares a vertex with): two rows of the determinant equal, or one zero.
  if (a == b || a == c || a == d || b == c || b == d || c == d) return 0.0;
  // Four points that stand over two points of a coordinate plane (two
  // segments along one axis: a side of a prism, a rim node and the one above
  // it twice) lie on the plane through that line, exactly.
  if (over_two_points(a, b, c, d)) return 0.0;
  if (small_ints(a) && small_ints(b) && small_ints(c) && small_ints(d)) return orient3d_ints(a, b, c, d);
  std::array<double, 9> x;
  if (!exact_differences<3>({&a, &b, &c}, d, x)) return -estimate(det3_exact(a, b, c, d));
  // det [a - d; b - d; c - d] on the exact differences.
  double bc[4], ca[4], ab[4], h[24];
  const int bcn = cross_fixed(x[3], x[7], x[6], x[4], bc);
  const int can = cross_fixed(x[6], x[1], x[0], x[7], ca);
  const int abn = cross_fixed(x[0], x[4], x[3], x[1], ab);
  const int n = combine3_fixed(x[2], bc, bcn, x[5], ca, can, x[8], ab, abn, h);
  return -h[n - 1];
}

double insphere_sign(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e) {
  bool decided;
  double permanent;
  const double s = insphere_filter(a, b, c, d, e, kEps, decided, &permanent);
  if (decided) return s;
  if (small_ints(a) && small_ints(b) && small_ints(c) && small_ints(d) && small_ints(e))
    return insphere_ints(a, b, c, d, e);
  // The same evaluation in extended precision, with the bound of its own unit
  // roundoff, where long double is wider than double and its arithmetic keeps
  // the extra bits (an instruction-set emulator may round it to double).
  using Long = long double;
  if constexpr (std::numeric_limits<Long>::is_iec559 && std::numeric_limits<Long>::digits > 53) {
    static const bool extended = [] {
      // (1 + 2^-30)^2 = 1 + 2^-29 + 2^-60: the last term survives only with
      // the extra bits, and it is checked in double arithmetic.
      volatile Long one = 1, small = 0x1p-30L;
      const Long square = (one + small) * (one + small);
      const double high = static_cast<double>(square);
      const double low = static_cast<double>(square - Long{high});
      return high == 1 + 0x1p-29 && low == 0x1p-60;
    }();
    if (extended) {
      const Long l = insphere_filter(a, b, c, d, e, std::numeric_limits<Long>::epsilon() / 2, decided);
      if (decided) return l > 0 ? 1.0 : -1.0;
    }
  }
  // The double-double stage decides all but true or nearly true ties, far
  // cheaper than the exact evaluation: on a triangulated sphere it halved the
  // envelope's Delaunay. Where the differences are exact it still decides
  // nearly all that long double leaves (97 in 100 on an extruded gear's
  // fill), so it comes first there too.
  const double t = insphere_twofold(a, b, c, d, e, permanent, decided);
  if (decided) return t;
  std::array<double, 12> x;
  if (!exact_differences<4>({&a, &b, &c, &d}, e, x)) return insphere_exact(a, b, c, d, e);
  const double aex = x[0], aey = x[1], aez = x[2], bex = x[3], bey = x[4], bez = x[5];
  const double cex = x[6], cey = x[7], cez = x[8], dex = x[9], dey = x[10], dez = x[11];
  double ab[4], bc[4], cd[4], da[4], ac[4], bd[4];
  const int abn = cross_fixed(aex, bey, bex, aey, ab), bcn = cross_fixed(bex, cey, cex, bey, bc);
  const int cdn = cross_fixed(cex, dey, dex, cey, cd), dan = cross_fixed(dex, aey, aex, dey, da);
  const int acn = cross_fixed(aex, cey, cex, aey, ac), bdn = cross_fixed(bex, dey, dex, bey, bd);
  double abc[24], bcd[24], cda[24], dab[24];
  const int abcn = combine3_fixed(aez, bc, bcn, -bez, ac, acn, cez, ab, abn, abc);
  const int bcdn = combine3_fixed(bez, cd, cdn, -cez, bd, bdn, dez, bc, bcn, bcd);
  const int cdan = combine3_fixed(cez, da, dan, dez, ac, acn, aez, cd, cdn, cda);
  const int dabn = combine3_fixed(dez, ab, abn, aez, bd, bdn, bez, da, dan, dab);
  // (dlift abc - clift dab) + (blift cda - alift bcd): the negated minors
  // give the differences.
  for (int i = 0; i < dabn; ++i) dab[i] = -dab[i];
  for (int i = 0; i < bcdn; ++i) bcd[i] = -bcd[i];
  double t1[288], t2[288], t3[288], t4[288], u1[576], u2[576], h[1152];
  const int n1 = lift_times_fixed(dex, dey, dez, abc, abcn, t1);
  const int n2 = lift_times_fixed(cex, cey, cez, dab, dabn, t2);
  const int n3 = lift_times_fixed(bex, bey, bez, cda, cdan, t3);
  const int n4 = lift_times_fixed(aex, aey, aez, bcd, bcdn, t4);
  const int m1 = sum_fixed(n1, t1, n2, t2, u1), m2 = sum_fixed(n3, t3, n4, t4, u2);
  const int n = sum_fixed(m1, u1, m2, u2, h);
  return -h[n - 1];
}

namespace {

// A polynomial in the two infinitesimals of the symbolic perturbation, of
// degree at most 4 in each, with exact coefficients: term (i, j) is the
// coefficient of e^i d^j. Only the exact ties of the 2-D predicates build these.
class Perturbed {
 public:
  static constexpr int kTerms = 5;
  Expansion& at(int i, int j) noexcept { return c_[i][j]; }
  const Expansion& at(int i, int j) const noexcept { return c_[i][j]; }
  // The sign of the leading term (the lowest power of d, then of e), or 0 when
  // every coefficient is 0.
  double leading_sign() const noexcept {
    for (int j = 0; j < kTerms; ++j)
      for (int i = 0; i < kTerms; ++i)
        if (!c_[i][j].empty()) return c_[i][j].back() > 0.0 ? 1.0 : -1.0;
    return 0.0;
  }

 private:
  Expansion c_[kTerms][kTerms];
};

Perturbed combine(const Perturbed& p, const Perturbed& q, bool subtract) {
  Perturbed r;
  for (int i = 0; i < Perturbed::kTerms; ++i)
    for (int j = 0; j < Perturbed::kTerms; ++j) {
      const Expansion& a = p.at(i, j);
      const Expansion& b = q.at(i, j);
      if (b.empty()) r.at(i, j) = a;
      else r.at(i, j) = subtract ? sub(a, b) : add(a, b);
    }
  return r;
}
Perturbed operator+(const Perturbed& p, const Perturbed& q) { return combine(p, q, false); }
Perturbed operator-(const Perturbed& p, const Perturbed& q) { return combine(p, q, true); }
// Terms beyond degree 4 cannot arise in the determinants below (products of
// at most four coordinates, each of degree 1).
Perturbed operator*(const Perturbed& p, const Perturbed& q) {
  Perturbed r;
  for (int i = 0; i < Perturbed::kTerms; ++i)
    for (int j = 0; j < Perturbed::kTerms; ++j) {
      if (p.at(i, j).empty()) continue;
      for (int k = 0; i + k < Perturbed::kTerms; ++k)
        for (int l = 0; j + l < Perturbed::kTerms; ++l) {
          if (q.at(k, l).empty()) continue;
          r.at(i + k, j + l) = add(r.at(i + k, j + l), mul(p.at(i, j), q.at(k, l)));
        }
    }
  return r;
}

// The perturbed coordinates of point k: first with the terms in e only, then
// (`with_curve`) with those in d too.
struct PerturbedPoint {
  Perturbed x, y;
};
PerturbedPoint perturbed(const Point2& p, std::uint64_t k, bool with_curve) {
  PerturbedPoint r;
  if (p[0] != 0.0) r.x.at(0, 0).push_back(p[0]);
  if (p[1] != 0.0) r.y.at(0, 0).push_back(p[1]);
  // A coefficient of 0 (a jitter of exactly 0) stays out: an expansion holds no
  // zero component.
  if (const double jx = hash_jitter(k, kJitterSaltX); jx != 0.0) r.x.at(1, 0).push_back(jx);
  if (const double jy = hash_jitter(k, kJitterSaltY); jy != 0.0) r.y.at(1, 0).push_back(jy);
  if (with_curve) {
    const double t = static_cast<double>(k) + 1.0;  // exact below 2^53 points
    r.x.at(0, 1).push_back(t);
    double hi, lo;
    two_product(t, t, hi, lo);
    if (lo != 0.0) r.y.at(0, 1).push_back(lo);
    r.y.at(0, 1).push_back(hi);
  }
  return r;
}

double orient2d_perturbed(const Point2& a, std::uint64_t ia, const Point2& b, std::uint64_t ib, const Point2& c,
                          std::uint64_t ic, bool with_curve) {
  const PerturbedPoint pa = perturbed(a, ia, with_curve), pb = perturbed(b, ib, with_curve);
  const PerturbedPoint pc = perturbed(c, ic, with_curve);
  const Perturbed det = (pb.x - pa.x) * (pc.y - pa.y) - (pb.y - pa.y) * (pc.x - pa.x);
  return det.leading_sign();
}

double incircle_perturbed(const Point2& a, std::uint64_t ia, const Point2& b, std::uint64_t ib, const Point2& c,
                          std::uint64_t ic, const Point2& d, std::uint64_t id, bool with_curve) {
  const PerturbedPoint pa = perturbed(a, ia, with_curve), pb = perturbed(b, ib, with_curve);
  const PerturbedPoint pc = perturbed(c, ic, with_curve), pd = perturbed(d, id, with_curve);
  const Perturbed adx = pa.x - pd.x, ady = pa.y - pd.y;
  const Perturbed bdx = pb.x - pd.x, bdy = pb.y - pd.y;
  const Perturbed cdx = pc.x - pd.x, cdy = pc.y - pd.y;
  const Perturbed det = (adx * adx + ady * ady) * (bdx * cdy - bdy * cdx) +
                        (bdx * bdx + bdy * bdy) * (cdx * ady - cdy * adx) +
                        (cdx * cdx + cdy * cdy) * (adx * bdy - ady * bdx);
  return det.leading_sign();
}

// A tie's value: the smallest subnormal of its sign.
inline double tie(double sign) noexcept { return sign * std::numeric_limits<double>::denorm_min(); }

inline Point2 jitter_of(std::uint64_t k) noexcept {
  return {hash_jitter(k, kJitterSaltX), hash_jitter(k, kJitterSaltY)};
}

// The coefficient of e in the perturbed determinants (the derivative along the
// jitters) in plain arithmetic, with the sign it proves: +1 or -1, or 0 when
// the rounding could hide it. Ties are common on structured input (points on a
// grid, on a line), and this settles nearly all of them without expansions.
// The jitter differences are exact (multiples of 2^-53 below 1); the bound is
// a generous multiple of the unit roundoff times the permanent.
double orient2d_slope_sign(const Point2& a, std::uint64_t ia, const Point2& b, std::uint64_t ib, const Point2& c,
                           std::uint64_t ic) noexcept {
  const Point2 ja = jitter_of(ia), jb = jitter_of(ib), jc = jitter_of(ic);
  const double d1x = b[0] - a[0], d1y = b[1] - a[1], d2x = c[0] - a[0], d2y = c[1] - a[1];
  const double e1x = jb[0] - ja[0], e1y = jb[1] - ja[1], e2x = jc[0] - ja[0], e2y = jc[1] - ja[1];
  const double t1 = d1x * e2y, t2 = d1y * e2x, t3 = e1x * d2y, t4 = e1y * d2x;
  const double slope = (t1 - t2) + (t3 - t4);
  const double bound = 8.0 * kEps * (std::fabs(t1) + std::fabs(t2) + std::fabs(t3) + std::fabs(t4));
  return slope > bound ? 1.0 : (-slope > bound ? -1.0 : 0.0);
}

double incircle_slope_sign(const Point2& a, std::uint64_t ia, const Point2& b, std::uint64_t ib, const Point2& c,
                           std::uint64_t ic, const Point2& d, std::uint64_t id) noexcept {
  const Point2 jd = jitter_of(id);
  const Point2 ja = jitter_of(ia), jb = jitter_of(ib), jc = jitter_of(ic);
  const double ax = a[0] - d[0], ay = a[1] - d[1], bx = b[0] - d[0], by = b[1] - d[1];
  const double cx = c[0] - d[0], cy = c[1] - d[1];
  const double px = ja[0] - jd[0], py = ja[1] - jd[1], qx = jb[0] - jd[0], qy = jb[1] - jd[1];
  const double rx = jc[0] - jd[0], ry = jc[1] - jd[1];
  // d/de of |A|^2 (B x C) + |B|^2 (C x A) + |C|^2 (A x B), with A, B, C moving
  // along p, q, r: 2 (A.p)(B x C) + |A|^2 (B x C)' and likewise, each product
  // with its permanent.
  const double bc = bx * cy - by * cx, ca = cx * ay - cy * ax, ab = ax * by - ay * bx;
  const double p_bc = std::fabs(bx * cy) + std::fabs(by * cx), p_ca = std::fabs(cx * ay) + std::fabs(cy * ax);
  const double p_ab = std::fabs(ax * by) + std::fabs(ay * bx);
  const double al = ax * ax + ay * ay, bl = bx * bx + by * by, cl = cx * cx + cy * cy;
  const double ap = ax * px + ay * py, bq = bx * qx + by * qy, cr = cx * rx + cy * ry;
  const double p_ap = std::fabs(ax * px) + std::fabs(ay * py), p_bq = std::fabs(bx * qx) + std::fabs(by * qy);
  const double p_cr = std::fabs(cx * rx) + std::fabs(cy * ry);
  // The moving crosses: (B x C)' = q x C + B x r, and likewise.
  const double bc1 = (qx * cy - qy * cx) + (bx * ry - by * rx);
  const double ca1 = (rx * ay - ry * ax) + (cx * py - cy * px);
  const double ab1 = (px * by - py * bx) + (ax * qy - ay * qx);
  const double p_bc1 = std::fabs(qx * cy) + std::fabs(qy * cx) + std::fabs(bx * ry) + std::fabs(by * rx);
  const double p_ca1 = std::fabs(rx * ay) + std::fabs(ry * ax) + std::fabs(cx * py) + std::fabs(cy * px);
  const double p_ab1 = std::fabs(px * by) + std::fabs(py * bx) + std::fabs(ax * qy) + std::fabs(ay * qx);
  const double value = 2.0 * (ap * bc + bq * ca + cr * ab) + (al * bc1 + bl * ca1 + cl * ab1);
  const double permanent = 2.0 * (p_ap * p_bc + p_bq * p_ca + p_cr * p_ab) + (al * p_bc1 + bl * p_ca1 + cl * p_ab1);
  const double bound = 64.0 * kEps * permanent;
  return value > bound ? 1.0 : (-value > bound ? -1.0 : 0.0);
}

}  // namespace

double detail::orient2d_sos_exact(const Point2& a, std::uint64_t ia, const Point2& b, std::uint64_t ib,
                                  const Point2& c, std::uint64_t ic) {
  const double exact = orient2d_exact(a, b, c);
  if (exact != 0.0) return exact;
  double s = orient2d_slope_sign(a, ia, b, ib, c, ic);
  if (s == 0.0) s = orient2d_perturbed(a, ia, b, ib, c, ic, false);
  if (s == 0.0) s = orient2d_perturbed(a, ia, b, ib, c, ic, true);
  return tie(s);
}

namespace {

// The incircle determinant in double-double on the exact differences, and
// whether its sign is proven, as insphere_twofold (five operations deep: the
// error is below 2^-99 times the permanent). Nearly cocircular points that are
// not exactly so (a circle sampled in floating point) are settled here, at a
// fraction of the cost of expansions.
double incircle_twofold(const Point2& a, const Point2& b, const Point2& c, const Point2& d, bool& decided) {
  const Twofold adx = exact_difference(a[0], d[0]), ady = exact_difference(a[1], d[1]);
  const Twofold bdx = exact_difference(b[0], d[0]), bdy = exact_difference(b[1], d[1]);
  const Twofold cdx = exact_difference(c[0], d[0]), cdy = exact_difference(c[1], d[1]);
  const Twofold alift = adx * adx + ady * ady, blift = bdx * bdx + bdy * bdy, clift = cdx * cdx + cdy * cdy;
  const Twofold det = (alift * (bdx * cdy - bdy * cdx) + blift * (cdx * ady - cdy * adx)) +
                      clift * (adx * bdy - ady * bdx);
  const double permanent = (std::fabs(bdx.hi * cdy.hi) + std::fabs(bdy.hi * cdx.hi)) * alift.hi +
                           (std::fabs(cdx.hi * ady.hi) + std::fabs(cdy.hi * adx.hi)) * blift.hi +
                           (std::fabs(adx.hi * bdy.hi) + std::fabs(ady.hi * bdx.hi)) * clift.hi;
  // The permanent from the leading parts is within a factor (1 + 2^-50) of the
  // true one; the margin covers that. Outside [2^-600, 2^600] underflow or
  // overflow could spoil the bound: undecided.
  const double bound = 0x1p-90 * permanent;
  decided = permanent >= 0x1p-600 && permanent <= 0x1p600 && (det.hi > bound || -det.hi > bound);
  return det.hi;
}

}  // namespace

double detail::incircle_sos_exact(const Point2& a, std::uint64_t ia, const Point2& b, std::uint64_t ib,
                                  const Point2& c, std::uint64_t ic, const Point2& d, std::uint64_t id) {
  bool decided;
  const double near = incircle_twofold(a, b, c, d, decided);
  if (decided) return near;
  const double exact = incircle_exact(a, b, c, d);
  if (exact != 0.0) return exact;
  double s = incircle_slope_sign(a, ia, b, ib, c, ic, d, id);
  if (s == 0.0) s = incircle_perturbed(a, ia, b, ib, c, ic, d, id, false);
  if (s == 0.0) s = incircle_perturbed(a, ia, b, ib, c, ic, d, id, true);
  return tie(s);
}

}  // namespace quenlith::ops::mesher
