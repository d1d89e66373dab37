#include "ops/mesher/volume/ascent.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace quenlith::ops::mesher::vol {

Cone cone_over(const Vec3& a, const Vec3& b, const Vec3& c) {
  Cone k;
  k.a = a;
  k.b = b;
  k.c = c;
  k.n = cross(sub(b, a), sub(c, a));
  k.fixed = std::max({dot(sub(b, a), sub(b, a)), dot(sub(c, a), sub(c, a)), dot(sub(c, b), sub(c, b))});
  return k;
}

namespace {

// Smoothing: the most steps of the ascent (the gain comes in the first few;
// past that the star creeps up) and of halvings per step (down to 1/4096 of
// the step the linear model allows, where it is no longer worth trying).
constexpr int kAscentSteps = 16;
constexpr int kStepHalvings = 12;

double least(std::span<const double> v) noexcept {
  double m = std::numeric_limits<double>::infinity();
  for (const double x : v) m = std::min(m, x);
  return m;
}

// The point of least norm in the hull of `g` (Gilbert's iteration).
Vec3 least_norm(std::span<const Vec3> g) {
  Vec3 d = g[0];
  for (int it = 0; it < 64; ++it) {
    std::size_t j = 0;
    double low = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < g.size(); ++i) {
      const double v = dot(d, g[i]);
      if (v < low) low = v, j = i;
    }
    const double dd = dot(d, d);
    const double gap = dd - low;
    if (!(gap > 1e-12 * dd)) break;
    const Vec3 e = sub(g[j], d);
    const double ee = dot(e, e);
    if (!(ee > 0.0)) break;
    const double t = std::min(1.0, gap / ee);
    d = {d[0] + t * e[0], d[1] + t * e[1], d[2] + t * e[2]};
  }
  return d;
}

// An upper bound on the worst of a point's cones wherever the point stands
// with every cone positive (inside their cavity). A cone measures
// sqrt(2) (x - a) . n / l^3 with l its longest edge, at least its base's
// longest e: at most its linear part L(x) = w . (x - a), w = sqrt(2) n / e^3.
// So the worst cone is at most max over x of min_i L_i(x), a linear
// programme in (x, t); any weights l_i >= 0 of its dual bound it: for every
// x, min_i L_i(x) <= sum l_i L_i(x) / sum l_i, whose part in x, r . x with
// r = sum l_i w_i, is at most sum |r_k| times the reach of the cavity's box
// along k. The weights that give the least bound are found by the simplex
// method on the dual (min -sum l_i L_i(x0) with sum l_i = 1 and r = 0; four
// rows); but the bound stands on the weights alone, whatever the rounding
// of the method, and is evaluated with slack for its own rounding. The
// weights e_i^3 are feasible (r is then sqrt(2) times the sum of the
// cavity's face normals, zero for a closed surface): the cavity's volume
// over the sum of e_i^3, tried first as it costs no pivots.
class ConeBound {
 public:
  // The least bound found on the worst of `cones`, or less than `below`
  // as soon as a bound under it is found.
  double operator()(std::span<const Cone> cones, double below) {
    const std::size_t n = cones.size();
    if (n < 4) return std::numeric_limits<double>::infinity();
    load(cones);
    for (std::size_t i = 0; i < n; ++i) weights_[i] = cones[i].fixed * std::sqrt(cones[i].fixed);
    const double volume = certify();
    if (volume < below) return volume;
    return std::min(volume, simplex(below));
  }

 private:
  static constexpr std::size_t kRows = 4;
  static constexpr int kMostPivots = 64;

