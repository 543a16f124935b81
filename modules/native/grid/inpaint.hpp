// Filling the empty cells of a raster from its filled ones.
#pragma once

#include <vector>

#include "grid/raster.hpp"

namespace lumivex::grid {

// Every NaN cell of `z` gets the mean of the (up to) eight filled cells whose centres lie
// nearest to its centre; a raster without a filled cell is left as it is. Deterministic: the
// neighbours come from one k-d tree in a fixed order and each cell is filled independently.
void inpaint_nearest(std::vector<double>& z, const Raster& raster, int threads);

}  // namespace lumivex::grid
