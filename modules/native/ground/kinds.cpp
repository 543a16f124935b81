/*
 * Folds a point's small fields into one integer, its kind, so that work over many points becomes a
 * lookup in a table of KIND_COUNT entries. pair_kinds and point_kinds build the kinds and flag
 * those that occur; kind_values, put_by_kind and kind_boxes index a caller's table by them. Each
 * entry point checks lengths, and ranges where needed, before its main loop, which then indexes
 * unchecked. The checks throw outside the parallel regions, because an exception must not leave an
 * OpenMP region.
 */
#include "ground/kinds.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "common/argument_error.hpp"
#include "common/team_size.hpp"
#include "grid/raster.hpp"

namespace lumivex::ground {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Minima start at +inf and maxima at -inf, so the first point widened in sets both, and merging a
// box that got no points changes nothing.
Box empty_box() { return {INF, INF, INF, -INF, -INF, -INF}; }

// The box's own value stands first in each call: std::min and std::max return their first argument
// when the comparison is false, so a NaN coordinate leaves that side alone.
void widen(Box& b, double x, double y, double z) {
  b[0] = std::min(b[0], x), b[1] = std::min(b[1], y), b[2] = std::min(b[2], z);
  b[3] = std::max(b[3], x), b[4] = std::max(b[4], y), b[5] = std::max(b[5], z);
}

void same_length(std::size_t n, std::size_t m, const char* what) {
  if (m != n) throw_expected(std::string(what) + " の長さ", std::to_string(n), std::to_string(m));
}

// Refuses a kind beyond the tables (a lookup would read outside them).
void require_kinds(std::span<const std::uint32_t> kind, int threads) {
  // Kinds are unsigned, so the largest alone decides; an empty span leaves 0 and passes.
  std::uint32_t most = 0;
#pragma omp parallel for num_threads(team_size(threads, kind.size())) schedule(static) reduction(max : most)
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(kind.size()); ++i) {
    most = std::max(most, kind[static_cast<std::size_t>(i)]);
  }
  if (most >= KIND_COUNT) throw_expected("kind の値", std::to_string(KIND_COUNT) + " 未満", std::to_string(most));
}

// The kinds `kind_of(i)` gives the n points, and which occur.
template <class KindOf>
PointKinds kinds_of(std::size_t n, KindOf kind_of, int threads) {
  // `kind_of` must return less than KIND_COUNT, since its result indexes `present` unchecked
  // below.
  PointKinds k{std::vector<std::uint32_t>(n), std::vector<std::uint8_t>(KIND_COUNT, 0)};
#pragma omp parallel for num_threads(team_size(threads, n)) schedule(static)
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) {
    const std::uint32_t kind = kind_of(static_cast<std::size_t>(i));
    k.kind[static_cast<std::size_t>(i)] = kind;
    // Read before written: a kind's entry is stored once, then only read, by every thread.
    std::atomic_ref<std::uint8_t> seen(k.present[kind]);
    // Two threads may both read 0 and both store 1, which ends the same. Relaxed order is enough:
    // the flag guards no other data, and the loop's closing barrier comes before the return.
    if (!seen.load(std::memory_order_relaxed)) seen.store(1, std::memory_order_relaxed);
  }
  return k;
}

}  // namespace

PointKinds pair_kinds(std::span<const std::uint8_t> cls, std::span<const std::uint8_t> entered, int threads) {
  same_length(cls.size(), entered.size(), "entered");
  // Class 2 that entered as 1 gives 2 | 256 = 258. Two bytes reach at most 65535, below
  // KIND_COUNT, so no range check is needed.
  return kinds_of(cls.size(), [&](std::size_t i) { return cls[i] | std::uint32_t{entered[i]} << 8; }, threads);
}

