#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ground/cloth.hpp"

namespace lumivex::ground {
namespace {

struct Cloud {
  std::vector<double> x, y, z;
  void add(double px, double py, double pz) { x.push_back(px), y.push_back(py), z.push_back(pz); }
};

ClothSettings two_threads() {
  ClothSettings s;
  s.threads = 2;
  return s;
}

Cloud terrain_with_box() {
  Cloud c;
  for (int i = 0; i < 60; ++i)
    for (int j = 0; j < 60; ++j) c.add(i * 0.5, j * 0.5, 0.02 * i * 0.5);
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) c.add(10 + i * 0.5, 10 + j * 0.5, 5.0);
  return c;
}

TEST(Cloth, GroundUnderTheClothAndTheBoxAbove) {
  const Cloud c = terrain_with_box();
  const auto g = csf_ground(c.x, c.y, c.z, two_threads());
  EXPECT_EQ(std::count(g.begin(), g.begin() + 3600, 1), 3600);
  EXPECT_EQ(std::count(g.begin() + 3600, g.end(), 1), 0);
}

TEST(Cloth, SameClothOnAnyTeam) {
  // A 300 × 300 m wavy field with scattered boxes at a 0.5 m cloth: work for four threads.
  Cloud c;
  for (int i = 0; i < 600; ++i)
    for (int j = 0; j < 600; ++j) c.add(i * 0.5, j * 0.5, std::sin(i * 0.05) * 2 + ((i / 20 + j / 20) % 3 == 0 ? 4.0 : 0.0));
  for (int rigidness : {1, 2, 3}) {
    ClothSettings one, many;
    one.threads = 1, many.threads = 4;
    one.resolution = many.resolution = 0.5;
    one.iterations = many.iterations = 4;
    one.rigidness = many.rigidness = rigidness;
    one.smooth = many.smooth = false;
    EXPECT_EQ(csf_ground(c.x, c.y, c.z, one), csf_ground(c.x, c.y, c.z, many)) << rigidness;
  }
}

TEST(Cloth, RefusesBadSettingsAndSinglePointsWork) {
  const Cloud c = terrain_with_box();
  ClothSettings bad = two_threads();
  bad.rigidness = -1;
  EXPECT_THROW(csf_ground(c.x, c.y, c.z, bad), std::invalid_argument);
  bad = two_threads();
  bad.resolution = 0;
  EXPECT_THROW(csf_ground(c.x, c.y, c.z, bad), std::invalid_argument);
  const std::vector<double> one{5.0};
  EXPECT_EQ(csf_ground(one, one, one, two_threads()), std::vector<std::uint8_t>{1});
}

}  // namespace
}  // namespace lumivex::ground
