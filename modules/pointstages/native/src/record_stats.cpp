/*
 * Gathers extremes and counts over many points in parallel, from raw records in record_stats and
 * from one strided column of doubles in column_bounds. Both work alike: each thread fills private
 * results over the tasks it draws, then folds them into the shared ones inside a critical section,
 * so the inner loops need no locking.
 */
#include "record_stats.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace pointstages {
namespace {

// Points per parallel task: enough that scheduling costs nothing.
constexpr std::size_t kTask = 1 << 16;

// Starts from values that change nothing when merged, so a thread that drew no task can be merged
// like the others.
RecordStats empty_stats() {
  RecordStats s{};
  s.lows.fill(std::numeric_limits<std::int32_t>::max());
  s.highs.fill(std::numeric_limits<std::int32_t>::min());
  return s;
}

// The caller has to hold the critical section, since into is shared by the team.
void merge(RecordStats& into, const RecordStats& part) {
  for (int k = 0; k < 3; ++k) {
    into.lows[k] = std::min(into.lows[k], part.lows[k]);
    into.highs[k] = std::max(into.highs[k], part.highs[k]);
  }
  for (std::size_t r = 0; r < into.returns.size(); ++r) into.returns[r] += part.returns[r];
}

}  // namespace

RecordStats record_stats(const std::uint8_t* records, std::size_t rec_len, std::size_t n, ReturnField returns,
                         int threads) {
  RecordStats total = empty_stats();
  const std::size_t tasks = (n + kTask - 1) / kTask;
#pragma omp parallel num_threads(threads > 0 ? threads : omp_get_max_threads())
  {
    RecordStats own = empty_stats();
#pragma omp for schedule(dynamic) nowait
    for (std::size_t t = 0; t < tasks; ++t) {
      const std::size_t stop = std::min(n, (t + 1) * kTask);
      for (std::size_t i = t * kTask; i < stop; ++i) {
        const std::uint8_t* r = records + i * rec_len;
        std::int32_t xyz[3];
        // Copied out because a record may start at an unaligned address; rec_len has to be at
        // least 12 for this read.
        std::memcpy(xyz, r, sizeof xyz);
        for (int k = 0; k < 3; ++k) {
          own.lows[k] = std::min(own.lows[k], xyz[k]);
          own.highs[k] = std::max(own.highs[k], xyz[k]);
        }
        // The masked and shifted value indexes 16 counters, so the mask and shift must leave at
        // most 15. With mask 0x38 and low 3, a byte of 0x51 counts under return 2.
        ++own.returns[(r[returns.byte] & returns.mask) >> returns.low];
      }
    }
#pragma omp critical
    merge(total, own);
  }
  return total;
}

// With no values the result is (+infinity, -infinity), the starting bounds.
std::pair<double, double> column_bounds(const std::uint8_t* first, std::ptrdiff_t stride, std::size_t n, int threads) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  bool nan = false;
  const std::size_t tasks = (n + kTask - 1) / kTask;
#pragma omp parallel num_threads(threads > 0 ? threads : omp_get_max_threads())
  {
    double own_lo = lo, own_hi = hi;
    bool own_nan = false;
#pragma omp for schedule(dynamic) nowait
    for (std::size_t t = 0; t < tasks; ++t) {
      const std::size_t stop = std::min(n, (t + 1) * kTask);
      for (std::size_t i = t * kTask; i < stop; ++i) {
        double v;
        // The index is made signed before multiplying, so a negative stride, as in a reversed
        // numpy view, walks backwards from first.
        std::memcpy(&v, first + static_cast<std::ptrdiff_t>(i) * stride, sizeof v);
        // NaN needs its own flag: it compares false with everything, so the min and max below
        // would simply pass over it.
        own_nan = own_nan || std::isnan(v);
        own_lo = std::min(own_lo, v);
        own_hi = std::max(own_hi, v);
      }
    }
#pragma omp critical
    {
      lo = std::min(lo, own_lo);
      hi = std::max(hi, own_hi);
      nan = nan || own_nan;
    }
  }
  if (nan) return {std::nan(""), std::nan("")};
  return {lo, hi};
}

}  // namespace pointstages
