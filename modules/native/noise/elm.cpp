/*
 * Bins points into grid cells with a parallel counting sort, then walks each cell from its lowest
 * point up, marking points until a gap no longer exceeds the threshold. One array, start, carries
 * the work: first counts, then where each cell begins, then where it ends. The barrier closing
 * each shared loop keeps these stages apart.
 */
#include "noise/elm.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "common/argument_error.hpp"
#include "common/team_size.hpp"
#include "grid/raster.hpp"

namespace lumivex::noise {

std::vector<std::uint8_t> elm_low(std::span<const double> x, std::span<const double> y,
                                  std::span<const double> z, const ElmSettings& s) {
  grid::require_columns(x, y, z);
  grid::require_positive(s.cell, "cell");
  grid::require_non_negative(s.threshold, "threshold");
  std::vector<std::uint8_t> marked(x.size(), 0);
  // Comes after the checks, so bad settings are refused for an empty cloud too.
  if (x.empty()) return marked;
  const grid::Raster g = grid::plan_raster(grid::bounds_of(x, y, z, s.threads), s.cell, s.max_cells, "cell", s.anchor);
  const auto n = static_cast<std::int64_t>(x.size());
  std::vector<std::uint32_t> cell_of(x.size());
  std::vector<std::int64_t> start(g.size() + 1, 0);
  std::vector<std::uint32_t> order(x.size());
#pragma omp parallel num_threads(team_size(s.threads, x.size()))
  {
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
      const std::size_t c = g.index_of(x[i], y[i]);
      cell_of[i] = static_cast<std::uint32_t>(c);
      std::atomic_ref<std::int64_t>(start[c + 1]).fetch_add(1, std::memory_order_relaxed);
    }
#pragma omp single
    {
      // Counts of 2, 0 and 3 sit in start as 0, 2, 0, 3 and become 0, 2, 2, 5.
      for (std::size_t c = 0; c < g.size(); ++c) start[c + 1] += start[c];
    }
    // Slots within a cell are handed out in any order; each cell is sorted by (z, point) below.
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t slot = std::atomic_ref<std::int64_t>(start[cell_of[i]]).fetch_add(1, std::memory_order_relaxed);
      order[static_cast<std::size_t>(slot)] = static_cast<std::uint32_t>(i);
    }
    // start[c] now holds the end of cell c, which is the beginning of cell c + 1.
#pragma omp for schedule(dynamic, 256)
    for (std::int64_t c = 0; c < static_cast<std::int64_t>(g.size()); ++c) {
      const std::int64_t lo = c == 0 ? 0 : start[c - 1], hi = start[c];
      if (hi - lo < 2) continue;
      auto* first = order.data() + lo;
      auto* last = order.data() + hi;
      // Without the tie on point number, the order of equal heights could depend on which thread
      // claimed its slot first.
      std::sort(first, last, [&](std::uint32_t a, std::uint32_t b) { return z[a] != z[b] ? z[a] < z[b] : a < b; });
      // Equal heights have a gap of 0, so two points sharing the lowest height end the walk
      // unmarked.
      for (auto* p = first; p + 1 < last && z[p[1]] - z[p[0]] > s.threshold; ++p) marked[*p] = 1;
    }
  }
  return marked;
}

}  // namespace lumivex::noise
