// The rules of the node assignment on small hand-made clouds.
#include "octree/assign_nodes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "reference_assign.hpp"

namespace lumivex::octree {

// Must stand in NodeKey's own namespace, outside the unnamed one below: argument-dependent lookup
// would not find it there, and failures would print raw bytes.
void PrintTo(const NodeKey& k, std::ostream* os) { *os << "(" << k.d << "," << k.x << "," << k.y << "," << k.z << ")"; }

namespace {

using testing::ReferenceNodes;
using Keys = std::vector<NodeKey>;

// The unit cube [0, 1)³: center 0.5, halfsize 0.5.
const Cube kUnit{{0.5, 0.5, 0.5}, 0.5};

// A max_node of 0 makes each node that holds points sampled until max_depth, which lets a test
// watch the cell rule alone. Settings not named here keep their defaults.
AssignSettings settings(std::int64_t grid, std::int64_t max_node, std::int32_t leaf_min_depth = 0) {
  AssignSettings s;
  s.grid = grid;
  s.max_node = max_node;
  s.leaf_min_depth = leaf_min_depth;
  return s;
}

ReferenceNodes run(const std::vector<double>& xyz, const Cube& cube, const AssignSettings& s) {
  return testing::as_lists(assign_nodes(xyz, cube, s));
}

Keys keys_of(const ReferenceNodes& nodes) {
  Keys keys;
  for (const auto& node : nodes) keys.push_back(node.first);
  return keys;
}

// Points 0 and 1 are identical. Three points at max_node 3 stay together as a leaf although two
// share a cell; at max_node 2 the cell rule applies.
TEST(AssignNodes, NodeOfExactlyMaxNodePointsIsLeafOneMoreIsSampled) {
  const std::vector<double> xyz{0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.9, 0.9, 0.9};
  EXPECT_EQ(run(xyz, kUnit, settings(4, 3)), (ReferenceNodes{{{0, 0, 0, 0}, {0, 1, 2}}}));
  // Sampled: points 0 and 1 share a cell, so 1 goes down to octant 0.
  EXPECT_EQ(run(xyz, kUnit, settings(4, 2)),
            (ReferenceNodes{{{0, 0, 0, 0}, {0, 2}}, {{1, 0, 0, 0}, {1}}}));
}

// At grid 2 the cells meet at 0.5, so 0.8 and 0.81 both fall in cell 1 on x. Being first in the
// input decides who stays, not closeness to the cell's centre.
TEST(AssignNodes, LowerPositionStaysInSharedCell) {
  // Points 0 and 2 share a cell; 1 is alone. The later one of the pair goes down.
  const std::vector<double> xyz{0.8, 0.8, 0.8, 0.1, 0.1, 0.1, 0.81, 0.8, 0.8};
  EXPECT_EQ(run(xyz, kUnit, settings(2, 0)),
            (ReferenceNodes{{{0, 0, 0, 0}, {0, 1}}, {{1, 1, 1, 1}, {2}}}));
}

// Cells are 0.25 wide: 0.99 gives cell 3, while 1.0 gives 4 and is clipped to 3. For the child,
// 1.0 / 0.5 = 2 is clipped to 1 in the same way.
TEST(AssignNodes, PointOnCubeMaximumFallsInLastCellAndUpperChild) {
  // Point 1 lies on the far corner: same last cell as point 0, then the upper child.
  const std::vector<double> xyz{0.99, 0.99, 0.99, 1.0, 1.0, 1.0};
  EXPECT_EQ(run(xyz, kUnit, settings(4, 1)),
            (ReferenceNodes{{{0, 0, 0, 0}, {0}}, {{1, 1, 1, 1}, {1}}}));
}

// Quarters are exact in binary, so the divisions hit the edges without rounding. nextafter gives
// the largest double below 0.25, the closest a point can come to the edge from beneath.
TEST(AssignNodes, PointOnCellEdgeBelongsToUpperCell) {
  // grid 4 over the unit cube: 0.25 and 0.5 start cells 1 and 2, so no two share a cell.
  const std::vector<double> xyz{0.0, 0.0, 0.0, 0.25, 0.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.75};
  EXPECT_EQ(run(xyz, kUnit, settings(4, 0)), (ReferenceNodes{{{0, 0, 0, 0}, {0, 1, 2, 3}}}));
  // Just below an edge shares the lower cell.
  const std::vector<double> below{0.0, 0.0, 0.0, std::nextafter(0.25, 0.0), 0.0, 0.0};
  EXPECT_EQ(keys_of(run(below, kUnit, settings(4, 0))), (Keys{{0, 0, 0, 0}, {1, 0, 0, 0}}));
}

TEST(AssignNodes, PointOnMidPlaneGoesToUpperChild) {
  const std::vector<double> xyz{0.0, 0.0, 0.0, 0.5, 0.0, 0.0};
  // grid 1: the root keeps point 0; point 1 sits on x = 0.5, the mid-plane.
  EXPECT_EQ(keys_of(run(xyz, kUnit, settings(1, 0))), (Keys{{0, 0, 0, 0}, {1, 1, 0, 0}}));
}

// The key follows 0.25 down: child 0 at depth 1, since 0.25 is below 0.5; cell 1 of 4 at depth 2;
// cell 2 of 8 at depth 3. The three points left there fit max_node and form the leaf.
TEST(AssignNodes, IdenticalPointsFormChainUntilLeafSize) {
  const std::vector<double> xyz(3 * 6, 0.25);
  // Depth k holds 6 − k points and keeps the lowest remaining one, until at most 3 remain.
  EXPECT_EQ(run(xyz, kUnit, settings(8, 3)),
            (ReferenceNodes{{{0, 0, 0, 0}, {0}}, {{1, 0, 0, 0}, {1}}, {{2, 1, 1, 1}, {2}},
                            {{3, 2, 2, 2}, {3, 4, 5}}}));
}

// Depths 0 to 15 keep one point each, 16 in all, so 24 of the 40 are left for depth 16. That is
// far above max_node 1, but the depth limit wins.
TEST(AssignNodes, ChainStopsAtMaxDepthTakingAllPoints) {
  const std::vector<double> xyz(3 * 40, 0.3);
  AssignSettings s = settings(8, 1);
  s.max_depth = 16;
  const ReferenceNodes nodes = run(xyz, kUnit, s);
  ASSERT_EQ(nodes.size(), 17u);
  for (int d = 0; d < 16; ++d) EXPECT_EQ(nodes[d].second, (std::vector<std::int64_t>{d})) << d;
  EXPECT_EQ(nodes[16].first.d, 16);
  EXPECT_EQ(nodes[16].second.size(), 24u);
}

// The root is sampled although 3 points are far below max_node. At grid 128 each has its own cell,
// so nothing goes down and no node at depth 2 is made up to meet the minimum.
TEST(AssignNodes, LeafMinDepthSamplesRootThatKeepsAll) {
  const std::vector<double> xyz{0.1, 0.1, 0.1, 0.5, 0.5, 0.5, 0.9, 0.9, 0.9};
  EXPECT_EQ(run(xyz, kUnit, settings(128, 100000, 2)), (ReferenceNodes{{{0, 0, 0, 0}, {0, 1, 2}}}));
}

TEST(AssignNodes, LeafMinDepthPushesSmallNodesDown) {
  const std::vector<double> xyz{0.1, 0.1, 0.1, 0.1, 0.1, 0.1};
  // Neither node above depth 2 may be a leaf, whatever its size.
  EXPECT_EQ(run(xyz, kUnit, settings(2, 100, 2)),
            (ReferenceNodes{{{0, 0, 0, 0}, {0}}, {{1, 0, 0, 0}, {1}}}));
}

TEST(AssignNodes, EmptyCloudIsTheEmptyRoot) {
  for (const std::int32_t leaf_min_depth : {0, 3}) {
    EXPECT_EQ(run({}, kUnit, settings(128, 100000, leaf_min_depth)),
              (ReferenceNodes{{{0, 0, 0, 0}, {}}}));
  }
}

// At grid 1 each sampled node keeps one point: the root keeps 0, points 1 and 2 become leaves, and
// 3, 4 and 5 go down octant 0 one depth at a time. Child numbers would put x (1) before z (4); the
// key order compares x first, so the z octant comes first.
TEST(AssignNodes, NodesSortedByDepthThenXYZ) {
  // Octants 0, 4 (z) and 1 (x) at depth 1; a depth-2 node below octant 0.
  const std::vector<double> xyz{0.1, 0.1, 0.1, 0.1, 0.1, 0.9, 0.9, 0.1, 0.1,
                                0.11, 0.1, 0.1, 0.12, 0.1, 0.1, 0.115, 0.1, 0.1};
  EXPECT_EQ(keys_of(run(xyz, kUnit, settings(1, 1))),
            (Keys{{0, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 1}, {1, 1, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}}));
}

// Only the set of positions is checked, not the nodes they land in: each must turn up exactly
// once, even with coordinates as large as 1e300.
TEST(AssignNodes, PointsOutsideCubeAreClippedNotLost) {
  const std::vector<double> xyz{-5.0, 0.5, 0.5, 7.0, 0.5, 0.5, 0.5, 1e300, -1e300, 0.2, 0.2, 0.2};
  const ReferenceNodes nodes = run(xyz, kUnit, settings(2, 1));
  std::vector<std::int64_t> seen;
  for (const auto& node : nodes) seen.insert(seen.end(), node.second.begin(), node.second.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3}));
}

