#include "parallel/pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "parallel/chunk_range.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quenlith::parallel {

namespace {

using detail::ChunkRange;

// The scheduler's own synchronisation lives in the system's oneTBB library, which is
// not built with ThreadSanitizer: under it, each loop states the two orderings it
// relies on, so that our chunks are checked against each other and nothing else.
// The caller's work is ordered before every chunk, every chunk before the loop
// returns; no chunk is ordered after another of the same loop (unless one starts
// a loop of its own before the other begins).
#if defined(__SANITIZE_THREAD__)
// A chunk acquires this on entry, before it reads anything of its loop (even the
// closure it runs): one tag for every loop.
char loop_start_tag;

struct LoopOrder {
  char done = 0;
  // `body` (the closure the chunks run) is made to escape first, so that the
  // compiler cannot move its construction after the release.
  template <class Body>
  void loop_starts(const Body& body) {
    asm volatile("" : : "g"(&body) : "memory");
    __tsan_release(&loop_start_tag);
  }
  static void chunk_begins() { __tsan_acquire(&loop_start_tag); }
  void chunk_ends() { __tsan_release(&done); }
  void loop_returns() { __tsan_acquire(&done); }
};
#else
struct LoopOrder {
  template <class Body>
  void loop_starts(const Body&) {}
  static void chunk_begins() {}
  void chunk_ends() {}
  void loop_returns() {}
};
#endif

// Reductions hand the pool ranges of at least this many minimum chunks.
constexpr Index kSerialChunks = 32;

// The failure of the chunk with the smallest begin seen so far.
class FirstFailure {
 public:
  static constexpr Index kNone = std::numeric_limits<Index>::max();

  // A chunk lying after a known failure cannot change the reported error.
  bool makes_moot(Index begin) const { return begin > first_.load(std::memory_order_relaxed); }

  void record(Index begin, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (begin < first_.load(std::memory_order_relaxed)) {
      error_ = std::move(error);
      first_.store(begin, std::memory_order_relaxed);
    }
  }

  void rethrow_if_any() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::atomic<Index> first_{kNone};
  std::mutex mutex_;
  std::exception_ptr error_;
};

}  // namespace

void for_chunks(Index n, Index min_chunk, FunctionRef<void(Index, Index)> body) {
  if (n == 0) return;
  FirstFailure failure;
  LoopOrder order;
  const auto run = [&](const ChunkRange& chunk) {
    LoopOrder::chunk_begins();
    if (!failure.makes_moot(chunk.begin())) {
      try {
        body(chunk.begin(), chunk.end());
      } catch (...) {
        failure.record(chunk.begin(), std::current_exception());
      }
    }
    order.chunk_ends();
  };
  order.loop_starts(run);
  tbb::parallel_for(ChunkRange(0, n, min_chunk), detail::BodyRef(run));
  order.loop_returns();
  failure.rethrow_if_any();
}

void for_each_when_ready(std::span<const Index> order, std::span<const Index> start, std::span<const Index> next,
                         FunctionRef<void(Index)> body) {
  const Index n = order.size();
  if (n == 0) return;
  std::vector<Index> rank(n);
  for (Index k = 0; k < n; ++k) rank[order[k]] = k;
  std::vector<Index> waiting(n, 0);
  for (const Index item : next) ++waiting[item];
  // The ranks of the items ready and not yet taken, the first on top. Room
  // for all of them from the start: nothing below throws outside a body,
  // where a failure would leave a waiting thread without the items it waits
  // for.
  std::vector<Index> ready;
  ready.reserve(n);
  for (Index k = 0; k < n; ++k)
    if (waiting[order[k]] == 0) ready.push_back(k);
  std::make_heap(ready.begin(), ready.end(), std::greater<>());
  std::mutex mutex;
  std::condition_variable more;
  FirstFailure failure;
  // One call per item: each takes the first ready one, waiting if none is.
  // Some item is always running or ready while any is left (the edges lead
  // forward), so a waiting thread is always woken by one that finishes.
  for_chunks(n, 1, [&](Index begin, Index end) {
    for (Index c = begin; c < end; ++c) {
      Index k;
      {
        std::unique_lock lock(mutex);
        more.wait(lock, [&] { return !ready.empty(); });
        std::pop_heap(ready.begin(), ready.end(), std::greater<>());
        k = ready.back();
        ready.pop_back();
      }
      const Index item = order[k];
      if (!failure.makes_moot(k)) {
        try {
          body(item);
        } catch (...) {
          failure.record(k, std::current_exception());
        }
      }
      bool released = false;
      {
        std::lock_guard lock(mutex);
        for (Index e = start[item]; e < start[item + 1]; ++e)
          if (--waiting[next[e]] == 0) {
            ready.push_back(rank[next[e]]);
            std::push_heap(ready.begin(), ready.end(), std::greater<>());
            released = true;
          }
      }
      if (released) more.notify_all();
    }
  });
  failure.rethrow_if_any();
}

