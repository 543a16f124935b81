#include "noise/outliers.hpp"

#include <array>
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

std::vector<std::uint8_t> radius_outliers(std::span<const double> x, std::span<const double> y,
                                          std::span<const double> z, double radius, std::int64_t min_k,
                                          int threads) {
  grid::require_columns(x, y, z);
  grid::require_positive(radius, "radius");
  if (min_k < 1) throw_expected("min_k", "1 以上の整数", std::to_string(min_k));
  std::vector<std::uint8_t> out(x.size(), 0);
  if (x.empty()) return out;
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
