#include "noise/outliers.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "common/argument_error.hpp"
#include "common/scratch_mapping.hpp"
#include "common/team_size.hpp"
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
#pragma omp parallel for num_threads(team_size(threads, x.size())) schedule(dynamic, 4096)
  for (std::int64_t i = 0; i < n; ++i) {
    // The point finds itself, so an inlier sees min_k + 1.
    CountWithin found(r2, min_k + 1);
    const std::array<double, 3> q{x[i], y[i], z[i]};
    tree.findNeighbors(found, q.data(), nanoflann::SearchParams());
    out[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(found.size()) <= min_k ? 1 : 0;
  }
  return out;
}

// A hash of a column key whose low and high halves both mix every bit of it: the low bits
// pick the bucket, the high bits the slot within the bucket's table.
std::uint64_t mix(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDULL;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ULL;
  return k ^ (k >> 33);
}

std::uint64_t column_key(std::int64_t cx, std::int64_t cy) {
  return (static_cast<std::uint64_t>(cx) << 32) | static_cast<std::uint32_t>(cy);
}

// The occupied columns of one bucket (the columns whose keys hash to it): their keys in the
// order first met, an open-addressing table of their numbers, and where each column's points
// begin within the bucket's share of the points. A few points far from the rest (sentinels,
// strays) cost a few entries, not a grid spanning the distance.
struct BucketColumns {
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
  std::vector<std::uint64_t> keys;
  std::vector<std::uint32_t> slots;
  std::vector<std::uint32_t> start;  // keys.size() + 1 entries

  static std::uint32_t probe(std::span<std::uint32_t> table, std::span<const std::uint64_t> keys, std::uint64_t k,
                             std::uint64_t h) {
    const std::size_t mask = table.size() - 1;
    for (std::size_t s = (h >> 32) & mask;; s = (s + 1) & mask) {
      if (table[s] == NONE || keys[table[s]] == k) return static_cast<std::uint32_t>(s);
    }
  }

  // The table for keys.size() columns, at most half full.
  void index() {
    std::size_t size = 4;
    while (size < 2 * keys.size()) size *= 2;
    slots.assign(size, NONE);
    for (std::uint32_t c = 0; c < keys.size(); ++c) slots[probe(slots, keys, keys[c], mix(keys[c]))] = c;
  }

  std::uint32_t find(std::uint64_t k, std::uint64_t h) const {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t s = (h >> 32) & mask;; s = (s + 1) & mask) {
      if (slots[s] == NONE) return NONE;
      if (keys[slots[s]] == k) return slots[s];
    }
  }
};

