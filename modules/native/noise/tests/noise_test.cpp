#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "noise/elm.hpp"
#include "noise/outliers.hpp"

namespace lumivex::noise {
namespace {

// Four points clustered and two apart: only the two are outliers.
TEST(RadiusOutliers, SixPoints) {
  const std::vector<double> x{0, 0.1, 0, 0.1, 5, -5}, y{0, 0, 0.1, 0.1, 5, 5}, z{0, 0, 0, 0, 0, 0};
  EXPECT_EQ(radius_outliers(x, y, z, 0.5, 3, 2), (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(radius_outliers(x, y, z, 0.5, 4, 2), (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1}));
  EXPECT_THROW(radius_outliers(x, y, z, 0.5, 0, 2), std::invalid_argument);
  EXPECT_THROW(radius_outliers(x, y, z, std::nan(""), 2, 2), std::invalid_argument);
}

// Against counting every pair: points on a 0.01 lattice, where distances of exactly the radius
// (and sums of squares that round either side of it) are common. A compact cloud takes the
// columns, one spread thinly over a wide extent the tree.
std::vector<std::uint8_t> brute(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
                                double radius, std::int64_t min_k) {
  std::vector<std::uint8_t> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::int64_t count = 0;
    for (std::size_t j = 0; j < x.size(); ++j) {
      const double dx = x[i] - x[j], dy = y[i] - y[j], dz = z[i] - z[j];
      double d2 = dx * dx;
      d2 += dy * dy;
      d2 += dz * dz;
      count += d2 < radius * radius;
    }
    out[i] = count <= min_k;
  }
  return out;
}

TEST(RadiusOutliers, CountsAsEveryPairDoes) {
  for (double spread : {3.0, 3000.0}) {
    std::vector<double> x, y, z;
    std::uint64_t seed = 99;
    const auto next = [&](int span) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(static_cast<int>((seed >> 33) % static_cast<std::uint64_t>(span)));
    };
    for (int i = 0; i < 3000; ++i) {
      x.push_back(next(static_cast<int>(spread * 100)) * 0.01 + 1000.0);
      y.push_back(next(300) * 0.01 - 50.0);
      z.push_back(next(60) * 0.01);
    }
    for (const auto& [r, k] : std::vector<std::pair<double, std::int64_t>>{{0.05, 2}, {0.1, 4}, {1.0, 30}}) {
      EXPECT_EQ(radius_outliers(x, y, z, r, k, 3), brute(x, y, z, r, k)) << spread << " " << r;
    }
  }
}

TEST(StatisticalOutliers, TheFarPoint) {
  std::vector<double> x, y, z;
  for (int i = 0; i < 100; ++i) x.push_back(i % 10), y.push_back(i / 10), z.push_back(0);
  x.push_back(50), y.push_back(50), z.push_back(0);
  const auto out = statistical_outliers(x, y, z, 8, 2.0, 3);
  EXPECT_EQ(out.back(), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), 1), 1);
}

TEST(Elm, MarksTheLowestWhileTheGapIsLarge) {
  // One cell: heights -9, -5, 0, 0.2; the gaps 4 and 5 exceed 1, then 0.2 does not.
  const std::vector<double> x{1, 2, 3, 4, 15}, y{1, 2, 3, 4, 1}, z{0, -5, 0.2, -9, -20};
  ElmSettings s;
  EXPECT_EQ(elm_low(x, y, z, s), (std::vector<std::uint8_t>{0, 1, 0, 1, 0}));
  s.threads = 1;
  EXPECT_EQ(elm_low(x, y, z, s), (std::vector<std::uint8_t>{0, 1, 0, 1, 0}));
}

}  // namespace
}  // namespace lumivex::noise
