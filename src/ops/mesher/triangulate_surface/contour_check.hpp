#pragma once
// The up-front check of a contour's loops: that they bound proper domains, and
// how they nest.
//
// Refused, in this order, each with a message that names the loops and a point:
// a zero-width spike (a loop running out and back along one line), two loop
// points at the same place, two segments that cross, touch or overlap (other
// than the two segments of one loop point, which meet there only), an outer
// (counter-clockwise) loop inside another domain, and a hole (clockwise loop)
// inside another hole or in no outer loop. What is accepted is a set of simple
// loops that meet nowhere, nested so that each hole lies directly inside an
// outer loop and each outer loop in no loop or directly inside a hole (an
// island). Every decision is exact, on the points as given.
//
// Time: O(n log n) for n points: one sort, and one sweep over the segments
// (Shamos and Hoey's: only segments that are neighbours along the sweep line
// are ever tested, and the first intersection found ends it) that also finds
// the loop directly around each loop, from the segment just below its lowest
// point.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ops/mesher/predicates.hpp"

namespace quenlith::ops::mesher::tri {

// How the messages write a point, in the contour's own coordinates: a loop's
// point (loop, index), and any point of the plane (a crossing).
struct PointText {
  std::function<std::string(std::size_t loop, std::size_t index)> vertex;
  std::function<std::string(const Point2& p)> point;
};

// Per loop: whether it runs counter-clockwise (an outer loop; else a hole), and
// the loop directly around it (-1: none).
struct LoopNesting {
  std::vector<char> ccw;
  std::vector<std::int64_t> parent;
};

// Checks the loops (each of at least 3 points, in loop order) and returns how
// they nest. Throws Error::message, prefixed "triangulate_surface: ", with one
// of: "loop {} has a zero-width spike at {}", "loop {} touches itself at {}",
// "loops {} and {} touch at {}", the same with "crosses itself"/"cross" and
// "overlaps itself"/"overlap" (segments along one line), "no counter-clockwise
// (outer) loop found", "loops {} and {} overlap at {}" (an outer loop inside
// another's domain; the point is the inner loop's first), "a hole (clockwise)
// loop is not contained in any outer loop" and "loop {} lies inside hole {}, in
// no domain, at {}".
LoopNesting check_loops(std::span<const std::vector<Point2>> loops, const PointText& text);

}  // namespace quenlith::ops::mesher::tri
