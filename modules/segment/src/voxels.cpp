/*
 * Turns candidate points into voxel centroids by ranking packed keys: a key's position among the
 * sorted distinct keys is its voxel number, which indexes both the inverse map and the sums.
 */
#include "voxels.hpp"

#include <algorithm>
#include <parallel/algorithm>

#include "voxel_graph.hpp"

namespace segment {

Voxels voxelize(std::span<const float> p, std::span<const std::int64_t> idx, double voxel) {
  const std::size_t m = idx.size();
  std::vector<double> coords(3 * m);
#pragma omp parallel for schedule(static)
  for (std::size_t j = 0; j < m; ++j) {
    for (int axis = 0; axis < 3; ++axis) coords[3 * j + axis] = p[3 * idx[j] + axis];
  }
  const std::vector<std::int64_t> key = voxel_keys(coords, voxel);
  // Sorts a copy, because key must stay in candidate order for the lookup below.
  std::vector<std::int64_t> distinct(key);
  __gnu_parallel::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  Voxels out;
  out.inv.resize(m);
#pragma omp parallel for schedule(static)
  for (std::size_t j = 0; j < m; ++j) {
    // Every key is present, so the search lands on its exact match: keys 9, 4, 9 give distinct 4,
    // 9 and inv 1, 0, 1.
    out.inv[j] = std::lower_bound(distinct.begin(), distinct.end(), key[j]) - distinct.begin();
  }
  const std::size_t n = distinct.size();
  out.v.assign(3 * n, 0.0);
  std::vector<std::int64_t> count(n, 0);
  // Sums in candidate order, as a weighted bincount adds them: the centroids never depend on
  // the thread count.
  for (std::size_t j = 0; j < m; ++j) {
    const std::int64_t k = out.inv[j];
    for (int axis = 0; axis < 3; ++axis) out.v[3 * k + axis] += coords[3 * j + axis];
    ++count[k];
  }
  // No count is zero, since each distinct key came from a candidate.
  for (std::size_t k = 0; k < n; ++k) {
    for (int axis = 0; axis < 3; ++axis) out.v[3 * k + axis] /= static_cast<double>(count[k]);
  }
  return out;
}

}  // namespace segment
