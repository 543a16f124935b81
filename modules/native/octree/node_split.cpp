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

void SplitScratch::reserve(std::size_t points, int parts, std::int64_t grid) {
  moved.grow(points);
  cells.grow(points);
  octants.grow(points);
  keep.grow(points);
  moved_octants.grow(points);
  const auto words = static_cast<std::size_t>((grid * grid * grid + 63) / 64);
  const auto p = static_cast<std::size_t>(parts);
  if (seen.size() < p) seen.resize(p);
  for (auto& bits : seen) {
    if (bits.size() < words) bits.resize(words, 0);
  }
  tally.resize(std::max(tally.size(), p * kTally));
  keep_at.resize(std::max(keep_at.size(), p));
  rest_at.resize(std::max(rest_at.size(), p));
  octant_at.resize(std::max(octant_at.size(), p * kOctants));
}

template <class Team>
void split_node(const TreeFrame& frame, const NodeKey& key, std::int64_t* positions, std::int64_t m,
                SplitScratch& scratch, const Team& team, Split& split) {
  const int parts = team.parts;
  team.one([&] {
    split = Split{};
    scratch.reserve(static_cast<std::size_t>(m), parts, frame.grid);
    std::fill(scratch.tally.begin(), scratch.tally.begin() + parts * kTally, 0);
  });
  if (m == 0) return;
  const std::int64_t grid = frame.grid;
  const auto [nmin, side] = node_cube(frame.root_min, frame.halfsize, key);
  const double vsize = side / static_cast<double>(grid);
  const double cw = side / 2.0;
  const double* xyz = frame.xyz;

  std::int64_t* moved = scratch.moved.get();
  std::uint32_t* cells = scratch.cells.get();
  std::uint8_t* octants = scratch.octants.get();
  std::uint8_t* keep = scratch.keep.get();
  std::uint8_t* moved_octants = scratch.moved_octants.get();
  std::int64_t* tally = scratch.tally.data();
  std::int64_t* keep_at = scratch.keep_at.data();
  std::int64_t* rest_at = scratch.rest_at.data();
  std::int64_t* octant_at = scratch.octant_at.data();
  const auto block = [&](int p) { return part_of(0, m, parts, p); };

  // One read of the coordinates: each point's cell in this node and octant below it.
  team.each([&](int p) {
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

  // The first point of each cell in position order stays: the first of the cell in its
  // part, unless an earlier part has the cell too. Each part marks its cells in a bit set
  // of its own, then looks up its kept points in the earlier parts' sets.
  team.each([&](int p) {
    const Range r = block(p);
    std::uint64_t* bits = scratch.seen[p].data();
    for (std::int64_t j = r.begin; j < r.end; ++j) {
      const std::uint32_t c = cells[j];
      const std::uint64_t bit = std::uint64_t{1} << (c & 63);
      const std::uint64_t before = bits[c >> 6];
      bits[c >> 6] = before | bit;
      keep[j] = static_cast<std::uint8_t>((before & bit) == 0);
    }
  });
  team.each([&](int p) {
    const Range r = block(p);
    std::int64_t kept = 0;
    for (std::int64_t j = r.begin; j < r.end; ++j) {
      if (!keep[j]) continue;
      const std::uint32_t c = cells[j];
      const std::uint64_t bit = std::uint64_t{1} << (c & 63);
      for (int q = 0; q < p; ++q) {
        if (scratch.seen[q][c >> 6] & bit) {
          keep[j] = 0;
          break;
        }
      }
      kept += keep[j];
    }
    tally[p * kTally] = kept;
  });

  // Stable partition: kept points first, then the rest, counted by octant per part.
  team.one([&] {
    for (int p = 0; p < parts; ++p) split.retained += tally[p * kTally];
    for (std::int64_t p = 0, kept = 0, rest = split.retained; p < parts; ++p) {
      const Range r = block(static_cast<int>(p));
      keep_at[p] = kept;
      rest_at[p] = rest;
      kept += tally[p * kTally];
      rest += (r.end - r.begin) - tally[p * kTally];
    }
  });
  team.each([&](int p) {
    const Range r = block(p);
    std::int64_t* count = tally + p * kTally + 1;
    std::int64_t k = keep_at[p];
    std::int64_t o = rest_at[p];
    std::uint64_t* bits = scratch.seen[p].data();
    for (std::int64_t j = r.begin; j < r.end; ++j) {
      bits[cells[j] >> 6] = 0;  // the part's bits, clear for the next node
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
  team.one([&] {
    for (std::int64_t b = 0, next = split.retained; b < kOctants; ++b) {
      for (int p = 0; p < parts; ++p) {
        octant_at[p * kOctants + b] = next;
        next += tally[p * kTally + 1 + b];
        split.children[b] += tally[p * kTally + 1 + b];
      }
    }
  });
  team.each([&](int p) {
    const Range r = block(p);
    const std::int64_t kept = tally[p * kTally];
    std::int64_t* next = octant_at + p * kOctants;
    const std::int64_t rest_end = rest_at[p] + (r.end - r.begin) - kept;
    for (std::int64_t o = rest_at[p]; o < rest_end; ++o) positions[next[moved_octants[o]]++] = moved[o];
    std::copy(moved + keep_at[p], moved + keep_at[p] + kept, positions + keep_at[p]);
  });
}

template void split_node<SerialTeam>(const TreeFrame&, const NodeKey&, std::int64_t*, std::int64_t, SplitScratch&,
                                     const SerialTeam&, Split&);
template void split_node<ThreadTeam>(const TreeFrame&, const NodeKey&, std::int64_t*, std::int64_t, SplitScratch&,
                                     const ThreadTeam&, Split&);

}  // namespace lumivex::octree
