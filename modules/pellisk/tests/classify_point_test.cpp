// The evaluator's semantics as a table: one edit log, one point, the class it ends with.
#include "classify_point.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "flat_groups_builder.hpp"

namespace pellisk::testing {
namespace {

// Runs classify_point on one point per case and compares the resulting class with a table. Small
// builders make the operations, group() gives them a target class, and each case pairs a list of
// groups with a point. The test flattens the groups, checks them and evaluates the point once.
// Points start as class 1 and groups target 9 unless a case says otherwise, so an expected 1
// usually means the point was not selected.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Point {
  double x = 0, y = 0, z = 0, intensity = 100;
  std::int32_t cls = 1;
};

struct Case {
  std::string name;
  std::vector<Group> groups;
  Point point;
  std::int32_t expected;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// Identity view and orthographic projection on a 100 x 100 viewport:
// sx = 50x + 50, sy = 50 - 50y, depth = -z; the square spans |x|, |y| <= 0.5.
const std::vector<std::pair<double, double>> SQUARE = {{25, 25}, {75, 25}, {75, 75}, {25, 75}};

// Without an argument the lasso is SQUARE, and the operation keeps its default type, which adds to
// the selection.
Op add(std::vector<std::pair<double, double>> polygon = SQUARE) {
  Op op;
  op.polygon = std::move(polygon);
  return op;
}
// The default operation carries SQUARE. Callers that want no polygon at all pass Op{}, as the
// "all" and most "invert" cases do.
Op kind(std::int32_t type, Op op = add()) {
  op.type = type;
  return op;
}
// Starts from Op{}, so no polygon limits it and the excluded classes alone decide which points it
// takes.
Op all_except(std::vector<int> exclude) {
  Op op = kind(OP_ALL, Op{});
  op.exclude = std::move(exclude);
  return op;
}
// Depth is -z here, so CENTRE lies at depth 5. Both bounds are inclusive: a near or a far limit of
// exactly 5.0 still accepts it.
Op with_band(std::optional<double> near, std::optional<double> far) {
  Op op = add();
  op.near = near;
  op.far = far;
  return op;
}
// Both ends are inclusive, so the default intensity of 100 passes with either limit at 100.
Op with_intensity(std::optional<double> imin, std::optional<double> imax) {
  Op op = add();
  op.imin = imin;
  op.imax = imax;
  return op;
}
Op clipped(Op op) {
  op.clip = IDENTITY;  // the unit cube |x|, |y|, |z| <= 0.5
  return op;
}
Op perspective() {
  Op op = add();
  op.proj = PERSPECTIVE;
  return op;
}
Group group(std::vector<Op> ops, std::int32_t target = 9) { return Group{target, std::move(ops)}; }

// CENTRE lands on pixel (50, 50), in the middle of SQUARE. OUTSIDE lands on (95, 50), past the
// square's right edge at 75 but still in the viewport.
const Point CENTRE{0, 0, -5};
const Point OUTSIDE{0.9, 0, -5};

// The cases fix how operations combine within a group. The selection starts empty. A point that
// fails an operation's tests keeps its selection under add, but loses it under "all" and "invert".
// Classes change between groups, not within one: in one_group_sees_start_class the second
// operation excludes 2, the group's own target, yet still sees class 1 and selects the point. The
// next group does see the new class, so groups_apply_in_order ends at 7, because the second group
// excludes 7.
std::vector<Case> cases() {
  // Lasso edges are half open: x = -0.5 lands on pixel 25 and is inside, x = 0.5 lands on 75 and
  // is outside, and likewise the top edge counts and the bottom one does not. Two lassos sharing
  // an upright or level edge therefore do not both take a point on it. Clip faces, unlike these,
  // count as inside on both ends. The viewport itself cuts nothing off: x = 2 lands on pixel 150
  // and is selected by a polygon reaching there.
  return {
      {"no_groups_keep_class", {}, CENTRE, 1},
      {"empty_group_selects_nothing", {group({})}, CENTRE, 1},
      {"add_inside", {group({add()})}, CENTRE, 9},
      {"add_outside", {group({add()})}, OUTSIDE, 1},
      {"unknown_kind_acts_as_add", {group({kind(7)})}, CENTRE, 9},
      {"sub_alone_selects_nothing", {group({kind(OP_SUB)})}, CENTRE, 1},
      {"add_then_sub_deselects", {group({add(), kind(OP_SUB)})}, CENTRE, 1},
      {"add_then_sub_elsewhere_keeps", {group({add(), kind(OP_SUB, add({{0, 0}, {10, 0}, {10, 10}}))})}, CENTRE, 9},
      {"invert_alone_selects_eligible", {group({kind(OP_INVERT, Op{})})}, CENTRE, 9},
      {"invert_alone_skips_excluded", {group({[] { Op op = kind(OP_INVERT, Op{}); op.exclude = {1}; return op; }()})}, CENTRE, 1},
      {"add_invert_inside_deselected", {group({add(), kind(OP_INVERT, Op{})})}, CENTRE, 1},
      {"add_invert_outside_selected", {group({add(), kind(OP_INVERT, Op{})})}, OUTSIDE, 9},
      {"all_selects", {group({kind(OP_ALL, Op{})})}, OUTSIDE, 9},
      {"all_skips_excluded_class", {group({all_except({1})})}, CENTRE, 1},
      {"all_takes_other_class", {group({all_except({2})})}, CENTRE, 9},
      {"add_then_all_excluded_deselects", {group({add(), all_except({1})})}, CENTRE, 1},
      {"excluded_point_keeps_selection_under_add", {group({add(), [] { Op op = add(); op.exclude = {1}; return op; }()})}, CENTRE, 9},
      {"lasso_left_edge_inside", {group({add()})}, {-0.5, 0, -5}, 9},
      {"lasso_right_edge_outside", {group({add()})}, {0.5, 0, -5}, 1},
      {"lasso_top_edge_inside", {group({add()})}, {0, 0.5, -5}, 9},
      {"lasso_bottom_edge_outside", {group({add()})}, {0, -0.5, -5}, 1},
      {"one_vertex_never_contains", {group({add({{50, 50}})})}, CENTRE, 1},
      {"two_vertices_never_contain", {group({add({{0, 50}, {100, 50}})})}, CENTRE, 1},
      {"outside_viewport_inside_polygon", {group({add({{100, 0}, {200, 0}, {200, 100}, {100, 100}})})}, {2, 0, -5}, 9},
      {"depth_on_near_bound", {group({with_band(5.0, std::nullopt)})}, CENTRE, 9},
      {"depth_on_far_bound", {group({with_band(std::nullopt, 5.0)})}, CENTRE, 9},
      {"depth_before_near", {group({with_band(5.5, std::nullopt)})}, CENTRE, 1},
      {"depth_beyond_far", {group({with_band(1.0, 4.5)})}, CENTRE, 1},
      {"depth_nan_bound_rejects", {group({with_band(NaN, std::nullopt)})}, CENTRE, 1},
      {"intensity_on_min", {group({with_intensity(100.0, std::nullopt)})}, CENTRE, 9},
      {"intensity_on_max", {group({with_intensity(std::nullopt, 100.0)})}, CENTRE, 9},
      {"intensity_below_min", {group({with_intensity(101.0, std::nullopt)})}, CENTRE, 1},
      {"intensity_above_max", {group({with_intensity(0.0, 99.0)})}, CENTRE, 1},
      {"intensity_nan_fails_range", {group({with_intensity(0.0, std::nullopt)})}, {0, 0, -5, NaN}, 1},
      {"perspective_in_front", {group({perspective()})}, CENTRE, 9},
      {"perspective_behind_camera", {group({perspective()})}, {0, 0, 5}, 1},
      {"perspective_on_camera_plane", {group({perspective()})}, {0, 0, 0}, 1},
      {"clip_face_inside", {group({clipped(kind(OP_ALL, Op{}))})}, {0.5, -0.5, 0.5}, 9},
      {"clip_outside", {group({clipped(kind(OP_ALL, Op{}))})}, {0, 0, 0.5000001}, 1},
      {"clip_limits_add", {group({clipped(add())})}, CENTRE, 1},
      {"clip_outside_deselects_under_invert", {group({add(), clipped(kind(OP_INVERT, Op{}))})}, {0.4, 0, -5}, 1},
      {"nan_point_all_selected", {group({kind(OP_ALL, Op{})})}, {NaN, 0, 0}, 9},
      {"nan_point_never_in_lasso", {group({add({{-1e300, -1e300}, {1e300, -1e300}, {1e300, 1e300}})})}, {NaN, 0, -5}, 1},
      {"nan_point_outside_clip", {group({clipped(kind(OP_ALL, Op{}))})}, {NaN, 0, 0}, 1},
      {"zero_projection_selects_nothing", {group({[] { Op op = add(); op.proj = {}; return op; }()})}, CENTRE, 1},
      {"groups_apply_in_order", {group({add()}, 7), group({all_except({7})}, 64)}, CENTRE, 7},
      {"later_group_reaches_unselected", {group({add()}, 7), group({all_except({7})}, 64)}, OUTSIDE, 64},
      {"later_group_overwrites", {group({add()}, 7), group({add()}, 2)}, CENTRE, 2},
      {"one_group_sees_start_class", {group({kind(OP_ALL, Op{}), all_except({2})}, 2)}, CENTRE, 2},
  };
}

class ClassifyPoint : public ::testing::TestWithParam<Case> {};

TEST_P(ClassifyPoint, GivesExpectedClass) {
  const Case& c = GetParam();
  FlatGroupsData data(c.groups);
  const FlatGroupsView flat = data.view();
  check_flat_groups(flat);
  const Point& p = c.point;
  EXPECT_EQ(classify_point(p.x, p.y, p.z, p.intensity, p.cls, flat), c.expected);
}

// GoogleTest builds the test's name from the case's name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Semantics, ClassifyPoint, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pellisk::testing
