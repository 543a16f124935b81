// Rows grouped by tile column: every row exactly once, tiles in ascending key, each tile's rows
// in input order, the same bytes on any team.
#include "octree/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace lumivex::octree {
namespace {

constexpr std::size_t kWidth = 30;   // a format-6 record
constexpr double kTile = 100.0;      // tile side, at a stored step of 1
constexpr std::int64_t kTiles = 4;   // 4 × 4 tiles from (0, 0)

struct Placed {
  std::int64_t ix, iy;
};

// Row i in the middle of tile `at(i)`, its Z the row's number: each row's tile is known
// without the split's formula, and each row tells where it came from.
std::vector<std::uint8_t> records(const std::vector<Placed>& tiles) {
  std::vector<std::uint8_t> out(tiles.size() * kWidth, 0);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const std::int32_t xyz[3] = {static_cast<std::int32_t>(tiles[i].ix * 100 + 50),
                                 static_cast<std::int32_t>(tiles[i].iy * 100 + 50), static_cast<std::int32_t>(i)};
    std::memcpy(out.data() + i * kWidth, xyz, sizeof xyz);
  }
  return out;
}

struct Case {
  std::string name;
  std::size_t n;
  Placed (*tile_of)(std::size_t i);
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// A fixed scramble of the row number: neighbouring rows in far apart tiles.
Placed scattered(std::size_t i) {
  const std::uint64_t h = (i + 1) * 0x9E3779B97F4A7C15ULL;
  return {static_cast<std::int64_t>(h >> 60) % kTiles, static_cast<std::int64_t>(h >> 56) % kTiles};
}
// Long runs of one tile that cross the threads' blocks.
Placed runs(std::size_t i) { return {static_cast<std::int64_t>(i / 7001) % kTiles, static_cast<std::int64_t>(i / 13003) % kTiles}; }
Placed one_tile(std::size_t) { return {2, 1}; }

class SplitByTile : public ::testing::TestWithParam<Case> {};

TEST_P(SplitByTile, GroupsEveryRowByTileInInputOrderOnAnyTeam) {
  const Case& c = GetParam();
  std::vector<Placed> tiles(c.n);
  for (std::size_t i = 0; i < c.n; ++i) tiles[i] = c.tile_of(i);
  const std::vector<std::uint8_t> rows = records(tiles);

  // The expected grouping: row numbers stably sorted by tile.
  std::vector<std::size_t> order(c.n);
  for (std::size_t i = 0; i < c.n; ++i) order[i] = i;
  const auto cell = [&](std::size_t i) { return tiles[i].ix * kTiles + tiles[i].iy; };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cell(a) < cell(b); });
  std::vector<std::uint8_t> want(rows.size());
  std::vector<std::array<std::int64_t, 3>> want_runs;  // key, start, count
  for (std::size_t j = 0; j < c.n; ++j) {
    std::memcpy(want.data() + j * kWidth, rows.data() + order[j] * kWidth, kWidth);
    const Placed p = tiles[order[j]];
    const std::int64_t key = (p.ix << 32) ^ p.iy;
    if (want_runs.empty() || want_runs.back()[0] != key) want_runs.push_back({key, static_cast<std::int64_t>(j), 0});
    ++want_runs.back()[2];
  }

  const TileGrid grid{0.0, 0.0, kTile, kTiles};
  for (const int threads : {1, 2, 3, 8}) {
    std::vector<std::uint8_t> grouped(rows.size(), 0xFF);
    std::vector<std::array<std::int64_t, 3>> got;
    for (const TileRun& run : split_by_tile({rows.data(), c.n, kWidth}, PlanarFrame{}, grid, threads, grouped.data())) {
      got.push_back({run.key, run.start, run.count});
    }
    EXPECT_EQ(got, want_runs) << threads << " threads";
    EXPECT_TRUE(grouped == want) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SplitByTile,
                         ::testing::Values(Case{"scattered", 40'000, scattered}, Case{"long_runs", 40'000, runs},
                                           Case{"one_tile", 40'000, one_tile}, Case{"few_rows", 100, scattered},
                                           Case{"no_rows", 0, scattered}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace lumivex::octree
