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

// The same cloth built from points given in parts (the tiles of a large cloud): the frame over
// the bounds of all of them, the floor gathered part by part, one simulation, then each part's
// points judged against it. Given the bounds and ids of the whole cloud, every point comes out
// as csf_ground gives it on the whole.

// Where the particles lie: BORDER particles beyond the bounds on every side, the cloth starting
// just above the lowest point. A cloth of more than max_cells particles is refused
// (std::invalid_argument).
struct ClothFrame {
  double origin_x = 0, origin_y = 0, step = 1, start = 0;
  std::int64_t width = 0, height = 0;
  std::size_t size() const { return static_cast<std::size_t>(width * height); }
};
ClothFrame cloth_frame(const grid::Bounds& b, const ClothSettings& s);

// The height of the point nearest to each particle, over any number of parts; among points
// equally near, the one with the smaller id wins, as in a scan of the whole cloud in id order.
class ClothFloor {
 public:
  explicit ClothFloor(const ClothFrame& f);
  // Points outside the frame are refused (std::invalid_argument).
  void add(std::span<const double> x, std::span<const double> y, std::span<const double> z,
           std::span<const std::int64_t> ids);
  const ClothFrame& frame() const { return frame_; }
  const std::vector<double>& heights() const { return z_; }  // NaN under a particle without a point

 private:
  template <class Id>
  void gather(std::span<const double> x, std::span<const double> y, std::span<const double> z, Id id);
  friend std::vector<std::uint8_t> csf_ground(std::span<const double>, std::span<const double>,
                                              std::span<const double>, const ClothSettings&);
  ClothFrame frame_;
  std::vector<double> d2_, z_;
  std::vector<std::int64_t> id_;
};

// The settled cloth: the upturned height of every particle.
std::vector<double> settle(const ClothFloor& floor, const ClothSettings& s);

// 1 for each point within `threshold` of the cloth, else 0.
std::vector<std::uint8_t> near_cloth(const ClothFrame& f, const std::vector<double>& cloth, std::span<const double> x,
                                     std::span<const double> y, std::span<const double> z, const ClothSettings& s);

}  // namespace lumivex::ground
