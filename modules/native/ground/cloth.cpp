#include "ground/cloth.hpp"

#include <immintrin.h>
#include <linux/futex.h>
#include <omp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

#include "common/argument_error.hpp"
#include "common/team_size.hpp"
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
constexpr std::size_t PARTICLES_PER_THREAD = 1 << 14;  // a thread's share: half a millisecond a step
constexpr std::int64_t BLOCK = 32;  // columns a row sweeps between reports of its progress
constexpr int SPINS = 1 << 14;      // pauses (a few hundred microseconds) before a waiting row sleeps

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

// The floor under every particle (the upturned -z of its nearest point), filled where none lies.
void fill_floor(Cloth& c, const std::vector<double>& nearest) {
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

// Share of a correction each end of a constraint takes at the cloth's rigidness.
struct Shares {
  double both, one;  // when both ends move, and when one does
};

Shares shares(int rigidness) {
  if (rigidness > 14) return {0.5, 1.0};
  const auto r = static_cast<std::size_t>(rigidness);
  return {BOTH_MOVE[r], ONE_MOVES[r]};
}

// Particle p1's constraints in the order of NEIGHBOURS, as the authors' sweep applies them: each
// pulls the two ends toward each other, a settled end staying put. `next(i)` is the i-th
// neighbour, or -1 beyond the cloth. A moving p1 is kept in a register: no neighbour is p1.
template <class Next>
inline void pull_neighbours(double* pos, const std::uint8_t* mov, std::int64_t p1, Shares k, Next next) {
  if (mov[p1]) {
    double a = pos[p1];
    for (int i = 0; i < static_cast<int>(NEIGHBOURS.size()); ++i) {
      const std::int64_t p2 = next(i);
      if (p2 < 0) continue;
      const double correction = pos[p2] - a;
      if (mov[p2]) {
        const double half = correction * k.both;
        a += half;
        pos[p2] += -half;
      } else {
        a += correction * k.one;
      }
    }
    pos[p1] = a;
  } else {
    const double a = pos[p1];
    for (int i = 0; i < static_cast<int>(NEIGHBOURS.size()); ++i) {
      const std::int64_t p2 = next(i);
      if (p2 >= 0 && mov[p2]) pos[p2] += -((pos[p2] - a) * k.one);
    }
  }
}

// The constraints of particles [q0, q1) of row r, in row order.
void satisfy_constraints(Cloth& c, std::int64_t r, std::int64_t q0, std::int64_t q1, Shares k) {
  const std::int64_t W = c.width, H = c.height;
  double* pos = c.pos.data();
  const std::uint8_t* mov = c.movable.data();
  std::array<std::int64_t, NEIGHBOURS.size()> offset;
  for (std::size_t i = 0; i < NEIGHBOURS.size(); ++i) offset[i] = NEIGHBOURS[i][0] + NEIGHBOURS[i][1] * W;
  const bool inner_row = r >= REACH && r + REACH < H;
  for (std::int64_t q = q0; q < q1; ++q) {
    const std::int64_t p1 = r * W + q;
    if (inner_row && q >= REACH && q + REACH < W) {
      pull_neighbours(pos, mov, p1, k, [&](int i) { return p1 + offset[static_cast<std::size_t>(i)]; });
    } else {
      pull_neighbours(pos, mov, p1, k, [&](int i) {
        const std::int64_t nq = q + NEIGHBOURS[static_cast<std::size_t>(i)][0];
        const std::int64_t nr = r + NEIGHBOURS[static_cast<std::size_t>(i)][1];
        return nq < 0 || nq >= W || nr < 0 || nr >= H ? std::int64_t{-1} : nr * W + nq;
      });
    }
  }
}

// Verlet step of every free particle of row r under gravity, damped.
void time_step(Cloth& c, std::int64_t r, double keep, double pull) {
  for (std::int64_t i = r * c.width; i < (r + 1) * c.width; ++i) {
    if (c.movable[i]) {
      const double was = c.pos[i];
      c.pos[i] = c.pos[i] + (c.pos[i] - c.old[i]) * keep + pull;
      c.old[i] = was;
    }
  }
}

// The largest move of a free particle of row r in this step; then the particles of the row that
// fell through the floor are lifted onto it and settle.
double collide(Cloth& c, std::int64_t r) {
  double largest = 0;
  for (std::int64_t i = r * c.width; i < (r + 1) * c.width; ++i) {
    if (c.movable[i]) largest = std::max(largest, std::fabs(c.old[i] - c.pos[i]));
    if (c.pos[i] < c.floor[i]) {
      if (c.movable[i]) c.pos[i] += c.floor[i] - c.pos[i];
      c.movable[i] = 0;
    }
  }
  return largest;
}

// Columns of one row the current sweep has finished: a counter for each parity of the sweep, so
// that one sweep clears the counters of the next while others may still read its own; each row
// on a cache line of its own. A row waiting on this one counts itself in `sleepers` before it
// sleeps, so that the row calls the kernel to wake it only then.
struct alignas(64) RowProgress {
  std::array<std::atomic<std::int32_t>, 2> done{};
  std::atomic<std::int32_t> sleepers{0};

  void publish(int parity, std::int32_t columns) {
    done[parity].store(columns, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) != 0) {
      syscall(SYS_futex, &done[parity], FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
    }
  }

  // Spins a few hundred microseconds, then sleeps (never yields: on a busy machine a yield hands
  // the core to another program for a whole time slice) until `target` columns are done;
  // returns the columns seen.
  std::int32_t wait_for(int parity, std::int32_t target) {
    std::atomic<std::int32_t>& counter = done[parity];
    std::int32_t seen = counter.load(std::memory_order_acquire);
    for (int spins = 0; seen < target && spins < SPINS; ++spins) {
      _mm_pause();
      seen = counter.load(std::memory_order_acquire);
    }
    while (seen < target) {
      sleepers.fetch_add(1, std::memory_order_seq_cst);
      seen = counter.load(std::memory_order_seq_cst);
      if (seen < target) syscall(SYS_futex, &counter, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
      sleepers.fetch_sub(1, std::memory_order_relaxed);
      seen = counter.load(std::memory_order_acquire);
    }
    return seen;
  }
};

// Processors of this process that no other task is running on now (from the kernel's count of
// runnable tasks), at least one. Rows of the sweep wait on each other: a thread that the
// machine has to share a processor with stalls the whole team whenever it is set aside.
int idle_processors() {
  const int mine = omp_get_num_procs();
  std::ifstream in("/proc/loadavg");
  double one, five, fifteen;
  int running = 0;
  char slash;
  if (!(in >> one >> five >> fifteen >> running >> slash)) return mine;
  return std::clamp(mine - (running - 1), 1, mine);  // the caller itself is one of the running tasks
}

// The simulation in one parallel region. Each step is one sweep of the rows, in the sequential
// order of the authors' library: thread t takes rows t, t + team, ..., and a row's particle at
// column q waits until the row above has finished column q + 2 × REACH, the last one whose
// constraints reach its own. Rows further up are then finished further right, so every read and
// write happens where the sequential sweep has it; rows start a team's share of a row apart and
// rarely wait. A row is time-stepped just before the sweep reaches it (REACH rows ahead) and
// collided with the floor once the sweep leaves it (REACH rows behind), so one barrier a step
// remains, for the common test of whether the cloth has come to rest.
void simulate(Cloth& c, const ClothSettings& s) {
  // The authors' library scales gravity by the squared time step twice (when the force is
  // added and again in each step); kept, so that the cloth and its ground are theirs.
  const double step2 = s.step * s.step;
  const double pull = -GRAVITY * step2 * step2;
  const double keep = 1.0 - DAMPING;
  const Shares k = shares(s.rigidness);
  const std::int64_t W = c.width, H = c.height, lag = BLOCK + 2 * REACH;
  // Rows wide enough to hold the whole team in flight, each `lag` behind the one above; unless
  // the caller asks for a team, a processor of its own for each thread.
  const int wanted = team_size(s.threads, c.size(), PARTICLES_PER_THREAD);
  const int spare = s.threads > 0 || wanted == 1 ? wanted : idle_processors();
  const int asked = static_cast<int>(std::min<std::int64_t>({wanted, spare, H, std::max<std::int64_t>(W / (2 * lag), 1)}));
  std::vector<RowProgress> rows(static_cast<std::size_t>(H));
  std::vector<double> moved(2 * static_cast<std::size_t>(asked));  // each thread's largest move, by parity
#pragma omp parallel num_threads(asked)
  {
    // The rows are dealt by the team the runtime gave, which may be smaller than the one asked
    // for: a row nobody takes would hold every row below it waiting.
    const int team = omp_get_num_threads(), t = omp_get_thread_num();
    for (int it = 0; it < s.iterations; ++it) {
      const int now = it & 1;
      double largest = 0;
      for (std::int64_t r = t; r < H; r += team) {
        // The sweep of row r reaches REACH rows ahead; the first row starts the rows it reaches.
        for (std::int64_t a = r == 0 ? 0 : r + REACH; a <= std::min(r + REACH, H - 1); ++a) {
          time_step(c, a, keep, pull);
        }
        RowProgress* above = r > 0 ? &rows[static_cast<std::size_t>(r - 1)] : nullptr;
        auto& mine = rows[static_cast<std::size_t>(r)];
        std::int32_t seen = 0;
        for (std::int64_t q0 = 0; q0 < W; q0 += BLOCK) {
          const std::int64_t q1 = std::min(q0 + BLOCK, W);
          // Each thread's first row starts a team's share of a row behind the row above, so
          // that rows keep that distance and little unevenness makes a row wait.
          const std::int64_t start = r < team ? W / team : 0;
          const auto need = static_cast<std::int32_t>(std::min(std::max(q1 + 2 * REACH, start), W));
          if (above && seen < need) seen = above->wait_for(now, need);
          satisfy_constraints(c, r, q0, q1, k);
          mine.publish(now, static_cast<std::int32_t>(q1));
        }
        mine.done[now ^ 1].store(0, std::memory_order_relaxed);  // last read in the sweep before
        // The sweep is done with the row REACH above; the last row finishes those below it too.
        const std::int64_t below = r + 1 == H ? r : r - REACH;
        for (std::int64_t b = std::max<std::int64_t>(r - REACH, 0); b <= below; ++b) {
          largest = std::max(largest, collide(c, b));
        }
      }
      moved[static_cast<std::size_t>(now * team + t)] = largest;
#pragma omp barrier
      const auto mine = moved.begin() + now * team;
      const double most = *std::max_element(mine, mine + team);
      if (most != 0 && most < STILL) break;  // every thread sees the same moves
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

ClothFrame cloth_frame(const grid::Bounds& b, const ClothSettings& s) {
  grid::require_positive(s.resolution, "resolution");
  // The cloth reaches BORDER particles beyond the points on every side.
  grid::Bounds wide = b;
  wide.max_x += (2 * BORDER - 1) * s.resolution;
  wide.max_y += (2 * BORDER - 1) * s.resolution;
  grid::plan_raster(wide, s.resolution, s.max_cells, "resolution");  // refuses a cloth too large
  ClothFrame f;
  f.step = s.resolution;
  f.origin_x = b.min_x - BORDER * s.resolution;
  f.origin_y = b.min_y - BORDER * s.resolution;
  f.start = -b.min_z + START_ABOVE;
  f.width = static_cast<std::int64_t>(std::floor((b.max_x - b.min_x) / s.resolution)) + 2 * BORDER;
  f.height = static_cast<std::int64_t>(std::floor((b.max_y - b.min_y) / s.resolution)) + 2 * BORDER;
  return f;
}

ClothFloor::ClothFloor(const ClothFrame& f)
    : frame_(f),
      d2_(f.size(), std::numeric_limits<double>::infinity()),
      z_(f.size(), std::numeric_limits<double>::quiet_NaN()),
      id_(f.size(), std::numeric_limits<std::int64_t>::max()) {}

template <class Id>
void ClothFloor::gather(std::span<const double> x, std::span<const double> y, std::span<const double> z, Id id) {
  const ClothFrame& f = frame_;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double dx = x[i] - f.origin_x, dy = y[i] - f.origin_y;
    const auto col = static_cast<std::int64_t>(dx / f.step + 0.5);
    const auto row = static_cast<std::int64_t>(dy / f.step + 0.5);
    const double px = f.origin_x + static_cast<double>(col) * f.step;
    const double py = f.origin_y + static_cast<double>(row) * f.step;
    const double d2 = (x[i] - px) * (x[i] - px) + (y[i] - py) * (y[i] - py);
    if (col < 0 || row < 0 || col >= f.width || row >= f.height) {
      throw_expected("布の点", "布の範囲内", std::to_string(x[i]) + ", " + std::to_string(y[i]));
    }
    const auto p = static_cast<std::size_t>(row * f.width + col);
    const std::int64_t who = id(i);
    if (d2 < d2_[p] || (d2 == d2_[p] && who < id_[p])) d2_[p] = d2, id_[p] = who, z_[p] = z[i];
  }
}

void ClothFloor::add(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                     std::span<const std::int64_t> ids) {
  grid::require_columns(x, y, z);
  if (ids.size() != x.size()) throw_expected("ids の長さ", std::to_string(x.size()), std::to_string(ids.size()));
  gather(x, y, z, [&](std::size_t i) { return ids[i]; });
}

std::vector<double> settle(const ClothFloor& floor, const ClothSettings& s) {
  grid::require_positive(s.step, "step");
  grid::require_non_negative(s.hdiff, "hdiff");
  if (s.rigidness < 0) throw_expected("rigidness", "0 以上の整数", std::to_string(s.rigidness));
  if (s.iterations < 0) throw_expected("iterations", "0 以上の整数", std::to_string(s.iterations));
  const ClothFrame& f = floor.frame();
  Cloth c;
  c.step = f.step, c.origin_x = f.origin_x, c.origin_y = f.origin_y, c.start = f.start;
  c.width = f.width, c.height = f.height;
  c.pos.assign(f.size(), c.start);
  c.old = c.pos;
  c.movable.assign(c.pos.size(), 1);
  std::vector<double> nearest(f.size());
  std::transform(floor.heights().begin(), floor.heights().end(), nearest.begin(), [](double h) { return -h; });
  fill_floor(c, nearest);
  simulate(c, s);
  if (s.smooth) smooth_slopes(c, s.hdiff);
  return std::move(c.pos);
}

std::vector<std::uint8_t> near_cloth(const ClothFrame& f, const std::vector<double>& cloth, std::span<const double> x,
                                     std::span<const double> y, std::span<const double> z, const ClothSettings& s) {
  grid::require_columns(x, y, z);
  grid::require_non_negative(s.threshold, "threshold");
  std::vector<std::uint8_t> ground(x.size(), 0);
  const auto n = static_cast<std::int64_t>(x.size());
#pragma omp parallel for num_threads(team_size(s.threads, x.size())) schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    const double dx = x[i] - f.origin_x, dy = y[i] - f.origin_y;
    const auto q0 = static_cast<std::int64_t>(dx / f.step), r0 = static_cast<std::int64_t>(dy / f.step);
    const double tx = (dx - static_cast<double>(q0) * f.step) / f.step;
    const double ty = (dy - static_cast<double>(r0) * f.step) / f.step;
    const auto at = [&](std::int64_t q, std::int64_t r) { return cloth[static_cast<std::size_t>(r * f.width + q)]; };
    const double h = at(q0, r0) * (1 - tx) * (1 - ty) + at(q0, r0 + 1) * (1 - tx) * ty +
                     at(q0 + 1, r0 + 1) * tx * ty + at(q0 + 1, r0) * tx * (1 - ty);
    ground[static_cast<std::size_t>(i)] = std::fabs(h - -z[i]) < s.threshold ? 1 : 0;
  }
  return ground;
}

std::vector<std::uint8_t> csf_ground(std::span<const double> x, std::span<const double> y,
                                     std::span<const double> z, const ClothSettings& s) {
  grid::require_columns(x, y, z);
  grid::require_positive(s.resolution, "resolution");
  grid::require_positive(s.step, "step");
  grid::require_non_negative(s.threshold, "threshold");
  grid::require_non_negative(s.hdiff, "hdiff");
  if (s.rigidness < 0) throw_expected("rigidness", "0 以上の整数", std::to_string(s.rigidness));
  if (s.iterations < 0) throw_expected("iterations", "0 以上の整数", std::to_string(s.iterations));
  if (x.empty()) return {};
  const ClothFrame f = cloth_frame(grid::anchored(grid::bounds_of(x, y, z, s.threads), s.resolution, s.anchor), s);
  ClothFloor floor(f);
  floor.gather(x, y, z, [](std::size_t i) { return static_cast<std::int64_t>(i); });
  return near_cloth(f, settle(floor, s), x, y, z, s);
}

}  // namespace lumivex::ground
