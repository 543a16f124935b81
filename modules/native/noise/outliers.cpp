#include "noise/outliers.hpp"

#include <omp.h>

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

// The occupied columns of a cloud, numbered densely: an open-addressing table of column keys
// (x and y column numbers packed), so that a few points far from the rest (sentinels, strays)
// cost a few entries, not a grid spanning the distance.
class ColumnIndex {
 public:
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

  explicit ColumnIndex(std::size_t columns) {
    std::size_t size = 1024;
    while (size < 2 * columns) size *= 2;
    keys_.assign(size, EMPTY);
    ids_.assign(size, NONE);
  }

  static std::uint64_t key(std::int64_t cx, std::int64_t cy) {
    return (static_cast<std::uint64_t>(cx) << 32) | static_cast<std::uint32_t>(cy);
  }

  // The column's number, a new one for a key not seen yet (one thread at a time).
  std::uint32_t add(std::uint64_t k) {
    std::size_t h = slot(k);
    while (keys_[h] != EMPTY && keys_[h] != k) h = (h + 1) & (keys_.size() - 1);
    if (keys_[h] == EMPTY) keys_[h] = k, ids_[h] = count_++;
    return ids_[h];
  }

  std::uint32_t find(std::uint64_t k) const {
    for (std::size_t h = slot(k);; h = (h + 1) & (keys_.size() - 1)) {
      if (keys_[h] == k) return ids_[h];
      if (keys_[h] == EMPTY) return NONE;
    }
  }

  std::uint32_t count() const { return count_; }

 private:
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};
  std::size_t slot(std::uint64_t k) const { return (k * 0x9E3779B97F4A7C15ULL >> 20) & (keys_.size() - 1); }
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> ids_;
  std::uint32_t count_ = 0;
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
  // Points binned into square columns a little wider than the radius, sorted by height step in
  // each: a point's neighbours lie in the 3 × 3 columns around it, at most one step up or down.
  // The distance is summed as the k-d tree sums it (x, y, then z, query minus point), so the
  // count is the tree's.
  const double cell = radius * (1 + 1e-6);
  const grid::Bounds b = grid::bounds_of(x, y, z, threads);
  if (!(std::max({b.max_x - b.min_x, b.max_y - b.min_y, b.max_z - b.min_z}) / cell < 2e9)) {
    return radius_outliers_tree(x, y, z, radius, min_k, threads);
  }
  const auto n = static_cast<std::int64_t>(x.size());
  const auto number = [&](double v, double lo) { return static_cast<std::int64_t>(std::floor((v - lo) / cell)); };
  std::vector<std::uint64_t> key(x.size());
  std::vector<std::uint32_t> column(x.size()), order(x.size());
  std::vector<std::int64_t> step(x.size());
  ColumnIndex index(0);
  std::vector<std::int64_t> start;
  // The points again in column order, each column by step: neighbours side by side in memory.
  std::vector<double> sx(x.size()), sy(x.size()), sz(x.size());
  std::vector<std::int64_t> sstep(x.size());
  const double r2 = radius * radius;
  const int team = grid::team_size(threads, x.size());
  std::vector<std::vector<std::uint64_t>> seen(static_cast<std::size_t>(team));
#pragma omp parallel num_threads(team)
  {
    // Each thread lists the columns of its share of the points; one thread then numbers them.
    std::vector<std::uint64_t>& mine = seen[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
      key[i] = ColumnIndex::key(number(x[i], b.min_x), number(y[i], b.min_y));
      step[i] = number(z[i], b.min_z);
      if (mine.empty() || mine.back() != key[i]) mine.push_back(key[i]);
    }
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
#pragma omp barrier
#pragma omp single
    {
      std::size_t listed = 0;
      for (const auto& list : seen) listed += list.size();
      index = ColumnIndex(listed);
      for (const auto& list : seen) {
        for (std::uint64_t k : list) index.add(k);
      }
      start.assign(static_cast<std::size_t>(index.count()) + 1, 0);
    }
    std::uint64_t last_key = ~std::uint64_t{0};
    std::uint32_t last = ColumnIndex::NONE;
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
      if (key[i] != last_key) last_key = key[i], last = index.find(key[i]);  // neighbours share columns
      column[i] = last;
      std::atomic_ref<std::int64_t>(start[last + 1]).fetch_add(1, std::memory_order_relaxed);
    }
    const auto ncol = static_cast<std::int64_t>(index.count());
#pragma omp single
    {
      for (std::int64_t c = 0; c < ncol; ++c) start[c + 1] += start[c];
    }
    // Slots within a column are handed out in any order; each column is sorted by (step, point).
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t slot = std::atomic_ref<std::int64_t>(start[column[i]]).fetch_add(1, std::memory_order_relaxed);
      order[static_cast<std::size_t>(slot)] = static_cast<std::uint32_t>(i);
    }
    // start[c] now holds the end of column c, which is the beginning of column c + 1.
#pragma omp for schedule(dynamic, 1024)
    for (std::int64_t c = 0; c < ncol; ++c) {
      const std::int64_t lo = c == 0 ? 0 : start[c - 1], hi = start[c];
      std::sort(order.data() + lo, order.data() + hi,
                [&](std::uint32_t a, std::uint32_t b2) { return step[a] != step[b2] ? step[a] < step[b2] : a < b2; });
      for (std::int64_t k = lo; k < hi; ++k) {
        const std::uint32_t p = order[static_cast<std::size_t>(k)];
        sx[k] = x[p], sy[k] = y[p], sz[k] = z[p], sstep[k] = step[p];
      }
    }
#pragma omp for schedule(dynamic, 256)
    for (std::int64_t c = 0; c < ncol; ++c) {
      const std::int64_t lo = c == 0 ? 0 : start[c - 1], hi = start[c];
      const std::uint64_t k0 = key[order[static_cast<std::size_t>(lo)]];
      const auto cx = static_cast<std::int64_t>(k0 >> 32), cy = static_cast<std::int64_t>(k0 & 0xFFFFFFFFu);
      // The 3 × 3 columns around, nearest first (the count mostly stops within the own
      // column), each scanned from the first point at most one step below.
      static constexpr std::array<std::array<int, 2>, 9> AROUND = {
          {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}}};
      std::array<std::int64_t, 9> from{}, to{};
      int m = 0;
      for (const auto& [ox, oy] : AROUND) {
        const std::int64_t nx = cx + ox, ny = cy + oy;
        if (nx < 0 || ny < 0) continue;
        const std::uint32_t k = index.find(ColumnIndex::key(nx, ny));
        if (k == ColumnIndex::NONE) continue;
        from[m] = k == 0 ? 0 : start[k - 1], to[m] = start[k];
        ++m;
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
