// Grey-scale morphology on a raster with the diamond (4-neighbour) structuring element.
// The passes are OpenMP work-sharing loops: called inside a parallel region they split the rows
// over its team (and end with its barrier); called outside one they run on the calling thread.
#pragma once

#include <cstdint>

namespace lumivex::grid {

// out = the minimum of each cell and its four neighbours inside the grid.
void erode_diamond(const double* in, double* out, std::int64_t rows, std::int64_t cols);
// out = the maximum of each cell and its four neighbours inside the grid.
void dilate_diamond(const double* in, double* out, std::int64_t rows, std::int64_t cols);

}  // namespace lumivex::grid
