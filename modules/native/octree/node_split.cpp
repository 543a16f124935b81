#include "octree/node_split.hpp"

#include <algorithm>
#include <cmath>

#include "octree/grid_place.hpp"

namespace lumivex::octree {
namespace {

constexpr int kOctants = 8;
// Per part: points kept, then points per octant.
constexpr int kTally = 1 + kOctants;
// Rows of coordinates requested this many points before they are read.
constexpr std::int64_t kPrefetchAhead = 16;

// Runs f(0) … f(parts − 1); in parallel when there is more than one part. f must not throw.
template <class F>
void run_parts(int parts, const F& f) {
  if (parts <= 1) {
    f(0);
    return;
  }
#pragma omp parallel for schedule(static) num_threads(parts)
  for (int p = 0; p < parts; ++p) f(p);
}

struct Range {
  std::int64_t begin;
  std::int64_t end;
};

Range part_of(std::int64_t begin, std::int64_t end, int parts, int p) {
  const std::int64_t count = end - begin;
  return {begin + count * p / parts, begin + count * (p + 1) / parts};
}

// Upper half of the node on this axis: floor((v − root_min) / cw) − 2 · coord clipped
// to 0 … 1, which is 1 exactly when the quotient reaches 2 · coord + 1.
int upper_half(double v, double root_min, double cw, std::int32_t coord) {
  return grid_quotient(v, root_min, cw) >= static_cast<double>(2 * static_cast<std::int64_t>(coord) + 1) ? 1 : 0;
}

}  // namespace

Split split_node(const TreeFrame& frame, const NodeKey& key, std::int64_t* positions,
                 std::int64_t m, SplitScratch& scratch, int parts) {
  Split split;
  if (m == 0) return split;
  const std::int64_t grid = frame.grid;
  // The product first, then the division by the power of two: every depth's cube edges
  // are exact scalings of the root's, so the tiler's edges fall on the same values.
  const double side = 2.0 * frame.halfsize / std::ldexp(1.0, key.d);
  const Vec3 nmin{frame.root_min[0] + static_cast<double>(key.x) * side,
                  frame.root_min[1] + static_cast<double>(key.y) * side,
                  frame.root_min[2] + static_cast<double>(key.z) * side};
  const double vsize = side / static_cast<double>(grid);
  const double cw = side / 2.0;
  const double* xyz = frame.xyz;

  const auto n = static_cast<std::size_t>(m);
  scratch.moved.grow(n);
  scratch.cells.grow(n);
  scratch.octants.grow(n);
  scratch.keep.grow(n);
  scratch.moved_octants.grow(n);
  const auto words = static_cast<std::size_t>((grid * grid * grid + 63) / 64);
  if (scratch.taken.size() < words) scratch.taken.resize(words, 0);
  if (scratch.firsts.size() < static_cast<std::size_t>(parts)) {
    scratch.firsts.resize(parts);
    scratch.first_counts.resize(parts);
  }
  std::vector<std::int64_t> tally(static_cast<std::size_t>(parts) * kTally, 0);
  std::int64_t* moved = scratch.moved.get();
  std::uint32_t* cells = scratch.cells.get();
  std::uint8_t* octants = scratch.octants.get();
  std::uint8_t* keep = scratch.keep.get();
  std::uint8_t* moved_octants = scratch.moved_octants.get();
  std::uint64_t* taken = scratch.taken.data();
  const auto block = [&](int p) { return part_of(0, m, parts, p); };

  // One read of the coordinates: each point's cell in this node and octant below it.
  run_parts(parts, [&](int p) {
    const Range r = block(p);
    for (std::int64_t j = r.begin; j < r.end; ++j) {
      // Below the root a node's positions are sparse: fetch the rows a little ahead.
      if (j + kPrefetchAhead < r.end) __builtin_prefetch(xyz + 3 * positions[j + kPrefetchAhead]);
      const double* q = xyz + 3 * positions[j];
      const std::uint64_t cx = grid_cell(q[0], nmin[0], vsize, grid);
      const std::uint64_t cy = grid_cell(q[1], nmin[1], vsize, grid);
      const std::uint64_t cz = grid_cell(q[2], nmin[2], vsize, grid);
      cells[j] = static_cast<std::uint32_t>((cx * grid + cy) * grid + cz);
      octants[j] = static_cast<std::uint8_t>(upper_half(q[0], frame.root_min[0], cw, key.x) |
                                             (upper_half(q[1], frame.root_min[1], cw, key.y) << 1) |
                                             (upper_half(q[2], frame.root_min[2], cw, key.z) << 2));
    }
  });

  // The first point of each cell in position order stays. Each part owns a slab of
  // cell numbers (whole bit words) and scans every point, listing the first of each of
  // its cells; the lists are ascending, and no two parts share a word. The scan has no
  // branch on the slab (the cells are random): a point of another slab works on a word
  // of the part's own and is not listed. The lists are sized here, outside the parallel
  // region, so that nothing allocates inside it.
  const auto slab = [&](int p) { return part_of(0, static_cast<std::int64_t>(words), parts, p); };
  for (int p = 0; p < parts; ++p) {
    const Range w = slab(p);
    scratch.firsts[p].grow(static_cast<std::size_t>(std::min(m, 64 * (w.end - w.begin)) + 1));
  }
  run_parts(parts, [&](int p) {
    const Range w = slab(p);
    const auto width = static_cast<std::uint64_t>(w.end - w.begin);
    std::int64_t* firsts = scratch.firsts[p].get();
    std::int64_t count = 0;
    std::uint64_t elsewhere = 0;
    for (std::int64_t j = 0; j < m; ++j) {
      const std::uint32_t c = cells[j];
      const std::int64_t word = c >> 6;
      const bool mine = static_cast<std::uint64_t>(word - w.begin) < width;
      std::uint64_t* bits = mine ? taken + word : &elsewhere;
      const std::uint64_t bit = std::uint64_t{1} << (c & 63);
      const std::uint64_t before = *bits;
      *bits = before | bit;
      firsts[count] = j;
      count += static_cast<std::int64_t>(mine & ((before & bit) == 0));
    }
    scratch.first_counts[p] = count;
    // Leave every bit clear for the next node.
    for (std::int64_t i = 0; i < count; ++i) taken[cells[firsts[i]] >> 6] = 0;
  });
  run_parts(parts, [&](int p) {
    const Range r = block(p);
    std::fill(keep + r.begin, keep + r.end, 0);
    std::int64_t kept = 0;
    for (int q = 0; q < parts; ++q) {
      const std::int64_t* begin = scratch.firsts[q].get();
      const std::int64_t* end = begin + scratch.first_counts[q];
      for (const std::int64_t* it = std::lower_bound(begin, end, r.begin); it != end && *it < r.end; ++it, ++kept) {
        keep[*it] = 1;
      }
    }
    tally[p * kTally] = kept;
  });

  // Stable partition: kept points first, then the rest, counted by octant per part.
  std::vector<std::int64_t> keep_at(parts), rest_at(parts);
  for (int p = 0; p < parts; ++p) split.retained += tally[p * kTally];
  for (std::int64_t p = 0, kept = 0, rest = split.retained; p < parts; ++p) {
    const Range r = block(static_cast<int>(p));
    keep_at[p] = kept;
    rest_at[p] = rest;
    kept += tally[p * kTally];
    rest += (r.end - r.begin) - tally[p * kTally];
  }
  run_parts(parts, [&](int p) {
    const Range r = block(p);
    std::int64_t* count = tally.data() + p * kTally + 1;
    std::int64_t k = keep_at[p];
    std::int64_t o = rest_at[p];
    for (std::int64_t j = r.begin; j < r.end; ++j) {
      if (keep[j]) {
        moved[k++] = positions[j];
      } else {
        moved[o] = positions[j];
        moved_octants[o++] = octants[j];
        ++count[octants[j]];
      }
    }
  });

  // Octant groups in octant order, each in part order: a stable counting sort.
  std::vector<std::int64_t> at(static_cast<std::size_t>(parts) * kOctants);
  for (std::int64_t b = 0, next = split.retained; b < kOctants; ++b) {
    for (int p = 0; p < parts; ++p) {
      at[p * kOctants + b] = next;
      next += tally[p * kTally + 1 + b];
      split.children[b] += tally[p * kTally + 1 + b];
    }
  }
  run_parts(parts, [&](int p) {
    const Range r = block(p);
    const std::int64_t kept = tally[p * kTally];
    std::int64_t* next = at.data() + p * kOctants;
    const std::int64_t rest_end = rest_at[p] + (r.end - r.begin) - kept;
    for (std::int64_t o = rest_at[p]; o < rest_end; ++o) positions[next[moved_octants[o]]++] = moved[o];
    std::copy(moved + keep_at[p], moved + keep_at[p] + kept, positions + keep_at[p]);
  });
  return split;
}

}  // namespace lumivex::octree
