// Voxel thinning: the candidate points become one centroid per occupied voxel.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace segment {

struct Voxels {
  std::vector<double> v;           // n × 3 centroids, voxels in ascending key order
  std::vector<std::int64_t> inv;   // voxel of each candidate
};

// `p`: all points (N × 3 float32); `idx`: the candidates' indices into it.
Voxels voxelize(std::span<const float> p, std::span<const std::int64_t> idx, double voxel);

}  // namespace segment
