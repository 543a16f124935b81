// The simple morphological filter (Pingel, Clarke and McBride, 2013) over the points it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "grid/raster.hpp"

namespace lumivex::ground {

struct SmrfSettings {
  double cell = 1.0;       // raster cell size
  double slope = 0.15;     // terrain slope (rise over run) the opening tolerates
  double window = 18.0;    // largest opening radius, in coordinate units
  double threshold = 0.5;  // fixed part of the ground distance threshold
  double scalar = 1.25;    // slope-scaled part of the ground distance threshold
  double cut = 0.0;        // radius of the net opening that removes large buildings (0: none)
  std::size_t max_cells = std::size_t{1} << 25;
  int threads = 0;  // 0: the OpenMP default
  grid::Anchor anchor;  // the raster's cells lie on the grid through it
};

// The filter's intermediate rasters (rows × cols, row 0 at the lowest y) for inspection.
struct SmrfRasters {
  grid::Raster raster;
  std::vector<double> minimum;         // lowest height per cell, empty cells filled
  std::vector<std::uint8_t> low;       // low outlier cells
  std::vector<double> net;             // the minimum opened by the cut (empty without a cut)
  std::vector<std::uint8_t> objects;   // object cells of the progressive opening
  std::vector<double> provisional;     // the surface without low and object cells, filled
};

// 1 for each point whose height lies within threshold + scalar × local slope of the provisional
// surface, else 0. Coordinates must be finite; settings are checked before any work
// (std::invalid_argument). With `rasters`, the intermediate rasters are kept there too.
std::vector<std::uint8_t> smrf_ground(std::span<const double> x, std::span<const double> y,
                                      std::span<const double> z, const SmrfSettings& s,
                                      SmrfRasters* rasters = nullptr);

// The same surface built from points given in parts (the tiles of a large cloud): the raster over
// the bounds of all of them, the lowest point of each cell gathered part by part, then the
// surface settled once and each part's points judged against it. Given the bounds of the whole
// cloud, every point comes out as smrf_ground gives it on the whole. A raster of more than
// max_cells cells, or a bad setting, is refused (std::invalid_argument).
class SmrfSurface {
 public:
  SmrfSurface(const grid::Bounds& b, const SmrfSettings& s);
  // The points whose entry of `take` is set (every point when it is empty).
  void add(std::span<const double> x, std::span<const double> y, std::span<const double> z,
           std::span<const std::uint8_t> take = {});
  // Narrows the raster, before settling, to the grid of bounds `b` when that grid begins at
  // this one's first cell and ends within it, so that points gathered over a box known to hold
  // them (a file header's) give the surface of their own bounds; false, changing nothing,
  // for any other bounds.
  bool cut_to(const grid::Bounds& b);
  void settle(SmrfRasters* rasters = nullptr);
  std::vector<std::uint8_t> ground(std::span<const double> x, std::span<const double> y,
                                   std::span<const double> z) const;
  static void check(const SmrfSettings& s);

 private:
  SmrfSettings s_;
  grid::Raster g_;
  std::vector<double> zmin_, provisional_, slope_;
  bool settled_ = false;
};

// The cells the progressive opening of `surface` (rows × cols, no NaN) marks as objects: a cell
// whose opened height drops by more than slope × cell × radius from one radius to the next,
// for radius 1 to ceil(window / cell). One parallel region.
std::vector<std::uint8_t> progressive_objects(const std::vector<double>& surface, std::int64_t rows,
                                              std::int64_t cols, double cell, double slope,
                                              double window, int threads);

}  // namespace lumivex::ground
