// Where a coordinate falls on a regular division of one axis: the one formula that the
// octree descent and the build's tile splitter share, so that a tile at level k holds
// exactly the points of the depth-k nodes above it.
#pragma once

#include <cstdint>
#include <cstddef>

namespace lumivex::octree {

// (v − lo) / width: the place of v in cells of `width` counted from `lo`. Kept a plain
// division (no reciprocal, no fused multiply-add) so that every caller rounds alike.
inline double grid_quotient(double v, double lo, double width) { return (v - lo) / width; }

// floor(grid_quotient) clipped to 0 … cells − 1. Compared as doubles, so a value far
// outside (or NaN) is never converted out of the integer range; NaN gives cell 0.
inline std::int64_t grid_cell(double v, double lo, double width, std::int64_t cells) {
  const double q = grid_quotient(v, lo, width);
  if (q >= static_cast<double>(cells - 1)) return cells - 1;
  if (q >= 1.0) return static_cast<std::int64_t>(q);  // truncation is the floor here
  return 0;
}

}  // namespace lumivex::octree
