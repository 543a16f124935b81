// The ground model of the tree segmentation: the lowest ground height per square cell, empty
// cells filled from their borders inward, and the points that stand high enough above it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace segment {

inline constexpr float DEM_CELL = 0.5F;
inline constexpr std::uint8_t GROUND_CLASS = 2;
// Never segmented: ground, noise, deleted, duplicate.
inline constexpr std::array<std::uint8_t, 4> SKIP_CLASSES = {2, 7, 64, 65};

// The grid spanned by a cloud; its heights `dem` are nx × ny floats, cell (i, j) at i × ny + j,
// +infinity where no ground lies.
struct GridShape {
  std::int64_t nx = 0;
  std::int64_t ny = 0;
};

// Cell of a float32 coordinate: floor(c / DEM_CELL).
std::int32_t ground_cell(float c);

// The grid spanned by all points (`p`: n × 3, non-negative): largest cell index + 1 per axis.
GridShape ground_shape(std::span<const float> p);

// Lowest ground z per cell.
std::vector<float> ground_minimum(std::span<const float> p, std::span<const std::uint8_t> cls,
                                  GridShape shape);

// Fills empty cells as `passes` rounds of "every empty cell takes the lowest of its four edge
// neighbours as they were before the round" would, in one breadth-first sweep over the rings.
void fill_holes(std::span<float> dem, GridShape shape, std::int64_t passes);

// Ascending indices of points whose class is not skipped and whose height above their cell
// (float32) is strictly greater than `hag`.
std::vector<std::int64_t> candidates(std::span<const float> p, std::span<const std::uint8_t> cls,
                                     std::span<const float> dem, GridShape shape, float hag);

// Height above ground of each voxel centroid (`v`: n × 3), its cell clamped into the grid.
std::vector<double> heights(std::span<const double> v, std::span<const float> dem, GridShape shape);

}  // namespace segment
