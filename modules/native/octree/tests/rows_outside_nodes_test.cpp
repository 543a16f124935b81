// Rows held against the cubes of the nodes a COPC hierarchy gives them to: only a point more
// than half a step outside its own node's cube counts, whatever the thread count.
#include "octree/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumivex::octree {
namespace {

// The cube [0, 8)³ at a step of 1 cm; the same 4 mm off the step's grid.
const Cube kRoot{{4.0, 4.0, 4.0}, 4.0};
const Cube kOffGrid{{4.004, 4.004, 4.004}, 4.0};
constexpr std::array<double, 3> kStep{0.01, 0.01, 0.01};
constexpr std::array<double, 3> kZero{0.0, 0.0, 0.0};
// Wider than the 12 bytes the check reads, so a wrong row stride would show; the other 18 bytes
// stay zero.
constexpr std::size_t kWidth = 30;  // a format-6 record

// Format-6 records of real coordinates, stored at the step from `offset`.
std::vector<std::uint8_t> records(const std::vector<Vec3>& points, const std::array<double, 3>& offset = kZero) {
  std::vector<std::uint8_t> out(points.size() * kWidth, 0);
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (int axis = 0; axis < 3; ++axis) {
      // Rounding to the nearest step moves a coordinate by at most half a step, which is the slack
      // the check allows. 4.01 is stored as 401.
      const auto v = static_cast<std::int32_t>(std::lround((points[i][axis] - offset[axis]) / kStep[axis]));
      std::memcpy(out.data() + i * kWidth + 4 * static_cast<std::size_t>(axis), &v, sizeof v);
    }
  }
  return out;
}

// Rows only points at the bytes, so the local vector has to live until the call returns.
std::vector<std::int64_t> outside(const std::vector<Vec3>& points, const std::vector<NodeRun>& runs, int threads = 1,
                                  const Cube& root = kRoot, const std::array<double, 3>& offset = kZero) {
  const std::vector<std::uint8_t> rows = records(points, offset);
  return rows_outside_nodes({rows.data(), points.size(), kWidth}, runs, root, kStep, offset, threads);
}

