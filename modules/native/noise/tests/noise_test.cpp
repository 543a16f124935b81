#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "noise/elm.hpp"
#include "kdtree/columns.hpp"
#include "noise/outliers.hpp"

namespace {
// While set, every allocation made inside a parallel region fails, a region the runtime gave
// one thread too (omp_in_parallel is false there).
std::atomic<bool> fail_in_teams{false};
}  // namespace

void* operator new(std::size_t size) {
  if (fail_in_teams.load(std::memory_order_relaxed) && omp_get_level() > 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace lumivex::noise {
namespace {

// Four points clustered and two apart: only the two are outliers.
TEST(RadiusOutliers, SixPoints) {
  const std::vector<double> x{0, 0.1, 0, 0.1, 5, -5}, y{0, 0, 0.1, 0.1, 5, 5}, z{0, 0, 0, 0, 0, 0};
  EXPECT_EQ(radius_outliers(x, y, z, 0.5, 3, 2), (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(radius_outliers(x, y, z, 0.5, 4, 2), (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1}));
  EXPECT_THROW(radius_outliers(x, y, z, 0.5, 0, 2), std::invalid_argument);
  EXPECT_THROW(radius_outliers(x, y, z, std::nan(""), 2, 2), std::invalid_argument);
}

// Against counting every pair: points on a 0.01 lattice, where distances of exactly the radius
// (and sums of squares that round either side of it) are common. A compact cloud takes the
// columns, one spread thinly over a wide extent the tree.
std::vector<std::uint8_t> brute(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
                                double radius, std::int64_t min_k) {
  std::vector<std::uint8_t> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::int64_t count = 0;
    for (std::size_t j = 0; j < x.size(); ++j) {
      const double dx = x[i] - x[j], dy = y[i] - y[j], dz = z[i] - z[j];
      double d2 = dx * dx;
      d2 += dy * dy;
      d2 += dz * dz;
      count += d2 < radius * radius;
    }
    out[i] = count <= min_k;
  }
  return out;
}

TEST(RadiusOutliers, CountsAsEveryPairDoes) {
  for (double spread : {3.0, 3000.0}) {
    std::vector<double> x, y, z;
    std::uint64_t seed = 99;
    const auto next = [&](int span) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(static_cast<int>((seed >> 33) % static_cast<std::uint64_t>(span)));
    };
    for (int i = 0; i < 3000; ++i) {
      x.push_back(next(static_cast<int>(spread * 100)) * 0.01 + 1000.0);
      y.push_back(next(300) * 0.01 - 50.0);
      z.push_back(next(60) * 0.01);
    }
    for (const auto& [r, k] : std::vector<std::pair<double, std::int64_t>>{{0.05, 2}, {0.1, 4}, {1.0, 30}}) {
      EXPECT_EQ(radius_outliers(x, y, z, r, k, 3), brute(x, y, z, r, k)) << spread << " " << r;
    }
  }
}

// Large enough clouds that every thread of a team gets a share, against a k-d tree count of
// the same sums (query minus point, x, y, then z): the column route must give the same bits on
// any team, whatever the points' order, the spread of their columns or the height of a column.
struct Cloud {
  std::string name;
  std::vector<double> x, y, z;
};

class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : seed_(seed) {}
  int below(int span) {
    seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((seed_ >> 33) % static_cast<std::uint64_t>(span));
  }

 private:
  std::uint64_t seed_;
};

Cloud cloud(const std::string& name) {
  Cloud c{name, {}, {}, {}};
  Lcg r(7);
  const auto add = [&](double x, double y, double z) { c.x.push_back(x), c.y.push_back(y), c.z.push_back(z); };
  if (name == "lattice" || name == "strays") {
    // A 0.01 lattice over 8 × 3 m, points in random order, many at exactly the radius apart.
    for (int i = 0; i < 300000; ++i) add(r.below(800) * 0.01 - 400.0, r.below(300) * 0.01 + 20.0, r.below(60) * 0.01);
  }
  if (name == "strays") {
    // A cluster and single points far beyond the rest: columns spread over kilometres.
    for (int i = 0; i < 6; ++i) add(1e6 + i * 0.01, 1e6, 0);
    for (int i = 0; i < 40; ++i) add(r.below(1000) * 37.0, -r.below(1000) * 53.0, r.below(1000) * 1.0);
  }
  if (name == "towers") {
    // Few columns, each thousands of steps high: long columns to sort and scan.
    for (int i = 0; i < 300000; ++i) add(r.below(5) * 0.07, r.below(5) * 0.07, r.below(20000) * 0.01);
  }
  return c;
}

std::vector<std::uint8_t> tree_count(const Cloud& c, double radius, std::int64_t min_k) {
  struct Count {
    double r2;
    std::int64_t enough, found = 0;
    std::size_t size() const { return static_cast<std::size_t>(found); }
    bool full() const { return true; }
    double worstDist() const { return r2; }
    bool addPoint(double d2, std::uint32_t) {
      found += d2 < r2;
      return found < enough;
    }
  };
  const kdtree::Columns<3> cols{{c.x, c.y, c.z}};
  const kdtree::Tree<3> tree(3, cols, nanoflann::KDTreeSingleIndexAdaptorParams(kdtree::LEAF_SIZE));
  std::vector<std::uint8_t> out(c.x.size());
  for (std::size_t i = 0; i < c.x.size(); ++i) {
    Count found{radius * radius, min_k + 1};
    const double q[3] = {c.x[i], c.y[i], c.z[i]};
    tree.findNeighbors(found, q, nanoflann::SearchParams());
    out[i] = found.found <= min_k;
  }
  return out;
}

class RadiusOutliersTeams : public ::testing::TestWithParam<std::string> {};

TEST_P(RadiusOutliersTeams, CountsAsTheTreeOnAnyTeam) {
  const Cloud c = cloud(GetParam());
  for (const auto& [radius, min_k] : std::vector<std::pair<double, std::int64_t>>{{0.04, 5}, {0.05, 10}}) {
    const auto expected = tree_count(c, radius, min_k);
    ASSERT_GT(std::count(expected.begin(), expected.end(), 1), 0) << "the cloud shows no outlier";
    ASSERT_GT(std::count(expected.begin(), expected.end(), 0), 0) << "the cloud shows no inlier";
    for (int threads : {1, 3, 8}) {
      EXPECT_EQ(radius_outliers(c.x, c.y, c.z, radius, min_k, threads), expected)
          << c.name << " radius " << radius << " threads " << threads;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Clouds, RadiusOutliersTeams, ::testing::Values("lattice", "strays", "towers"),
                         [](const auto& info) { return info.param; });

// A team member's failed allocation comes out of the call as the exception, after the region,
// rather than ending the process.
TEST(RadiusOutliers, AllocationFailureInTheTeamIsThrownToTheCaller) {
  const Cloud c = cloud("lattice");
  fail_in_teams = true;
  EXPECT_THROW(radius_outliers(c.x, c.y, c.z, 0.05, 10, 4), std::bad_alloc);
  fail_in_teams = false;
  EXPECT_EQ(radius_outliers(c.x, c.y, c.z, 0.05, 10, 4), tree_count(c, 0.05, 10));
}

TEST(StatisticalOutliers, TheFarPoint) {
  std::vector<double> x, y, z;
  for (int i = 0; i < 100; ++i) x.push_back(i % 10), y.push_back(i / 10), z.push_back(0);
  x.push_back(50), y.push_back(50), z.push_back(0);
  const auto out = statistical_outliers(x, y, z, 8, 2.0, 3);
  EXPECT_EQ(out.back(), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), 1), 1);
}

TEST(Elm, MarksTheLowestWhileTheGapIsLarge) {
  // One cell: heights -9, -5, 0, 0.2; the gaps 4 and 5 exceed 1, then 0.2 does not.
  const std::vector<double> x{1, 2, 3, 4, 15}, y{1, 2, 3, 4, 1}, z{0, -5, 0.2, -9, -20};
  ElmSettings s;
  EXPECT_EQ(elm_low(x, y, z, s), (std::vector<std::uint8_t>{0, 1, 0, 1, 0}));
  s.threads = 1;
  EXPECT_EQ(elm_low(x, y, z, s), (std::vector<std::uint8_t>{0, 1, 0, 1, 0}));
}

}  // namespace
}  // namespace lumivex::noise
