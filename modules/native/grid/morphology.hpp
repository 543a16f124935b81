// Grey-scale morphology on a raster (or a band of its rows) with the diamond (4-neighbour)
// structuring element; cells outside the block are not looked at.
#pragma once

#include <cstdint>
#include <vector>

namespace lumivex::grid {

// out = the minimum of each cell and its four neighbours inside the grid, for the rows
// [first, last) of a rows × cols block (the whole block by default). Runs on the calling thread.
void erode_diamond(const double* in, double* out, std::int64_t rows, std::int64_t cols, std::int64_t first = 0,
                   std::int64_t last = -1);
// out = the maximum of each cell and its four neighbours inside the grid, likewise.
void dilate_diamond(const double* in, double* out, std::int64_t rows, std::int64_t cols, std::int64_t first = 0,
                    std::int64_t last = -1);

// Opens `z` (rows × cols) in place by the diamond of `radius` cells: radius erosions, then radius
// dilations, on bands of rows shared out to one team. The same result on any team.
void open_diamond(std::vector<double>& z, std::int64_t rows, std::int64_t cols, std::int64_t radius, int threads);

}  // namespace lumivex::grid
