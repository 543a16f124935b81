/*
 * Lays a regular grid over a cloud and finds the cell of a coordinate. The bounds of the points go
 * into the planning step, which fixes origin, first cell and size; lookups then count cells from
 * that origin and clamp to the raster. An anchor replaces the points' own minimum as origin, axis
 * by axis where it is finite. Bad arguments are refused by exception.
 */
#include "grid/raster.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/argument_error.hpp"
#include "common/team_size.hpp"

namespace lumivex::grid {

void require_positive(double value, std::string_view what) {
  if (!(std::isfinite(value) && value > 0)) {
    throw_expected(what, "有限の正の数", std::to_string(value));
  }
}

void require_non_negative(double value, std::string_view what) {
  if (!(std::isfinite(value) && value >= 0)) {
    throw_expected(what, "有限の 0 以上の数", std::to_string(value));
  }
}

void require_columns(std::span<const double> x, std::span<const double> y, std::span<const double> z) {
  if (y.size() != x.size() || z.size() != x.size()) {
    throw_expected("x, y, z の長さ", "同じ長さ",
                   std::to_string(x.size()) + ", " + std::to_string(y.size()) + ", " + std::to_string(z.size()));
  }
  if (x.size() > 0xFFFFFFFFu) throw_expected("点数", "2^32 以下", std::to_string(x.size()));
}

Bounds bounds_of(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                 int threads) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Without points these infinities come back unchanged, an inverted box that plan_raster refuses,
  // since its cell count is then NaN or infinite.
  double lx = inf, ly = inf, lz = inf, hx = -inf, hy = -inf, hz = -inf;
  const auto n = static_cast<std::int64_t>(x.size());
#pragma omp parallel for num_threads(team_size(threads, x.size())) schedule(static) \
    reduction(min : lx, ly, lz) reduction(max : hx, hy, hz)
  for (std::int64_t i = 0; i < n; ++i) {
    lx = std::min(lx, x[i]), hx = std::max(hx, x[i]);
    ly = std::min(ly, y[i]), hy = std::max(hy, y[i]);
    lz = std::min(lz, z[i]), hz = std::max(hz, z[i]);
  }
  return {lx, ly, lz, hx, hy, hz};
}

Bounds anchored(Bounds b, double cell, const Anchor& anchor) {
  // floor rounds down on either side of the anchor: with cell 2 and minimum 5, an anchor at 0
  // gives 4, and one at 10 gives 10 - 3 * 2 = 4.
  if (std::isfinite(anchor.x)) b.min_x = anchor.x + std::floor((b.min_x - anchor.x) / cell) * cell;
  if (std::isfinite(anchor.y)) b.min_y = anchor.y + std::floor((b.min_y - anchor.y) / cell) * cell;
  if (std::isfinite(anchor.z)) b.min_z = std::min(b.min_z, anchor.z);
  return b;
}

std::int64_t Raster::col_of(double x) const {
  // Floored before first_col is taken off, so the cell does not depend on where the raster begins.
  // With origin 0, cell 2, first_col 3 and 4 columns, x = 9 gives 4 - 3 = 1, and x = 20 gives 7,
  // clamped to 3.
  const double c = std::floor((x - origin_x) / cell) - static_cast<double>(first_col);
  return c <= 0 ? 0 : std::min(static_cast<std::int64_t>(c), cols - 1);
}

std::int64_t Raster::row_of(double y) const {
  const double r = std::floor((y - origin_y) / cell) - static_cast<double>(first_row);
  return r <= 0 ? 0 : std::min(static_cast<std::int64_t>(r), rows - 1);
}

Raster plan_raster(const Bounds& b, double cell, std::size_t max_cells, std::string_view what, const Anchor& anchor) {
  require_positive(cell, what);
  const double ox = std::isfinite(anchor.x) ? anchor.x : b.min_x;
  const double oy = std::isfinite(anchor.y) ? anchor.y : b.min_y;
  // Counted in double first: a wide cloud at a small cell must not overflow the integer count.
  const double first_col = std::floor((b.min_x - ox) / cell), first_row = std::floor((b.min_y - oy) / cell);
  // The 1 counts the cell holding the maximum: from 5 to 9 at cell 2 and origin 0, 4 - 2 + 1 = 3
  // columns.
  const double cols = std::floor((b.max_x - ox) / cell) - first_col + 1;
  const double rows = std::floor((b.max_y - oy) / cell) - first_row + 1;
  // Written as negated comparisons so that NaN is refused too. The second keeps the first indices
  // within int64 for the casts below.
  if (!(cols * rows <= static_cast<double>(max_cells)) || !(std::fabs(first_col) + std::fabs(first_row) < 0x1p62)) {
    throw_expected(std::string(what) + " の格子", std::to_string(max_cells) + " セル以下",
                   std::to_string(cols) + " × " + std::to_string(rows) + " セル");
  }
  return {ox, oy, cell, static_cast<std::int64_t>(cols), static_cast<std::int64_t>(rows),
          static_cast<std::int64_t>(first_col), static_cast<std::int64_t>(first_row)};
}

}  // namespace lumivex::grid
