#include "ground/smrf.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/argument_error.hpp"
#include "common/team_size.hpp"
#include "grid/inpaint.hpp"
#include "grid/morphology.hpp"
#include "grid/raster.hpp"

namespace lumivex::ground {
namespace {

using grid::Raster;

// Whether point i is one of those `take` sets (every point when it is empty).
bool taken(std::span<const std::uint8_t> take, std::int64_t i) {
  return take.empty() || take[static_cast<std::size_t>(i)] != 0;
}

void require_take(std::span<const std::uint8_t> take, std::size_t n) {
  if (!take.empty() && take.size() != n) throw_expected("take の長さ", std::to_string(n), std::to_string(take.size()));
}

// Lowest height per cell of the points taken, into `low` (infinite where no point falls yet).
void lower_cells(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                 std::span<const std::uint8_t> take, const Raster& raster, std::vector<double>& low, int threads) {
  const auto n = static_cast<std::int64_t>(x.size());
#pragma omp parallel num_threads(team_size(threads, x.size()))
  {
    if (omp_get_num_threads() == 1) {  // alone: no need to pay for atomic updates
      for (std::int64_t i = 0; i < n; ++i) {
        if (!taken(take, i)) continue;
        double& cell = low[raster.index_of(x[i], y[i])];
        cell = std::min(cell, z[i]);
      }
    } else {
#pragma omp for schedule(static)
      for (std::int64_t i = 0; i < n; ++i) {
        if (!taken(take, i)) continue;
        std::atomic_ref<double> cell(low[raster.index_of(x[i], y[i])]);
        double seen = cell.load(std::memory_order_relaxed);
        while (z[i] < seen && !cell.compare_exchange_weak(seen, z[i], std::memory_order_relaxed)) {
        }
      }
    }
  }
}

// Height of the surface at (x, y), interpolated bilinearly between cell centres.
double surface_at(const std::vector<double>& s, const Raster& g, double x, double y) {
  const auto axis = [](double t, std::int64_t count, std::int64_t& i0, std::int64_t& i1) {
    const double f = std::floor(t);
    i0 = std::clamp(static_cast<std::int64_t>(std::max(f, -1.0)), std::int64_t{0}, count - 1);
    i1 = std::min(i0 + 1, count - 1);
    return std::clamp(t - static_cast<double>(i0), 0.0, 1.0);
  };
  std::int64_t c0, c1, r0, r1;
  const double tx = axis(g.cells_x(x) - 0.5, g.cols, c0, c1);
  const double ty = axis(g.cells_y(y) - 0.5, g.rows, r0, r1);
  const auto at = [&](std::int64_t r, std::int64_t c) { return s[static_cast<std::size_t>(r * g.cols + c)]; };
  const double bottom = at(r0, c0) + (at(r0, c1) - at(r0, c0)) * tx;
  const double top = at(r1, c0) + (at(r1, c1) - at(r1, c0)) * tx;
  return bottom + (top - bottom) * ty;
}

// Gradient magnitude (rise over run) of each cell: central differences inside the grid,
// one-sided at its edges, 0 along an axis one cell long.
std::vector<double> slope_of(const std::vector<double>& s, const Raster& g, int threads) {
  std::vector<double> out(s.size());
  const auto diff = [&](std::int64_t lo, std::int64_t hi, std::size_t a, std::size_t b) {
    return hi > lo ? (s[b] - s[a]) / (static_cast<double>(hi - lo) * g.cell) : 0.0;
  };
#pragma omp parallel for num_threads(team_size(threads, s.size())) schedule(static)
  for (std::int64_t r = 0; r < g.rows; ++r) {
    for (std::int64_t c = 0; c < g.cols; ++c) {
      const std::int64_t cl = std::max<std::int64_t>(c - 1, 0), ch = std::min(c + 1, g.cols - 1);
      const std::int64_t rl = std::max<std::int64_t>(r - 1, 0), rh = std::min(r + 1, g.rows - 1);
      const double gx = diff(cl, ch, static_cast<std::size_t>(r * g.cols + cl), static_cast<std::size_t>(r * g.cols + ch));
      const double gy = diff(rl, rh, static_cast<std::size_t>(rl * g.cols + c), static_cast<std::size_t>(rh * g.cols + c));
      out[static_cast<std::size_t>(r * g.cols + c)] = std::sqrt(gx * gx + gy * gy);
    }
  }
  return out;
}

// A length in whole cells (rounded up), at most the grid's rows + columns: a diamond that wide
// already reaches every cell from every other, so a larger one changes nothing.
std::int64_t radius_cells(double length, std::int64_t rows, std::int64_t cols, double cell) {
  return static_cast<std::int64_t>(std::min(std::ceil(length / cell), static_cast<double>(rows + cols)));
}
std::int64_t radius_cells(double length, const Raster& g) { return radius_cells(length, g.rows, g.cols, g.cell); }

}  // namespace

std::vector<std::uint8_t> progressive_objects(const std::vector<double>& surface, std::int64_t rows,
                                              std::int64_t cols, double cell, double slope,
                                              double window, int threads) {
  const std::int64_t max_radius = radius_cells(window, rows, cols, cell);
  // A cell's flag depends on the cells within 2 × max_radius rows (erosion, then dilation):
  // each thread opens its own band of rows with that many rows of margin on either side, so
  // the flags are those of the whole grid on any team, and no pass waits for another thread.
  const std::int64_t margin = 2 * max_radius;
  std::vector<std::uint8_t> objects(surface.size(), 0);
#pragma omp parallel num_threads(team_size(threads, surface.size()))
  {
    const std::int64_t team = omp_get_num_threads(), me = omp_get_thread_num();
    const std::int64_t first = rows * me / team, last = rows * (me + 1) / team;
    const std::int64_t lo = std::max<std::int64_t>(first - margin, 0), hi = std::min(last + margin, rows);
    const auto size = static_cast<std::size_t>((hi - lo) * cols);
    const double* band = surface.data() + lo * cols;
    std::vector<double> previous(band, band + size), erosion(band, band + size), spare(size), opening(size),
        scratch(size);
    std::vector<std::uint8_t> flags(size, 0);
    double* prev = previous.data();
    double* eroded = erosion.data();
    double* free_ = spare.data();
    double* open = opening.data();
    double* tmp = scratch.data();
    for (std::int64_t radius = 1; radius <= max_radius && first < last; ++radius) {
      grid::erode_diamond(eroded, free_, hi - lo, cols);
      std::swap(eroded, free_);
      // The opening of this radius: the erosion (already radius deep) dilated radius times.
      grid::dilate_diamond(eroded, open, hi - lo, cols);
      for (std::int64_t k = 1; k < radius; ++k) {
        grid::dilate_diamond(open, tmp, hi - lo, cols);
        std::swap(open, tmp);
      }
      const double threshold = slope * cell * static_cast<double>(radius);
      for (std::size_t i = 0; i < size; ++i) {
        if (prev[i] - open[i] > threshold) flags[i] = 1;
      }
      std::swap(prev, open);
    }
    std::copy(flags.begin() + (first - lo) * cols, flags.begin() + (last - lo) * cols,
              objects.begin() + first * cols);
  }
  return objects;
}

SmrfSurface::SmrfSurface(const grid::Bounds& b, const SmrfSettings& s)
    : s_(s), g_((check(s), grid::plan_raster(b, s.cell, s.max_cells, "cell", s.anchor))),
      zmin_(g_.size(), std::numeric_limits<double>::infinity()) {}

void SmrfSurface::check(const SmrfSettings& s) {
  grid::require_positive(s.cell, "cell");
  grid::require_positive(s.window, "window");
  grid::require_non_negative(s.slope, "slope");
  grid::require_non_negative(s.threshold, "threshold");
  grid::require_non_negative(s.scalar, "scalar");
  grid::require_non_negative(s.cut, "cut");
}

void SmrfSurface::add(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                      std::span<const std::uint8_t> take) {
  grid::require_columns(x, y, z);
  require_take(take, x.size());
  lower_cells(x, y, z, take, g_, zmin_, s_.threads);
}

bool SmrfSurface::cut_to(const grid::Bounds& b) {
  if (settled_) throw_expected("SMRF の面", "settle の前", "settle の後");
  Raster r;
  try {
    r = grid::plan_raster(b, s_.cell, s_.max_cells, "cell", s_.anchor);
  } catch (const std::invalid_argument&) {
    return false;  // bounds far beyond this raster
  }
  // The same grid lines (to the bit) and the same first cell: every point keeps its cell.
  if (r.origin_x != g_.origin_x || r.origin_y != g_.origin_y || r.first_col != g_.first_col ||
      r.first_row != g_.first_row || r.cols > g_.cols || r.rows > g_.rows) {
    return false;
  }
  std::vector<double> zmin(r.size());
  for (std::int64_t row = 0; row < r.rows; ++row) {
    const auto from = zmin_.begin() + row * g_.cols;
    std::copy(from, from + r.cols, zmin.begin() + row * r.cols);
  }
  g_ = r;
  zmin_ = std::move(zmin);
  return true;
}

void SmrfSurface::settle(SmrfRasters* rasters) {
  const Raster& g = g_;
  std::vector<double> zmin = std::move(zmin_);
  for (double& v : zmin) {
    if (v == std::numeric_limits<double>::infinity()) v = std::numeric_limits<double>::quiet_NaN();
  }
  grid::inpaint_nearest(zmin, g, s_.threads);

  std::vector<double> negated(zmin.size());
  std::transform(zmin.begin(), zmin.end(), negated.begin(), [](double v) { return -v; });
  // Low outliers: the same opening on the upturned surface, slope 5, one cell deep.
  const std::vector<std::uint8_t> low = progressive_objects(negated, g.rows, g.cols, g.cell, 5.0, 1.0, s_.threads);
  // Net cutting: the minimum, its low outliers filled from around them, opened by a diamond
  // of `cut`: what stands on less than that radius (a large building) is taken off it.
  std::vector<double> net;
  if (s_.cut > 0) {
    net = zmin;
    for (std::size_t i = 0; i < net.size(); ++i) {
      if (low[i]) net[i] = std::numeric_limits<double>::quiet_NaN();
    }
    grid::inpaint_nearest(net, g, s_.threads);
    if (std::isnan(net[0])) net = zmin;  // every cell was a low outlier
    grid::open_diamond(net, g.rows, g.cols, radius_cells(s_.cut, g), s_.threads);
  }
  const std::vector<double>& surface = net.empty() ? zmin : net;
  const std::vector<std::uint8_t> objects =
      progressive_objects(surface, g.rows, g.cols, g.cell, s_.slope, s_.window, s_.threads);

  provisional_ = surface;
  for (std::size_t i = 0; i < provisional_.size(); ++i) {
    if (low[i] || objects[i]) provisional_[i] = std::numeric_limits<double>::quiet_NaN();
  }
  grid::inpaint_nearest(provisional_, g, s_.threads);
  if (rasters) *rasters = {g, zmin, low, net, objects, provisional_};
  // Every cell an object leaves nothing to compare with: no point is ground.
  if (!std::isnan(provisional_[0])) slope_ = slope_of(provisional_, g, s_.threads);
  settled_ = true;
}

std::vector<std::uint8_t> SmrfSurface::ground(std::span<const double> x, std::span<const double> y,
                                              std::span<const double> z) const {
  grid::require_columns(x, y, z);
  if (!settled_) throw_expected("SMRF の面", "settle の後", "settle の前");
  std::vector<std::uint8_t> ground(x.size(), 0);
  if (slope_.empty()) return ground;
  const Raster& g = g_;
  const auto n = static_cast<std::int64_t>(x.size());
#pragma omp parallel for num_threads(team_size(s_.threads, x.size())) schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    const double surface_z = surface_at(provisional_, g, x[i], y[i]);
    const double allowed = s_.threshold + s_.scalar * slope_[g.index_of(x[i], y[i])];
    ground[static_cast<std::size_t>(i)] = std::fabs(z[i] - surface_z) <= allowed ? 1 : 0;
  }
  return ground;
}

std::vector<std::uint8_t> smrf_ground(std::span<const double> x, std::span<const double> y,
                                      std::span<const double> z, const SmrfSettings& s, SmrfRasters* rasters) {
  grid::require_columns(x, y, z);
  SmrfSurface::check(s);
  if (x.empty()) return {};
  SmrfSurface surface(grid::bounds_of(x, y, z, s.threads), s);
  surface.add(x, y, z);
  surface.settle(rasters);
  return surface.ground(x, y, z);
}

}  // namespace lumivex::ground
