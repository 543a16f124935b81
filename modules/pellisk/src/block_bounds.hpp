// The bounding box of every block of consecutive points, read on all threads: what
// the edit route's culling projects through each operation's camera.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pellisk {

// Row r of lo and hi (three values each: x, y, z) holds the least and greatest
// value of points [r * block, (r + 1) * block) on each axis; a NaN among them makes
// both bounds of that axis NaN. lo and hi hold 3 * ceil(n / block) values; block >= 1.
template <class T>
void block_bounds(const T* X, const T* Y, const T* Z, std::size_t n, std::size_t block, T* lo, T* hi,
                  std::int32_t nthreads);

}  // namespace pellisk