namespace {

// How long a crew's thread waits awake for the next loop before it sleeps:
// longer than the work the calling thread does alone between its loops (the
// volume optimiser's moves and plans in turn, a few hundred microseconds),
// short enough that an idle crew soon gives its threads back.
constexpr auto kCrewSpin = std::chrono::milliseconds(2);
// While awake it looks for the next loop this many times with a pause (some
// tens of microseconds), then yields the CPU between looks. With every CPU
// busy (several processes filling at once, each with a crew of all the CPUs)
// threads that only paused held CPUs the others needed: eight fills of the
// 10^6-cell sphere at once took 6.2-7.5 s against 3.6-4.1 s without a crew;
// yielding, 3.7-4.3 s.
constexpr int kCrewPauses = 256;

// A loop's items claimed at most this many at a time: its length and next
// item share a word with the loop's number.
constexpr Index kCrewItems = 0xffff;

void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

// The run's loops, one at a time. `claims` holds the current loop's number in
// its high half, its length and its next unclaimed item in its low half: a
// thread takes an item by advancing it, so a thread still about a loop that has
// ended can take nothing from the next one (the number no longer matches), and
// reads the length of the loop it claims from (kept apart, the next loop's
// length could be read with the last loop's word, and an item past the end
// claimed). The loop's body and failure are read before the claim and used
// only once it succeeds: the loop cannot end, nor the next one start, while one
// of its items is unclaimed or running.
struct Crew::State {
  std::atomic<std::uint64_t> claims{0};
  std::atomic<const FunctionRef<void(Index)>*> body{nullptr};
  std::atomic<FirstFailure*> failure{nullptr};
  std::atomic<Index> done{0};
  std::atomic<bool> stop{false};
  // Sleepers wait on `bell`, rung at every loop and at the end.
  std::atomic<std::uint32_t> bell{0};
  std::atomic<int> sleepers{0};
#if defined(__SANITIZE_THREAD__)
  char joined = 0, left = 0;
#endif

  static std::uint32_t loop_of(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }

  // Runs the items of loop `loop` this thread can claim.
  void take(std::uint32_t loop) {
    for (;;) {
      std::uint64_t word = claims.load(std::memory_order_acquire);
      if (loop_of(word) != loop) return;
      const Index item = word & 0xffff, n = word >> 16 & 0xffff;
      const FunctionRef<void(Index)>* f = body.load(std::memory_order_relaxed);
      FirstFailure* failed = failure.load(std::memory_order_relaxed);
      if (item >= n) return;
      if (!claims.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) continue;
      if (!failed->makes_moot(item)) {
        try {
          // A body that started a loop must not pick up a crew's task while it waits.
          tbb::this_task_arena::isolate([&] { (*f)(item); });
        } catch (...) {
          failed->record(item, std::current_exception());
        }
      }
      done.fetch_add(1, std::memory_order_release);
    }
  }

  // A crew's thread: the loops as they come, until the run ends.
  void help() {
    std::uint32_t loop = loop_of(claims.load(std::memory_order_acquire));
    take(loop);
    for (;;) {
      auto since = std::chrono::steady_clock::now();
      for (int spins = 0;; ++spins) {
        if (stop.load(std::memory_order_acquire)) return;
        const std::uint32_t now = loop_of(claims.load(std::memory_order_acquire));
        if (now != loop) {
          loop = now;
          break;
        }
        if (spins % 64 == 63 && std::chrono::steady_clock::now() - since > kCrewSpin) {
          sleepers.fetch_add(1);
          const std::uint32_t rung = bell.load();
          if (!stop.load() && loop_of(claims.load()) == loop) bell.wait(rung);
          sleepers.fetch_sub(1);
          since = std::chrono::steady_clock::now();
          spins = 0;
        }
        if (spins < kCrewPauses)
          pause();
        else
          std::this_thread::yield();
      }
      take(loop);
    }
  }

