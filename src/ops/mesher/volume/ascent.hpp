#pragma once
// A point placed among fixed faces: each face and the point make a record
// (a cone), and the point goes where the worst of them is best. The
// optimiser's smoothing and insertion place their points by this ascent;
// an insertion first asks the bound on how good the worst can be anywhere.
#include <algorithm>
#include <cmath>
#include <span>

#include "ops/mesher/vec3.hpp"

namespace quenlith::ops::mesher::vol {

inline constexpr double kSqrt2 = 1.4142135623730951;

// A record of a point's star as a function of the point's position x: the
// other three vertices turned so that (x - a) . n is six times its volume.
struct Cone {
  Vec3 a, b, c, n;
  double fixed = 0.0;  // the longest squared edge among a, b, c

  double value(const Vec3& x) const noexcept {
    const double t = dot(sub(x, a), n);
    const double l2 = std::max({fixed, dot(sub(x, a), sub(x, a)), dot(sub(x, b), sub(x, b)), dot(sub(x, c), sub(x, c))});
    return kSqrt2 * t / (l2 * std::sqrt(l2));
  }
  // The value and its gradient in x (where the longest edge ties, the
  // gradient of one of them: the ascent copes with the kink).
  double gradient(const Vec3& x, Vec3& g) const noexcept {
    const double t = dot(sub(x, a), n);
    const Vec3 da = sub(x, a), db = sub(x, b), dc = sub(x, c);
    const double la = dot(da, da), lb = dot(db, db), lc = dot(dc, dc);
    double l2 = fixed;
    const Vec3* from = nullptr;
    if (la > l2) l2 = la, from = &da;
    if (lb > l2) l2 = lb, from = &db;
    if (lc > l2) l2 = lc, from = &dc;
    const double l3 = l2 * std::sqrt(l2);
    g = scaled(n, kSqrt2 / l3);
    if (from) {
      const Vec3 pull = scaled(*from, 3.0 * kSqrt2 * t / (l3 * l2));
      g = sub(g, pull);
    }
    return kSqrt2 * t / l3;
  }
};

// The cone of the point over the face (a, b, c), turned so that the point
// on the side its normal (b - a) x (c - a) points to makes a positive record.
Cone cone_over(const Vec3& a, const Vec3& b, const Vec3& c);

// The worst of the cones with the point at x.
double worst_of(std::span<const Cone> cones, const Vec3& x) noexcept;

// A short ascent of the worst cone from x: each step goes along the
// direction of least norm in the hull of the gradients of the cones near the
// worst (every one of them rises along it, to first order), as far as the
// first cone the linear model says would become the worst, then halving
// until the worst truly rises. `reach` caps a step's length. Returns the
// last point reached and its worst value in `worst`.
Vec3 ascend(std::span<const Cone> cones, Vec3 x, double reach, double& worst);

// An upper bound on the worst of the cones wherever their point stands with
// every cone positive; one under `below` as soon as the search for the
// least bound finds one. +infinity where none is found (fewer than four
// cones).
double cones_bound(std::span<const Cone> cones, double below);

}  // namespace quenlith::ops::mesher::vol
