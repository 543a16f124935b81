/*
 * Builds a raster of ground heights and measures points against it. The calls build on one
 * another: ground_shape sizes the grid, ground_minimum drops the ground points into it, fill_holes
 * spreads heights into empty cells in place, and candidates and heights subtract the result. No
 * state is kept between calls, so the same GridShape has to accompany the raster throughout.
 */
#include "ground_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace segment {
namespace {

// Infinity is the neutral start for std::min, so the first height to reach a cell replaces it
// without a special case.
constexpr float EMPTY = std::numeric_limits<float>::infinity();

bool skipped(std::uint8_t c) { return std::find(SKIP_CLASSES.begin(), SKIP_CLASSES.end(), c) != SKIP_CLASSES.end(); }

}  // namespace

std::int32_t ground_cell(float c) { return static_cast<std::int32_t>(std::floor(c / DEM_CELL)); }

GridShape ground_shape(std::span<const float> p) {
  // Starting at -1 makes an empty cloud a 0 × 0 grid.
  std::int32_t max_i = -1;
  std::int32_t max_j = -1;
  for (std::size_t k = 0; k < p.size() / 3; ++k) {
    max_i = std::max(max_i, ground_cell(p[3 * k]));
    max_j = std::max(max_j, ground_cell(p[3 * k + 1]));
  }
  return {std::int64_t{max_i} + 1, std::int64_t{max_j} + 1};
}

std::vector<float> ground_minimum(std::span<const float> p, std::span<const std::uint8_t> cls,
                                  GridShape shape) {
  std::vector<float> dem(static_cast<std::size_t>(shape.nx * shape.ny), EMPTY);
  for (std::size_t k = 0; k < cls.size(); ++k) {
    if (cls[k] != GROUND_CLASS) continue;
    // The index is not bounds-checked: the points must lie inside the grid that `shape` describes.
    const std::int64_t cell = std::int64_t{ground_cell(p[3 * k])} * shape.ny + ground_cell(p[3 * k + 1]);
    dem[cell] = std::min(dem[cell], p[3 * k + 2]);
  }
  return dem;
}

void fill_holes(std::span<float> dem, GridShape shape, std::int64_t passes) {
  const std::int64_t nx = shape.nx;
  const std::int64_t ny = shape.ny;
  // A cell filled in round r takes the lowest of its neighbours filled before round r, which
  // are exactly those of ring r - 1: rounds become rings of a breadth-first sweep.
  std::vector<std::uint8_t> known(dem.size());
  std::vector<std::int64_t> ring;
  for (std::size_t c = 0; c < dem.size(); ++c) {
    known[c] = dem[c] != EMPTY;
    if (known[c]) ring.push_back(static_cast<std::int64_t>(c));
  }
  std::vector<std::int64_t> next;
  for (std::int64_t round = 0; round < passes && !ring.empty(); ++round) {
    next.clear();
    for (const std::int64_t c : ring) {
      const std::int64_t i = c / ny;
      const std::int64_t j = c % ny;
      // -1 stands for a neighbour beyond the grid edge, so the first column does not wrap into the
      // previous row.
      const std::int64_t around[4] = {i > 0 ? c - ny : -1, i + 1 < nx ? c + ny : -1, j > 0 ? c - 1 : -1,
                                      j + 1 < ny ? c + 1 : -1};
      for (const std::int64_t t : around) {
        if (t < 0 || known[t] == 1) continue;
        if (known[t] == 0) {
          known[t] = 2;  // reached this round; its value is final once the ring is done
          next.push_back(t);
        }
        dem[t] = std::min(dem[t], dem[c]);
      }
    }
    // Marked known only now, so that several cells of the ring could lower the same target. With
    // two passes the row 4, ∞, ∞, ∞, 1 becomes 4, 4, ∞, 1, 1 and then 4, 4, 1, 1, 1.
    for (const std::int64_t t : next) known[t] = 1;
    ring.swap(next);
  }
}

std::vector<std::int64_t> candidates(std::span<const float> p, std::span<const std::uint8_t> cls,
                                     std::span<const float> dem, GridShape shape, float hag) {
  std::vector<std::int64_t> idx;
  for (std::size_t k = 0; k < cls.size(); ++k) {
    if (skipped(cls[k])) continue;
    const std::int64_t cell = std::int64_t{ground_cell(p[3 * k])} * shape.ny + ground_cell(p[3 * k + 1]);
    const float height = p[3 * k + 2] - dem[cell];
    // Over a cell still at infinity the height is minus infinity, so the point is dropped.
    if (height > hag) idx.push_back(static_cast<std::int64_t>(k));
  }
  return idx;
}

std::vector<double> heights(std::span<const double> v, std::span<const float> dem, GridShape shape) {
  const std::size_t n = v.size() / 3;
  std::vector<double> h(n);
  for (std::size_t k = 0; k < n; ++k) {
    // 0.5 is DEM_CELL as a double; the two have to change together. The clamp needs at least one
    // cell per axis.
    const auto i = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(v[3 * k] / 0.5)), 0, shape.nx - 1);
    const auto j = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(v[3 * k + 1] / 0.5)), 0, shape.ny - 1);
    h[k] = v[3 * k + 2] - static_cast<double>(dem[i * shape.ny + j]);
  }
  return h;
}

}  // namespace segment
