// The block kernel against the point form, with every survivor compaction this
// build has: each point's class is classify_point's, whatever share of a block
// survives the cheap tests, however short the block, with NaN coordinates and
// intensities; and the compactions move the same values.
#include "classify_block.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "classify_point.hpp"
#include "flat_groups_builder.hpp"
#include "survivors.hpp"

namespace pellisk::testing {
namespace {

// Checks the survivor compactions on their own, then the block kernel running on each of them. The
// first test compares each compaction's indices and values with a plain filter written out in the
// test. The second feeds seeded random blocks through classify_block under a set of edit logs and
// expects the class classify_point gives for the same starting point. Both take their compactions
// from forms(), and both hand each one a fresh copy of the input, because compaction and
// classification write in place.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Form {
  const char* name;
  CompactSurvivors compact;
};

// The plain form everywhere; the AVX2 and AVX-512 ones where this processor runs them.
std::vector<Form> forms() {
  std::vector<Form> out = {{"plain", compact_survivors_plain}};
  // The processor check has to come before the entry is listed: calling a form whose instructions
  // the processor lacks would stop the whole test program.
  if (has_avx2_compact()) out.push_back({"avx2", compact_survivors_avx2});
  if (has_avx512_compact()) out.push_back({"avx512", compact_survivors_avx512});
  return out;
}

// Survivors as a filter would list them: the indices with in[p] != 0 and their values.
struct Compacted {
  std::vector<std::int32_t> survivors;
  std::vector<std::vector<double>> columns;
  friend bool operator==(const Compacted&, const Compacted&) = default;
};

// Runs one compaction on private, padded buffers and keeps just the first count entries of each
// result, since anything may stand past the survivors. The columns come in by value, so the
// caller's data stays intact for the next form.
Compacted compact_with(CompactSurvivors compact, const std::vector<Lane>& in, int n,
                       std::vector<std::vector<double>> columns) {
  for (auto& c : columns) c.resize(BLOCK_POINTS, -1.0);
  std::vector<Lane> flags = in;
  // With n = 17 the second step of 16 covers points 16 to 31, so 15 of its flags lie past n and
  // are set. A form that did not mask them off would return too many survivors.
  flags.resize(BLOCK_POINTS, 1);  // past n: must not count
  std::vector<double*> pointers;
  for (auto& c : columns) pointers.push_back(c.data());
  std::vector<std::int32_t> survivors(BLOCK_POINTS, -1);
  const int count = compact(flags.data(), n, pointers.data(), static_cast<int>(pointers.size()), survivors.data());
  Compacted out{{survivors.begin(), survivors.begin() + count}, {}};
  for (auto& c : columns) out.columns.emplace_back(c.begin(), c.begin() + count);
  return out;
}

TEST(CompactSurvivors, EveryFormListsTheSurvivorsAndTheirValuesInOrder) {
  std::mt19937 rng(5);
  for (int n : {0, 1, 7, 15, 16, 17, 33, 100, 255, 256}) {
    for (const char* pattern : {"none", "all", "alternate", "random", "last"}) {
      std::vector<Lane> in(n);
      std::vector<std::vector<double>> columns(4, std::vector<double>(n));
      for (int p = 0; p < n; ++p) {
        const std::string kind = pattern;
        // The "last" pattern puts the sole survivor at the end of the input: for n = 33 that is
        // point 32, alone in the third step of 16. For n = 0 no pattern has a survivor.
        in[p] = kind == "all" || (kind == "alternate" && p % 2 == 1) || (kind == "random" && rng() % 3 == 0) ||
                (kind == "last" && p == n - 1);
        // Each number names its point and column, so a value moved from the wrong place shows:
        // point 3 in column 2 holds 32.5. Points 2, 7, 12 and so on hold NaN in all four columns.
        for (int c = 0; c < 4; ++c) columns[c][p] = p % 5 == 2 ? NaN : p * 10.0 + c + 0.5;
      }
      Compacted expected;
      expected.columns.resize(4);
      for (int p = 0; p < n; ++p) {
        if (in[p] == 0) continue;
        expected.survivors.push_back(p);
        for (int c = 0; c < 4; ++c) expected.columns[c].push_back(columns[c][p]);
      }
      for (const Form& form : forms()) {
        const Compacted got = compact_with(form.compact, in, n, columns);
        ASSERT_EQ(got.survivors, expected.survivors) << form.name << ", n " << n << ", " << pattern;
        for (int c = 0; c < 4; ++c) {
          ASSERT_EQ(got.columns[c].size(), expected.columns[c].size());
          for (std::size_t q = 0; q < got.columns[c].size(); ++q) {
            const double a = got.columns[c][q], b = expected.columns[c][q];
            // NaN compares unequal to itself, so a NaN that was moved correctly needs its own
            // test.
            ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << form.name << ", n " << n << ", " << pattern;
          }
        }
      }
    }
  }
}

// Points 2 to 12 units in front of the perspective camera, spread past the view
// and the bands, one in eleven with a NaN coordinate or intensity.
BlockPoints random_points(int n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> side(-8.0, 8.0), depth(2.0, 12.0), intensity(0.0, 300.0);
  BlockPoints b{};
  for (int p = 0; p < n; ++p) {
    b.x[p] = side(rng);
    b.y[p] = side(rng);
    b.z[p] = -depth(rng);
    b.intensity[p] = intensity(rng);
    b.cls[p] = static_cast<Lane>(rng() % 4);
    // The NaNs overwrite values already drawn, so they do not shift the random sequence. Points 3,
    // 14, 25 lose their x and points 7, 18, 29 their intensity.
    if (p % 11 == 3) b.x[p] = NaN;
    if (p % 11 == 7) b.intensity[p] = NaN;
  }
  return b;
}

Op camera_lasso() {
  Op op;
  op.proj = PERSPECTIVE;
  // The last vertex, (45, 50), dents the outline inward, so the polygon is not convex.
  op.polygon = {{30, 20}, {80, 35}, {60, 90}, {20, 70}, {45, 50}};
  return op;
}
// Sets all three limits at once: an empty argument clears a limit the operation already had.
Op banded(Op op, std::optional<double> near, std::optional<double> far, std::optional<double> imin) {
  op.near = near;
  op.far = far;
  op.imin = imin;
  return op;
}
Op clipped(Op op) {
  // The last row shifts z by 1.0 after scaling: z = -10 gives -1.5 + 1.0 = -0.5, one face of the
  // unit cube.
  op.clip = Matrix{0.15, 0, 0, 0, 0, 0.15, 0, 0, 0, 0, 0.15, 0, 0, 0, 1.0, 1};  // |x|, |y| <= 3.3, z in [-10, -3.3]
  return op;
}
// A wobbly outline of many vertices: walked point by point.
Op long_lasso() {
  Op op = camera_lasso();
  op.polygon.clear();
  for (int v = 0; v < 40; ++v) {
    // The radius swings five times between 22 and 38 pixels around (50, 50): vertex 0 lies at (80,
    // 50), and vertex 2 is the first to reach 38.
    const double a = v * 2 * M_PI / 40, r = 30 + 8 * std::sin(5 * a);
    op.polygon.emplace_back(50 + r * std::cos(a), 50 + r * std::sin(a));
  }
  return op;
}

struct Log {
  std::string name;
  std::vector<Group> groups;
  bool changes = true;  // whether a full block has a point the log reclassifies
  friend void PrintTo(const Log& l, std::ostream* os) { *os << l.name; }
};

// The bands are chosen against the depths of 2 to 12 that random_points draws. A near limit of 20
// rejects every point, hence changes = false, while 0 to 100 contains all those depths. In the
// last log the second group has no exclusions and overwrites the first: a point at depth 6 inside
// both polygons ends as 64, whatever class it had. The targets 7, 9 and 64 lie outside the
// starting classes 0 to 3, so a reclassified point always counts as changed.
std::vector<Log> logs() {
  Op sub = camera_lasso();
  sub.type = OP_SUB;
  sub.polygon = {{40, 40}, {60, 40}, {60, 60}};
  return {
      {"screen_only", {{7, {camera_lasso(), sub}}}},
      {"bands", {{7, {banded(camera_lasso(), 4.0, 9.0, 40.0), sub}}}},
      {"clip_and_bands", {{7, {clipped(banded(camera_lasso(), 4.0, 9.0, 40.0))}}}},
      {"clip_only_long_polygon",
       {{7, {clipped(long_lasso())}}, {9, {banded(long_lasso(), 3.0, std::nullopt, std::nullopt)}}}},
      {"no_survivor", {{7, {banded(camera_lasso(), 20.0, std::nullopt, std::nullopt)}}}, false},
      {"every_point_survives_the_band", {{7, {banded(camera_lasso(), 0.0, 100.0, std::nullopt)}}}},
      {"whole_view_with_exclusions", {{7, {[] {
                                             Op op = clipped(banded(camera_lasso(), 3.0, 11.0, 10.0));
                                             op.polygon = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
                                             op.exclude = {2};
                                             return op;
                                           }()}},
                                      {64, {banded(camera_lasso(), 5.0, 8.0, std::nullopt)}}}},
  };
}

class ClassifyBlock : public ::testing::TestWithParam<Log> {};

TEST_P(ClassifyBlock, EveryFormGivesEachPointItsPointFormClass) {
  FlatGroupsData data(GetParam().groups);
  const FlatGroupsView flat = data.view();
  check_flat_groups(flat);
  for (int n : {1, 17, 255, BLOCK_POINTS}) {
    const BlockPoints start = random_points(n, static_cast<std::uint32_t>(n));
    for (const Form& form : forms()) {
      // classify_block writes classes into the block, so start must stay untouched for the
      // expected values and for the next form.
      BlockPoints b = start;
      classify_block(b, n, flat, nullptr, form.compact);
      int changed = 0;
      for (int p = 0; p < n; ++p) {
        const auto expected = classify_point(start.x[p], start.y[p], start.z[p], start.intensity[p],
                                             static_cast<std::int32_t>(start.cls[p]), flat);
        ASSERT_EQ(b.cls[p], expected) << form.name << ", n " << n << ", point " << p;
        changed += b.cls[p] != start.cls[p] ? 1 : 0;
      }
      // Only the full block is held to this, since a block of one point may well miss the lasso.
      // It keeps the comparison above from passing on logs that reclassify nothing.
      if (n == BLOCK_POINTS) EXPECT_EQ(changed > 0, GetParam().changes) << form.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Logs, ClassifyBlock, ::testing::ValuesIn(logs()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pellisk::testing
