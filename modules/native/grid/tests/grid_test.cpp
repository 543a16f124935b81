#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <limits>
#include <stdexcept>
#include <vector>

#include "grid/inpaint.hpp"
#include "grid/morphology.hpp"
#include "grid/raster.hpp"

namespace lumivex::grid {
namespace {

TEST(PlanRaster, CountsCellsAndClampsTheFarEdge) {
  const Raster r = plan_raster({0, 0, 0, 10, 4.5, 0}, 1.0, 1000, "cell");
  EXPECT_EQ(r.cols, 11);
  EXPECT_EQ(r.rows, 5);
  EXPECT_EQ(r.col_of(10.0), 10);
  EXPECT_EQ(r.col_of(-3.0), 0);
  EXPECT_EQ(r.row_of(99.0), 4);
}

// A raster over part of a cloud, on the whole cloud's origin, puts every point in the cell of the
// whole raster, also points on cell edges where a subtraction from another corner would round
// the other way.
TEST(PlanRaster, APartOnTheSameOriginHasTheSameCells) {
  const double origin = -0.01;
  const Raster whole = plan_raster({origin, origin, 0, 500, 500, 0}, 1.0, 1 << 20, "cell");
  const Raster part = plan_raster({197.3, 4.99, 0, 320, 90, 0}, 1.0, 1 << 20, "cell", {origin, origin});
  EXPECT_EQ(part.first_col, 197);
  EXPECT_EQ(part.first_row, 5);
  for (int i = 0; i < 10000; ++i) {
    const double x = 197.99 + i * 0.01, y = 4.99 + i * 0.0081;  // on the 0.01 lattice of the origin
    ASSERT_EQ(part.col_of(x) + part.first_col, whole.col_of(x)) << x;
    ASSERT_EQ(part.row_of(y) + part.first_row, whole.row_of(y)) << y;
    ASSERT_EQ(part.cells_x(x) + static_cast<double>(part.first_col), whole.cells_x(x)) << x;
  }
}

struct BadPlan {
  double width, cell;
};
class PlanRefuses : public testing::TestWithParam<BadPlan> {};
TEST_P(PlanRefuses, BeforeAllocating) {
  const BadPlan p = GetParam();
  EXPECT_THROW(plan_raster({0, 0, 0, p.width, p.width, 0}, p.cell, std::size_t{1} << 25, "cell"),
               std::invalid_argument);
}
INSTANTIATE_TEST_SUITE_P(Cases, PlanRefuses,
                         testing::Values(BadPlan{10, 0}, BadPlan{10, -1}, BadPlan{10, std::nan("")},
                                         BadPlan{10, std::numeric_limits<double>::infinity()},
                                         BadPlan{1.0e6, 0.5}, BadPlan{1.0e300, 1e-300}));

TEST(Morphology, OneCellWideGridsStayInside) {
  const std::vector<double> column{3, 1, 4, 1, 5};
  std::vector<double> out(5);
  erode_diamond(column.data(), out.data(), 5, 1);
  EXPECT_EQ(out, (std::vector<double>{1, 1, 1, 1, 1}));
  dilate_diamond(column.data(), out.data(), 1, 5);
  EXPECT_EQ(out, (std::vector<double>{3, 4, 4, 5, 5}));
}

TEST(Morphology, OpeningTakesOffWhatIsNarrowerThanTheDiamond) {
  // A 9 × 9 grid, zero but for a 3 × 3 block and a 7 × 7 block of plateaus.
  std::vector<double> z(81, 0.0);
  for (int r = 1; r < 4; ++r)
    for (int c = 1; c < 4; ++c) z[r * 9 + c] = 5;
  std::vector<double> wide(81, 0.0);
  for (int r = 1; r < 8; ++r)
    for (int c = 1; c < 8; ++c) wide[r * 9 + c] = 5;
  std::vector<double> small = z;
  open_diamond(small, 9, 9, 2, 1);
  EXPECT_EQ(small, std::vector<double>(81, 0.0));  // a 3-cell block holds no diamond of radius 2
  std::vector<double> kept = wide;
  open_diamond(kept, 9, 9, 2, 1);
  EXPECT_EQ(kept[4 * 9 + 4], 5);  // the middle of the 7-cell block does
  EXPECT_EQ(kept[1 * 9 + 1], 0);  // its corners do not
}

TEST(Morphology, OpeningIsTheSameOnAnyTeamAndOnThinGrids) {
  std::vector<double> z(300 * 200);
  for (std::size_t i = 0; i < z.size(); ++i) z[i] = static_cast<double>((i * 7919) % 101);
  std::vector<double> one = z, four = z;
  open_diamond(one, 300, 200, 6, 1);
  open_diamond(four, 300, 200, 6, 4);
  EXPECT_EQ(one, four);
  std::vector<double> column{3, 1, 4, 1, 5};
  open_diamond(column, 5, 1, 3, 2);
  EXPECT_EQ(column, (std::vector<double>{1, 1, 1, 1, 1}));
}

TEST(Inpaint, FillsHolesFromTheNearestCells) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Raster r{0, 0, 1, 3, 1};
  std::vector<double> z{2, nan, 4};
  inpaint_nearest(z, r, 2);
  EXPECT_DOUBLE_EQ(z[1], 3.0);
  std::vector<double> empty{nan, nan, nan};
  inpaint_nearest(empty, r, 2);
  EXPECT_TRUE(std::isnan(empty[0]));
}

// The fill by definition: every filled cell ranked by squared distance, then row offset, then
// column offset; the mean of the first eight, summed in that order.
std::vector<double> inpaint_by_definition(const std::vector<double>& z, std::int64_t rows, std::int64_t cols) {
  std::vector<double> out = z;
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, double>> near;
  for (std::int64_t i = 0; i < rows * cols; ++i) {
    if (!std::isnan(z[static_cast<std::size_t>(i)])) continue;
    near.clear();
    for (std::int64_t j = 0; j < rows * cols; ++j) {
      if (std::isnan(z[static_cast<std::size_t>(j)])) continue;
      const std::int64_t dr = j / cols - i / cols, dc = j % cols - i % cols;
      near.emplace_back(dr * dr + dc * dc, dr, dc, z[static_cast<std::size_t>(j)]);
    }
    if (near.empty()) continue;
    std::sort(near.begin(), near.end());
    const std::size_t k = std::min<std::size_t>(8, near.size());
    double sum = 0;
    for (std::size_t j = 0; j < k; ++j) sum += std::get<3>(near[j]);
    out[static_cast<std::size_t>(i)] = sum / static_cast<double>(k);
  }
  return out;
}

// Rasters from a lone empty cell to a few filled cells in a wide empty field: the fill leaves
// out of its search the filled cells no empty cell can see and lets the cells of a hole share
// their neighbourhood along a row; neither may change a bit of the result.
TEST(Inpaint, FillsEveryRasterAsTheDefinitionSays) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::int64_t rows = 47, cols = 83;
  for (const int empty_in_100 : {1, 20, 60, 97, 100}) {
    std::vector<double> z(static_cast<std::size_t>(rows * cols));
    std::uint64_t seed = 977 + static_cast<std::uint64_t>(empty_in_100);
    for (auto& v : z) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      v = (seed >> 33) % 100 < static_cast<std::uint64_t>(empty_in_100) ? nan : static_cast<double>(seed >> 40) / 4096.0;
    }
    for (std::int64_t r = 10; r < 30; ++r) {
      for (std::int64_t c = 20; c < 60; ++c) z[static_cast<std::size_t>(r * cols + c)] = nan;  // a large hole
    }
    const std::vector<double> expected = inpaint_by_definition(z, rows, cols);
    for (const int threads : {1, 3}) {
      std::vector<double> filled = z;
      inpaint_nearest(filled, Raster{0, 0, 1, cols, rows}, threads);
      for (std::size_t i = 0; i < z.size(); ++i) {
        if (std::isnan(expected[i])) {
          ASSERT_TRUE(std::isnan(filled[i]));
        } else {
          ASSERT_EQ(filled[i], expected[i]) << empty_in_100 << "% empty, cell " << i << ", " << threads << " threads";
        }
      }
    }
  }
}

