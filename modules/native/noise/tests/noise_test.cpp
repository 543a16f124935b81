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
