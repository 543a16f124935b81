// Per-block culling: which operations can reach a block of consecutive points,
// decided from the block's bounding box in the kernel's frame. An add or sub lasso
// changes a point only where the point lies in front of the camera, projects inside
// the polygon's rectangle and, where the operation has them, between its depth
// limits. When all eight corners of the box lie in front of the camera, every point
// of the box projects between the corners' extremes (a ratio of affine functions
// with a positive denominator), so a box whose projection misses the rectangle by
// more than a pixel, or lies wholly beyond a depth limit, holds no point the lasso
// changes: skipping the operation on that block changes no class. The pixel margin
// and the depth tolerance absorb the rounding between corner and point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "flat_groups.hpp"

namespace pellisk {

// Least and greatest coordinate per axis (x, y, z) of a block, origin-relative.
struct FrameBox {
  double lo[3];
  double hi[3];
};

// Screen margin (pixels) around a block's projected rectangle.
inline constexpr double CULL_MARGIN = 1.0;

// keep[j] = 0 for every operation row j that reaches no point of the box, 1
// otherwise; returns whether any operation is kept. Never culled: invert and all
// operations, lassos without a polygon, a box with a non-finite bound or
// projection, a box with a corner on or behind the eye plane.
bool ops_reaching(const FlatGroupsView& flat, const FrameBox& box, std::uint8_t* keep);

// The least and greatest of v[a, b), b > a. A NaN or an infinity among them makes
// both NaN: such a box bounds nothing. `odd` sums x - x, which stays 0 unless one
// came by. The simd reductions let the compiler keep several running extremes in
// vector lanes (alone, it may not reorder a minimum of doubles); inlined into each
// caller's clone.
template <class T>
[[gnu::always_inline]] inline void range_bounds(const T* v, std::size_t a, std::size_t b, T& lo, T& hi) {
  T least = v[a], greatest = v[a], odd = 0;
#pragma omp simd reduction(min : least) reduction(max : greatest) reduction(+ : odd)
  for (std::size_t i = a; i < b; ++i) {
    least = v[i] < least ? v[i] : least;
    greatest = v[i] > greatest ? v[i] : greatest;
    odd = odd + (v[i] - v[i]);
  }
  if constexpr (std::numeric_limits<T>::has_quiet_NaN) {
    if (odd != 0) least = greatest = std::numeric_limits<T>::quiet_NaN();
  }
  lo = least;
  hi = greatest;
}

}  // namespace pellisk
