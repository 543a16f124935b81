// How many threads a parallel loop over some work runs on, and which share of it each takes.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace lumivex {

// Fewer items than this per thread cost more to hand out than they save.
inline constexpr std::size_t MIN_SHARE = std::size_t{1} << 15;

// `threads` (0 or less: the runtime's default), but at most one thread per `share` items of
// `work`, and at least one: small inputs stay off busy cores and out of barrier waits.
inline int team_size(int threads, std::size_t work, std::size_t share = MIN_SHARE) {
  const int wanted = threads > 0 ? threads : omp_get_max_threads();
  return static_cast<int>(std::clamp<std::size_t>(work / share, 1, static_cast<std::size_t>(wanted)));
}

// Items [begin, end) of n, cut in order, that the calling thread takes among the team running
// the enclosing parallel region. The runtime may give a region fewer threads than it asks for
// (OMP_THREAD_LIMIT, OMP_DYNAMIC), so blocks are cut by the team it got.
inline std::pair<std::size_t, std::size_t> own_share(std::size_t n) {
  const auto t = static_cast<std::size_t>(omp_get_thread_num()), team = static_cast<std::size_t>(omp_get_num_threads());
  return {n * t / team, n * (t + 1) / team};
}

}  // namespace lumivex
