// Extended local minimum: the points far below the rest of their cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "grid/raster.hpp"

namespace lumivex::noise {

struct ElmSettings {
  double cell = 10.0;      // cell size of the grid the points are binned into
  double threshold = 1.0;  // height gap above which the lower point is marked
  std::size_t max_cells = std::size_t{1} << 25;
  int threads = 0;  // 0: the OpenMP default
  grid::Anchor anchor;  // the cells lie on the grid through it
};

// 1 for each marked point: in every cell the points are taken from the lowest up, and a point
// is marked while the next one up lies more than `threshold` above it (equal heights in point
// order). Coordinates must be finite.
std::vector<std::uint8_t> elm_low(std::span<const double> x, std::span<const double> y,
                                  std::span<const double> z, const ElmSettings& s);

}  // namespace lumivex::noise
