// How many threads a parallel loop over `work` points runs on.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>

namespace lumivex::spill {

// Fewer points than this per thread cost more to hand out than they save.
inline constexpr std::size_t MIN_SHARE = 1 << 15;

// `threads` (0 or less: OpenMP's default), but never more than the work can feed, and at least 1.
inline int team_size(int threads, std::size_t work) {
  const int asked = threads > 0 ? threads : omp_get_max_threads();
  const auto fed = static_cast<int>(std::min<std::size_t>(work / MIN_SHARE + 1, 1 << 16));
  return std::max(1, std::min(asked, fed));
}

}  // namespace lumivex::spill
