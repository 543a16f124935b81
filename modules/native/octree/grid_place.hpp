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

// The tile (ix, iy) of each of n points on an ntiles × ntiles grid of square tiles
// `length` wide from (origin_x, origin_y), as one key ix · 2^32 xor (iy mod 2^32), which
// sorts like (ix, iy). With origin = the root cube's minimum and length = its side / 2^k,
// tile (ix, iy) is the column of the depth-k nodes (k, ix, iy, ·).
void tile_keys(const double* x, const double* y, std::size_t n, double origin_x, double origin_y,
               double length, std::int64_t ntiles, std::int64_t* keys);

}  // namespace lumivex::octree
