// The drivers: the thread count never changes a class, the raw path equals the
// float64 path on the same points, the origin is subtracted before evaluation.
#include "apply_groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "classify_point.hpp"
#include "flat_groups_builder.hpp"

namespace pellisk::testing {
namespace {

// Raw records of a cloud around (1000, 2000, 30) at millimetre scale, with their
// real coordinates formed as a reader forms them: multiply, then add the offset.
struct Cloud {
  std::vector<std::int32_t> Xr, Yr, Zr;
  std::vector<std::uint16_t> Iu;
  std::vector<double> X, Y, Z, I;
  std::vector<std::uint8_t> C;
  Vec3 scale{0.001, 0.001, 0.001};
  Vec3 offset{1000.0, 2000.0, 30.0};

  explicit Cloud(std::size_t n) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::int32_t> coord(-2000, 2000);
    std::uniform_int_distribution<int> intensity(0, 200);
    std::uniform_int_distribution<int> cls(0, 3);
    for (std::size_t i = 0; i < n; ++i) {
      Xr.push_back(coord(rng));
      Yr.push_back(coord(rng));
      Zr.push_back(coord(rng) - 8000);
      Iu.push_back(static_cast<std::uint16_t>(intensity(rng)));
      X.push_back(static_cast<double>(Xr.back()) * scale.x + offset.x);
      Y.push_back(static_cast<double>(Yr.back()) * scale.y + offset.y);
      Z.push_back(static_cast<double>(Zr.back()) * scale.z + offset.z);
      I.push_back(Iu.back());
      C.push_back(static_cast<std::uint8_t>(cls(rng)));
    }
  }

  // Points in order of x, as a file stores spatially compact runs of points.
  void sort_along_x() {
    std::vector<std::size_t> order(Xr.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return Xr[a] < Xr[b]; });
    const auto permute = [&](auto& v) {
      auto copy = v;
      for (std::size_t i = 0; i < order.size(); ++i) v[i] = copy[order[i]];
    };
    permute(Xr), permute(Yr), permute(Zr), permute(Iu), permute(X), permute(Y), permute(Z), permute(I), permute(C);
  }

  PointsF64 f64(std::vector<std::uint8_t>& classes) const {
    return {X.data(), Y.data(), Z.data(), I.data(), classes.data(), classes.size()};
  }
  PointsRaw raw(std::vector<std::uint8_t>& classes) const {
    return {Xr.data(), Yr.data(), Zr.data(), Iu.data(), classes.data(), classes.size(), scale, offset};
  }
};

const Vec3 ORIGIN{1000.0, 2000.0, 30.0};

// A perspective lasso with bands, a clipped "all" with exclusions, and an inverted
// pass, over a cloud 5 to 11 units in front of the camera.
FlatGroupsData mixed_groups() {
  Op lasso;
  lasso.proj = PERSPECTIVE;
  lasso.polygon = {{30, 20}, {80, 35}, {60, 90}, {20, 70}, {45, 50}};
  lasso.near = 6.0;
  lasso.far = 10.0;
  lasso.imin = 20.0;
  Op clipped_all;
  clipped_all.type = 3;
  clipped_all.clip = Matrix{0.4, 0, 0, 0, 0, 0.4, 0, 0, 0, 0, 0.1, 0, 0, 0, 0.8, 1};
  clipped_all.exclude = {2};
  Op invert;
  invert.type = 2;
  invert.exclude = {0};
  Op sub = lasso;
  sub.type = 1;
  sub.polygon = {{40, 40}, {60, 40}, {60, 60}};
  return FlatGroupsData({{7, {lasso, sub}}, {2, {clipped_all}}, {64, {clipped_all, invert}}});
}

TEST(ApplyGroups, ThreadCountNeverChangesAClass) {
  const Cloud cloud(10007);  // no thread count divides it
  FlatGroupsData data = mixed_groups();
  const FlatGroupsView flat = data.view();
  std::vector<std::uint8_t> one = cloud.C;
  apply_groups_f64(cloud.f64(one), ORIGIN, flat, 1);
  EXPECT_NE(one, cloud.C);
  for (std::int32_t threads : {2, 3, 8}) {
    std::vector<std::uint8_t> many = cloud.C;
    apply_groups_f64(cloud.f64(many), ORIGIN, flat, threads);
    EXPECT_EQ(many, one) << threads << " threads";
  }
}

TEST(ApplyGroups, RawPathEqualsFloat64Path) {
  const Cloud cloud(5000);
  FlatGroupsData data = mixed_groups();
  const FlatGroupsView flat = data.view();
  std::vector<std::uint8_t> f64 = cloud.C;
  std::vector<std::uint8_t> raw = cloud.C;
  apply_groups_f64(cloud.f64(f64), ORIGIN, flat, 4);
  apply_groups_raw(cloud.raw(raw), ORIGIN, flat, 4);
  EXPECT_EQ(raw, f64);
  EXPECT_NE(raw, cloud.C);
}

// The drivers change some class, and every point's class is classify_point's.
void expect_point_form(const Cloud& cloud, const FlatGroupsView& flat) {
  std::vector<std::uint8_t> classes = cloud.C;
  apply_groups_f64(cloud.f64(classes), ORIGIN, flat, 3);
  EXPECT_NE(classes, cloud.C);
  for (std::size_t i = 0; i < classes.size(); ++i) {
    const auto expected = classify_point(cloud.X[i] - ORIGIN.x, cloud.Y[i] - ORIGIN.y,
                                         cloud.Z[i] - ORIGIN.z, cloud.I[i], cloud.C[i], flat);
    ASSERT_EQ(classes[i], expected) << "point " << i;
  }
}

