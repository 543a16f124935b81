#include "block_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pellisk {

namespace {

template <class T>
void bounds_of(const T* v, std::size_t a, std::size_t b, T& lo, T& hi) {
  T least = v[a];
  T greatest = v[a];
  bool nan = false;
  for (std::size_t i = a; i < b; ++i) {
    least = v[i] < least ? v[i] : least;
    greatest = v[i] > greatest ? v[i] : greatest;
    if constexpr (std::numeric_limits<T>::has_quiet_NaN) nan |= std::isnan(v[i]);
  }
  if constexpr (std::numeric_limits<T>::has_quiet_NaN) {
    if (nan) least = greatest = std::numeric_limits<T>::quiet_NaN();
  }
  lo = least;
  hi = greatest;
}

}  // namespace

template <class T>
void block_bounds(const T* X, const T* Y, const T* Z, std::size_t n, std::size_t block, T* lo, T* hi,
                  std::int32_t nthreads) {
  const auto rows = static_cast<std::int64_t>((n + block - 1) / block);
  if (rows == 0) return;
  const int threads = static_cast<int>(std::min<std::int64_t>(nthreads, rows));
#pragma omp parallel for num_threads(threads) schedule(dynamic, 4)
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::size_t a = static_cast<std::size_t>(r) * block;
    const std::size_t b = std::min(n, a + block);
    const std::size_t at = static_cast<std::size_t>(r) * 3;
    bounds_of(X, a, b, lo[at], hi[at]);
    bounds_of(Y, a, b, lo[at + 1], hi[at + 1]);
    bounds_of(Z, a, b, lo[at + 2], hi[at + 2]);
  }
}

template void block_bounds<double>(const double*, const double*, const double*, std::size_t, std::size_t,
                                   double*, double*, std::int32_t);
template void block_bounds<std::int32_t>(const std::int32_t*, const std::int32_t*, const std::int32_t*,
                                         std::size_t, std::size_t, std::int32_t*, std::int32_t*,
                                         std::int32_t);

}  // namespace pellisk