  void load(std::span<const Cone> cones) {
    const std::size_t n = cones.size();
    x0_ = cones[0].a;
    w_.resize(n);
    gamma_.resize(n);
    weights_.resize(n);
    Vec3 lo = x0_, hi = x0_;
    for (const Cone& c : cones)
      for (const Vec3* v : {&c.a, &c.b, &c.c})
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], (*v)[k]), hi[k] = std::max(hi[k], (*v)[k]);
    for (int k = 0; k < 3; ++k) reach_[k] = std::max(std::fabs(lo[k] - x0_[k]), std::fabs(hi[k] - x0_[k]));
    largest_w_ = 0.0;
    w_norm_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      w_[i] = scaled(cones[i].n, kSqrt2 / (cones[i].fixed * std::sqrt(cones[i].fixed)));
      gamma_[i] = dot(w_[i], sub(cones[i].a, x0_));
      w_norm_[i] = norm(w_[i]);
      largest_w_ = std::max(largest_w_, w_norm_[i]);
    }
  }

  // The bound that weights_ (any, >= 0) certify; +infinity for none.
  double certify() const {
    double sum = 0.0, g = 0.0, spread = 0.0;
    Vec3 r{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < w_.size(); ++i) {
      const double l = weights_[i];
      if (!(l > 0.0)) continue;
      sum += l;
      g += l * gamma_[i];
      r = add(r, scaled(w_[i], l));
      spread += l * w_norm_[i];
    }
    if (!(sum > 0.0)) return std::numeric_limits<double>::infinity();
    const double box = std::fabs(r[0]) * reach_[0] + std::fabs(r[1]) * reach_[1] + std::fabs(r[2]) * reach_[2];
    // Rounding: of w_i and gamma_i, of the sums, of the measures the rule
    // compares, each far under these slacks.
    const double slack = 1e-12 * (largest_w_ + spread / sum) * norm(reach_);
    const double bound = (box - g) / sum + slack;
    return bound + 1e-9 * std::fabs(bound);
  }

  // The simplex method on the dual, from the artificial basis: phase one
  // finds weights with sum 1 and r = 0, phase two lowers the bound. Each
  // basis's weights are certified once feasible; returns the least bound,
  // or one under `below` as soon as found.
  double simplex(double below) {
    const std::size_t n = w_.size(), cols = n + kRows + 1, rhs = n + kRows;
    tableau_.assign((kRows + 1) * cols, 0.0);
    const auto at = [&](std::size_t row, std::size_t col) -> double& { return tableau_[row * cols + col]; };
    for (std::size_t i = 0; i < n; ++i) {
      at(0, i) = 1.0;
      for (std::size_t k = 0; k < 3; ++k) at(1 + k, i) = w_[i][k] / largest_w_;
    }
    for (std::size_t row = 0; row < kRows; ++row) at(row, n + row) = 1.0;
    at(0, rhs) = 1.0;
    std::array<std::size_t, kRows> basis{n, n + 1, n + 2, n + 3};
    // Phase one's costs: 1 on the artificials, priced out of their basis.
    for (std::size_t col = 0; col < cols; ++col) {
      double z = 0.0;
      for (std::size_t row = 0; row < kRows; ++row) z += at(row, col);
      at(kRows, col) = col >= n && col < rhs ? 0.0 : -z;
    }
    if (!pivots(basis, n, cols)) return std::numeric_limits<double>::infinity();
    for (std::size_t row = 0; row < kRows; ++row)
      if (basis[row] >= n && at(row, rhs) > 1e-9) return std::numeric_limits<double>::infinity();
    // Phase two's costs: -gamma_i (scaled), priced out of the basis.
    double scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(gamma_[i]));
    if (!(scale > 0.0)) scale = 1.0;
    for (std::size_t col = 0; col < cols; ++col) at(kRows, col) = col < n ? -gamma_[col] / scale : 0.0;
    for (std::size_t row = 0; row < kRows; ++row) {
      if (basis[row] >= n) continue;
      const double c = at(kRows, basis[row]);
      for (std::size_t col = 0; col < cols; ++col) at(kRows, col) -= c * at(row, col);
    }
    double least = std::numeric_limits<double>::infinity();
    for (int round = 0; round < kMostPivots; ++round) {
      std::fill(weights_.begin(), weights_.end(), 0.0);
      for (std::size_t row = 0; row < kRows; ++row)
        if (basis[row] < n) weights_[basis[row]] = at(row, rhs);
      least = std::min(least, certify());
      if (least < below) return least;
      if (!pivot(basis, n, cols, false)) break;
    }
    return least;
  }

  // Pivots until no reduced cost is negative (phase one: artificials may
  // enter; phase two: not); false where the programme is unbounded or the
  // pivots run out.
  bool pivots(std::array<std::size_t, kRows>& basis, std::size_t n, std::size_t cols) {
    for (int round = 0; round < kMostPivots; ++round)
      if (!pivot(basis, n, cols, true)) return last_optimal_;
    return false;
  }
  // One pivot on the most negative reduced cost; false where none is
  // negative (last_optimal_) or no row bounds the entering column.
  bool pivot(std::array<std::size_t, kRows>& basis, std::size_t n, std::size_t cols, bool artificials) {
    const std::size_t rhs = n + kRows;
    const auto at = [&](std::size_t row, std::size_t col) -> double& { return tableau_[row * cols + col]; };
    std::size_t enter = cols;
    double most = -1e-12;
    for (std::size_t col = 0; col < (artificials ? rhs : n); ++col)
      if (at(kRows, col) < most) most = at(kRows, col), enter = col;
    last_optimal_ = enter == cols;
    if (last_optimal_) return false;
    std::size_t leave = kRows;
    double ratio = std::numeric_limits<double>::infinity();
    for (std::size_t row = 0; row < kRows; ++row) {
      const double a = at(row, enter);
      if (a > 1e-12 && at(row, rhs) / a < ratio) ratio = at(row, rhs) / a, leave = row;
    }
    if (leave == kRows) return false;
    const double p = at(leave, enter);
    for (std::size_t col = 0; col < cols; ++col) at(leave, col) /= p;
    for (std::size_t row = 0; row <= kRows; ++row) {
      const double f = at(row, enter);
      if (row == leave || f == 0.0) continue;
      for (std::size_t col = 0; col < cols; ++col) at(row, col) -= f * at(leave, col);
    }
    basis[leave] = enter;
    return true;
  }

  Vec3 x0_{}, reach_{};
  double largest_w_ = 0.0;
  bool last_optimal_ = false;
  std::vector<Vec3> w_;
  std::vector<double> gamma_, w_norm_, weights_, tableau_;
};

