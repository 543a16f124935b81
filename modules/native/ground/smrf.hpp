// The simple morphological filter (Pingel, Clarke and McBride, 2013) over the points it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumivex::ground {

struct SmrfSettings {
  double cell = 1.0;       // raster cell size
  double slope = 0.15;     // terrain slope (rise over run) the opening tolerates
  double window = 18.0;    // largest opening radius, in coordinate units
  double threshold = 0.5;  // fixed part of the ground distance threshold
  double scalar = 1.25;    // slope-scaled part of the ground distance threshold
  std::size_t max_cells = std::size_t{1} << 25;
  int threads = 0;  // 0: the OpenMP default
};

// 1 for each point whose height lies within threshold + scalar × local slope of the provisional
// surface, else 0. Coordinates must be finite; settings are checked before any work
// (std::invalid_argument).
std::vector<std::uint8_t> smrf_ground(std::span<const double> x, std::span<const double> y,
                                      std::span<const double> z, const SmrfSettings& s);

// The cells the progressive opening of `surface` (rows × cols, no NaN) marks as objects: a cell
// whose opened height drops by more than slope × cell × radius from one radius to the next,
// for radius 1 to ceil(window / cell). One parallel region.
std::vector<std::uint8_t> progressive_objects(const std::vector<double>& surface, std::int64_t rows,
                                              std::int64_t cols, double cell, double slope,
                                              double window, int threads);

}  // namespace lumivex::ground
