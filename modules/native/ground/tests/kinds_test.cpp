/*
 * Checks how points are coded into kinds and how tables indexed by kind are applied to points.
 * point_kinds and pair_kinds pack a point's fields into one number below KIND_COUNT and flag the
 * numbers that occur; kind_values, put_by_kind and kind_boxes look such numbers up in a table of
 * KIND_COUNT entries. Several cases compare thread counts, and bad input is expected to raise
 * std::invalid_argument. The last case turns to SmrfSurface, which is filled with add, then
 * settled, then asked for ground.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/argument_error.hpp"
#include "ground/kinds.hpp"
#include "ground/smrf.hpp"

namespace lumivex::ground {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(PointKinds, EncodeClassReturnsAndFinitenessAndListWhatOccurs) {
  const std::vector<std::uint8_t> cls{2, 7, 2, 255, 2};
  const std::vector<std::uint8_t> rn{1, 0, 1, 15, 1}, nr{1, 3, 1, 15, 1};
  const std::vector<double> x{0, 1, 2, 3, NaN}, y{0, 0, 0, 0, 0}, z{0, 0, 0, 0, 0};
  for (int threads : {1, 4}) {
    const PointKinds k = point_kinds(cls, rn, nr, x, y, z, threads);
    // The low byte is the class, the next four bits the return number, the four after that the
    // number of returns, and bit 16 marks a coordinate that is not finite. Class 7 with return 0
    // of 3 gives 0x3007; class 2 with return 1 of 1 gives 0x1102, or 0x11102 when x is NaN.
    EXPECT_EQ(k.kind, (std::vector<std::uint32_t>{0x1102, 0x3007, 0x1102, 0xffff, 0x11102}));
    std::vector<std::uint32_t> present;
    for (std::uint32_t i = 0; i < KIND_COUNT; ++i)
      if (k.present[i]) present.push_back(i);
    EXPECT_EQ(present, (std::vector<std::uint32_t>{0x1102, 0x3007, 0xffff, 0x11102}));
  }
}

TEST(PointKinds, PairAClassWithTheClassItEnteredWith) {
  const std::vector<std::uint8_t> cls{2, 1, 2}, entered{1, 6, 1};
  const PointKinds k = pair_kinds(cls, entered, 1);
  // The entered class takes the second byte: class 1 entered as 6 gives 0x601.
  EXPECT_EQ(k.kind, (std::vector<std::uint32_t>{0x102, 0x601, 0x102}));
  EXPECT_EQ(std::count(k.present.begin(), k.present.end(), 1), 2);
  EXPECT_EQ(k.present[0x601], 1);
}

TEST(PointKinds, RefuseReturnFieldsWiderThanFourBits) {
  // 16 is the smallest value needing a fifth bit, which would spill into the bits above its field.
  const std::vector<std::uint8_t> cls{1}, low{1}, wide{16};
  const std::vector<double> c{0};
  EXPECT_THROW(point_kinds(cls, wide, low, c, c, c, 1), std::invalid_argument);
  EXPECT_THROW(point_kinds(cls, low, wide, c, c, c, 1), std::invalid_argument);
}

TEST(PutByKind, PutsEachPointsEntryAtItsPlaceAndRefusesAPlaceOutsideBeforeWriting) {
  std::vector<std::uint8_t> table(KIND_COUNT, 0);
  table[0x1102] = 2, table[0x1101] = 1;
  const std::vector<std::uint32_t> kind{0x1102, 0x1101, 0x1102};
  EXPECT_EQ(kind_values(kind, table, 2), (std::vector<std::uint8_t>{2, 1, 2}));
  std::vector<std::uint8_t> out(5, 9);
  put_by_kind(kind, table, std::vector<std::int64_t>{4, 0, 2}, out, 2);
  // Point 0 puts 2 at place 4, point 1 puts 1 at place 0 and point 2 puts 2 at place 2; places
  // that no point names keep their 9.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 9, 2, 9, 2}));
  for (const std::int64_t wrong : {std::int64_t{5}, std::int64_t{-1}}) {
    std::vector<std::uint8_t> kept(5, 9);
    // The wrong place follows a valid one, so writing while still checking could already have
    // changed place 0.
    EXPECT_THROW(put_by_kind(kind, table, std::vector<std::int64_t>{0, wrong, 1}, kept, 2), std::invalid_argument);
    EXPECT_EQ(kept, std::vector<std::uint8_t>(5, 9));
  }
  // KIND_COUNT is the first number past the table's end.
  const std::vector<std::uint32_t> unknown{KIND_COUNT};
  EXPECT_THROW(kind_values(unknown, table, 1), std::invalid_argument);
  std::vector<std::uint8_t> one(1, 9);
  EXPECT_THROW(put_by_kind(unknown, table, std::vector<std::int64_t>{0}, one, 1), std::invalid_argument);
  const std::vector<double> c{0};
  EXPECT_THROW(kind_boxes(c, c, c, unknown, table, 1), std::invalid_argument);
  EXPECT_EQ(one[0], 9);
}

// Every refusal in the one wording of a refused argument: what, what it must be, what it is.
TEST(PointKinds, RefusalsSayWhatWasExpectedAndWhatCame) {
  const std::vector<std::uint8_t> one{1}, wide{16}, table(KIND_COUNT, 0);
  const std::vector<double> c{0};
  const std::vector<std::uint32_t> kind{1}, unknown{KIND_COUNT};
  std::vector<std::uint8_t> out(5, 9);
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { point_kinds(one, wide, one, c, c, c, 1); }, expected_message("リターン番号", "15 以下", "16")},
      {[&] { point_kinds(one, one, wide, c, c, c, 1); }, expected_message("リターン数", "15 以下", "16")},
      {[&] { pair_kinds(one, {}, 1); }, expected_message("entered の長さ", "1", "0")},
      {[&] { kind_values(unknown, table, 1); }, expected_message("kind の値", "131072 未満", "131072")},
      {[&] { put_by_kind(kind, table, std::vector<std::int64_t>{5}, out, 1); },
       expected_message("at の値", "0 以上 5 未満", "5")},
      {[&] { put_by_kind(kind, table, std::vector<std::int64_t>{-2}, out, 1); },
       expected_message("at の値", "0 以上 5 未満", "-2")},
  };
  for (const auto& [call, message] : cases) {
    try {
      call();
      // Reached only when the call returned without throwing.
      ADD_FAILURE() << "not refused: " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(KindBoxes, BoxEachGroupOfKindsTheSameOnAnyTeam) {
  // Kinds 0, 1, 2 in turn; group bit 0 = kinds 1 and 2, bit 1 = kind 2, bit 2 = none. Enough
  // points for a team of eight; the extremes lie at known places.
  const std::size_t n = 90'000;
  std::vector<double> x(n, 0.0), y(n, 0.0), z(n, 0.0);
  std::vector<std::uint32_t> kind(n);
  for (std::size_t i = 0; i < n; ++i) kind[i] = static_cast<std::uint32_t>(i % 3);
  x[30'001] = -4, y[60'001] = 7, z[3] = -9;  // kinds 1, 1, 0
  x[50'000] = 5, y[89'999] = -6, z[2] = 8;   // kinds 2, 2, 2
  x[2] = NaN;  // not finite: takes no part in a box
  std::vector<std::uint8_t> groups(KIND_COUNT, 0);
  groups[1] = 1, groups[2] = 3;
  const auto one = kind_boxes(x, y, z, kind, groups, 1);
  EXPECT_EQ(one, kind_boxes(x, y, z, kind, groups, 8));
  // Kind 0 is in no group, so its z of -9 is absent. The top of 8 comes from point 2 alone, whose
  // x is NaN: the NaN drops out of the x range while the point's z still counts.
  EXPECT_EQ(one[0], (Box{-4, -6, 0, 5, 7, 8}));
  EXPECT_EQ(one[1], (Box{0, -6, 0, 5, 0, 8}));
  const double inf = std::numeric_limits<double>::infinity();
  // No point belongs to this group, so its box is inverted: lowest at +infinity, highest at
  // -infinity.
  EXPECT_EQ(one[2], (Box{inf, inf, inf, -inf, -inf, -inf}));
}

TEST(SmrfSurface, AddsOnlyThePointsTaken) {
  // A pit under a point left out must not lower the surface: the result is that of the others alone.
  std::vector<double> x, y, z;
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 40; ++j) x.push_back(i + 0.5), y.push_back(j + 0.5), z.push_back(0.0);
  const SmrfSettings s{.threads = 2};
  const grid::Bounds b{0.5, 0.5, 0, 39.5, 39.5, 0};
  SmrfSurface plain(b, s);
  plain.add(x, y, z);
  plain.settle();
  x.push_back(20.5), y.push_back(20.5), z.push_back(-50.0);
  // One flag per point: 1,600 taken, then the pit, pushed last, left out.
  std::vector<std::uint8_t> take(x.size() - 1, 1);
  take.push_back(0);
  SmrfSurface masked(b, s);
  masked.add(x, y, z, take);
  masked.settle();
  EXPECT_EQ(masked.ground(x, y, z), plain.ground(x, y, z));
  // Three flags for 1,601 points: a mask must be as long as the columns.
  EXPECT_THROW(SmrfSurface(b, s).add(x, y, z, std::vector<std::uint8_t>(3, 1)), std::invalid_argument);
}

}  // namespace
}  // namespace lumivex::ground
