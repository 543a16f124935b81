// The cloth simulation filter (Zhang et al., 2016): a cloth dropped onto the upturned cloud.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "grid/raster.hpp"

namespace lumivex::ground {

struct ClothSettings {
  double resolution = 1.0;  // spacing of the cloth's particles
  double threshold = 0.5;   // largest point-to-cloth distance of a ground point
  double hdiff = 0.3;       // height difference that slope smoothing still joins
  double step = 0.65;       // time step of the simulation
  int rigidness = 3;        // constraint strength: 1 steep, 2 relief, 3 flat
  int iterations = 500;     // most simulation steps
  bool smooth = true;       // slope smoothing after the simulation
  std::size_t max_cells = std::size_t{1} << 25;
  int threads = 0;  // 0: the OpenMP default, fewer while other programs keep processors busy
  grid::Anchor anchor;  // the particles lie on the grid through it
};

// 1 for each point within `threshold` of the settled cloth, else 0. The steps, their order and
// their arithmetic follow the authors' library, whose single-threaded run gives the same cloth;
// the constraint sweep runs as a wavefront of rows that keeps its sequential order, so any
// thread count gives it too.
std::vector<std::uint8_t> csf_ground(std::span<const double> x, std::span<const double> y,
                                     std::span<const double> z, const ClothSettings& s);

}  // namespace lumivex::ground