// A cut-out fills its cells as the whole raster does wherever their nearest filled cells lie in
// it: the choice among cells equally far (a tie at the eighth is the rule on a lattice) cannot
// depend on where the raster begins or ends.
TEST(Inpaint, ACutOutFillsAsTheWhole) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::int64_t rows = 60, cols = 70;
  std::vector<double> whole(static_cast<std::size_t>(rows * cols));
  std::uint64_t seed = 12345;
  for (auto& v : whole) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    v = static_cast<double>(seed >> 40) / 4096.0;
    if ((seed >> 20) % 5 == 0) v = nan;  // scattered empty cells
  }
  for (std::int64_t r = 20; r < 26; ++r) {
    for (std::int64_t c = 30; c < 37; ++c) whole[static_cast<std::size_t>(r * cols + c)] = nan;  // a hole
  }
  const std::int64_t r0 = 7, c0 = 11, sub_rows = 40, sub_cols = 45, margin = 6;
  std::vector<double> part;
  for (std::int64_t r = r0; r < r0 + sub_rows; ++r) {
    for (std::int64_t c = c0; c < c0 + sub_cols; ++c) part.push_back(whole[static_cast<std::size_t>(r * cols + c)]);
  }
  inpaint_nearest(whole, Raster{0, 0, 1, cols, rows}, 3);
  inpaint_nearest(part, Raster{0, 0, 1, sub_cols, sub_rows, c0, r0}, 2);
  for (std::int64_t r = margin; r < sub_rows - margin; ++r) {
    for (std::int64_t c = margin; c < sub_cols - margin; ++c) {
      ASSERT_EQ(part[static_cast<std::size_t>(r * sub_cols + c)],
                whole[static_cast<std::size_t>((r + r0) * cols + c + c0)])
          << "row " << r << " column " << c;
    }
  }
}

}  // namespace
}  // namespace lumivex::grid