// `outside` has one expected count per run, including empty runs. The root defaults to kRoot, so
// only cases off the step's grid name another.
struct Case {
  std::string name;
  std::vector<Vec3> points;
  std::vector<NodeRun> runs;
  std::vector<std::int64_t> outside;
  Cube root = kRoot;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RowsOutsideNodes : public ::testing::TestWithParam<Case> {};

TEST_P(RowsOutsideNodes, CountsEachRunsPointsBeyondHalfAStep) {
  const Case& c = GetParam();
  EXPECT_EQ(outside(c.points, c.runs, 1, c.root), c.outside);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowsOutsideNodes,
    ::testing::Values(
        Case{"inside_their_nodes", {{1, 2, 3}, {7.99, 7.99, 0}, {5, 5, 5}},
             {{{1, 0, 0, 0}, 1}, {{1, 1, 1, 0}, 1}, {{1, 1, 1, 1}, 1}}, {0, 0, 0}},
        Case{"on_the_edges_of_the_root", {{0, 0, 0}, {8, 8, 8}}, {{{0, 0, 0, 0}, 2}}, {0}},
        // Node (1, 1, 0, 0) of kOffGrid: x from 4.004 to 8.004, y and z from 0.004 to 4.004.
        Case{"within_half_a_step_is_rounding", {{4.0, 0.0, 4.0}, {8.0, 4.0, 0.0}}, {{{1, 1, 0, 0}, 2}}, {0}, kOffGrid},
        Case{"beyond_half_a_step", {{3.99, 1, 1}, {8.01, 1, 1}, {5, 4.01, 1}, {5, 1, -0.01}}, {{{1, 1, 0, 0}, 4}}, {4},
             kOffGrid},
        Case{"a_step_beyond", {{4.01, 1, 1}, {1, 1, -0.01}}, {{{1, 0, 0, 0}, 2}}, {2}},
        Case{"in_another_octant_inside_the_root", {{1, 1, 1}, {6, 6, 6}}, {{{1, 0, 0, 0}, 2}}, {1}},
        Case{"far_outside_the_root", {{21000, 1, 1}}, {{{0, 0, 0, 0}, 1}}, {1}},
        Case{"deep_node", {{5.1, 2.6, 7.9}, {5.1, 3.1, 7.9}}, {{{3, 5, 2, 7}, 2}}, {1}},
        Case{"empty_runs_between", {{1, 1, 1}, {6, 6, 6}, {6, 6, 6}, {1, 1, 1}},
             {{{0, 0, 0, 0}, 1}, {{1, 0, 0, 1}, 0}, {{1, 1, 1, 1}, 2}, {{2, 3, 3, 3}, 0}, {{1, 1, 1, 1}, 1}},
             {0, 0, 0, 0, 1}},
        Case{"no_rows", {}, {{{0, 0, 0, 0}, 0}}, {0}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// With one thread per 4096 rows at most, 40,000 rows still allow a team of eight. The second run
// is far longer than a block of 5,000, so several threads must add to the same count, and the run
// of a single row shares its block with the next.
TEST(RowsOutsideNodesRuns, SameCountsOnAnyTeamWithRunsAcrossBlocks) {
  // 40,000 points in four runs of uneven length; every 7th point of the second run strays.
  std::vector<Vec3> points;
  std::vector<NodeRun> runs{{{1, 0, 0, 0}, 1}, {{1, 1, 0, 0}, 25'003}, {{2, 0, 0, 0}, 0}, {{2, 3, 3, 3}, 14'996}};
  std::vector<std::int64_t> strays(runs.size(), 0);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const NodeRun& run = runs[r];
    const double side = 8.0 / std::ldexp(1.0, run.key.d);
    for (std::int64_t i = 0; i < run.count; ++i) {
      const bool stray = r == 1 && i % 7 == 0;
      // Runs from 0.1 to just under 0.9 of the side, so x alone does not put a point outside.
      const double along = side * (0.1 + 0.8 * static_cast<double>(i % 1000) / 1000.0);
      // In the second run, side 4, a stray has y = 5 against a top of 4, the others y = 2. z lies
      // exactly on the lower face, which counts as inside.
      points.push_back({run.key.x * side + along, run.key.y * side + (stray ? side + 1.0 : 0.5 * side), run.key.z * side});
      strays[r] += stray ? 1 : 0;
    }
  }
  for (const int threads : {1, 3, 8}) EXPECT_EQ(outside(points, runs, threads), strays) << threads;
}

// The root starts at (500,000, 5,000,000, 100), so its first octant ends at y = 5,000,004: the
// point at 5,000,001 is inside, the one at 5,000,006 is not.
TEST(RowsOutsideNodesRuns, FarFromTheOriginByTheOffset) {
  const Cube root{{500'004.0, 5'000'004.0, 104.0}, 4.0};
  const std::array<double, 3> offset{500'000.0, 5'000'000.0, 100.0};
  EXPECT_EQ(outside({{500'001, 5'000'001, 101}, {500'001, 5'000'006, 101}}, {{{1, 0, 0, 0}, 2}}, 1, root, offset),
            (std::vector<std::int64_t>{1}));
}

// The first call leaves a row without a run. In the second, 2 and −1 add up to the one row, so
// only the check on negative counts can refuse it.
TEST(RowsOutsideNodesRuns, RunsThatDoNotCoverTheRowsAreRefused) {
  EXPECT_THROW(outside({{1, 1, 1}, {2, 2, 2}}, {{{0, 0, 0, 0}, 1}}), std::invalid_argument);
  EXPECT_THROW(outside({{1, 1, 1}}, {{{0, 0, 0, 0}, 2}, {{1, 0, 0, 0}, -1}}), std::invalid_argument);
}

}  // namespace
}  // namespace lumivex::octree
