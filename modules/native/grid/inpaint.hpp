// Filling the empty cells of a raster from its filled ones.
#pragma once

#include <vector>

#include "grid/raster.hpp"

namespace lumivex::grid {

// Every NaN cell of `z` gets the mean of the (up to) eight filled cells whose centres lie
// nearest to its centre; a raster without a filled cell is left as it is. Among cells equally
// far, those with the smaller row offset, then the smaller column offset, come first, and the
// eight are summed in that order: a cell's value depends only on the filled cells around it,
// not on where the raster begins or how far it reaches, so a raster cut out of a larger one
// fills alike wherever its eight nearest lie inside it.
void inpaint_nearest(std::vector<double>& z, const Raster& raster, int threads);

}  // namespace lumivex::grid
