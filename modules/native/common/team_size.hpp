// How many threads a parallel loop over some work runs on.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>

namespace lumivex {

// Fewer items than this per thread cost more to hand out than they save.
inline constexpr std::size_t MIN_SHARE = std::size_t{1} << 15;

// `threads` (0 or less: the runtime's default), but at most one thread per `share` items of
// `work`, and at least one: small inputs stay off busy cores and out of barrier waits.
inline int team_size(int threads, std::size_t work, std::size_t share = MIN_SHARE) {
  const int wanted = threads > 0 ? threads : omp_get_max_threads();
  return static_cast<int>(std::clamp<std::size_t>(work / share, 1, static_cast<std::size_t>(wanted)));
}

}  // namespace lumivex
