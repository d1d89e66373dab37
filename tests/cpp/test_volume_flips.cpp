// The volume mesher's flips: the journal's word for what its steps changed,
// which tells a sequence of flips that comes back to records it had.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "ops/mesher/volume/flips.hpp"
#include "ops/mesher/volume/work_mesh.hpp"
#include "volume_work_mesh.hpp"

namespace {

using namespace quenlith::ops::mesher;
using namespace quenlith::ops::mesher::vol;

// Two records on the triangle (0, 1, 2), apexes 3 above and 4 below: the
// segment 3-4 crosses the triangle, so the 2-3 flip is valid.
WorkMesh two_records() {
  const std::vector<Point3> points{{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.3, 0.3, 1.0}, {0.3, 0.3, -1.0}};
  WorkMesh w;
  w.mesh.points = points;
  w.mesh.super = static_cast<PointIndex>(points.size());
  w.coords = points;
  w.n_envelope = static_cast<PointIndex>(points.size());
  w.first_added = static_cast<PointIndex>(points.size());
  w.on_surface.assign(points.size(), 0);
  quenlith::testing::set_pruned_records(w, {{0, 1, 2, 3}, {0, 1, 2, 4}});
  return w;
}

// The 2-3 flip across the shared face: into `move`.
void plan_the_flip23(const WorkMesh& w, Move& move) {
  for (Record r = 0; r < static_cast<Record>(w.mesh.tets.size()); ++r) {
    const Tet& t = w.mesh.tets[static_cast<std::size_t>(r)];
    if (t.dead) continue;
    for (int k = 0; k < 4; ++k)
      if (t.n[k] >= 0 && plan_flip23(w, r, k, move)) return;
  }
  FAIL() << "no valid 2-3 flip";
}

TEST(VolumeFlips, TheJournalsWordComesBackWithTheRecordsWhateverTheWay) {
  WorkMesh w = two_records();
  Journal journal;
  EXPECT_EQ(journal.change, 0u);
  Move move;
  plan_the_flip23(w, move);
  journal.apply(w, move);
  const std::uint64_t three = journal.change;
  EXPECT_NE(three, 0u);
  // Back by another flip, not by undo: the 3-2 removal of the edge 3-4
  // makes the two first records again, and the word is the start's.
  const Record r = w.edge_record(3, 4);
  ASSERT_GE(r, 0);
  double best = 0.0;
  ASSERT_TRUE(plan_edge_removal(w, 3, 4, r, [](const Quad&) { return 0.0; }, Worth::sum, move, best));
  journal.apply(w, move);
  EXPECT_EQ(journal.steps.size(), 2u);
  EXPECT_EQ(journal.change, 0u);
  EXPECT_FALSE(w.has_edge(3, 4));
  // Undoing a step gives back the word of the records before it.
  journal.undo(w, 1);
  EXPECT_EQ(journal.change, three);
  EXPECT_TRUE(w.has_edge(3, 4));
  journal.undo(w);
  EXPECT_EQ(journal.change, 0u);
  EXPECT_EQ(w.audit(), "");
}

}  // namespace
