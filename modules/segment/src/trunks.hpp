// Trunk detection: narrow clusters of voxels 1.0-1.6 m above the ground that continue upward,
// and the low voxels that growth must not pass through.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace segment {

inline constexpr double TRUNK_Z_LOW = 1.0;
inline constexpr double TRUNK_Z_HIGH = 1.6;
inline constexpr double TRUNK_MAX_W = 1.2;
inline constexpr double TRUNK_UP_Z_LOW = 1.6;
inline constexpr double TRUNK_UP_Z_HIGH = 2.5;
inline constexpr double LOW_Z = 1.0;
inline constexpr double FOOT_PAD = 0.2;

struct Trunks {
  std::vector<std::int64_t> seeds;      // slab voxels of trunk components, ascending
  std::vector<std::int64_t> seed_tree;  // tree number of each seed
  std::int64_t count = 0;
  std::vector<double> boxes;            // per trunk: min x, max x, min y, max y of its slab voxels
};

// `v`: voxel centroids (n × 3); `h`: their heights above ground.
Trunks find_trunks(std::span<const double> v, std::span<const double> h, double voxel,
                   std::int64_t trunk_min);

// 1 for low voxels outside every trunk's padded foot box, else 0.
std::vector<std::uint8_t> bad_voxels(std::span<const double> v, std::span<const double> h,
                                     const Trunks& trunks);

}  // namespace segment