// `mentions` is a fragment the error message must contain, which ties the refusal to the argument
// at fault.
struct BadCase {
  std::string name;
  std::vector<double> xyz;
  Cube cube;
  AssignSettings settings;
  std::string mentions;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class AssignNodesRefuses : public ::testing::TestWithParam<BadCase> {};

// Only std::invalid_argument is caught; another exception type escapes and fails the test, as does
// a call that returns.
TEST_P(AssignNodesRefuses, NamesTheArgument) {
  const BadCase& c = GetParam();
  try {
    assign_nodes(c.xyz, c.cube, c.settings);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
  }
}

// Applies one change to the default settings, so a case differs from them in a single field.
AssignSettings with(auto change) {
  AssignSettings s;
  change(s);
  return s;
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// An acceptable point inside kUnit, so that the refusal comes from the argument under test.
const std::vector<double> kOne{0.5, 0.5, 0.5};

// Rows in the messages count points from 0, not values: the NaN is value 4, and 4 / 3 puts it in
// row 1.
INSTANTIATE_TEST_SUITE_P(
    Arguments, AssignNodesRefuses,
    ::testing::Values(
        BadCase{"grid_zero", kOne, kUnit, with([](auto& s) { s.grid = 0; }), "grid"},
        BadCase{"grid_too_large", kOne, kUnit, with([](auto& s) { s.grid = kGridMax + 1; }), "grid"},
        BadCase{"max_depth_negative", kOne, kUnit, with([](auto& s) { s.max_depth = -1; }), "max_depth"},
        BadCase{"max_depth_too_deep", kOne, kUnit, with([](auto& s) { s.max_depth = 32; }), "max_depth"},
        BadCase{"threads_zero", kOne, kUnit, with([](auto& s) { s.threads = 0; }), "threads"},
        BadCase{"halfsize_zero", kOne, Cube{{0.5, 0.5, 0.5}, 0.0}, {}, "halfsize"},
        BadCase{"halfsize_nan", kOne, Cube{{0.5, 0.5, 0.5}, kNaN}, {}, "halfsize"},
        BadCase{"center_infinite", kOne, Cube{{0.5, kInf, 0.5}, 0.5}, {}, "center[1]"},
        BadCase{"ragged_xyz", {0.5, 0.5}, kUnit, {}, "xyz"},
        BadCase{"nan_coordinate", {0.5, 0.5, 0.5, 0.1, kNaN, 0.1}, kUnit, {}, "xyz の 1 行目"},
        BadCase{"infinite_coordinate", {kInf, 0.5, 0.5}, kUnit, {}, "xyz の 0 行目"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumivex::octree
