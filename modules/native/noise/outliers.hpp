// Outlier tests over a 3-D k-d tree of the points.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lumivex::noise {

// 1 for each point with fewer than `min_k` other points closer than `radius`, else 0.
std::vector<std::uint8_t> radius_outliers(std::span<const double> x, std::span<const double> y,
                                          std::span<const double> z, double radius, std::int64_t min_k,
                                          int threads);

// 1 for each point whose mean distance to its `mean_k` nearest other points exceeds the mean of
// those distances over all points by more than `multiplier` standard deviations, else 0.
std::vector<std::uint8_t> statistical_outliers(std::span<const double> x, std::span<const double> y,
                                               std::span<const double> z, std::int64_t mean_k,
                                               double multiplier, int threads);

}  // namespace lumivex::noise
