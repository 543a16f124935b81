/*
 * Moves fixed-width point rows in parallel and reads coordinates out of them. The split is a
 * two-pass counting sort: each thread counts its own block per tile, one thread turns the counts
 * into write positions, then each thread copies its block into the slots reserved for it. The
 * check against node cubes walks rows and runs together, each thread starting at the run that
 * holds its first row. Both throw on bad arguments before opening their parallel region, because
 * an exception must not leave one.
 */
#include "octree/records.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/argument_error.hpp"
#include "common/team_size.hpp"
#include "octree/grid_place.hpp"

namespace lumivex::octree {
namespace {

// Copied byte by byte because a row need not start on a 4-byte boundary: at width 30, row 1 starts
// at byte 30.
std::int32_t stored(const std::uint8_t* row, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, row + at, sizeof v);
  return v;
}

// v snapped as numpy's round((v − offset) / scale) × scale + offset: nearbyint rounds half
// to even in the default rounding mode, as numpy's round does.
double snapped(double v, double scale, double offset) { return std::nearbyint((v - offset) / scale) * scale + offset; }

// Axis 0 or 1 picks the int32 at byte 0 or 4. Stored 1234 at scale 0.001 and offset 100 gives
// 101.234; snapped to out_scale 0.01 and out_offset 0 it becomes 101.23, so a row near a tile edge
// is placed by the value the output will hold.
double planar(const std::uint8_t* row, int axis, const PlanarFrame& f) {
  const double v = static_cast<double>(stored(row, 4 * static_cast<std::size_t>(axis))) * f.scale[axis] + f.offset[axis];
  return f.snap ? snapped(v, f.out_scale[axis], f.out_offset[axis]) : v;
}

}  // namespace

std::vector<TileRun> split_by_tile(Rows rows, const PlanarFrame& frame, const TileGrid& grid, int threads,
                                   std::uint8_t* grouped) {
  // Checked before ntiles is squared: at 1024 a side each thread's table already has 1,048,576
  // counters, 8 MiB.
  if (grid.ntiles < 1 || grid.ntiles > kSplitTilesMax) {
    throw_expected("ntiles", "1 以上 " + std::to_string(kSplitTilesMax) + " 以下", std::to_string(grid.ntiles));
  }
  if (rows.width < 8) throw_expected("レコード幅", "8 バイト以上", std::to_string(rows.width));
  if (threads < 1) throw_expected("threads", "1 以上", std::to_string(threads));
  const std::size_t n = rows.n;
  const std::size_t w = rows.width;
  const auto cells = static_cast<std::size_t>(grid.ntiles * grid.ntiles);
  // Few rows are not worth a team: the counting tables alone would outweigh them.
  threads = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), std::max<std::size_t>(1, n / 4096)));
  // Kept from the first pass, so the copy pass neither recomputes a coordinate nor can disagree
  // with the counts.
  std::vector<std::uint32_t> tile(n);
  // One table of `cells` counters per thread, end to end. A slot first counts rows, then holds the
  // next output row for that thread and tile.
  std::vector<std::int64_t> at(cells * static_cast<std::size_t>(threads));
  std::vector<TileRun> runs;

#pragma omp parallel num_threads(threads)
  {
    const int team = omp_get_num_threads();  // at most `threads`: each a table of its own
    // Both passes must walk this same block, since the slots reserved for a thread fit exactly the
    // rows it counted.
    const auto [begin, end] = own_share(n);
    std::int64_t* mine = at.data() + cells * static_cast<std::size_t>(omp_get_thread_num());
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint8_t* row = rows.data + i * w;
      const auto ix = grid_cell(planar(row, 0, frame), grid.origin_x, grid.length, grid.ntiles);
      const auto iy = grid_cell(planar(row, 1, frame), grid.origin_y, grid.length, grid.ntiles);
      // With ntiles 4, ix 2 and iy 3 give cell 11. Ascending cells are therefore ascending ix,
      // then iy, the same order as the keys.
      const auto cell = static_cast<std::uint32_t>(ix * grid.ntiles + iy);
      tile[i] = cell;
      ++mine[cell];
    }
#pragma omp barrier
#pragma omp single
    {
      // Each tile's rows from block 0, then block 1, …: input order inside the tile.
      std::int64_t next = 0;
      // The barrier above waits until every block is counted; the one implied at the end of
      // `single` holds back the copying until all positions are set.
      for (std::size_t cell = 0; cell < cells; ++cell) {
        const std::int64_t start = next;
        for (int b = 0; b < team; ++b) {
          std::int64_t& slot = at[cells * static_cast<std::size_t>(b) + cell];
          const std::int64_t count = slot;
          // Count becomes position: with next at 10 and counts 3 and 2 in blocks 0 and 1, the
          // slots become 10 and 13 and next ends at 15.
          slot = next;
          next += count;
        }
        if (next > start) {
          const auto ix = static_cast<std::int64_t>(cell) / grid.ntiles, iy = static_cast<std::int64_t>(cell) % grid.ntiles;
          runs.push_back({(ix << 32) ^ (iy & 0xffffffff), start, next - start});
        }
      }
    }
    for (std::size_t i = begin; i < end; ++i) {
      // No lock is needed: the slots of two threads do not overlap, and the increment moves on to
      // this thread's next row of the same tile.
      std::memcpy(grouped + static_cast<std::size_t>(mine[tile[i]]++) * w, rows.data + i * w, w);
    }
  }
  return runs;
}

