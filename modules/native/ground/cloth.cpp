#include "ground/cloth.hpp"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "common/argument_error.hpp"
#include "grid/raster.hpp"

namespace lumivex::ground {
namespace {

// Share of a correction a particle takes, by rigidness: when both ends move, and when one does.
constexpr std::array<double, 15> BOTH_MOVE = {0, 0.3, 0.42, 0.468, 0.4872, 0.4949, 0.498, 0.4992,
                                              0.4997, 0.4999, 0.4999, 0.5, 0.5, 0.5, 0.5};
constexpr std::array<double, 15> ONE_MOVES = {0, 0.3, 0.51, 0.657, 0.7599, 0.83193, 0.88235, 0.91765,
                                              0.94235, 0.95965, 0.97175, 0.98023, 0.98616, 0.99031, 0.99322};
constexpr double DAMPING = 0.01;
constexpr double GRAVITY = 0.2;
constexpr double START_ABOVE = 0.05;  // the cloth starts this far above the highest upturned point
constexpr int BORDER = 2;             // particles added beyond the points on each side
constexpr std::size_t SMALL_PATCH = 50;  // slope smoothing leaves patches this small alone
constexpr double STILL = 0.005;       // the simulation stops once no particle moves more
constexpr std::int64_t REACH = 2;     // constraints join particles up to two apart
// Strips hand work to each other at every row: a thread is worth it only on a large cloth.
constexpr std::size_t PARTICLES_PER_THREAD = 1 << 16;
constexpr std::int64_t MIN_STRIP = 64;  // narrowest strip of columns a thread sweeps
constexpr int SPINS = 4096;  // pauses (about a row of work) before a waiting strip sleeps

// Each particle's constraints in the order the reference sweep applies them: the eight at
// distance one, then the eight at distance two.
constexpr std::array<std::array<int, 2>, 16> NEIGHBOURS = {{
    {-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {1, -1}, {1, 0}, {0, 1}, {1, 1},
    {-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {2, -2}, {2, 0}, {0, 2}, {2, 2},
}};

struct Cloth {
  double origin_x = 0, origin_y = 0, start = 0, step = 1;
  std::int64_t width = 0, height = 0;
  std::vector<double> pos, old, floor;  // heights in the upturned frame
  std::vector<std::uint8_t> movable;
  std::size_t size() const { return pos.size(); }
};

// Height of the nearest point under every particle (the upturned -z), filled where none lies.
void rasterize(Cloth& c, std::span<const double> x, std::span<const double> y, std::span<const double> z,
               int threads) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const auto n = static_cast<std::int64_t>(x.size());
  std::vector<double> best(c.size(), inf);
  std::vector<std::int64_t> owner(c.size(), n);
  const auto particle = [&](std::int64_t i, double& d2) {
    const double dx = x[i] - c.origin_x, dy = y[i] - c.origin_y;
    const auto col = static_cast<std::int64_t>(dx / c.step + 0.5);
    const auto row = static_cast<std::int64_t>(dy / c.step + 0.5);
    const double px = c.origin_x + static_cast<double>(col) * c.step;
    const double py = c.origin_y + static_cast<double>(row) * c.step;
    d2 = (x[i] - px) * (x[i] - px) + (y[i] - py) * (y[i] - py);
    return static_cast<std::size_t>(row * c.width + col);
  };
#pragma omp parallel num_threads(grid::team_size(threads, x.size()))
  {
    // The nearest point wins; among equally near ones the first, as in a sequential scan.
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
      double d2;
      std::atomic_ref<double> b(best[particle(i, d2)]);
      double seen = b.load(std::memory_order_relaxed);
      while (d2 < seen && !b.compare_exchange_weak(seen, d2, std::memory_order_relaxed)) {
      }
    }
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
      double d2;
      const std::size_t p = particle(i, d2);
      if (d2 != best[p]) continue;
      std::atomic_ref<std::int64_t> o(owner[p]);
      std::int64_t seen = o.load(std::memory_order_relaxed);
      while (i < seen && !o.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
    }
  }
  std::vector<double> nearest(c.size(), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t p = 0; p < c.size(); ++p) {
    if (owner[p] < n) nearest[p] = -z[static_cast<std::size_t>(owner[p])];
  }
  // An empty particle takes the nearest filled one to its right in its row, else to its left,
  // else below it in its column, else above; a cloth without one in either line searches
  // outwards ring by ring.
  const auto W = c.width, H = c.height;
  std::vector<double> right(c.size()), left(c.size()), below(c.size()), above(c.size());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::int64_t r = 0; r < H; ++r) {
    double seen = nan;
    for (std::int64_t q = W - 1; q >= 0; --q) right[r * W + q] = seen, seen = std::isnan(nearest[r * W + q]) ? seen : nearest[r * W + q];
    seen = nan;
    for (std::int64_t q = 0; q < W; ++q) left[r * W + q] = seen, seen = std::isnan(nearest[r * W + q]) ? seen : nearest[r * W + q];
  }
  for (std::int64_t q = 0; q < W; ++q) {
    double seen = nan;
    for (std::int64_t r = 0; r < H; ++r) below[r * W + q] = seen, seen = std::isnan(nearest[r * W + q]) ? seen : nearest[r * W + q];
    seen = nan;
    for (std::int64_t r = H - 1; r >= 0; --r) above[r * W + q] = seen, seen = std::isnan(nearest[r * W + q]) ? seen : nearest[r * W + q];
  }
  c.floor.assign(c.size(), nan);
  for (std::size_t p = 0; p < c.size(); ++p) {
    for (double v : {nearest[p], right[p], left[p], below[p], above[p]}) {
      if (!std::isnan(v)) {
        c.floor[p] = v;
        break;
      }
    }
  }
  // Particles still empty (no point in their row or column) take the value of the nearest
  // filled one, spreading outwards from all of them at once.
  std::vector<std::size_t> front;
  for (std::size_t p = 0; p < c.size(); ++p) {
    if (!std::isnan(c.floor[p])) front.push_back(p);
  }
  for (std::size_t k = 0; k < front.size(); ++k) {
    const std::int64_t pr = static_cast<std::int64_t>(front[k]) / W, pc = static_cast<std::int64_t>(front[k]) % W;
    for (std::int64_t r = std::max<std::int64_t>(pr - 1, 0); r <= std::min(pr + 1, H - 1); ++r) {
      for (std::int64_t q = std::max<std::int64_t>(pc - 1, 0); q <= std::min(pc + 1, W - 1); ++q) {
        const auto nb = static_cast<std::size_t>(r * W + q);
        if (std::isnan(c.floor[nb])) c.floor[nb] = c.floor[front[k]], front.push_back(nb);
      }
    }
  }
}

// How far the columns of strip `t` of `team` reach: [first, last).
std::int64_t strip_edge(std::int64_t width, int team, int t) { return width * t / team; }

// Waits, first spinning and then asleep, until `counter` reaches `target`.
void wait_for(const std::atomic<std::int32_t>& counter, std::int64_t target) {
  for (int spins = 0;; ++spins) {
    const std::int32_t seen = counter.load(std::memory_order_acquire);
    if (seen >= target) return;
    if (spins < SPINS) {
      _mm_pause();
    } else {
      counter.wait(seen, std::memory_order_acquire);
    }
  }
}

void publish(std::atomic<std::int32_t>& counter, std::int64_t value) {
  counter.store(static_cast<std::int32_t>(value), std::memory_order_release);
  counter.notify_all();
}

// Progress of one strip in the current sweep: rows finished, and rows whose first REACH × 2
// columns are finished (all the strip to its left ever needs of a row).
struct StripProgress {
  std::atomic<std::int32_t> rows{0}, heads{0};
};

// One pass of every particle's constraints in row order, each thread sweeping its own strip of
// columns row by row. A particle's constraints reach 2 × REACH columns; so a particle within
// that distance of its strip's left edge waits for the strip to the left to finish the row,
// and one within that distance of the right edge waits for the strip to the right to finish
// the head of the row above. Every read and write then happens where the sequential sweep has
// it, and only the strips' edges are shared between threads.
void satisfy_constraints(Cloth& c, int rigidness, std::vector<StripProgress>& strips) {
  const double both = rigidness > 14 ? 0.5 : BOTH_MOVE[static_cast<std::size_t>(rigidness)];
  const double one = rigidness > 14 ? 1.0 : ONE_MOVES[static_cast<std::size_t>(rigidness)];
  const std::int64_t W = c.width, H = c.height, edge = 2 * REACH;
  const int team = omp_get_num_threads(), t = omp_get_thread_num();
  const std::int64_t first = strip_edge(W, team, t), last = strip_edge(W, team, t + 1);
  double* pos = c.pos.data();
  const std::uint8_t* mov = c.movable.data();
  StripProgress& mine = strips[static_cast<std::size_t>(t)];
  for (std::int64_t r = 0; r < H; ++r) {
    for (std::int64_t q = first; q < last; ++q) {
      if (t > 0 && q == first) wait_for(strips[static_cast<std::size_t>(t - 1)].rows, r + 1);
      if (t + 1 < team && r > 0 && q == std::max(last - edge, first)) {
        wait_for(strips[static_cast<std::size_t>(t + 1)].heads, r);
      }
      const std::int64_t p1 = r * W + q;
      for (const auto& d : NEIGHBOURS) {
        const std::int64_t nq = q + d[0], nr = r + d[1];
        if (nq < 0 || nq >= W || nr < 0 || nr >= H) continue;
        const std::int64_t p2 = nr * W + nq;
        const double correction = pos[p2] - pos[p1];
        if (mov[p1] && mov[p2]) {
          const double half = correction * both;
          pos[p1] += half;
          pos[p2] += -half;
        } else if (mov[p1]) {
          pos[p1] += correction * one;
        } else if (mov[p2]) {
          pos[p2] += -(correction * one);
        }
      }
      if (q == std::min(first + edge, last) - 1) publish(mine.heads, r + 1);
    }
    publish(mine.rows, r + 1);
  }
}

void simulate(Cloth& c, const ClothSettings& s) {
  // The authors' library scales gravity by the squared time step twice (when the force is
  // added and again in each step); kept, so that the cloth and its ground are theirs.
  const double step2 = s.step * s.step;
  const double pull = -GRAVITY * step2 * step2;
  const double keep = 1.0 - DAMPING;
  const std::int64_t W = c.width, H = c.height;
  // Strips at least MIN_STRIP columns wide, so that only neighbouring strips share particles.
  const int team = std::min<int>(grid::team_size(s.threads, c.size(), PARTICLES_PER_THREAD),
                                 static_cast<int>(std::max<std::int64_t>(W / MIN_STRIP, 1)));
  std::vector<StripProgress> strips(static_cast<std::size_t>(team));
  std::vector<double> moved(static_cast<std::size_t>(team), 0.0);  // each thread's largest move
#pragma omp parallel num_threads(team)
  {
    const auto me = static_cast<std::size_t>(omp_get_thread_num());
    for (int it = 0; it < s.iterations; ++it) {
      strips[me].rows.store(0, std::memory_order_relaxed);
      strips[me].heads.store(0, std::memory_order_relaxed);
#pragma omp for schedule(static)
      for (std::int64_t i = 0; i < W * H; ++i) {
        if (c.movable[i]) {
          const double was = c.pos[i];
          c.pos[i] = c.pos[i] + (c.pos[i] - c.old[i]) * keep + pull;
          c.old[i] = was;
        }
      }
      satisfy_constraints(c, s.rigidness, strips);
#pragma omp barrier
      // The largest move of a particle still free, then the collision with the floor.
      double largest = 0;
#pragma omp for schedule(static) nowait
      for (std::int64_t i = 0; i < W * H; ++i) {
        if (c.movable[i]) largest = std::max(largest, std::fabs(c.old[i] - c.pos[i]));
        if (c.pos[i] < c.floor[i]) {
          if (c.movable[i]) c.pos[i] += c.floor[i] - c.pos[i];
          c.movable[i] = 0;
        }
      }
      moved[me] = largest;
#pragma omp barrier
      largest = *std::max_element(moved.begin(), moved.end());
      if (largest != 0 && largest < STILL) break;  // every thread sees the same moves
    }
  }
}

// Slope smoothing: in every patch of more than SMALL_PATCH movable particles, the particles
// joined by steps of height difference below hdiff to a settled neighbour are pinned to the
// ground under them.
void smooth_slopes(Cloth& c, double hdiff) {
  const std::int64_t W = c.width, H = c.height;
  const auto N = c.size();
  constexpr std::uint32_t none = 0xFFFFFFFFu;
  std::vector<std::uint32_t> patch(N, none);
  std::vector<std::size_t> members, queue;
  std::vector<std::uint8_t> settled(c.movable.size());
  std::transform(c.movable.begin(), c.movable.end(), settled.begin(), [](std::uint8_t m) { return !m; });
  const auto neighbours = [&](std::size_t p, auto&& visit) {
    const std::int64_t r = static_cast<std::int64_t>(p) / W, q = static_cast<std::int64_t>(p) % W;
    if (q > 0) visit(p - 1);
    if (q + 1 < W) visit(p + 1);
    if (r > 0) visit(p - static_cast<std::size_t>(W));
    if (r + 1 < H) visit(p + static_cast<std::size_t>(W));
  };
  std::uint32_t label = 0;
  for (std::size_t start = 0; start < N; ++start) {
    if (settled[start] || patch[start] != none) continue;
    members.assign(1, start);
    patch[start] = label;
    for (std::size_t k = 0; k < members.size(); ++k) {
      neighbours(members[k], [&](std::size_t nb) {
        if (!settled[nb] && patch[nb] == none) patch[nb] = label, members.push_back(nb);
      });
    }
    ++label;
    if (members.size() <= SMALL_PATCH) continue;
    queue.clear();
    for (std::size_t p : members) {
      bool seed = false;
      neighbours(p, [&](std::size_t nb) { seed = seed || (settled[nb] && std::fabs(c.floor[p] - c.floor[nb]) < hdiff); });
      if (seed) queue.push_back(p);
    }
    for (std::size_t p : queue) c.pos[p] += c.floor[p] - c.pos[p], c.movable[p] = 0;
    for (std::size_t k = 0; k < queue.size(); ++k) {
      const std::size_t p = queue[k];
      neighbours(p, [&](std::size_t nb) {
        if (patch[nb] == patch[p] && c.movable[nb] && std::fabs(c.floor[p] - c.floor[nb]) < hdiff) {
          c.pos[nb] += c.floor[nb] - c.pos[nb];
          c.movable[nb] = 0;
          queue.push_back(nb);
        }
      });
    }
  }
}

}  // namespace

