// Per-block culling: which operations can reach a block of consecutive points,
// decided from the block's bounding box in the kernel's frame. An add or sub lasso
// changes a point only where the point lies in front of the camera, projects inside
// the polygon's rectangle and, where the operation has them, between its depth
// limits. When all eight corners of the box lie in front of the camera, every point
// of the box projects between the corners' extremes (a ratio of affine functions
// with a positive denominator), so a box whose projection misses the rectangle by
// more than a pixel, or lies wholly beyond a depth limit, holds no point the lasso
// changes: skipping the operation on that block changes no class. The pixel margin
// and the depth tolerance absorb the rounding between corner and point: one pixel,
// plus what rounding can add where projection magnifies it (a box next to the eye,
// whose clip w is tiny, is kept whenever rounding could reach the rectangle).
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

// Least screen margin (pixels) around a block's projected rectangle.
inline constexpr double CULL_MARGIN = 1.0;

// keep[j] = 0 for every operation row j that reaches no point of the box, 1
// otherwise; returns whether any operation is kept. Never culled: invert and all
// operations, lassos without a polygon, a box with a non-finite bound or
// projection, a box with a corner on or behind the eye plane.
bool ops_reaching(const FlatGroupsView& flat, const FrameBox& box, std::uint8_t* keep);

// The least and greatest x, y and z of points [a, b), b > a. A NaN or an infinity
// on an axis makes both its bounds NaN: such a box bounds nothing. `odd` sums
// v - v, which stays 0 unless one came by. The simd reductions let the compiler keep
// the running extremes in vector lanes (alone, it may not reorder a minimum of
// doubles), the three axes side by side; inlined into each caller's clone.
template <class T>
[[gnu::always_inline]] inline void range_bounds(const T* X, const T* Y, const T* Z, std::size_t a, std::size_t b,
                                                T lo[3], T hi[3]) {
  T lx = X[a], ly = Y[a], lz = Z[a], hx = X[a], hy = Y[a], hz = Z[a], ox = 0, oy = 0, oz = 0;
#pragma omp simd reduction(min : lx, ly, lz) reduction(max : hx, hy, hz) reduction(+ : ox, oy, oz)
  for (std::size_t i = a; i < b; ++i) {
    lx = X[i] < lx ? X[i] : lx;
    ly = Y[i] < ly ? Y[i] : ly;
    lz = Z[i] < lz ? Z[i] : lz;
    hx = X[i] > hx ? X[i] : hx;
    hy = Y[i] > hy ? Y[i] : hy;
    hz = Z[i] > hz ? Z[i] : hz;
    ox = ox + (X[i] - X[i]);
    oy = oy + (Y[i] - Y[i]);
    oz = oz + (Z[i] - Z[i]);
  }
  lo[0] = lx, lo[1] = ly, lo[2] = lz;
  hi[0] = hx, hi[1] = hy, hi[2] = hz;
  if constexpr (std::numeric_limits<T>::has_quiet_NaN) {
    const T odd[3] = {ox, oy, oz};
    for (int k = 0; k < 3; ++k) {
      if (odd[k] != 0) lo[k] = hi[k] = std::numeric_limits<T>::quiet_NaN();
    }
  }
}

}  // namespace pellisk
