// Grey-scale morphology on a raster (or a band of its rows) with the diamond (4-neighbour)
// structuring element; cells outside the block are not looked at. Each call runs on the calling
// thread: callers split large grids into bands themselves.
#pragma once

#include <cstdint>

namespace lumivex::grid {

// out = the minimum of each cell and its four neighbours inside the grid.
void erode_diamond(const double* in, double* out, std::int64_t rows, std::int64_t cols);
// out = the maximum of each cell and its four neighbours inside the grid.
void dilate_diamond(const double* in, double* out, std::int64_t rows, std::int64_t cols);

}  // namespace lumivex::grid