// Positions may repeat and come in any order, as each iteration writes only its own output row.
// They are not checked, and `out` must not overlap the source rows.
void gather_rows(Rows rows, std::span<const std::int64_t> positions, int threads, std::uint8_t* out) {
  const std::size_t w = rows.width;
  const auto m = static_cast<std::int64_t>(positions.size());
#pragma omp parallel for schedule(static) num_threads(threads)
  for (std::int64_t i = 0; i < m; ++i) {
    std::memcpy(out + static_cast<std::size_t>(i) * w, rows.data + static_cast<std::size_t>(positions[i]) * w, w);
  }
}

void row_coordinates(Rows rows, const std::array<std::size_t, 3>& at, const std::array<double, 3>& scale,
                     const std::array<double, 3>& offset, int threads, double* xyz) {
  const auto n = static_cast<std::int64_t>(rows.n);
#pragma omp parallel for schedule(static) num_threads(threads)
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint8_t* row = rows.data + static_cast<std::size_t>(i) * rows.width;
    for (int axis = 0; axis < 3; ++axis) {
      xyz[3 * i + axis] = static_cast<double>(stored(row, at[axis])) * scale[axis] + offset[axis];
    }
  }
}

std::vector<std::int64_t> rows_outside_nodes(Rows rows, std::span<const NodeRun> runs, const Cube& root,
                                             const std::array<double, 3>& scale,
                                             const std::array<double, 3>& offset, int threads) {
  if (rows.width < 12) throw_expected("レコード幅", "12 バイト以上", std::to_string(rows.width));
  if (threads < 1) throw_expected("threads", "1 以上", std::to_string(threads));
  const std::size_t k = runs.size();
  // Each run's first row (and past the last run, n), and its cube widened by half a step:
  // lows, then highs.
  std::vector<std::int64_t> starts(k + 1, 0);
  std::vector<std::array<double, 6>> boxes(k);
  const Vec3 root_min{root.center[0] - root.halfsize, root.center[1] - root.halfsize, root.center[2] - root.halfsize};
  for (std::size_t r = 0; r < k; ++r) {
    const NodeRun& run = runs[r];
    // A negative count could still balance the sum checked below, and it would break the ascending
    // order that the binary search in run_of needs.
    if (run.count < 0) throw_expected("節の点数", "0 以上", std::to_string(run.count));
    starts[r + 1] = starts[r] + run.count;
    const auto [low, side] = node_cube(root_min, root.halfsize, run.key);
    for (int axis = 0; axis < 3; ++axis) {
      // For a node from 0 to 4 at scale 0.01 the accepted range is −0.005 to 4.005.
      boxes[r][axis] = low[axis] - 0.5 * scale[axis];
      boxes[r][3 + axis] = low[axis] + side + 0.5 * scale[axis];
    }
  }
  const std::size_t n = rows.n;
  // With the starts ending exactly at n, the search for a row's run cannot step past the last run.
  if (starts[k] != static_cast<std::int64_t>(n)) {
    throw_expected("節の点数の合計", std::to_string(n), std::to_string(starts[k]));
  }
  std::vector<std::int64_t> outside(k, 0);
  if (n == 0) return outside;
  // The run holding row i: the last of those starting at or before it (empty runs skipped).
  const auto run_of = [&starts](std::size_t i) {
    // Starts {0, 1, 1, 3} and row 1: the first start above 1 has index 3, so the row belongs to
    // run 2 and the empty run 1 is passed over.
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), static_cast<std::int64_t>(i)) -
                                    starts.begin() - 1);
  };
  // At most one thread per 4096 rows, and at least one: 10,000 rows get no more than two.
  threads = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), std::max<std::size_t>(1, n / 4096)));

#pragma omp parallel num_threads(threads)
  {
    const auto [begin, end] = own_share(n);
    // This block's runs counted apart and added at the end: a run may reach into the next block.
    const std::size_t first = run_of(begin);
    std::vector<std::int64_t> mine(run_of(end - 1) - first + 1, 0);
    // Rows ascend, so r only moves forward; it may have to step over several empty runs at once.
    std::size_t r = first;
    for (std::size_t i = begin; i < end; ++i) {
      while (static_cast<std::int64_t>(i) >= starts[r + 1]) ++r;
      const std::uint8_t* row = rows.data + i * rows.width;
      const std::array<double, 6>& box = boxes[r];
      bool inside = true;
      for (int axis = 0; axis < 3; ++axis) {
        const double v = static_cast<double>(stored(row, 4 * static_cast<std::size_t>(axis))) * scale[axis] + offset[axis];
        inside = inside && box[axis] <= v && v <= box[3 + axis];  // a NaN is inside no cube
      }
      mine[r - first] += inside ? 0 : 1;
    }
#pragma omp critical
    for (std::size_t j = 0; j < mine.size(); ++j) outside[first + j] += mine[j];
  }
  return outside;
}

}  // namespace lumivex::octree
