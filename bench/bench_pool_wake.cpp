// What a short loop of the pool costs after the calling thread has worked
// alone for a while: the volume optimiser plans its queued records in
// batches side by side, with moves applied in turn between them, so each
// batch starts when the pool's threads have been idle for a few hundred
// microseconds. Per gap: a loop of 64 items of 20 us each, in us per loop,
// beside the items' work shared evenly over the pool's threads: by the
// pool's loops, then by a crew held for the run (parallel::with_crew).
//
// Run: build/bench/bench_pool_wake   (taskset -c 0-3 for four threads)
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "parallel/pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Works on the calling thread for `us` microseconds.
void spin_for(double us) {
  const auto start = Clock::now();
  while (micros(start, Clock::now()) < us) {
  }
}

}  // namespace

int main() {
  namespace parallel = quenlith::parallel;
  constexpr int kItems = 64, kLoops = 400;
  constexpr double kItemUs = 20.0;
  const auto threads = static_cast<double>(parallel::max_threads());
  const double even = kItems * kItemUs / std::min<double>(threads, kItems);
  std::printf("%d items of %.0f us on %.0f threads: %.0f us a loop if shared evenly\n", kItems, kItemUs, threads, even);
  // The loops after each gap, each timed from its start to its return.
  const auto timed = [&](const char* by, auto&& loop) {
    for (const double gap : {0.0, 50.0, 300.0, 1000.0}) {
      double total = 0.0;
      for (int k = 0; k < kLoops; ++k) {
        spin_for(gap);
        const auto start = Clock::now();
        loop();
        total += micros(start, Clock::now());
      }
      std::printf("%-6s after %6.0f us alone: %6.0f us a loop (%.0f us over even)\n", by, gap, total / kLoops,
                  total / kLoops - even);
    }
  };
  timed("pool", [&] {
    parallel::for_chunks(kItems, 1, [&](parallel::Index begin, parallel::Index end) {
      for (parallel::Index i = begin; i < end; ++i) spin_for(kItemUs);
    });
  });
  parallel::with_crew([&](parallel::Crew& crew) {
    timed("crew", [&] { crew.for_each(kItems, [&](parallel::Index) { spin_for(kItemUs); }); });
  });
}