struct AscentScratch {
  std::vector<double> value, trial;
  std::vector<Vec3> grads;
  std::vector<std::uint8_t> active;
  ConeBound bound;
};
AscentScratch& ascent_scratch() {
  thread_local const auto s = std::make_unique<AscentScratch>();
  return *s;
}

}  // namespace

double worst_of(std::span<const Cone> cones, const Vec3& x) noexcept {
  double m = std::numeric_limits<double>::infinity();
  for (const Cone& c : cones) m = std::min(m, c.value(x));
  return m;
}

Vec3 ascend(std::span<const Cone> cones, Vec3 x, double reach, double& worst) {
  AscentScratch& s = ascent_scratch();
  std::vector<double>& value = s.value;
  std::vector<double>& trial = s.trial;
  std::vector<Vec3>& grads = s.grads;
  std::vector<std::uint8_t>& active = s.active;
  value.resize(cones.size());
  trial.resize(cones.size());
  active.resize(cones.size());
  for (std::size_t i = 0; i < cones.size(); ++i) value[i] = cones[i].value(x);
  worst = least(value);
  std::size_t refused = 0;
  for (int step = 0; step < kAscentSteps; ++step) {
    const double band = 0.01 + 0.05 * std::fabs(worst);
    grads.clear();
    for (std::size_t i = 0; i < cones.size(); ++i) {
      active[i] = value[i] <= worst + band;
      if (active[i]) {
        Vec3 g;
        cones[i].gradient(x, g);
        grads.push_back(g);
      }
    }
    const Vec3 d = least_norm(grads);
    const double dd = dot(d, d);
    double biggest = 0.0;
    for (const Vec3& g : grads) biggest = std::max(biggest, dot(g, g));
    if (!(dd > 1e-24 * biggest) || !(dd > 0.0)) break;
    double alpha = reach / std::sqrt(dd);
    for (std::size_t i = 0; i < cones.size(); ++i) {
      if (active[i]) continue;
      Vec3 g;
      cones[i].gradient(x, g);
      const double slope = dot(g, d);
      if (slope < dd) alpha = std::min(alpha, (value[i] - worst) / (dd - slope));
    }
    bool rose = false;
    for (int h = 0; h < kStepHalvings && !rose; ++h, alpha *= 0.5) {
      const Vec3 y{x[0] + alpha * d[0], x[1] + alpha * d[1], x[2] + alpha * d[2]};
      // The values at y, given up at the first that does not rise above
      // the worst: the step is then refused whatever the rest. The cone
      // that refused the last try is asked first: the next, shorter, try
      // is most often refused by it again.
      if (!(cones[refused].value(y) > worst)) continue;
      double m = std::numeric_limits<double>::infinity();
      std::size_t i = 0;
      for (; i < cones.size(); ++i) {
        trial[i] = cones[i].value(y);
        if (!(trial[i] > worst)) break;
        m = std::min(m, trial[i]);
      }
      if (i < cones.size()) refused = i;
      if (i == cones.size()) {
        const double gain = m - worst;
        x = y;
        value.swap(trial);
        worst = m;
        rose = true;
        if (gain < 1e-6 * std::fabs(worst)) step = kAscentSteps;  // converged
      }
    }
    if (!rose) break;
  }
  return x;
}

double cones_bound(std::span<const Cone> cones, double below) { return ascent_scratch().bound(cones, below); }

}  // namespace quenlith::ops::mesher::vol
