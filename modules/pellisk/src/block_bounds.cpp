/*
 * Computes the least and greatest coordinate per axis for each block of consecutive points.
 * block_bounds splits the blocks among threads and calls bounds_of_block once per axis. That picks
 * a clone for the processor and runs the inlined bounds_of loop. Threads share only the read-only
 * inputs and write separate rows of lo and hi.
 */
#include "block_bounds.hpp"

#include <algorithm>
#include <limits>

namespace pellisk {

namespace {

// Independent lanes, each its own running minimum and maximum, so that the loop
// vectorises (a single running minimum of doubles would not: the compiler may not
// reorder it); the lanes are merged at the end.
constexpr int LANES = 8;

// Needs a < b, since v[a] is read first. With a = 0 and b = 19, two rounds of eight cover 0 to 15,
// and the tail puts 16 to 18 into lane 0.
template <class T>
[[gnu::always_inline]] inline void bounds_of(const T* v, std::size_t a, std::size_t b, T& lo, T& hi) {
  T least[LANES];
  T greatest[LANES];
  bool nan[LANES];
  for (int l = 0; l < LANES; ++l) {
    // Seeding each lane with a real element keeps lanes that see no other data harmless in the
    // merge.
    least[l] = greatest[l] = v[a];
    nan[l] = false;
  }
  std::size_t i = a;
  for (; i + LANES <= b; i += LANES) {
    for (int l = 0; l < LANES; ++l) {
      const T x = v[i + static_cast<std::size_t>(l)];
      least[l] = x < least[l] ? x : least[l];
      greatest[l] = x > greatest[l] ? x : greatest[l];
      // Comparisons with NaN are false, so the minimum and maximum skip it silently; x != x
      // catches it. For integers this is never true.
      nan[l] = nan[l] | (x != x);
    }
  }
  for (; i < b; ++i) {
    least[0] = v[i] < least[0] ? v[i] : least[0];
    greatest[0] = v[i] > greatest[0] ? v[i] : greatest[0];
    nan[0] = nan[0] | (v[i] != v[i]);
  }
  bool any_nan = false;
  for (int l = 0; l < LANES; ++l) {
    least[0] = least[l] < least[0] ? least[l] : least[0];
    greatest[0] = greatest[l] > greatest[0] ? greatest[l] : greatest[0];
    any_nan = any_nan || nan[l];
  }
  if constexpr (std::numeric_limits<T>::has_quiet_NaN) {
    if (any_nan) least[0] = greatest[0] = std::numeric_limits<T>::quiet_NaN();  // a NaN makes both NaN
  }
  lo = least[0];
  hi = greatest[0];
}

// One clone per instruction set, as the evaluator's.
[[gnu::target_clones("avx512f", "avx2", "default")]] void bounds_of_block(const double* v, std::size_t a,
                                                                         std::size_t b, double& lo, double& hi) {
  // bounds_of is forced inline so that its loop is compiled for each clone's instruction set.
  bounds_of(v, a, b, lo, hi);
}

[[gnu::target_clones("avx512f", "avx2", "default")]] void bounds_of_block(const std::int32_t* v, std::size_t a,
                                                                         std::size_t b, std::int32_t& lo,
                                                                         std::int32_t& hi) {
  bounds_of(v, a, b, lo, hi);
}

}  // namespace

template <class T>
void block_bounds(const T* X, const T* Y, const T* Z, std::size_t n, std::size_t block, T* lo, T* hi,
                  std::int32_t nthreads) {
  // Rounds up, so a short last block gets its own row: n = 10 and block = 4 give 3 rows, the last
  // with 2 points.
  const auto rows = static_cast<std::int64_t>((n + block - 1) / block);
  // Without points there is no row, and the thread count below would become 0, which OpenMP does
  // not allow.
  if (rows == 0) return;
  const int threads = static_cast<int>(std::min<std::int64_t>(nthreads, rows));
#pragma omp parallel for num_threads(threads) schedule(dynamic, 4)
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::size_t a = static_cast<std::size_t>(r) * block;
    const std::size_t b = std::min(n, a + block);
    const std::size_t at = static_cast<std::size_t>(r) * 3;
    bounds_of_block(X, a, b, lo[at], hi[at]);
    bounds_of_block(Y, a, b, lo[at + 1], hi[at + 1]);
    bounds_of_block(Z, a, b, lo[at + 2], hi[at + 2]);
  }
}

// The template body is visible only here, so other sources can link against just these two types.
template void block_bounds<double>(const double*, const double*, const double*, std::size_t, std::size_t,
                                   double*, double*, std::int32_t);
template void block_bounds<std::int32_t>(const std::int32_t*, const std::int32_t*, const std::int32_t*,
                                         std::size_t, std::size_t, std::int32_t*, std::int32_t*,
                                         std::int32_t);

}  // namespace pellisk
