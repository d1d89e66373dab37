#pragma once
// The up-front check of a contour's loops: that they bound proper domains, how
// they group into domains, and where a loop point lies on a segment.
//
// Accepted: loops that meet only at isolated points, through one shared node
// (the same node id in several loops) or where a point of one loop lies on a
// segment of a loop (its own or another), and such that the domain, the region
// of winding number 1, lies on the left of every segment and outside on its
// right (so the winding number is 0 or 1 everywhere). A point on a segment
// splits it: every meeting then becomes a shared point of the loops.
// A loop may also pass twice through one place by two of its own nodes, when
// each side of the domain there is bounded by one of them.
//
// Refused, each with a message that names the loops and a point: a zero-width
// spike (a loop running out and back along one line), a repeated point (two
// consecutive points at one place), distinct nodes of different loops at one
// place (a mesh could not tell which its cells should use), two segments that
// cross or overlap along a length (at a shared point too: two passes through it
// that cross), a loop that passes through itself by two nodes where one side of
// the domain is bounded by both, an outer (counter-clockwise) loop inside
// another domain, and a hole (clockwise loop) inside another hole or in no outer
// loop. Every decision is exact, on the points as given.
//
// Time: O(n log n) for n points and points on segments: one sort, and one sweep
// over the segments (Shamos and Hoey's: only segments that are neighbours along
// the sweep line are ever tested, and the first crossing found ends it). The
// sweep splits a segment where a point lies on it when it reaches that point,
// keeps the winding number above each segment (from the one below), joins the
// loops that bound one face of the domain, and finds the loop directly around
// each loop from the segment just below its lowest point.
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

// The order of the directions from p to a and to b, counter-clockwise from +x
// (+x itself first): -1, 0 or 1 as a's comes before, with or after b's. Exact.
int compare_around(const Point2& p, const Point2& a, const Point2& b);

// A point of a loop, by loop and index.
struct LoopPoint {
  std::uint32_t loop, index;
};

// What the check found. Per loop: whether it runs counter-clockwise at its
// lowest point (an outer loop; else a hole), the loop directly around it (-1:
// none; meaningful for loops that touch nothing), its domain (loops bound one
// domain when they bound one connected face of it, or faces bound alike by
// one loop; numbered from 0, in no particular order), and for each of its
// segments the points lying on it, in the segment's direction (`split_first`
// holds loop l's first entry of `split_at` for segment i at split_first[l][i],
// one more entry per loop; empty rows when nothing touches). `touching`: some
// place holds several loop points, or a point lies on a segment.
struct LoopNesting {
  std::vector<char> ccw;
  std::vector<std::int64_t> parent;
  std::vector<std::uint32_t> domain;
  std::vector<std::vector<std::uint32_t>> split_first;
  std::vector<LoopPoint> split_at;
  bool touching = false;
};

// Checks the loops (each of at least 3 points, in loop order; `nodes` their
// node ids, same shape) and returns how they nest. Throws Error::message,
// prefixed "triangulate_surface: ", with one of: "loop {} has a zero-width
// spike at {}", "loop {} has a repeated point at {}", "loops {} and {} touch at
// {} through distinct nodes {} and {}: merge them (merge_nodes)", "loop {}
// touches itself at {} through distinct nodes {} and {}: give it as two loops
// that share one node there", "loops {} and {} cross at {}" (or "loop {}
// crosses itself at {}"), the same with "overlap"/"overlaps itself" (segments
// along one line), "no counter-clockwise (outer) loop found", "loops {} and {}
// overlap at {}" (an outer loop inside another's domain), "a hole (clockwise)
// loop is not contained in any outer loop", "loop {} lies inside hole {}, in no
// domain, at {}" and "loop {} lies in no domain at {}".
LoopNesting check_loops(std::span<const std::vector<Point2>> loops, std::span<const std::vector<std::uint32_t>> nodes,
                        const PointText& text);

}  // namespace quenlith::ops::mesher::tri
