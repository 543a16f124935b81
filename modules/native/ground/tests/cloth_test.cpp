/*
 * Runs csf_ground on computed clouds, which use no random numbers and so are the same in every
 * run. One test separates a box from the terrain below it, a parametrised suite compares the flags
 * of several team sizes with those of a single thread, and the last covers refused settings and a
 * lone point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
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

// The 3600 terrain points come first and the 144 box points after them; the test counts by that
// order. The terrain rises from 0 to 0.59, and the box points at 5.0 share x and y with terrain
// points below them.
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

// Clouds whose cloths give a team of several threads: a 300 × 300 m wavy field with scattered
// boxes at a 0.5 m cloth, and a strip 20 km long and a few particles high (fewer rows than
// threads).
Cloud wavy_field() {
  Cloud c;
  // Integer division makes blocks of 20 × 20 points; those whose block indices sum to a multiple
  // of 3 stand 4.0 higher, as the one at (0, 0) does.
  for (int i = 0; i < 600; ++i)
    for (int j = 0; j < 600; ++j) c.add(i * 0.5, j * 0.5, std::sin(i * 0.05) * 2 + ((i / 20 + j / 20) % 3 == 0 ? 4.0 : 0.0));
  return c;
}

Cloud long_strip() {
  Cloud c;
  for (int i = 0; i < 40000; ++i) c.add(i * 0.5, 0.0, std::sin(i * 0.01) * 3 + (i % 97 < 10 ? 2.0 : 0.0));
  return c;
}

struct TeamCase {
  const char* name;
  Cloud (*cloud)();
  double resolution;
  int iterations;
  bool smooth;
  int rigidness;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its
  // raw bytes.
  friend void PrintTo(const TeamCase& t, std::ostream* out) { *out << t.name; }
};

class SameClothOnAnyTeam : public testing::TestWithParam<TeamCase> {};

TEST_P(SameClothOnAnyTeam, AsOnOneThread) {
  const TeamCase& t = GetParam();
  const Cloud c = t.cloud();
  ClothSettings s;
  s.resolution = t.resolution, s.iterations = t.iterations, s.rigidness = t.rigidness, s.smooth = t.smooth;
  s.threads = 1;
  const auto one = csf_ground(c.x, c.y, c.z, s);
  for (int threads : {2, 3, 7}) {
    s.threads = threads;
    EXPECT_EQ(csf_ground(c.x, c.y, c.z, s), one) << threads;
  }
}

INSTANTIATE_TEST_SUITE_P(Cloths, SameClothOnAnyTeam,
                         testing::Values(TeamCase{"field_steep", wavy_field, 0.5, 4, false, 1},
                                         TeamCase{"field_relief", wavy_field, 0.5, 4, false, 2},
                                         TeamCase{"field_settled", wavy_field, 1.0, 20, true, 3},
                                         TeamCase{"strip", long_strip, 1.0, 20, true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cloth, RefusesBadSettingsAndSinglePointsWork) {
  const Cloud c = terrain_with_box();
  ClothSettings bad = two_threads();
  bad.rigidness = -1;
  EXPECT_THROW(csf_ground(c.x, c.y, c.z, bad), std::invalid_argument);
  // Starts afresh, or the negative rigidness would still cause the throw and hide whether the
  // resolution is checked.
  bad = two_threads();
  bad.resolution = 0;
  EXPECT_THROW(csf_ground(c.x, c.y, c.z, bad), std::invalid_argument);
  // One vector serves as all three columns: the point (5, 5, 5), whose bounds have no extent.
  const std::vector<double> one{5.0};
  EXPECT_EQ(csf_ground(one, one, one, two_threads()), std::vector<std::uint8_t>{1});
}

}  // namespace
}  // namespace lumivex::ground
