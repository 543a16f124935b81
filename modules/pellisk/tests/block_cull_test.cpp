// Which operations a block's box keeps: the lasso's rectangle with its one-pixel
// margin, the depth band with its tolerance, and every case where the corners
// cannot bound the points (eye plane, non-finite bounds or matrices).
#include "block_cull.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "classify_point.hpp"
#include "flat_groups_builder.hpp"

namespace pellisk::testing {
namespace {

constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Under the identity camera on a 200 x 200 screen, x in [-0.5, 0.5] covers the
// square's screen columns 50 to 150.
Op lasso(std::int32_t type = 0) {
  Op op;
  op.type = type;
  op.width = 200.0;
  op.height = 200.0;
  op.polygon = {{50, 50}, {150, 50}, {150, 150}, {50, 150}};
  return op;
}

// Looking down -z from x = 50, a lasso at screen columns 350 to 400: right of where a
// box spanning 0 to 2 (in x, from the eye) over depths 1 to 2 lands (columns 100 to 300).
Op beyond_right_from_50() {
  Op op;
  op.width = 200.0;
  op.height = 200.0;
  op.proj = PERSPECTIVE;
  op.view[12] = -50.0;
  op.polygon = {{350, 50}, {400, 50}, {400, 150}, {350, 150}};
  return op;
}

Op with(Op op, void (*change)(Op&)) {
  change(op);
  return op;
}

const FrameBox INSIDE{{-0.1, -0.1, -1.0}, {0.1, 0.1, -1.0}};
const FrameBox RIGHT_OF{{0.6, -0.1, -1.0}, {0.7, 0.1, -1.0}};
// A box whose right face lands on screen x = 50.
const FrameBox LEFT_AT_50{{-0.7, -0.1, -1.0}, {-0.5, 0.1, -1.0}};

struct KeepCase {
  std::string name;
  Op op;
  FrameBox box;
  bool kept;
};

std::vector<KeepCase> keep_cases() {
  return {
      {"box_inside_rectangle", lasso(), INSIDE, true},
      {"box_right_of_rectangle", lasso(), RIGHT_OF, false},
      {"box_left_of_rectangle", lasso(), {{-0.7, -0.1, -1.0}, {-0.6, 0.1, -1.0}}, false},
      {"box_above_rectangle", lasso(), {{-0.1, 0.6, -1.0}, {0.1, 0.7, -1.0}}, false},
      {"box_below_rectangle", lasso(), {{-0.1, -0.7, -1.0}, {0.1, -0.6, -1.0}}, false},
      {"gap_equal_to_margin_kept", with(lasso(), [](Op& o) { o.polygon = {{51, 50}, {150, 50}, {150, 150}, {51, 150}}; }),
       LEFT_AT_50, true},
      {"gap_beyond_margin_culled",
       with(lasso(), [](Op& o) { o.polygon = {{51.5, 50}, {150, 50}, {150, 150}, {51.5, 150}}; }), LEFT_AT_50, false},
      {"nearer_than_near_culled", with(lasso(), [](Op& o) { o.near = 2.0; }), {{-0.1, -0.1, -1.5}, {0.1, 0.1, -1.0}},
       false},
      {"touching_near_kept", with(lasso(), [](Op& o) { o.near = 1.5; }), {{-0.1, -0.1, -1.5}, {0.1, 0.1, -1.0}}, true},
      {"beyond_far_culled", with(lasso(), [](Op& o) { o.far = 2.0; }), {{-0.1, -0.1, -4.0}, {0.1, 0.1, -3.0}}, false},
      {"touching_far_kept", with(lasso(), [](Op& o) { o.far = 3.0; }), {{-0.1, -0.1, -4.0}, {0.1, 0.1, -3.0}}, true},
      {"no_near_limit_any_depth_kept", lasso(), {{-0.1, -0.1, 3.0}, {0.1, 0.1, 4.0}}, true},
      {"sub_missed_culled", lasso(OP_SUB), RIGHT_OF, false},
      {"unknown_code_missed_culled", lasso(7), RIGHT_OF, false},  // the evaluator adds with it
      {"invert_with_polygon_kept", lasso(OP_INVERT), RIGHT_OF, true},
      {"all_with_polygon_kept", lasso(OP_ALL), RIGHT_OF, true},
      {"no_polygon_kept", with(lasso(), [](Op& o) { o.polygon.clear(); }), RIGHT_OF, true},
      {"corner_on_eye_plane_kept", with(lasso(), [](Op& o) { o.proj = PERSPECTIVE; o.near = 50.0; }),
       {{-0.1, -0.1, -1.0}, {0.1, 0.1, 0.0}}, true},
      {"box_behind_eye_kept", with(lasso(), [](Op& o) { o.proj = PERSPECTIVE; }), {{5.0, 5.0, 1.0}, {6.0, 6.0, 2.0}},
       true},
      {"perspective_missed_culled", with(lasso(), [](Op& o) { o.proj = PERSPECTIVE; }),
       {{1.4, -0.1, -2.0}, {2.0, 0.1, -1.0}}, false},
      {"nan_bound_kept", lasso(), {{NAN_, -0.1, -1.0}, {0.7, 0.1, -1.0}}, true},
      {"infinite_bound_kept", lasso(), {{0.6, -0.1, -1.0}, {INF, 0.1, -1.0}}, true},
      {"box_before_the_eye_culled", beyond_right_from_50(), {{50.0, -0.01, -2.0}, {52.0, 0.01, -1.0}}, false},
      // The same box shrunk to 1e-13: x - 50 keeps only a few bits, and dividing by a
      // clip w of 1e-13 makes pixels of their rounding.
      {"box_next_to_the_eye_kept", beyond_right_from_50(), {{50.0, -1e-15, -2e-13}, {50.0 + 2e-13, 1e-15, -1e-13}},
       true},
      {"nan_view_matrix_kept", with(lasso(), [](Op& o) { o.view[0] = NAN_; }), RIGHT_OF, true},
  };
}

void PrintTo(const KeepCase& c, std::ostream* out) { *out << c.name; }

class BlockKeeps : public ::testing::TestWithParam<KeepCase> {};

TEST_P(BlockKeeps, Op) {
  const KeepCase& c = GetParam();
  FlatGroupsData data({{7, {c.op}}});
  std::uint8_t keep = 9;
  EXPECT_EQ(ops_reaching(data.view(), c.box, &keep), c.kept);
  EXPECT_EQ(keep, c.kept ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockKeeps, ::testing::ValuesIn(keep_cases()),
                         [](const ::testing::TestParamInfo<KeepCase>& info) { return info.param.name; });

TEST(BlockKeeps, EachOpOfEveryGroupOnItsOwn) {
  Op strip = lasso();
  strip.polygon = {{160, 0}, {200, 0}, {200, 200}, {160, 200}};
  Op all;
  all.type = OP_ALL;
  FlatGroupsData data({{3, {lasso(), strip}}, {4, {all}}});
  std::vector<std::uint8_t> keep(3, 9);
  EXPECT_TRUE(ops_reaching(data.view(), INSIDE, keep.data()));
  EXPECT_EQ(keep, (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_TRUE(ops_reaching(data.view(), {{0.65, -0.1, -1.0}, {0.9, 0.1, -1.0}}, keep.data()));
  EXPECT_EQ(keep, (std::vector<std::uint8_t>{0, 1, 1}));
}

TEST(BlockKeeps, NothingWhenEveryLassoMisses) {
  FlatGroupsData data({{3, {lasso(), lasso(OP_SUB)}}});
  std::vector<std::uint8_t> keep(2, 9);
  EXPECT_FALSE(ops_reaching(data.view(), RIGHT_OF, keep.data()));
  EXPECT_EQ(keep, (std::vector<std::uint8_t>{0, 0}));
}

}  // namespace
}  // namespace pellisk::testing
