// Fills a unit cube (12 triangles) with the volume mesher and prints the time
// and the tetrahedra per second, for meshes of about 10 k, 100 k and 1 M
// tetrahedra (or the counts given), with the growth of the cost from one size
// to the next against n log n. QUENLITH_VOLUME_TIMES=1 in the environment
// adds each stage's time on stderr.
//
//   build/bench/bench_volume [target_tetrahedra ...]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ops/mesher/volume/volume.hpp"

namespace {

using namespace quenlith::ops::mesher;
using namespace quenlith::ops::mesher::vol;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Row {
  std::size_t tets;
  double total;
};

Row run(double target) {
  // About 5.5 tetrahedra per lattice point.
  const double h = std::cbrt(5.5 / target);
  // Corner k is (k >> 2, k >> 1 & 1, k & 1); points are numbered by first
  // appearance over the faces, as the driver numbers an envelope's nodes.
  const int quads[6][4] = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};
  std::vector<Point3> points;
  std::vector<int> index(8, -1);
  std::vector<Tri> faces;
  auto point = [&](int k) {
    if (index[k] < 0) {
      index[k] = static_cast<int>(points.size());
      points.push_back({double(k >> 2), double(k >> 1 & 1), double(k & 1)});
    }
    return static_cast<PointIndex>(index[k]);
  };
  for (const auto& q : quads) {
    faces.push_back({point(q[0]), point(q[1]), point(q[2])});
    faces.push_back({point(q[0]), point(q[2]), point(q[3])});
  }
  const quenlith::store::InterruptCheck never;
  const auto t0 = Clock::now();
  const VolumeResult r = mesh_volume(points, faces, h, never);
  const auto t1 = Clock::now();
  const double total = seconds(t0, t1);
  std::printf("%10zu %9zu %12.0f %9.3f\n", r.tets.size(), r.points.size() - r.n_boundary,
              static_cast<double>(r.tets.size()) / total, total);
  return {r.tets.size(), total};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> targets;
  for (int i = 1; i < argc; ++i) targets.push_back(std::atof(argv[i]));
  if (targets.empty()) targets = {1e4, 1e5, 1e6};
  std::printf("%10s %9s %12s %9s\n", "tets", "inside", "tets/s", "total s");
  std::vector<Row> rows;
  for (double t : targets) rows.push_back(run(t));
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const double a = static_cast<double>(rows[i - 1].tets), b = static_cast<double>(rows[i].tets);
    std::printf("growth %zu -> %zu: time x%.2f, n x%.2f, n log n x%.2f\n", rows[i - 1].tets, rows[i].tets,
                rows[i].total / rows[i - 1].total, b / a, b * std::log(b) / (a * std::log(a)));
  }
  return 0;
}
