// The assignment of generated clouds: identical to the plain transcription for every
// thread count, and the properties every COPC octree relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "octree/assign_nodes.hpp"
#include "reference_assign.hpp"

namespace lumivex::octree {
namespace {

// Identical points share a cell at every depth, Lattice points sit on cell edges, and FarQuantised
// leaves a double fewer bits for the fraction, so these press on ties and rounding where Uniform
// seldom does.
enum class Shape { Uniform, Blobs, Plane, Line, Identical, Lattice, FarQuantised };

// The name also becomes the suffix of the generated test, so it must be unique and made of
// letters, digits and underscores.
struct CloudCase {
  std::string name;
  Shape shape;
  std::int64_t points;
  std::int64_t grid;
  std::int64_t max_node;
  std::int32_t leaf_min_depth;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const CloudCase& c, std::ostream* os) { *os << c.name; }

// A seed gives the same cloud on each run with one standard library. The algorithms of the
// distributions are left to the library, so another may yield other points; the tests therefore
// compare with the oracle or check properties, not stored results.
std::vector<double> make_cloud(Shape shape, std::int64_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> spread(0.0, 0.02);
  std::vector<double> xyz;
  xyz.reserve(static_cast<std::size_t>(3 * n));
  for (std::int64_t i = 0; i < n; ++i) {
    double p[3] = {unit(rng), unit(rng), unit(rng)};
    switch (shape) {
      case Shape::Uniform: break;
      case Shape::Blobs: {
        // Five centres on the diagonal, 0 to 0.8 in steps of 0.2: point 7 falls near 0.4 on each
        // axis. The spread can carry points below 0, which is fine because the cube is taken from
        // the actual bounds.
        const double c = static_cast<double>(i % 5) / 5.0;
        for (double& v : p) v = c + spread(rng);
        break;
      }
      case Shape::Plane: p[2] = 0.25; break;
      case Shape::Line: p[1] = p[2] = p[0]; break;
      case Shape::Identical: p[0] = p[1] = p[2] = 0.375; break;
      case Shape::Lattice:
        // On cell edges of every depth: multiples of 1/64.
        for (double& v : p) v = std::floor(v * 64.0) / 64.0;
        break;
      case Shape::FarQuantised:
        // Projected coordinates on a millimetre grid, far from the origin.
        p[0] = std::round((523000.0 + 800.0 * p[0]) * 1000.0) / 1000.0;
        p[1] = std::round((4170000.0 + 600.0 * p[1]) * 1000.0) / 1000.0;
        p[2] = std::round((40.0 + 30.0 * p[2]) * 1000.0) / 1000.0;
        break;
    }
    xyz.insert(xyz.end(), p, p + 3);
  }
  return xyz;
}

// The cube of the points' bounds; the lattice gets the unit cube, whose cell edges it lies on.
Cube cube_of(Shape shape, const std::vector<double>& xyz) {
  if (shape == Shape::Lattice) return {{0.5, 0.5, 0.5}, 0.5};
  // An empty cloud keeps both corners at zero; choose_cube turns bounds without extent into a cube
  // of halfsize 0.5, so the assignment still gets a valid one.
  Vec3 lo{0, 0, 0}, hi{0, 0, 0};
  if (!xyz.empty()) {
    // Starting from the first point rather than from zero keeps the origin out of the bounds,
    // which matters for the FarQuantised cloud.
    lo = hi = {xyz[0], xyz[1], xyz[2]};
    for (std::size_t i = 0; i < xyz.size(); ++i) {
      lo[i % 3] = std::min(lo[i % 3], xyz[i]);
      hi[i % 3] = std::max(hi[i % 3], xyz[i]);
    }
  }
  return choose_cube(lo, hi);
}

// The case's settings; the thread count is each test's own.
AssignSettings settings_of(const CloudCase& c) {
  AssignSettings s;
  s.grid = c.grid;
  s.max_node = c.max_node;
  s.leaf_min_depth = c.leaf_min_depth;
  return s;
}

class AssignClouds : public ::testing::TestWithParam<CloudCase> {};

// The oracle runs once, before the thread count is set, since it is serial and does not read it.
// The comparison sits inside ASSERT_TRUE, so a mismatch reports the thread count and not two lists
// of thousands of positions.
TEST_P(AssignClouds, MatchesTranscriptionOnAnyThreadCount) {
  const CloudCase& c = GetParam();
  const std::vector<double> xyz = make_cloud(c.shape, c.points, 7);
  const Cube cube = cube_of(c.shape, xyz);
  AssignSettings s = settings_of(c);
  const testing::ReferenceNodes expected = testing::reference_assign(xyz, cube, s);
  for (const int threads : {1, 3, 8}) {
    s.threads = threads;
    const Assignment got = assign_nodes(xyz, cube, s);
    ASSERT_TRUE(testing::as_lists(got) == expected) << "threads " << threads;
  }
}

// Checks the result without the oracle, so an error shared by both implementations could still
// show: unique sorted keys, a parent for each node below the root, points inside their node's
// cube, each position used once, and one point per cell in nodes that have children.
TEST_P(AssignClouds, HoldsOctreeInvariants) {
  const CloudCase& c = GetParam();
  const std::vector<double> xyz = make_cloud(c.shape, c.points, 11);
  const Cube cube = cube_of(c.shape, xyz);
  AssignSettings s = settings_of(c);
  s.threads = 4;
  const Assignment a = assign_nodes(xyz, cube, s);

  std::set<std::tuple<int, int, int, int>> keys;
  for (const NodeSpan& node : a.nodes) keys.insert({node.key.d, node.key.x, node.key.y, node.key.z});
  ASSERT_EQ(keys.size(), a.nodes.size()) << "a key twice";
  ASSERT_TRUE(std::is_sorted(a.nodes.begin(), a.nodes.end(),
                             [](const NodeSpan& l, const NodeSpan& r) { return l.key < r.key; }));
  // An assertion rather than an expectation, because front() on an empty vector is undefined. Even
  // the empty cloud must yield the root.
  ASSERT_FALSE(a.nodes.empty());
  EXPECT_EQ(a.nodes.front().key, NodeKey{});

  // Keys that have at least one child. Having one proves that a node was sampled, which is what
  // allows the one-point-per-cell check further down.
  std::set<std::tuple<int, int, int, int>> parents;
  for (const NodeSpan& node : a.nodes) {
    if (node.key.d > 0) {
      const NodeKey up = node.key.parent();
      parents.insert({up.d, up.x, up.y, up.z});
    }
  }
  std::vector<int> seen(static_cast<std::size_t>(c.points), 0);
  const double root_min[3] = {cube.center[0] - cube.halfsize, cube.center[1] - cube.halfsize,
                              cube.center[2] - cube.halfsize};
  for (const NodeSpan& node : a.nodes) {
    const NodeKey& k = node.key;
    EXPECT_LE(k.d, s.max_depth);
    if (k.d > 0) EXPECT_TRUE(keys.count({k.d - 1, k.x / 2, k.y / 2, k.z / 2})) << "orphan at depth " << k.d;
    if (c.points > 0) EXPECT_GT(node.count, 0) << "empty node at depth " << k.d;
    const bool has_children = parents.count({k.d, k.x, k.y, k.z}) > 0;
    const double side = 2.0 * cube.halfsize / std::ldexp(1.0, k.d);
    // Highest cell index at this depth, 7 at depth 3, where the root is cut into 8 cells a side.
    const std::int64_t limit = (std::int64_t{1} << k.d) - 1;
    std::set<std::int64_t> cells;
    const auto* pos = a.positions.data() + node.start;
    EXPECT_TRUE(std::is_sorted(pos, pos + node.count));
    for (std::int64_t j = 0; j < node.count; ++j) {
      const std::int64_t p = pos[j];
      ++seen[p];
      // The point lies in the node's cube (clipped at the root's faces).
      const std::int64_t at[3] = {k.x, k.y, k.z};
      std::int64_t cell = 0;
      for (int axis = 0; axis < 3; ++axis) {
        const double q = (xyz[3 * p + axis] - root_min[axis]) / side;
        // A point on the root's upper face gives q = 8 at depth 3 and is clipped to 7, so it
        // counts as inside the last node.
        EXPECT_EQ(std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(q)), 0, limit), at[axis]);
        const double nmin = root_min[axis] + static_cast<double>(at[axis]) * side;
        const double r = (xyz[3 * p + axis] - nmin) / (side / static_cast<double>(s.grid));
        // Folds three cell indices into one number, grid as the base: (1, 2, 3) at grid 4 gives (1
        // × 4 + 2) × 4 + 3 = 27.
        cell = cell * s.grid + std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(r)), 0, s.grid - 1);
      }
      cells.insert(cell);
    }
    // Nodes without children are left out: a leaf takes all its points whole, so several may share
    // a cell.
    if (has_children) EXPECT_EQ(static_cast<std::int64_t>(cells.size()), node.count) << "two points in one cell";
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int v) { return v == 1; })) << "a point missing or twice";
}

