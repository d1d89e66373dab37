#pragma once
// In-order compaction and gathering in parallel, their results independent
// of the number of threads. Compaction: kept_starts counts the items of
// [0, n) that keep(i) holds per block of fixed length, in parallel, and
// gives each block's first rank (the total last); place_kept then calls
// place(i, k) for every kept item i, k its rank, blocks in parallel. keep
// must give the same answer in both calls. Gathering: gather_in_order, below.
#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "parallel/pool.hpp"

namespace quenlith::parallel {

inline constexpr std::size_t kKeptBlock = 16384;

template <class Keep>
std::vector<std::size_t> kept_starts(std::size_t n, const Keep& keep) {
  const std::size_t blocks = (n + kKeptBlock - 1) / kKeptBlock;
  std::vector<std::size_t> start(blocks + 1, 0);
  for_chunks(blocks, 1, [&](Index begin, Index end) {
    for (Index b = begin; b < end; ++b) {
      std::size_t count = 0;
      for (std::size_t i = b * kKeptBlock; i < std::min(n, (b + 1) * kKeptBlock); ++i) count += keep(i) ? 1 : 0;
      start[b + 1] = count;
    }
  });
  for (std::size_t b = 0; b < blocks; ++b) start[b + 1] += start[b];
  return start;
}

template <class Keep, class Place>
void place_kept(std::size_t n, const Keep& keep, std::span<const std::size_t> start, const Place& place) {
  for_chunks(start.size() - 1, 1, [&](Index begin, Index end) {
    for (Index b = begin; b < end; ++b) {
      std::size_t k = start[b];
      for (std::size_t i = b * kKeptBlock; i < std::min(n, (b + 1) * kKeptBlock); ++i)
        if (keep(i)) place(i, k++);
    }
  });
}

// In-order gathering in parallel, in one pass: fill(i, out) appends item
// i's outputs to out (a vector of T); the result holds every item's outputs
// in item order, whatever the threads, and `from`, when given, each item's
// first place in it (n + 1 entries, the last the total). The items go in
// blocks of `block`, each block's outputs in a vector of its own.
template <class T, class Fill>
std::vector<T> gather_in_order(std::size_t n, std::size_t block, const Fill& fill,
                               std::vector<std::size_t>* from = nullptr) {
  const std::size_t blocks = (n + block - 1) / block;
  std::vector<std::vector<T>> parts(blocks);
  std::vector<std::size_t> ends(from ? n : 0);  // per item: the end of its outputs in its block
  for_chunks(blocks, 1, [&](Index begin, Index end) {
    for (Index b = begin; b < end; ++b)
      for (std::size_t i = b * block; i < std::min(n, (b + 1) * block); ++i) {
        fill(i, parts[b]);
        if (from) ends[i] = parts[b].size();
      }
  });
  std::size_t total = 0;
  for (const std::vector<T>& part : parts) total += part.size();
  std::vector<T> out;
  out.reserve(total);
  if (from) from->assign(n + 1, 0);
  for (std::size_t b = 0; b < blocks; ++b) {
    if (from)
      for (std::size_t i = b * block; i < std::min(n, (b + 1) * block); ++i) (*from)[i + 1] = out.size() + ends[i];
    out.insert(out.end(), parts[b].begin(), parts[b].end());
  }
  return out;
}

}  // namespace quenlith::parallel
