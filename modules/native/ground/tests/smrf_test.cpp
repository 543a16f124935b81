/*
 * Runs smrf_ground on synthetic clouds whose true ground is known beforehand. Where roofs or
 * outliers are added, the ground points go in first and their number is noted, so the returned
 * flags can be counted on either side of that index. Cloud::smrf hands its columns over with a
 * copy of the settings; the raster case calls smrf_ground directly to receive the intermediate
 * rasters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ground/smrf.hpp"

namespace lumivex::ground {
namespace {

struct Cloud {
  std::vector<double> x, y, z;
  void add(double px, double py, double pz) { x.push_back(px), y.push_back(py), z.push_back(pz); }
  std::vector<std::uint8_t> smrf(SmrfSettings s = {}) const {
    // Zero becomes a team of two here; a case that names its own thread count keeps it.
    if (s.threads == 0) s.threads = 2;
    return smrf_ground(x, y, z, s);
  }
};

// A plane of side × side metres at four points per cell, rising `tilt` per metre east.
Cloud plane(double tilt = 0, int side = 40) {
  Cloud c;
  for (int i = 0; i < 2 * side; ++i)
    for (int j = 0; j < 2 * side; ++j) c.add(i * 0.5 + 0.25, j * 0.5 + 0.25, tilt * i * 0.5);
  return c;
}

TEST(Smrf, FlatAndSlopedGroundIsGround) {
  for (double tilt : {0.0, 0.1}) {
    const auto g = plane(tilt).smrf();
    EXPECT_EQ(std::count(g.begin(), g.end(), 1), static_cast<long>(g.size())) << tilt;
  }
}

TEST(Smrf, RoofAndLowOutlierAreNotGround) {
  Cloud c = plane();
  const std::size_t ground = c.x.size();
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) c.add(12 + i * 0.5, 12 + j * 0.5, 6.0);  // an 8 m roof
  c.add(30.1, 30.1, -8.0);  // a low outlier
  const auto g = c.smrf();
  // The 6,400 plane points come first, so the ground under the roof and around the outlier must be
  // kept too.
  EXPECT_EQ(std::count(g.begin(), g.begin() + static_cast<long>(ground), 1), static_cast<long>(ground));
  EXPECT_EQ(std::count(g.begin() + static_cast<long>(ground), g.end(), 1), 0);
}

TEST(Smrf, OneCellWideAndHighGrids) {
  Cloud row, one;
  for (int i = 0; i < 50; ++i) row.add(i * 0.3, 0, 0.0);
  one.add(1, 1, 1);
  for (const Cloud* c : {&row, &one}) {
    const auto g = c->smrf();
    EXPECT_EQ(std::count(g.begin(), g.end(), 1), static_cast<long>(c->x.size()));
  }
}

TEST(Smrf, SameResultOnAnyTeam) {
  // 400 × 400 cells: enough work for a team of four.
  Cloud c = plane(0.05, 400);
  for (int i = 0; i < 20000; ++i) c.add(std::fmod(i * 7.3, 400), std::fmod(i * 3.1, 400), std::fmod(i * 1.7, 9));
  SmrfSettings one, many;
  one.threads = 1, many.threads = 4;
  EXPECT_EQ(c.smrf(one), c.smrf(many));
}

TEST(Smrf, CutTakesOffARoofWiderThanTheWindow) {
  // An 80 m field with a 30 m roof and no ground under it.
  const auto on_roof = [](double x, double y) { return x > 25 && x < 55 && y > 25 && y < 55; };
  Cloud c;
  for (int i = 0; i < 160; ++i)
    for (int j = 0; j < 160; ++j)
      if (!on_roof(i * 0.5 + 0.25, j * 0.5 + 0.25)) c.add(i * 0.5 + 0.25, j * 0.5 + 0.25, 0);
  const std::size_t ground = c.x.size();
  for (int i = 0; i < 60; ++i)
    for (int j = 0; j < 60; ++j) c.add(25.25 + i * 0.5, 25.25 + j * 0.5, 6.0);
  SmrfSettings s;
  s.window = 4;
  const auto kept = c.smrf(s);
  // With a window of 4 some of the 30 m roof still passes as ground, which shows that the cut is
  // what removes it below.
  EXPECT_GT(std::count(kept.begin() + static_cast<long>(ground), kept.end(), 1), 0);
  s.cut = 20;
  for (int threads : {1, 3}) {
    s.threads = threads;
    const auto cut = c.smrf(s);
    EXPECT_EQ(std::count(cut.begin(), cut.begin() + static_cast<long>(ground), 1), static_cast<long>(ground));
    EXPECT_EQ(std::count(cut.begin() + static_cast<long>(ground), cut.end(), 1), 0);
  }
}

TEST(Smrf, KeepsItsRasters) {
  Cloud c = plane(0, 10);
  c.add(5.1, 5.1, -9);  // a low outlier
  SmrfSettings s;
  s.cut = 3;
  SmrfRasters r;
  smrf_ground(c.x, c.y, c.z, s, &r);
  // An assertion rather than an expectation, so that a raster of the wrong size ends the case
  // before it is indexed.
  ASSERT_EQ(r.minimum.size(), r.raster.size());
  EXPECT_EQ(r.net.size(), r.raster.size());
  EXPECT_EQ(r.low[r.raster.index_of(5.1, 5.1)], 1);
  EXPECT_EQ(r.minimum[r.raster.index_of(5.1, 5.1)], -9);
  EXPECT_EQ(r.net[r.raster.index_of(5.1, 5.1)], 0);  // the low outlier is filled before the cut
}

TEST(Smrf, AnEnormousWindowOrCutEndsAtTheGridsReach) {
  Cloud c = plane(0.1, 20);
  SmrfSettings s;
  s.window = 1e300, s.cut = 1e300;
  const auto g = c.smrf(s);
  // Which points are ground is left open; the case needs the call to return with one flag per
  // point.
  EXPECT_EQ(g.size(), c.x.size());
}

TEST(Smrf, RefusesBadSettings) {
  const Cloud c = plane();
  // Values fill the fields in declaration order, each list ending at the one to be refused: 0, -1,
  // NaN, -1. A field inserted earlier in SmrfSettings would shift them.
  for (SmrfSettings s : {SmrfSettings{0.0}, SmrfSettings{1, 0.15, -1}, SmrfSettings{1, 0.15, 18, std::nan("")},
                        SmrfSettings{1, 0.15, 18, 0.5, 1.25, -1}}) {
    EXPECT_THROW(c.smrf(s), std::invalid_argument);
  }
}

}  // namespace
}  // namespace lumivex::ground