// Values after the shape are points, grid, max_node and leaf_min_depth. In the identical cloud
// each sampled depth keeps a single point, so 50,000 points cannot shrink to 1,000 before
// max_depth ends the chain. The lone point with leaf_min_depth 3 stays in a sampled root and
// creates no deeper node.
INSTANTIATE_TEST_SUITE_P(
    Clouds, AssignClouds,
    ::testing::Values(CloudCase{"empty", Shape::Uniform, 0, 4, 16, 0},
                      CloudCase{"one_point", Shape::Uniform, 1, 4, 16, 0},
                      CloudCase{"one_point_tile_level_3", Shape::Uniform, 1, 4, 16, 3},
                      CloudCase{"uniform_small_grid", Shape::Uniform, 5000, 4, 16, 0},
                      CloudCase{"uniform_parallel_nodes", Shape::Uniform, 120000, 16, 500, 0},
                      CloudCase{"blobs", Shape::Blobs, 60000, 8, 200, 2},
                      CloudCase{"plane", Shape::Plane, 40000, 16, 300, 0},
                      CloudCase{"line", Shape::Line, 40000, 32, 100, 0},
                      CloudCase{"identical", Shape::Identical, 50000, 128, 1000, 0},
                      CloudCase{"lattice_on_cell_edges", Shape::Lattice, 70000, 8, 64, 1},
                      CloudCase{"far_quantised", Shape::FarQuantised, 80000, 128, 2000, 2}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumivex::octree
