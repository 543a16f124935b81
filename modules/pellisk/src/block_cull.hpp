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

// The least and greatest of v[a, b), b > a, in independent lanes so that the loop
// vectorises (one running minimum of doubles would not: the compiler may not
// reorder it); a NaN among them makes both NaN. Inlined into each caller's clone.
template <class T>
[[gnu::always_inline]] inline void range_bounds(const T* v, std::size_t a, std::size_t b, T& lo, T& hi) {
  constexpr int LANES = 8;
  T least[LANES];
  T greatest[LANES];
  bool nan[LANES];
  for (int l = 0; l < LANES; ++l) {
    least[l] = greatest[l] = v[a];
    nan[l] = false;
  }
  std::size_t i = a;
  for (; i + LANES <= b; i += LANES) {
    for (int l = 0; l < LANES; ++l) {
      const T x = v[i + static_cast<std::size_t>(l)];
      least[l] = x < least[l] ? x : least[l];
      greatest[l] = x > greatest[l] ? x : greatest[l];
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
    if (any_nan) least[0] = greatest[0] = std::numeric_limits<T>::quiet_NaN();
  }
  lo = least[0];
  hi = greatest[0];
}

}  // namespace pellisk