TEST(ApplyGroups, EveryPointGetsItsEvaluatedClass) {
  const Cloud cloud(3000);
  FlatGroupsData data = mixed_groups();
  expect_point_form(cloud, data.view());
}

// Level and upright edges, which the block form skips or walks without a division
// (a rectangle, as pixel-snapped outlines have), and an upright edge running to
// infinity, which it must divide as the point form does.
TEST(ApplyGroups, LevelAndUprightEdgesGiveThePointFormsClass) {
  const Cloud cloud(3000);
  Op rectangle;
  rectangle.proj = PERSPECTIVE;
  rectangle.polygon = {{30, 20}, {70, 20}, {70, 80}, {30, 80}};
  Op hole = rectangle;
  hole.type = OP_SUB;
  hole.polygon = {{45, 45}, {55, 45}, {55, 55}, {45, 55}};
  Op endless = rectangle;
  endless.polygon = {{70, 52}, {50, 52}, {50, -INFINITY}, {30, 40}};
  FlatGroupsData data({{7, {rectangle, hole}}, {9, {endless}}});
  expect_point_form(cloud, data.view());
}

// A lasso one pixel wide down the middle of the view, adding and taking away,
// seen through the perspective camera: it reaches the points near x = 0 only.
FlatGroupsData narrow_groups() {
  Op narrow;
  narrow.proj = PERSPECTIVE;
  narrow.polygon = {{49.5, 20}, {50.5, 20}, {50.5, 80}, {49.5, 80}};
  Op away = narrow;
  away.type = OP_SUB;
  away.polygon = {{49.8, 20}, {50.2, 20}, {50.2, 80}};
  return FlatGroupsData({{7, {narrow}}, {2, {narrow, away}}});
}

struct Culled {
  std::vector<std::uint8_t> classes;
  std::size_t evaluated;
};

Culled run_culled(const Cloud& cloud, const FlatGroupsView& flat, std::int32_t threads, std::size_t block,
                  bool raw) {
  Culled out{cloud.C, 0};
  out.evaluated = raw ? apply_groups_raw(cloud.raw(out.classes), ORIGIN, flat, threads, block)
                      : apply_groups_f64(cloud.f64(out.classes), ORIGIN, flat, threads, block);
  return out;
}

TEST(ApplyGroups, CulledRunsKeepEveryClassOnAnyThreadCountAndBlock) {
  Cloud cloud(20011);
  cloud.sort_along_x();
  FlatGroupsData data = narrow_groups();
  const FlatGroupsView flat = data.view();
  const Culled unculled = run_culled(cloud, flat, 1, 0, false);
  ASSERT_EQ(unculled.evaluated, cloud.C.size());
  ASSERT_NE(unculled.classes, cloud.C);
  for (std::size_t block : {1, 7, 64, 1000, 30000}) {
    const Culled first = run_culled(cloud, flat, 1, block, false);
    EXPECT_EQ(first.classes, unculled.classes) << "block " << block;
    for (std::int32_t threads : {1, 4}) {
      for (bool raw : {false, true}) {
        const Culled c = run_culled(cloud, flat, threads, block, raw);
        EXPECT_EQ(c.classes, unculled.classes) << "block " << block << ", " << threads << " threads, raw " << raw;
        EXPECT_EQ(c.evaluated, first.evaluated) << "block " << block << ", " << threads << " threads, raw " << raw;
      }
    }
    if (block >= cloud.C.size()) {
      EXPECT_EQ(first.evaluated, cloud.C.size());  // one block, reached
    } else {
      EXPECT_GT(first.evaluated, 0U) << "block " << block;
      EXPECT_LT(first.evaluated, cloud.C.size() / 4) << "block " << block;
    }
  }
}

TEST(ApplyGroups, CulledBlockWithANanCoordinateIsEvaluated) {
  Cloud cloud(20011);  // the last block of 64 holds 43 points, far from the lasso
  cloud.sort_along_x();
  FlatGroupsData data = narrow_groups();
  const Culled before = run_culled(cloud, data.view(), 2, 64, false);
  cloud.X.back() = std::nan("");
  const Culled after = run_culled(cloud, data.view(), 2, 64, false);
  EXPECT_EQ(after.evaluated, before.evaluated + 43);
  EXPECT_EQ(after.classes, run_culled(cloud, data.view(), 2, 0, false).classes);
}

TEST(ApplyGroups, CulledRawPathWithNegativeScaleReachesTheSameBlocks) {
  Cloud cloud(20011);
  cloud.sort_along_x();
  FlatGroupsData data = narrow_groups();
  const Culled f64 = run_culled(cloud, data.view(), 3, 64, false);
  for (auto& x : cloud.Xr) x = -x;  // the same real x: (-r) * -s rounds as r * s
  cloud.scale.x = -cloud.scale.x;
  const Culled raw = run_culled(cloud, data.view(), 3, 64, true);
  EXPECT_EQ(raw.classes, f64.classes);
  EXPECT_EQ(raw.evaluated, f64.evaluated);
}

TEST(ApplyGroups, NoPointsWritesNothing) {
  FlatGroupsData data = mixed_groups();
  PointsF64 none;
  EXPECT_NO_THROW(apply_groups_f64(none, ORIGIN, data.view(), 4));
}

TEST(ApplyGroups, RefusesThreadCountBelowOne) {
  EXPECT_THROW(check_nthreads(0), std::invalid_argument);
  EXPECT_NO_THROW(check_nthreads(1));
}

}  // namespace
}  // namespace pellisk::testing
