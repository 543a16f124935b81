#include "noise/outliers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <string>

#include "common/argument_error.hpp"
#include "grid/raster.hpp"
#include "kdtree/columns.hpp"

namespace lumivex::noise {
namespace {

// Counts the points closer than the radius and stops the search once enough are seen.
class CountWithin {
 public:
  CountWithin(double radius2, std::int64_t enough) : radius2_(radius2), enough_(enough) {}
  std::size_t size() const { return static_cast<std::size_t>(count_); }
  bool full() const { return true; }
  double worstDist() const { return radius2_; }
  bool addPoint(double d2, std::uint32_t) {
    if (d2 < radius2_) ++count_;
    return count_ < enough_;
  }

 private:
  double radius2_;
  std::int64_t enough_;
  std::int64_t count_ = 0;
};

}  // namespace

namespace {

// The k-d tree count, for clouds too sparse over their extent for columns.
std::vector<std::uint8_t> radius_outliers_tree(std::span<const double> x, std::span<const double> y,
                                               std::span<const double> z, double radius, std::int64_t min_k,
                                               int threads) {
  std::vector<std::uint8_t> out(x.size(), 0);
  const kdtree::Columns<3> cols{{x, y, z}};
  const kdtree::Tree<3> tree(3, cols, nanoflann::KDTreeSingleIndexAdaptorParams(kdtree::LEAF_SIZE));
  const double r2 = radius * radius;
  const auto n = static_cast<std::int64_t>(x.size());
#pragma omp parallel for num_threads(grid::team_size(threads, x.size())) schedule(dynamic, 4096)
  for (std::int64_t i = 0; i < n; ++i) {
    // The point finds itself, so an inlier sees min_k + 1.
    CountWithin found(r2, min_k + 1);
    const std::array<double, 3> q{x[i], y[i], z[i]};
    tree.findNeighbors(found, q.data(), nanoflann::SearchParams());
    out[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(found.size()) <= min_k ? 1 : 0;
  }
  return out;
}

// Columns of this many points at least per column on average, or the tree serves.
constexpr double COLUMNS_PER_POINT = 4.0;

}  // namespace

std::vector<std::uint8_t> radius_outliers(std::span<const double> x, std::span<const double> y,
                                          std::span<const double> z, double radius, std::int64_t min_k,
                                          int threads) {
  grid::require_columns(x, y, z);
  grid::require_positive(radius, "radius");
  if (min_k < 1) throw_expected("min_k", "1 以上の整数", std::to_string(min_k));
  std::vector<std::uint8_t> out(x.size(), 0);
  if (x.empty()) return out;
  // Points binned into square columns a little wider than the radius, sorted by height step in
  // each: a point's neighbours lie in the 3 × 3 columns around it, at most one step up or down.
  // The distance is summed as the k-d tree sums it (x, y, then z, query minus point), so the
  // count is the tree's.
  const double cell = radius * (1 + 1e-6);
  const grid::Bounds b = grid::bounds_of(x, y, z, threads);
  const double cols_d = std::floor((b.max_x - b.min_x) / cell) + 1, rows_d = std::floor((b.max_y - b.min_y) / cell) + 1;
  if (!(cols_d * rows_d <= COLUMNS_PER_POINT * static_cast<double>(x.size()) + 1e6) ||
      !((b.max_z - b.min_z) / cell < 1e15)) {
    return radius_outliers_tree(x, y, z, radius, min_k, threads);
  }
  const auto cols = static_cast<std::int64_t>(cols_d), rows = static_cast<std::int64_t>(rows_d);
  const auto n = static_cast<std::int64_t>(x.size());
  const auto ncol = static_cast<std::size_t>(cols * rows);
  std::vector<std::int64_t> start(ncol + 1, 0);
  std::vector<std::uint32_t> column(x.size()), order(x.size());
  std::vector<std::int64_t> step(x.size());
  // The points again in column order, each column by step: neighbours side by side in memory.
  std::vector<double> sx(x.size()), sy(x.size()), sz(x.size());
  std::vector<std::int64_t> sstep(x.size());
  const auto col_of = [&](double v, double lo, std::int64_t count) {
    return std::clamp(static_cast<std::int64_t>(std::floor((v - lo) / cell)), std::int64_t{0}, count - 1);
  };
  const double r2 = radius * radius;
#pragma omp parallel num_threads(grid::team_size(threads, x.size()))
  {
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t c = col_of(y[i], b.min_y, rows) * cols + col_of(x[i], b.min_x, cols);
      column[i] = static_cast<std::uint32_t>(c);
      step[i] = static_cast<std::int64_t>(std::floor((z[i] - b.min_z) / cell));
      std::atomic_ref<std::int64_t>(start[c + 1]).fetch_add(1, std::memory_order_relaxed);
    }
#pragma omp single
    {
      for (std::size_t c = 0; c < ncol; ++c) start[c + 1] += start[c];
    }
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t slot = std::atomic_ref<std::int64_t>(start[column[i]]).fetch_add(1, std::memory_order_relaxed);
      order[static_cast<std::size_t>(slot)] = static_cast<std::uint32_t>(i);
    }
    // start[c] now holds the end of column c, which is the beginning of column c + 1.
#pragma omp for schedule(dynamic, 1024)
    for (std::int64_t c = 0; c < static_cast<std::int64_t>(ncol); ++c) {
      const std::int64_t lo = c == 0 ? 0 : start[c - 1], hi = start[c];
      std::sort(order.data() + lo, order.data() + hi,
                [&](std::uint32_t a, std::uint32_t b2) { return step[a] != step[b2] ? step[a] < step[b2] : a < b2; });
      for (std::int64_t k = lo; k < hi; ++k) {
        const std::uint32_t p = order[static_cast<std::size_t>(k)];
        sx[k] = x[p], sy[k] = y[p], sz[k] = z[p], sstep[k] = step[p];
      }
    }
#pragma omp for schedule(dynamic, 256)
    for (std::int64_t c = 0; c < static_cast<std::int64_t>(ncol); ++c) {
      const std::int64_t lo = c == 0 ? 0 : start[c - 1], hi = start[c];
      if (lo == hi) continue;
      const std::int64_t cx = c % cols, cy = c / cols;
      // The 3 × 3 columns around, each scanned from the first point at most one step below.
      std::array<std::int64_t, 9> from{}, to{};
      int m = 0;
      for (std::int64_t ny = std::max<std::int64_t>(cy - 1, 0); ny <= std::min(cy + 1, rows - 1); ++ny) {
        for (std::int64_t nx = std::max<std::int64_t>(cx - 1, 0); nx <= std::min(cx + 1, cols - 1); ++nx) {
          const std::int64_t k = ny * cols + nx;
          from[m] = k == 0 ? 0 : start[k - 1], to[m] = start[k];
          ++m;
        }
      }
      std::array<std::int64_t, 9> at = from;
      for (std::int64_t i = lo; i < hi; ++i) {
        const std::int64_t s = sstep[i];
        std::int64_t count = 0;
        for (int j = 0; j < m && count <= min_k; ++j) {
          // The points of this column come by step, so the first one in reach only moves up.
          while (at[j] < to[j] && sstep[at[j]] < s - 1) ++at[j];
          for (std::int64_t k = at[j]; k < to[j] && sstep[k] <= s + 1 && count <= min_k; ++k) {
            const double dx = sx[i] - sx[k], dy = sy[i] - sy[k], dz = sz[i] - sz[k];
            double d2 = dx * dx;
            d2 += dy * dy;
            d2 += dz * dz;
            if (d2 < r2) ++count;
          }
        }
        // The point finds itself, so an inlier sees min_k + 1.
        out[order[static_cast<std::size_t>(i)]] = count <= min_k ? 1 : 0;
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> statistical_outliers(std::span<const double> x, std::span<const double> y,
                                               std::span<const double> z, std::int64_t mean_k,
                                               double multiplier, int threads) {
  grid::require_columns(x, y, z);
  if (mean_k < 1) throw_expected("mean_k", "1 以上の整数", std::to_string(mean_k));
  if (!std::isfinite(multiplier)) throw_expected("multiplier", "有限の数", std::to_string(multiplier));
  std::vector<std::uint8_t> out(x.size(), 0);
  if (x.size() < 2) return out;
  const kdtree::Columns<3> cols{{x, y, z}};
  const kdtree::Tree<3> tree(3, cols, nanoflann::KDTreeSingleIndexAdaptorParams(kdtree::LEAF_SIZE));
  const auto n = static_cast<std::int64_t>(x.size());
  const std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(mean_k, n - 1)) + 1;
  std::vector<double> mean_distance(x.size());
#pragma omp parallel num_threads(grid::team_size(threads, x.size()))
  {
    std::vector<std::uint32_t> ids(k);
    std::vector<double> d2(k);
#pragma omp for schedule(dynamic, 4096)
    for (std::int64_t i = 0; i < n; ++i) {
      const std::array<double, 3> q{x[i], y[i], z[i]};
      const std::size_t found = tree.knnSearch(q.data(), k, ids.data(), d2.data());
      double sum = 0;
      for (std::size_t j = 1; j < found; ++j) sum += std::sqrt(d2[j]);  // the first is the point itself
      mean_distance[static_cast<std::size_t>(i)] = sum / static_cast<double>(mean_k);
    }
  }
  // Mean and deviation summed in point order on one thread: the same figures on any team.
  double mean = 0, m2 = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double d = mean_distance[static_cast<std::size_t>(i)] - mean;
    mean += d / static_cast<double>(i + 1);
    m2 += d * (mean_distance[static_cast<std::size_t>(i)] - mean);
  }
  const double limit = mean + multiplier * std::sqrt(m2 / static_cast<double>(n - 1));
  for (std::int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = mean_distance[static_cast<std::size_t>(i)] > limit;
  return out;
}

}  // namespace lumivex::noise