// A point in its bucket, sorted there into its column by height step.
struct Entry {
  double x, y, z;
  std::int32_t step;
  std::uint32_t point;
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
  if (!(std::max({b.max_x - b.min_x, b.max_y - b.min_y, b.max_z - b.min_z}) / cell < 2e9) ||
      x.size() > std::numeric_limits<std::uint32_t>::max()) {
    return radius_outliers_tree(x, y, z, radius, min_k, threads);
  }
  const auto number = [&](double v, double lo) { return static_cast<std::int64_t>(std::floor((v - lo) / cell)); };
  const auto key_of = [&](double px, double py) { return column_key(number(px, b.min_x), number(py, b.min_y)); };
  // Columns are shared out among buckets by hash, some 2,000 points a bucket; each bucket is then
  // numbered, counted and sorted by one thread on its own, and its points scanned by one thread.
  std::size_t nbuckets = 1;
  while (nbuckets < x.size() / 2048 && nbuckets < (1u << 16)) nbuckets *= 2;
  const std::uint64_t bucket_mask = nbuckets - 1;
  const int team = team_size(threads, x.size());
  // The points go to their buckets in chunks handed to threads as they come free, so that a
  // thread held up by a busy core holds up no one; each chunk's points of a bucket get a place
  // of their own.
  const std::size_t nchunks = std::min<std::size_t>(x.size(), static_cast<std::size_t>(team) * 8);
  const auto chunk_start = [&](std::int64_t c) {
    return static_cast<std::int64_t>(x.size() * static_cast<std::size_t>(c) / nchunks);
  };
  std::vector<std::uint32_t> places(nchunks * nbuckets, 0);  // per chunk and bucket: a count, then a place
  std::vector<std::uint32_t> bucket_start(nbuckets + 1, 0);
  std::vector<BucketColumns> columns(nbuckets);
  // The points again in bucket order, column by column, each column by (step, point):
  // neighbours side by side in memory.
  const ScratchMapping entry_memory(x.size() * sizeof(Entry));
  Entry* const entries = entry_memory.as<Entry>();
  const double r2 = radius * radius;
  std::exception_ptr failure;
  const auto nb = static_cast<std::int64_t>(nbuckets), nc = static_cast<std::int64_t>(nchunks);
#pragma omp parallel num_threads(team)
  {
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t c = 0; c < nc; ++c) {
      std::uint32_t* counts = places.data() + static_cast<std::size_t>(c) * nbuckets;
      for (std::int64_t i = chunk_start(c); i < chunk_start(c + 1); ++i) ++counts[mix(key_of(x[i], y[i])) & bucket_mask];
    }
#pragma omp single
    {
      std::uint32_t at = 0;
      for (std::size_t k = 0; k < nbuckets; ++k) {
        bucket_start[k] = at;
        for (std::size_t c = 0; c < nchunks; ++c) {
          const std::uint32_t count = places[c * nbuckets + k];
          places[c * nbuckets + k] = at;
          at += count;
        }
      }
      bucket_start[nbuckets] = at;
    }
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t c = 0; c < nc; ++c) {
      std::uint32_t* place = places.data() + static_cast<std::size_t>(c) * nbuckets;
      for (std::int64_t i = chunk_start(c); i < chunk_start(c + 1); ++i) {
        entries[place[mix(key_of(x[i], y[i])) & bucket_mask]++] =
            Entry{x[i], y[i], z[i], static_cast<std::int32_t>(number(z[i], b.min_z)), static_cast<std::uint32_t>(i)};
      }
    }
    // Each bucket's columns numbered as first met, its points sorted into them. The one pass that
    // allocates: an exception must not leave the region, so a failure waits for its end and the
    // scan is skipped.
    std::vector<std::uint32_t> scratch, column_of, fill;
    std::vector<Entry> mine;
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t k = 0; k < nb; ++k) {
      try {
        const std::uint32_t lo = bucket_start[k], hi = bucket_start[k + 1];
        BucketColumns& cols = columns[static_cast<std::size_t>(k)];
        std::size_t size = 4;
        while (size < 2 * static_cast<std::size_t>(hi - lo)) size *= 2;
        scratch.assign(size, BucketColumns::NONE);
        mine.assign(entries + lo, entries + hi);
        column_of.resize(hi - lo);
        for (std::uint32_t j = 0; j < hi - lo; ++j) {
          const std::uint64_t key = key_of(mine[j].x, mine[j].y);
          const std::uint32_t s = BucketColumns::probe(scratch, cols.keys, key, mix(key));
          if (scratch[s] == BucketColumns::NONE) {
            scratch[s] = static_cast<std::uint32_t>(cols.keys.size());
            cols.keys.push_back(key);
          }
          column_of[j] = scratch[s];
        }
        cols.index();
        cols.start.assign(cols.keys.size() + 1, 0);
        for (std::uint32_t c : column_of) ++cols.start[c + 1];
        for (std::size_t c = 0; c < cols.keys.size(); ++c) cols.start[c + 1] += cols.start[c];
        fill.assign(cols.start.begin(), cols.start.end() - 1);
        Entry* const at = entries + lo;
        for (std::uint32_t j = 0; j < hi - lo; ++j) at[fill[column_of[j]]++] = mine[j];
        for (std::size_t c = 0; c < cols.keys.size(); ++c) {
          std::sort(at + cols.start[c], at + cols.start[c + 1], [](const Entry& p, const Entry& q) {
            return p.step != q.step ? p.step < q.step : p.point < q.point;
          });
        }
      } catch (...) {
#pragma omp critical(outliers_failure)
        if (!failure) failure = std::current_exception();
      }
    }
    // The 3 × 3 columns around, nearest first (the count mostly stops within the own column).
    static constexpr std::array<std::array<int, 2>, 9> AROUND = {
        {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}}};
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t k = 0; k < nb; ++k) {
      if (failure) continue;  // set before the last loop's barrier, so the same on every thread
      const BucketColumns& cols = columns[static_cast<std::size_t>(k)];
      const std::uint32_t base = bucket_start[k];
      for (std::size_t c = 0; c < cols.keys.size(); ++c) {
        const std::int64_t lo = base + cols.start[c], hi = base + cols.start[c + 1];
        const auto cx = static_cast<std::int64_t>(cols.keys[c] >> 32);
        const auto cy = static_cast<std::int64_t>(cols.keys[c] & 0xFFFFFFFFu);
        // Each neighbour column scanned from the first point at most one step below.
        std::array<std::int64_t, 9> from{}, to{};
        int m = 0;
        for (const auto& [ox, oy] : AROUND) {
          const std::int64_t nx = cx + ox, ny = cy + oy;
          if (nx < 0 || ny < 0) continue;
          const std::uint64_t key = column_key(nx, ny), h = mix(key);
          const BucketColumns& there = columns[h & bucket_mask];
          const std::uint32_t found = there.find(key, h);
          if (found == BucketColumns::NONE) continue;
          const std::uint32_t there_base = bucket_start[h & bucket_mask];
          from[m] = there_base + there.start[found], to[m] = there_base + there.start[found + 1];
          ++m;
        }
        std::array<std::int64_t, 9> at = from;
        for (std::int64_t i = lo; i < hi; ++i) {
          const Entry& p = entries[i];
          std::int64_t count = 0;
          for (int j = 0; j < m && count <= min_k; ++j) {
            // The points of this column come by step, so the first one in reach only moves up.
            while (at[j] < to[j] && entries[at[j]].step < p.step - 1) ++at[j];
            for (std::int64_t q = at[j]; q < to[j] && entries[q].step <= p.step + 1 && count <= min_k; ++q) {
              const double dx = p.x - entries[q].x, dy = p.y - entries[q].y, dz = p.z - entries[q].z;
              double d2 = dx * dx;
              d2 += dy * dy;
              d2 += dz * dz;
              if (d2 < r2) ++count;
            }
          }
          // The point finds itself, so an inlier sees min_k + 1.
          out[p.point] = count <= min_k ? 1 : 0;
        }
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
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
#pragma omp parallel num_threads(team_size(threads, x.size()))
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
