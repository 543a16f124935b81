// Trees grown from their trunks through the voxel graph, and their cutting into pieces: bands
// of equal hop distance, small pieces merged into their parents, oversized pieces cut on a grid.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "trunks.hpp"

namespace segment {

inline constexpr std::int64_t MERGE_PASSES = 1000;
inline constexpr std::int64_t UNREACHED_HOPS = std::int64_t{1} << 40;

struct TreeGrowth {
  std::vector<std::int64_t> tree;  // trunk tree, or trunks + object number when unreached
  std::vector<std::int64_t> dist;  // hops from the nearest trunk seed, -1 when unreached
  std::vector<std::int64_t> par;   // breadth-first parent, -1 for seeds and unreached voxels
  std::int64_t objects = 0;
};

// Grows every trunk through the edges whose ends are not bad; what no trunk reaches is grouped
// into independent objects over all edges between unreached voxels.
TreeGrowth grow_trees(std::int64_t n, std::span<const std::int64_t> a, std::span<const std::int64_t> b,
                      std::span<const std::uint8_t> bad, const Trunks& trunks);

struct Pieces {
  std::vector<std::int64_t> vpiece;  // piece of each voxel
  std::vector<std::int64_t> ptree;   // tree of each piece
  std::vector<std::int64_t> ppar;    // parent piece of each piece, or -1
  std::int64_t raw = 0;              // pieces before merging
  std::int64_t split = 0;            // pieces cut by the cap
};

struct PieceSettings {
  std::int64_t band_hops;
  std::int64_t min_piece;
  double cap;
};

Pieces build_pieces(std::span<const double> v, std::span<const std::int64_t> a,
                    std::span<const std::int64_t> b, const TreeGrowth& growth, PieceSettings settings);

// Cuts every piece whose extent exceeds `cap` on some axis into one fragment per occupied cap
// cell; `pieces.split` is the number of pieces cut.
void cap_split(std::span<const double> v, Pieces& pieces, double cap);

}  // namespace segment
