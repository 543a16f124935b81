// A regular grid laid over the xy extent of a cloud: the cell of a point, the centre of a cell,
// and the refusal of grids too large for memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace lumivex::grid {

struct Bounds {
  double min_x = 0, min_y = 0, min_z = 0, max_x = 0, max_y = 0, max_z = 0;
};

// Bounds of the points (all coordinates must be finite); one parallel reduction.
Bounds bounds_of(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                 int threads);

// A point the lines of a grid pass through. A grid laid over part of a cloud with the anchor of
// the whole cloud's grid (its minimum) has the whole grid's cells; an axis that is not finite
// (the default) leaves the grid to begin at the points' own minimum. `z`, where a filter starts
// from the lowest height (the cloth), stands for the whole cloud's lowest point.
struct Anchor {
  double x = std::numeric_limits<double>::quiet_NaN();
  double y = std::numeric_limits<double>::quiet_NaN();
  double z = std::numeric_limits<double>::quiet_NaN();
};

// `b` with its minimum x and y moved down onto the last grid line of `cell` through `anchor`
// at or below them, and its minimum z down to the anchor's.
Bounds anchored(Bounds b, double cell, const Anchor& anchor);

// Cells of a grid whose lines pass through (origin_x, origin_y); the raster begins at cell
// (first_col, first_row) of that grid. Positions are measured from the origin, so that a
// raster cut out of another on the same origin puts every point in the same cell, to the bit.
struct Raster {
  double origin_x = 0, origin_y = 0, cell = 1;
  std::int64_t cols = 1, rows = 1;
  std::int64_t first_col = 0, first_row = 0;

  std::size_t size() const { return static_cast<std::size_t>(cols * rows); }
  double min_x() const { return origin_x + static_cast<double>(first_col) * cell; }
  double min_y() const { return origin_y + static_cast<double>(first_row) * cell; }
  // A coordinate in cells from the raster's lower edge.
  double cells_x(double x) const { return (x - origin_x) / cell - static_cast<double>(first_col); }
  double cells_y(double y) const { return (y - origin_y) / cell - static_cast<double>(first_row); }
  // Cell column and row of a coordinate, clamped onto the grid.
  std::int64_t col_of(double x) const;
  std::int64_t row_of(double y) const;
  std::size_t index_of(double x, double y) const {
    return static_cast<std::size_t>(row_of(y) * cols + col_of(x));
  }
};

// The grid of `cell` over the bounds: from the points' minimum, or from the last line through
// `anchor` at or below it, to their maximum. A cell that is not a finite positive number, or a
// grid of more than `max_cells` cells, throws std::invalid_argument naming `what` (the option)
// before anything is allocated.
Raster plan_raster(const Bounds& b, double cell, std::size_t max_cells, std::string_view what,
                   const Anchor& anchor = {});

// Refuse a value that is not a finite number > 0, or not a finite number >= 0
// (std::invalid_argument naming `what`).
void require_positive(double value, std::string_view what);
void require_non_negative(double value, std::string_view what);
// Refuses coordinate columns of different lengths, or more points than 32-bit indices address.
void require_columns(std::span<const double> x, std::span<const double> y, std::span<const double> z);

}  // namespace lumivex::grid
