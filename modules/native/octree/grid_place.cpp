/*
 * Gives each point one 64-bit key for its x, y tile, clipped to the grid.
 */
#include "octree/grid_place.hpp"

namespace lumivex::octree {

void tile_keys(const double* x, const double* y, std::size_t n, double origin_x, double origin_y,
               double length, std::int64_t ntiles, std::int64_t* keys) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t ix = grid_cell(x[i], origin_x, length, ntiles);
    const std::int64_t iy = grid_cell(y[i], origin_y, length, ntiles);
    // Sorts by ix, then iy, while ntiles ≤ 2^31; ix = 1, iy = 2 gives 4294967298.
    keys[i] = (ix << 32) ^ (iy & 0xffffffff);
  }
}

}  // namespace lumivex::octree
