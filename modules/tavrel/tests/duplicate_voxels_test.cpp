// Duplicate marking by packed keys: the keeper of each voxel, the thread count
// never changing a mark, 128-bit keys, and keys too wide to pack leaving the
// classes alone.
#include "duplicate_voxels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace tavrel {
namespace {

struct Cloud {
  std::vector<double> X, Y, Z;
  std::vector<std::uint8_t> C;

  DuplicatePoints points(std::vector<std::uint8_t>& classes) const {
    return {X.data(), Y.data(), Z.data(), classes.data(), classes.size()};
  }
};

TEST(MarkDuplicatesPacked, KeepsBestPriorityThenLowestIndex) {
  // One voxel: never classified, ground, noise, ground again, deleted.
  const Cloud cloud{{0.1, 0.2, 0.3, 0.4, 0.5}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 2, 7, 2, DELETE_CLASS}};
  std::vector<std::uint8_t> classes = cloud.C;
  EXPECT_EQ(mark_duplicates_packed(cloud.points(classes), 1.0, 2), 3);
  EXPECT_EQ(classes, (std::vector<std::uint8_t>{DUPLICATE_CLASS, 2, DUPLICATE_CLASS, DUPLICATE_CLASS, DELETE_CLASS}));
}

TEST(MarkDuplicatesPacked, ThreadCountNeverChangesAMark) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> coord(-50.0, 50.0);
  std::uniform_int_distribution<int> cls(0, 8);
  Cloud cloud;
  for (int i = 0; i < 300000; ++i) {
    cloud.X.push_back(coord(rng));
    cloud.Y.push_back(coord(rng));
    cloud.Z.push_back(coord(rng) * 0.1);
    cloud.C.push_back(static_cast<std::uint8_t>(cls(rng)));
  }
  std::vector<std::uint8_t> one = cloud.C;
  const std::int64_t marked = mark_duplicates_packed(cloud.points(one), 0.5, 1);
  EXPECT_GT(marked, 0);
  for (std::int32_t threads : {2, 3, 8}) {
    std::vector<std::uint8_t> many = cloud.C;
    EXPECT_EQ(mark_duplicates_packed(cloud.points(many), 0.5, threads), marked) << threads << " threads";
    EXPECT_EQ(many, one) << threads << " threads";
  }
}

TEST(MarkDuplicatesPacked, KeysTooWideChangeNothing) {
  // Cells spanning 2e18 on every axis: the keys need more than 128 bits.
  const Cloud cloud{{-1e15, 1e15, 0.0}, {-1e15, 1e15, 0.0}, {-1e15, 1e15, 0.0}, {1, 1, 1}};
  std::vector<std::uint8_t> classes = cloud.C;
  EXPECT_EQ(mark_duplicates_packed(cloud.points(classes), 1e-3, 4), -1);
  EXPECT_EQ(classes, cloud.C);
}

TEST(MarkDuplicatesPacked, CellsBeyondInt64LeaveTheWorkToTheCaller) {
  const Cloud cloud{{0.0, 0.1, 1e300}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}};
  std::vector<std::uint8_t> classes = cloud.C;
  EXPECT_EQ(mark_duplicates_packed(cloud.points(classes), 1.0, 2), -1);
  EXPECT_EQ(classes, cloud.C);
}

TEST(MarkDuplicatesPacked, KeysWiderThan64BitsStillGroupExactly) {
  // x spans 1e13 cells: the keys take 128 bits; the voxels far apart stay apart.
  const Cloud cloud{{0.1, 1e13, 0.2, 1e13 + 0.5, 5e12}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {1, 1, 2, 7, 1}};
  std::vector<std::uint8_t> classes = cloud.C;
  EXPECT_EQ(mark_duplicates_packed(cloud.points(classes), 1.0, 3), 2);
  EXPECT_EQ(classes, (std::vector<std::uint8_t>{DUPLICATE_CLASS, DUPLICATE_CLASS, 2, 7, 1}));
}

}  // namespace
}  // namespace tavrel
