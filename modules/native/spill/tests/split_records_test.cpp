/*
 * Checks the batch split against a plain serial one that appends each point to its file's rows in
 * a std::map. Generated records go through both, and keys, counts and row bytes must match for
 * several thread counts and grids. Both sides call TileRule::key_of, so that comparison covers
 * grouping, order and row layout, while the rule's handling of extreme coordinates has its own
 * test with keys worked out by hand. The remaining tests cover supplied classes, refused arguments
 * and the conversion of strided columns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "spill/real_coords.hpp"
#include "spill/split_records.hpp"

namespace lumivex::spill {
namespace {

constexpr std::size_t POINT_LEN = 30;

// Records of points on a 0.01 lattice over [-5, 45) on both axes, some exactly on tile edges.
std::vector<std::uint8_t> lattice_records(std::size_t n, unsigned seed) {
  // The generator is seeded by the caller, so a failing case can be run again with the same
  // records.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::int32_t> coord(-500, 4500), byte(0, 255);
  std::vector<std::uint8_t> rec(n * POINT_LEN);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* r = rec.data() + i * POINT_LEN;
    for (int axis = 0; axis < 3; ++axis) {
      std::int32_t v = coord(rng);
      // Integer division drops the remainder: 3999 becomes 3000, which is 30.0 at scale 0.01 and
      // so the edge of a 10-wide tile. Division truncates toward zero, so -499 becomes 0.
      if (i % 7 == 0 && axis < 2) v = v / 1000 * 1000;  // on a tile edge
      std::memcpy(r + 4 * axis, &v, 4);
    }
    // Random bytes from 12 on vary the return byte at 14 and the class at 16, along with fields
    // the split does not copy.
    for (std::size_t b = 12; b < POINT_LEN; ++b) r[b] = static_cast<std::uint8_t>(byte(rng));
  }
  return rec;
}

struct Split {
  std::vector<std::int64_t> keys, counts;
  std::vector<std::uint8_t> rows;
};

Split split(std::span<const std::uint8_t> rec, std::size_t point_len, std::int64_t first,
            std::span<const std::uint8_t> cls, const Scaling& s, const TileRule& rule, int threads) {
  // The division rounds down, so a span with a partial record still gets a buffer, and it is left
  // to split_records to refuse it. A point_len of 0 must not come here.
  std::vector<std::uint8_t> rows(rec.size() / point_len * ROW_BYTES);
  FileGroups groups = split_records(rec, point_len, first, cls, s, rule, rows, threads);
  return {std::move(groups.keys), std::move(groups.counts), std::move(rows)};
}

// The rows one point at a time, appended to their file's; files by ascending key: what any
// split must give.
Split serial_split(const std::vector<std::uint8_t>& rec, std::int64_t first, const Scaling& s,
                          const TileRule& rule) {
  // Point i is tagged first + i. Classes are taken from byte 16 of the record, so the result
  // matches only a split called with empty classes.
  Split out;
  const std::size_t n = rec.size() / POINT_LEN;
  std::vector<std::int64_t> key(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::int32_t x, y;
    std::memcpy(&x, rec.data() + i * POINT_LEN, 4);
    std::memcpy(&y, rec.data() + i * POINT_LEN + 4, 4);
    // Product and sum are separate steps, as in the split; rounding them differently could move a
    // point on a tile edge into the neighbouring file.
    double rx = x * s.scales[0];
    rx += s.offsets[0];
    double ry = y * s.scales[1];
    ry += s.offsets[1];
    key[i] = rule.key_of(rx, ry);
  }
  // Iterating the map gives ascending keys, and appending in the loop below keeps batch order
  // within a file, the two orders split_records promises.
  std::map<std::int64_t, std::vector<std::uint8_t>> files;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* r = rec.data() + i * POINT_LEN;
    const std::int64_t gidx = first + static_cast<std::int64_t>(i);
    const auto* g = reinterpret_cast<const std::uint8_t*>(&gidx);
    std::vector<std::uint8_t>& rows = files[key[i]];
    rows.insert(rows.end(), g, g + 8);
    rows.insert(rows.end(), r, r + 12);
    rows.insert(rows.end(), {r[16], static_cast<std::uint8_t>(r[14] & 15), static_cast<std::uint8_t>(r[14] >> 4)});
  }
  for (const auto& [k, rows] : files) {
    out.keys.push_back(k);
    out.counts.push_back(static_cast<std::int64_t>(rows.size() / ROW_BYTES));
    out.rows.insert(out.rows.end(), rows.begin(), rows.end());
  }
  return out;
}

struct SplitCase {
  TileRule rule;
  const char* what;
};

class SplitAgrees : public testing::TestWithParam<SplitCase> {};

// Any thread count, counting by key or sorting by it (a grid of very many tiles), gives the
// rows the one-point-at-a-time split gives.
TEST_P(SplitAgrees, WithSerialSplit) {
  const TileRule& rule = GetParam().rule;
  // The point count is large enough to give work to more than one thread, and the same batch
  // serves every thread count, so the serial result is computed once.
  const std::vector<std::uint8_t> rec = lattice_records(100'000, 3);
  const Scaling s{{0.01, 0.01, 0.01}, {0.0, 0.0, 0.0}};
  const Split want = serial_split(rec, 1000, s, rule);
  for (int threads : {1, 3, 8}) {
    const Split got = split(rec, POINT_LEN, 1000, {}, s, rule, threads);
    EXPECT_EQ(got.keys, want.keys) << threads;
    EXPECT_EQ(got.counts, want.counts) << threads;
    EXPECT_TRUE(got.rows == want.rows) << threads;
  }
}

// The first three grids have 16, 144 and 891 keys and are counted in tables. The last has 400 *
// 400 * 9 = 1,440,000 keys, above the 1,048,576 table entries allowed even for one thread, so it
// takes the sorting path. Points reach past the first grid's 0 to 40 extent, so clamping to edge
// tiles is exercised too.
INSTANTIATE_TEST_SUITE_P(
    Grids, SplitAgrees,
    testing::Values(SplitCase{{1.0, 0, 0, 10, 4, 4, 0.0}, "tiles"},
                    SplitCase{{1.0, 0, 0, 10, 4, 4, 2.0 + 1e-6}, "strips"},
                    SplitCase{{0.5, 3, -2, 7, 9, 11, 0.25 + 0.5e-6}, "offset grid, strips"},
                    SplitCase{{0.01, 0, 0, 10, 400, 400, 0.02}, "too many keys to count"}));

TEST(SplitRecords, GivenClassesReplaceTheRecords) {
  std::vector<std::uint8_t> rec = lattice_records(3, 1);
  const std::vector<std::uint8_t> cls{7, 8, 9};
  // With a single tile every point gets key 0, even those outside its bounds, so the rows stay in
  // batch order and row i can be compared with cls[i].
  const TileRule one{1.0, -100, -100, 1000, 1, 1, 0.0};
  const Split got = split(rec, POINT_LEN, 0, cls, Scaling{}, one, 2);
  ASSERT_EQ(got.rows.size(), 3 * ROW_BYTES);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got.rows[i * ROW_BYTES + 20], cls[i]);
}

TEST(SplitRecords, RefusesWhatItCannotSplit) {
  const std::vector<std::uint8_t> rec(2 * POINT_LEN);
  const TileRule ok{1.0, 0, 0, 1, 1, 1, 0.0};
  // 31 bytes are not a whole number of 30-byte records.
  EXPECT_THROW(split(std::span(rec).first(POINT_LEN + 1), POINT_LEN, 0, {}, Scaling{}, ok, 1), std::invalid_argument);
  // 16 is one byte below RECORD_MIN_BYTES, since the class byte at offset 16 has to be inside the
  // record.
  EXPECT_THROW(split(rec, 16, 0, {}, Scaling{}, ok, 1), std::invalid_argument);
  const std::vector<std::uint8_t> one_class{1};
  EXPECT_THROW(split(rec, POINT_LEN, 0, one_class, Scaling{}, ok, 1), std::invalid_argument);
  // 45 bytes hold only one whole 23-byte row, while two points need 46.
  std::vector<std::uint8_t> short_rows(2 * ROW_BYTES - 1);
  EXPECT_THROW(split_records(rec, POINT_LEN, 0, {}, Scaling{}, ok, short_rows, 1), std::invalid_argument);
  // In turn: zero quantum, zero steps, no tiles along x, and 2^80 tiles, whose keys do not fit in
  // 64 bits.
  for (const TileRule& bad : {TileRule{0.0, 0, 0, 1, 1, 1, 0.0}, TileRule{1.0, 0, 0, 0, 1, 1, 0.0},
                              TileRule{1.0, 0, 0, 1, 0, 1, 0.0}, TileRule{1.0, 0, 0, 1, 1LL << 40, 1LL << 40, 0.0}}) {
    EXPECT_THROW(split(rec, POINT_LEN, 0, {}, Scaling{}, bad, 1), std::invalid_argument);
  }
}

// A coordinate that is not finite, or beyond a 64-bit quantum coordinate, lands where the
// float64 array formula puts it: its quantum coordinate is the lowest 64-bit value, which
// wraps when the grid's origin is taken off.
TEST(TileRule, CoordinatesBeyondTheQuantum) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // On x, lowest minus 5 wraps to a huge positive number and clamps to tile 2; on y, lowest plus 5
  // is still negative and gives tile 0. The key is 2 * 3 + 0 = 6 for all three points.
  const TileRule above{1.0, 5, -5, 10, 3, 3, 0.0};  // k0x > 0: wraps high; k0y < 0: stays low
  EXPECT_EQ(above.key_of(nan, nan), 2 * 3 + 0);
  EXPECT_EQ(above.key_of(-inf, inf), 2 * 3 + 0);
  EXPECT_EQ(above.key_of(1e300, -1e300), 2 * 3 + 0);
  const TileRule strips{1.0, 0, 0, 10, 3, 3, 2.0};
  // With k0x = 0 nothing wraps, so NaN gives ix 0. For y = 15, iy is 1 and the tile spans 10 to
  // 20; 15 lies between 12 and 18, so its part is 1. The key is 1 * 9 + 0 + 3 = 12.
  EXPECT_EQ(strips.key_of(nan, 15.0), (0 * 3 + 1) * PARTS + 0 + 3 * 1);  // NaN is below every edge
}

TEST(RealCoords, StridedUnalignedColumns) {
  // Three int32 columns of packed 23-byte rows, 9 bytes in: none of them aligned.
  const std::vector<std::int32_t> raw{0, 3, -2, 2147483647, -7};
  std::vector<std::uint8_t> rows(raw.size() * 23);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    for (int axis = 0; axis < 3; ++axis) std::memcpy(rows.data() + i * 23 + 9 + 4 * axis, &raw[i], 4);
  }
  std::vector<double> x(raw.size()), y(raw.size()), z(raw.size());
  const RawColumn cols[3] = {{rows.data() + 9, 23, raw.size()}, {rows.data() + 13, 23, raw.size()},
                             {rows.data() + 17, 23, raw.size()}};
  // Each axis has its own scale and offset, so a mix-up between axes shows; y uses 1 and 0 and
  // must return the raw value unchanged.
  const double scales[3] = {0.01, 1.0, 0.5}, offsets[3] = {100.0, 0.0, 1.0};
  double* const out[3] = {x.data(), y.data(), z.data()};
  real_coords(cols, scales, offsets, out, 4);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Rounded in two steps like the code under test, because 0.01 has no exact binary form. The z
    // values need no such care: halving an int32 and adding 1 is exact in a double.
    double want = raw[i] * 0.01;
    want += 100.0;
    EXPECT_EQ(x[i], want);
    EXPECT_EQ(y[i], static_cast<double>(raw[i]));
    EXPECT_EQ(z[i], raw[i] * 0.5 + 1.0);
  }
}

}  // namespace
}  // namespace lumivex::spill
