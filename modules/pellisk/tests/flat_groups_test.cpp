// The index check: every corruption that would make the evaluator read past an
// array, or store a class that does not fit a byte, is refused and names the field.
#include "flat_groups.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "flat_groups_builder.hpp"

namespace pellisk::testing {
namespace {

// Two groups: a lasso of 3 vertices, then an "all" and a lasso of 4 vertices.
FlatGroupsData two_groups() {
  Op triangle;
  triangle.polygon = {{0, 0}, {10, 0}, {0, 10}};
  Op square;
  square.polygon = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  Op all;
  all.type = 3;
  return FlatGroupsData({{7, {triangle}}, {64, {all, square}}});
}

TEST(CheckFlatGroups, AcceptsFlattenedGroups) {
  FlatGroupsData data = two_groups();
  EXPECT_NO_THROW(check_flat_groups(data.view()));
}

TEST(CheckFlatGroups, AcceptsNoGroups) {
  FlatGroupsData data({});
  EXPECT_NO_THROW(check_flat_groups(data.view()));
}

TEST(CheckFlatGroups, IgnoresStartOfOperationWithoutPolygon) {
  FlatGroupsData data = two_groups();
  data.o_pstart[1] = 1000;  // the "all" row: o_pn is 0, so its start is never read
  EXPECT_NO_THROW(check_flat_groups(data.view()));
}

struct Corruption {
  std::string name;
  std::function<void(FlatGroupsData&, FlatGroupsView&)> apply;
  std::string message_part;
  friend void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }
};

class CheckFlatGroupsRefuses : public ::testing::TestWithParam<Corruption> {};

TEST_P(CheckFlatGroupsRefuses, NamesTheField) {
  FlatGroupsData data = two_groups();
  FlatGroupsView view = data.view();
  GetParam().apply(data, view);
  try {
    check_flat_groups(view);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message_part), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Indices, CheckFlatGroupsRefuses,
    ::testing::Values(
        Corruption{"ngroups_beyond_rows", [](auto&, auto& v) { v.ngroups = 3; }, "ngroups は 0〜2"},
        Corruption{"ngroups_negative", [](auto&, auto& v) { v.ngroups = -1; }, "-1 です"},
        Corruption{"target_above_255", [](auto& d, auto&) { d.g_target[1] = 256; }, "g_target[1] は 0〜255"},
        Corruption{"target_negative", [](auto& d, auto&) { d.g_target[0] = -1; }, "g_target[0]"},
        Corruption{"start_negative", [](auto& d, auto&) { d.g_start[0] = -1; }, "g_start[0], g_count[0]"},
        Corruption{"count_negative", [](auto& d, auto&) { d.g_count[1] = -1; }, "g_start[1], g_count[1]"},
        Corruption{"ops_past_rows", [](auto& d, auto&) { d.g_count[1] = 3; }, "合計 3 (操作の行数) 以下"},
        Corruption{"start_past_rows", [](auto& d, auto&) { d.g_start[1] = 3; }, "3, 2 です"},
        Corruption{"polygon_past_vertices", [](auto& d, auto&) { d.o_pn[2] = 5; }, "o_pstart[2], o_pn[2]"},
        Corruption{"polygon_start_negative", [](auto& d, auto&) { d.o_pstart[0] = -2; }, "o_pstart[0]"},
        Corruption{"polygon_start_past_vertices", [](auto& d, auto&) { d.o_pstart[0] = 7; }, "合計 7 (poly_xy の行数)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pellisk::testing