  void ring() {
    bell.fetch_add(1);
    if (sleepers.load() > 0) bell.notify_all();
  }
};

void Crew::for_each(Index n, FunctionRef<void(Index)> body) {
  State& s = state_;
  for (Index start = 0; start < n; start += kCrewItems) {
    const Index count = std::min(n - start, kCrewItems);
    const auto shifted = [&](Index item) { body(start + item); };
    const FunctionRef<void(Index)> part(shifted);
    FirstFailure failure;
    s.body.store(&part, std::memory_order_relaxed);
    s.failure.store(&failure, std::memory_order_relaxed);
    s.done.store(0, std::memory_order_relaxed);
    const std::uint32_t loop = State::loop_of(s.claims.load(std::memory_order_relaxed)) + 1;
    s.claims.store(std::uint64_t{loop} << 32 | std::uint64_t{count} << 16);
    s.ring();
    s.take(loop);
    while (s.done.load(std::memory_order_acquire) < count) pause();
    failure.rethrow_if_any();
  }
}

namespace {

// A crew's helper task. The scheduler copies it into its task on the thread
// that starts the crew and hands the task to a worker inside the library;
// under ThreadSanitizer the read of that copy (the pointer to the state)
// would look raced with the copy, so this frame alone is left out of the
// sanitizer's sight. The crew's work, in State::help and below, is checked.
struct Helper {
  Crew::State* state;
#if defined(__SANITIZE_THREAD__)
  __attribute__((no_sanitize("thread")))
#endif
  void operator()() const {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&state->joined);
#endif
    state->help();
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&state->left);
#endif
  }
};

}  // namespace

void with_crew(FunctionRef<void(Crew&)> f) {
  Crew::State state;
  Crew crew(state);
  const Index helpers = max_threads() - 1;
  if (helpers == 0) {
    f(crew);
    return;
  }
  // The crew's tasks are made and waited for in a region of their own, the
  // run in one within it: the run's loops, while they wait, take none of them
  // (a crew's task would hold the run's thread until the run ends), and the
  // wait at the end takes no other caller's task (it would hold this thread
  // until that caller's run ends).
  tbb::this_task_arena::isolate([&] {
    tbb::task_group group;
#if defined(__SANITIZE_THREAD__)
    // The crew's threads start through the scheduler, whose ordering the
    // sanitizer cannot see: the state is made before any of them reads it,
    // and each is done with it before the run returns.
    __tsan_release(&state.joined);
#endif
    for (Index k = 0; k < helpers; ++k) group.run(Helper{&state});
    const auto end = [&] {
      state.stop.store(true);
      state.ring();
      group.wait();
#if defined(__SANITIZE_THREAD__)
      __tsan_acquire(&state.left);
#endif
    };
    try {
      isolated([&] { f(crew); });
    } catch (...) {
      end();
      throw;
    }
    end();
  });
}

double sum_chunks(Index n, Index min_chunk, FunctionRef<double(Index, Index)> part) {
  // -0.0 is the exact additive identity (x + -0.0 == x for every x, -0.0 and NaN
  // included), so each leaf's value is exactly its part.
  return reduce_chunks(n, min_chunk, -0.0, part, [](double left, double right) { return left + right; });
}

double reduce_chunks(Index n, Index min_chunk, double identity, FunctionRef<double(Index, Index)> part,
                     double (*combine)(double, double)) {
  if (n == 0) return identity;
  FirstFailure failure;
  LoopOrder order;
  // The deterministic reduce splits every divisible range, whatever the number of
  // threads (it runs with a simple partitioner), and joins left and right: the
  // grouping depends only on n and min_chunk. The pool's tasks stop at ranges of
  // kSerialChunks minimum chunks; below that the same halving goes on within the
  // task (a plain recursion, left before right), so the tree is the one a task per
  // chunk would make, without a task per chunk.
  const Index min = std::max<Index>(min_chunk, 1);
  const Index task_min = min > std::numeric_limits<Index>::max() / kSerialChunks ? min : min * kSerialChunks;
  const auto tree = [&](const auto& self, Index begin, Index end) -> double {
    const Index m = end - begin;
    if (m / 2 < min) return part(begin, end);
    const Index mid = begin + m / 2;
    const double left = self(self, begin, mid);
    return combine(left, self(self, mid, end));
  };
  const auto run = [&](const ChunkRange& chunk, double init) -> double {
    LoopOrder::chunk_begins();
    double value = init;
    if (!failure.makes_moot(chunk.begin())) {
      try {
        value = combine(init, tree(tree, chunk.begin(), chunk.end()));
      } catch (...) {
        failure.record(chunk.begin(), std::current_exception());
      }
    }
    order.chunk_ends();
    return value;
  };
  order.loop_starts(run);
  double total = tbb::parallel_deterministic_reduce(ChunkRange(0, n, task_min), identity, run, combine);
  order.loop_returns();
  failure.rethrow_if_any();
  return total;
}

void isolated(FunctionRef<void()> f) {
  tbb::this_task_arena::isolate([&] { f(); });
}

Index max_threads() {
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

struct ThreadLimit::Impl {
  tbb::global_control control;
};

ThreadLimit::ThreadLimit(Index n)
    : impl_(new Impl{tbb::global_control(tbb::global_control::max_allowed_parallelism, std::max<Index>(n, 1))}) {}

ThreadLimit::~ThreadLimit() = default;

}  // namespace quenlith::parallel