PointKinds point_kinds(std::span<const std::uint8_t> cls, std::span<const std::uint8_t> number,
                       std::span<const std::uint8_t> count, std::span<const double> x, std::span<const double> y,
                       std::span<const double> z, int threads) {
  const std::size_t n = cls.size();
  same_length(n, number.size(), "number"), same_length(n, count.size(), "count");
  same_length(n, x.size(), "x"), same_length(n, y.size(), "y"), same_length(n, z.size(), "z");
  std::uint8_t most_number = 0, most_count = 0;
#pragma omp parallel for num_threads(team_size(threads, n)) schedule(static) reduction(max : most_number, most_count)
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) {
    const auto at = static_cast<std::size_t>(i);
    most_number = std::max(most_number, number[at]), most_count = std::max(most_count, count[at]);
  }
  // Each field has four bits: a return number of 16 would shift to 4096, the same as a count of 1,
  // and a count of 16 would set the not-finite bit.
  if (most_number > 15) throw_expected("リターン番号", "15 以下", std::to_string(most_number));
  if (most_count > 15) throw_expected("リターン数", "15 以下", std::to_string(most_count));
  return kinds_of(n, [&](std::size_t i) {
    const bool finite = std::isfinite(x[i]) && std::isfinite(y[i]) && std::isfinite(z[i]);
    // Class 2, return 1 of 3, finite: 2 + 256 + 12288 = 12546; a NaN in z adds 65536. The largest
    // value, 131071, is the last entry of the tables.
    return cls[i] | std::uint32_t{number[i]} << 8 | std::uint32_t{count[i]} << 12 | std::uint32_t{!finite} << 16;
  }, threads);
}

std::vector<std::uint8_t> kind_values(std::span<const std::uint32_t> kind, std::span<const std::uint8_t> table,
                                      int threads) {
  same_length(KIND_COUNT, table.size(), "table");
  require_kinds(kind, threads);
  std::vector<std::uint8_t> out(kind.size());
#pragma omp parallel for num_threads(team_size(threads, kind.size())) schedule(static)
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(kind.size()); ++i) {
    out[static_cast<std::size_t>(i)] = table[kind[static_cast<std::size_t>(i)]];
  }
  return out;
}

void put_by_kind(std::span<const std::uint32_t> kind, std::span<const std::uint8_t> table,
                 std::span<const std::int64_t> at, std::span<std::uint8_t> out, int threads) {
  const std::size_t n = kind.size();
  same_length(n, at.size(), "at"), same_length(KIND_COUNT, table.size(), "table");
  require_kinds(kind, threads);
  const int team = team_size(threads, n);
  // The lowest and highest place: either is outside `out` when any is.
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max(), highest = std::numeric_limits<std::int64_t>::min();
#pragma omp parallel for num_threads(team) schedule(static) reduction(min : lowest) reduction(max : highest)
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) {
    lowest = std::min(lowest, at[static_cast<std::size_t>(i)]);
    highest = std::max(highest, at[static_cast<std::size_t>(i)]);
  }
  // Without points the start values stand and neither test trips, even for an empty `out`.
  if (lowest < 0 || highest >= static_cast<std::int64_t>(out.size())) {
    throw_expected("at の値", "0 以上 " + std::to_string(out.size()) + " 未満",
                   std::to_string(lowest < 0 ? lowest : highest));
  }
#pragma omp parallel for num_threads(team) schedule(static)
  // Threads write with no order between them, so the places in `at` must differ from one another.
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) {
    const auto p = static_cast<std::size_t>(i);
    out[static_cast<std::size_t>(at[p])] = table[kind[p]];
  }
}

std::array<Box, 8> kind_boxes(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                              std::span<const std::uint32_t> kind, std::span<const std::uint8_t> groups, int threads) {
  const std::size_t n = kind.size();
  same_length(n, x.size(), "x"), same_length(n, y.size(), "y"), same_length(n, z.size(), "z");
  same_length(KIND_COUNT, groups.size(), "groups");
  require_kinds(kind, threads);
  std::array<Box, 8> boxes;
  boxes.fill(empty_box());
#pragma omp parallel num_threads(team_size(threads, n))
  {
    std::array<Box, 8> mine;
    mine.fill(empty_box());
#pragma omp for schedule(static) nowait
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) {
      const auto at = static_cast<std::size_t>(i);
      // A groups value of 5 (binary 101) widens box 0, skips box 1, widens box 2 and stops, as no
      // bits are left.
      for (std::uint8_t bits = groups[kind[at]], b = 0; bits; bits >>= 1, ++b) {
        if (bits & 1) widen(mine[b], x[at], y[at], z[at]);
      }
    }
    // Minima and maxima: the same boxes whatever order the threads merge in.
#pragma omp critical
    for (std::size_t b = 0; b < 8; ++b) {
      for (std::size_t a = 0; a < 3; ++a) {
        boxes[b][a] = std::min(boxes[b][a], mine[b][a]);
        boxes[b][a + 3] = std::max(boxes[b][a + 3], mine[b][a + 3]);
      }
    }
  }
  return boxes;
}

}  // namespace lumivex::ground
