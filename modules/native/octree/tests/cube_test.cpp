/*
 * Checks choose_cube against a table of bounds: the cube starts at the minimum corner, and its
 * halfsize is half the largest extent, or 0.5 where the extents are zero, negative or include a
 * NaN.
 */
#include "octree/cube.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace lumivex::octree {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct CubeCase {
  std::string name;
  Vec3 mins;
  Vec3 maxs;
  double half;
};

void PrintTo(const CubeCase& c, std::ostream* os) { *os << c.name; }

class ChooseCube : public ::testing::TestWithParam<CubeCase> {};

TEST_P(ChooseCube, AnchorsAtMinimumWithLargestExtent) {
  const CubeCase& c = GetParam();
  const Cube cube = choose_cube(c.mins, c.maxs);
  EXPECT_EQ(cube.halfsize, c.half);
  // The centre is minimum plus halfsize, not the middle of the bounds: extents 10, 4, 2 from (100,
  // 200, 5) give (105, 205, 10).
  for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(cube.center[axis], c.mins[axis] + c.half) << axis;
}

// In nan_extent two axes measure 4, yet the NaN on x makes the result 0.5, not 2.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ChooseCube,
    ::testing::Values(CubeCase{"no_extent", {3, -2, 7}, {3, -2, 7}, 0.5},
                      CubeCase{"extents_10_4_2", {100, 200, 5}, {110, 204, 7}, 5.0},
                      CubeCase{"largest_on_z", {0, 0, 0}, {1, 2, 8}, 4.0},
                      CubeCase{"inverted_bounds", {5, 5, 5}, {1, 1, 1}, 0.5},
                      CubeCase{"nan_extent", {0, 0, 0}, {kNaN, 4, 4}, 0.5},
                      CubeCase{"far_from_origin", {-30000.5, 80000.25, 12}, {-29000.5, 80400.25, 90}, 500.0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumivex::octree
