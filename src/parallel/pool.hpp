#pragma once
// The worker pool: chunked parallel loops and reductions over index ranges.
//
// Every loop hands the pool the range [0, n) with a minimum chunk length `min_chunk`
// (values below 1 count as 1). Chunks are made by halving: a range of m items is cut
// into a left part of floor(m / 2) items and a right part of the rest, and a range is
// cut only when its left half would still hold at least `min_chunk` items, so a
// chunk holds between min_chunk and 2 * min_chunk - 1 items (or all of them when
// n < 2 * min_chunk: then the whole range is one chunk).
//
// - `for_chunks`: the pool decides how far it cuts above the minimum (it depends on
//   its threads and on which are idle). Bodies that give each item a result of its
//   own are thus independent of the number of threads.
// - `sum_chunks`: always cut all the way down, whatever the number of threads, and
//   the partial sums combined as left + right at every cut. The grouping of the
//   additions is therefore fixed by n and min_chunk alone, and the sum is
//   bit-identical for 1, 2 or 64 threads.
//
// Errors: a body may throw (Error or anything else). The exception is caught
// in the worker; chunks lying after a failed chunk are skipped once the failure is
// seen, chunks before it still run. When the loop ends, the caller gets the exception
// of the failed chunk with the smallest begin. A body that handles its items in
// increasing order and stops at its first failure therefore reports the failure of
// the lowest failing item, as a plain sequential loop would, for any number of
// threads. Items already updated by other chunks stay updated.
//
// Bodies run on worker threads: they must not touch Python objects, take store or
// interpreter locks, or call the interrupt check (poll it between loops, on the
// calling thread). Loops may nest: a body may itself run a loop of this layer.
#include <cstddef>
#include <memory>
#include <span>

#include "parallel/function_ref.hpp"

namespace quenlith::parallel {

using Index = std::size_t;

// Runs body(begin, end) over contiguous chunks covering [0, n) exactly once, each
// chunk on one thread. Returns when every chunk has finished; rethrows as described
// above. n == 0 calls nothing.
void for_chunks(Index n, Index min_chunk, FunctionRef<void(Index begin, Index end)> body);

// Runs body(item) once for every item of `order` (a permutation of [0, n)),
// each on one thread, and each only after every item that comes before it
// along the edges has returned: the items that wait for item i are
// next[start[i]] .. next[start[i + 1] - 1], and the edges must lead forward
// in `order`. Of the items whose waits are over, a thread that frees up takes
// the one first in `order`. For work in parts that may run side by side
// unless they touch, without waiting for a whole round of parts; with no
// edges, items of very different cost listed largest first make a loop last
// about as long as its largest item or its share of the work. A failure
// is rethrown as by for_chunks (the first in `order`); the items that come
// after it in `order` are then skipped.
void for_each_when_ready(std::span<const Index> order, std::span<const Index> start, std::span<const Index> next,
                         FunctionRef<void(Index item)> body);

// Sum over the fixed chunks of [0, n): part(begin, end) returns the sum of one chunk
// (made by the caller in its own order from whatever start it chooses); the results
// are combined left + right along the fixed halving tree. n == 0 gives -0.0 and calls
// nothing.
double sum_chunks(Index n, Index min_chunk, FunctionRef<double(Index begin, Index end)> part);

// The same fixed tree with another combination: part(begin, end) gives one chunk's
// value, and values are combined as combine(left, right) at every cut. `identity`
// must satisfy combine(identity, v) == v bit for bit; it is the result for n == 0.
// The result depends on n and min_chunk alone, not on the threads.
double reduce_chunks(Index n, Index min_chunk, double identity, FunctionRef<double(Index begin, Index end)> part,
                     double (*combine)(double left, double right));

// Runs f() on the calling thread so that, while the loops it starts wait for their
// chunks, this thread runs only chunks of those loops (and of loops they nest), never
// a chunk of a loop that another thread started. A caller that holds a write guard
// starts its loops this way: otherwise, while it waits, it could pick up another
// caller's chunk that needs the guard it holds, and wait for itself. Exceptions of
// f pass through unchanged.
void isolated(FunctionRef<void()> f);

// A run of many short loops from one thread, with the pool's other threads held
// for it. A loop started by for_chunks wakes threads that went to sleep while the
// caller worked alone, and a wake costs 0.1 to 0.3 ms on a virtual machine: more
// than a loop of a few dozen items of tens of microseconds each. The crew's threads
// stay with the run from its start to its end and wait between its loops awake for
// a while (kCrewSpin), yielding the CPU to any other thread that can run, before
// they sleep.
//
// Items are handed out one at a time, in index order, to whichever thread is free:
// a body that gives each item a result of its own gives the same results on any
// number of threads. A loop of this layer that a body starts runs on that body's
// thread alone (the crew holds the others). A failure is rethrown as by for_chunks:
// the lowest failing item's, the items after it skipped once it is seen.
class Crew {
 public:
  // Runs body(i) for every i in [0, n), on the crew and the calling thread;
  // returns when every item is done. Only the thread that runs with_crew's
  // function calls it.
  void for_each(Index n, FunctionRef<void(Index item)> body);

  struct State;
  explicit Crew(State& state) : state_(state) {}

 private:
  State& state_;
};

// Runs f(crew) on the calling thread with a crew of the pool's other threads (as
// many as are free to join) held until f returns. The loops f starts through the
// pool itself, not through the crew, run on the calling thread alone. A thread
// that waits for its own loop outside `isolated` may join another caller's crew
// and stay until that run ends, so f must not wait for anything such a thread
// may hold (a store guard): the volume optimiser's run reads only its own mesh.
void with_crew(FunctionRef<void(Crew& crew)> f);

// Number of threads a loop started now may use.
Index max_threads();

// Limits the pool to at most `n` threads (n >= 1) while it lives, for every loop of
// the process. With several limits alive the smallest wins. Meant for tests and
// for callers that must run on one thread; not copyable nor movable.
class ThreadLimit {
 public:
  explicit ThreadLimit(Index n);
  ~ThreadLimit();
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlith::parallel
