// Duplicate marking by packed keys: the keeper of each voxel, the thread count
// never changing a mark, and keys too wide to pack leaving the classes alone.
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
  const Cloud cloud{{0.0, 1e15, 0.0}, {0.0, 0.0, 1e15}, {0.0, 0.0, 0.0}, {1, 1, 1}};
  std::vector<std::uint8_t> classes = cloud.C;
  EXPECT_EQ(mark_duplicates_packed(cloud.points(classes), 1e-3, 4), -1);
  EXPECT_EQ(classes, cloud.C);
}

}  // namespace
}  // namespace tavrel