std::vector<std::uint8_t> csf_ground(std::span<const double> x, std::span<const double> y,
                                     std::span<const double> z, const ClothSettings& s) {
  grid::require_columns(x, y, z);
  grid::require_positive(s.resolution, "resolution");
  grid::require_positive(s.step, "step");
  grid::require_non_negative(s.threshold, "threshold");
  grid::require_non_negative(s.hdiff, "hdiff");
  if (s.rigidness < 0) throw_expected("rigidness", "0 以上の整数", std::to_string(s.rigidness));
  if (s.iterations < 0) throw_expected("iterations", "0 以上の整数", std::to_string(s.iterations));
  std::vector<std::uint8_t> ground(x.size(), 0);
  if (x.empty()) return ground;
  const grid::Bounds b = grid::bounds_of(x, y, z, s.threads);
  // The cloth reaches BORDER particles beyond the points on every side.
  grid::Bounds wide = b;
  wide.max_x += (2 * BORDER - 1) * s.resolution;
  wide.max_y += (2 * BORDER - 1) * s.resolution;
  grid::plan_raster(wide, s.resolution, s.max_cells, "resolution");  // refuses a cloth too large

  Cloth c;
  c.step = s.resolution;
  c.origin_x = b.min_x - BORDER * s.resolution;
  c.origin_y = b.min_y - BORDER * s.resolution;
  c.start = -b.min_z + START_ABOVE;
  c.width = static_cast<std::int64_t>(std::floor((b.max_x - b.min_x) / s.resolution)) + 2 * BORDER;
  c.height = static_cast<std::int64_t>(std::floor((b.max_y - b.min_y) / s.resolution)) + 2 * BORDER;
  c.pos.assign(static_cast<std::size_t>(c.width * c.height), c.start);
  c.old = c.pos;
  c.movable.assign(c.pos.size(), 1);
  rasterize(c, x, y, z, s.threads);
  simulate(c, s);
  if (s.smooth) smooth_slopes(c, s.hdiff);

  const auto n = static_cast<std::int64_t>(x.size());
#pragma omp parallel for num_threads(grid::team_size(s.threads, x.size())) schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    const double dx = x[i] - c.origin_x, dy = y[i] - c.origin_y;
    const auto q0 = static_cast<std::int64_t>(dx / c.step), r0 = static_cast<std::int64_t>(dy / c.step);
    const double tx = (dx - static_cast<double>(q0) * c.step) / c.step;
    const double ty = (dy - static_cast<double>(r0) * c.step) / c.step;
    const auto at = [&](std::int64_t q, std::int64_t r) { return c.pos[static_cast<std::size_t>(r * c.width + q)]; };
    const double cloth = at(q0, r0) * (1 - tx) * (1 - ty) + at(q0, r0 + 1) * (1 - tx) * ty +
                         at(q0 + 1, r0 + 1) * tx * ty + at(q0 + 1, r0) * tx * (1 - ty);
    ground[static_cast<std::size_t>(i)] = std::fabs(cloth - -z[i]) < s.threshold ? 1 : 0;
  }
  return ground;
}

}  // namespace lumivex::ground
