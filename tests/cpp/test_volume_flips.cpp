// The volume mesher's flips: the journal's word for what its steps changed,
// which tells a sequence of flips that comes back to records it had, and
// where its records are after a step is taken back; whether an edge is
// there; the removal of an edge through a given chord, as a flip on a plane.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "ops/mesher/volume/flips.hpp"
#include "ops/mesher/volume/work_mesh.hpp"
#include "volume_work_mesh.hpp"

namespace {

using namespace quenlith::ops::mesher;
using namespace quenlith::ops::mesher::vol;

// The records `quads` on `points`, all of them envelope points, as a pruned
// solid.
WorkMesh solid(const std::vector<Point3>& points, const std::vector<Quad>& quads) {
  WorkMesh w;
  w.mesh.points = points;
  w.mesh.super = static_cast<PointIndex>(points.size());
  w.coords = points;
  w.n_envelope = static_cast<PointIndex>(points.size());
  w.first_added = static_cast<PointIndex>(points.size());
  w.on_surface.assign(points.size(), 0);
  quenlith::testing::set_pruned_records(w, quads);
  return w;
}

// Two records on the triangle (0, 1, 2), apexes 3 above and 4 below: the
// segment 3-4 crosses the triangle, so the 2-3 flip is valid.
WorkMesh two_records() {
  return solid({{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.3, 0.3, 1.0}, {0.3, 0.3, -1.0}},
               {{0, 1, 2, 3}, {0, 1, 2, 4}});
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

// Whether the record r is live and has the points of q.
bool holds(const WorkMesh& w, Record r, const Quad& q) {
  const Tet& t = w.mesh.tet(r);
  return !t.dead && t.has(q[0]) && t.has(q[1]) && t.has(q[2]) && t.has(q[3]);
}

TEST(VolumeFlips, AStepTakenBackTellsTheStepsBeforeItWhereTheirRecordsNowAre) {
  // Three steps, each taking out every record the one before made: the 2-3
  // flip, the removal of its edge back to two records, the 2-3 flip again.
  WorkMesh w = two_records();
  Journal journal;
  Move move;
  plan_the_flip23(w, move);
  journal.apply(w, move);
  const Record r = w.edge_record(3, 4);
  ASSERT_GE(r, 0);
  double best = 0.0;
  ASSERT_TRUE(plan_edge_removal(w, 3, 4, r, [](const Quad&) { return 0.0; }, Worth::sum, move, best));
  journal.apply(w, move);
  plan_the_flip23(w, move);
  journal.apply(w, move);
  ASSERT_EQ(journal.steps.size(), 3u);
  // Each step taken back makes the records of the one before it again, as
  // new records: that step's list of its records follows them.
  for (std::size_t keep : {2u, 1u}) {
    journal.undo(w, keep);
    const Journal::Step& last = journal.steps.back();
    for (std::size_t i = 0; i < last.made.size(); ++i) EXPECT_TRUE(holds(w, last.now[i], last.made[i])) << keep;
    EXPECT_EQ(w.audit(), "");
  }
  journal.undo(w);
  EXPECT_EQ(journal.change, 0u);
  std::size_t live = 0;
  for (const Tet& t : w.mesh.tets) live += !t.dead;
  EXPECT_EQ(live, 2u);
  EXPECT_TRUE(w.has_edge(0, 1) && !w.has_edge(3, 4));
  EXPECT_EQ(w.audit(), "");
}

TEST(VolumeWorkMesh, WhetherAnEdgeIsThereIsAnsweredAsByTheWalkOfItsFirstEndsStar) {
  // A hub (0) with a ring of 64 points about it (1 .. 64) and a point
  // above (65) and below (66): the hub's star holds 128 records, a ring
  // point's 4. Both orders of every pair of points, the outside pruned or
  // not (before pruning the ends' stars are walked in turn).
  constexpr PointIndex kRing = 64, kTop = kRing + 1, kBottom = kRing + 2;
  std::vector<Point3> points{{0.0, 0.0, 0.0}};
  const double pi = std::acos(-1.0);
  for (PointIndex i = 0; i < kRing; ++i) points.push_back({std::cos(2 * pi * i / kRing), std::sin(2 * pi * i / kRing), 0.0});
  points.push_back({0.0, 0.0, 1.0});
  points.push_back({0.0, 0.0, -1.0});
  std::vector<Quad> quads;
  for (PointIndex i = 0; i < kRing; ++i) {
    const PointIndex a = 1 + i, b = 1 + (i + 1) % kRing;
    quads.push_back({0, a, b, kTop});
    quads.push_back({0, a, b, kBottom});
  }
  WorkMesh w = solid(points, quads);
  for (const bool pruned : {true, false}) {
    w.pruned = pruned;
    std::size_t edges = 0;
    for (PointIndex a = 0; a < points.size(); ++a)
      for (PointIndex b = 0; b < points.size(); ++b) {
        if (a == b) continue;
        EXPECT_EQ(w.has_edge(a, b), w.edge_record(a, b) >= 0) << a << " " << b;
        edges += w.has_edge(a, b);
      }
    // Hub to ring, top and bottom; ring to ring; ring to top and bottom.
    EXPECT_EQ(edges, 2u * (kRing + 2 + kRing + 2 * kRing));
  }
}

// The records about the edge u = 0, v = 1 (from (-1, 0, 0) to (1, 0, 0)),
// its ring x = 2 at (0, 1, 0), `above` points on an arc over the plane z = 0,
// y = 3 at `y_at`, and `below` points on an arc under it: the pairs (u, v)
// and (x, y) on the plane z = 0, as an edge of a planar triangulation and
// the other diagonal of its quadrilateral.
WorkMesh ring_about_an_edge_on_a_plane(int above, int below, Point3 y_at) {
  std::vector<Point3> points{{-1.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, y_at};
  std::vector<PointIndex> ring{2};
  const double pi = std::acos(-1.0);
  for (int i = 1; i <= above; ++i) {
    const double t = pi * i / (above + 1);
    ring.push_back(static_cast<PointIndex>(points.size()));
    points.push_back({0.0, std::cos(t), std::sin(t)});
  }
  ring.push_back(3);
  for (int i = 1; i <= below; ++i) {
    const double t = pi + pi * i / (below + 1);
    ring.push_back(static_cast<PointIndex>(points.size()));
    points.push_back({0.0, std::cos(t), std::sin(t)});
  }
  std::vector<Quad> quads;
  for (std::size_t i = 0; i < ring.size(); ++i) quads.push_back({0, 1, ring[i], ring[(i + 1) % ring.size()]});
  return solid(points, quads);
}

TEST(VolumeFlips, AnEdgeOnAPlaneIsRemovedThroughTheOtherDiagonalWhateverTheRingsLength) {
  // 10 points above and 10 below: a ring of 22, longer than the whole-ring
  // removal takes, each half of 12.
  WorkMesh w = ring_about_an_edge_on_a_plane(10, 10, {0.0, -1.0, 0.0});
  const auto surface = quenlith::testing::surface_of(w);
  const Record r = w.edge_record(0, 1);
  ASSERT_GE(r, 0);
  Move move;
  double best = 0.0;
  EXPECT_FALSE(plan_edge_removal(w, 0, 1, r, [](const Quad&) { return 0.0; }, Worth::sum, move, best));
  ASSERT_TRUE(plan_edge_removal_through(w, 0, 1, r, 2, 3, move));
  EXPECT_EQ(move.made.size(), 2 * (move.old.size() - 2));
  apply(w, move);
  EXPECT_FALSE(w.has_edge(0, 1));
  EXPECT_TRUE(w.has_edge(2, 3));
  // The plane's two new triangles are faces of the records.
  for (const PointIndex end : {PointIndex{0}, PointIndex{1}}) {
    const std::array<PointIndex, 3> face{2, 3, end};
    EXPECT_GE(w.record_holding(face), 0);
  }
  EXPECT_EQ(quenlith::testing::surface_of(w), surface);
  EXPECT_EQ(w.audit(), "");
}

TEST(VolumeFlips, NoRemovalThroughADiagonalOutsideTheQuadrilateral) {
  // y beyond v: the segment x-y meets the line of (u, v) past v, so the
  // quadrilateral u, x, v, y is not convex and no record through (x, y) is
  // positive.
  WorkMesh w = ring_about_an_edge_on_a_plane(3, 3, {3.0, -1.0, 0.0});
  ASSERT_EQ(w.audit(), "");
  const Record r = w.edge_record(0, 1);
  ASSERT_GE(r, 0);
  Move move;
  EXPECT_FALSE(plan_edge_removal_through(w, 0, 1, r, 2, 3, move));
  EXPECT_TRUE(w.has_edge(0, 1));
}

}  // namespace
