// The voxel graph of the tree segmentation: packed voxel keys, the edges between touching
// voxels (26-neighbourhood), connected components, compressed adjacency and breadth-first
// growth from seeds. Every result is deterministic down to numbering and tie-breaks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace segment {

// Each axis has a 21-bit field; cells are shifted by this margin so a neighbour offset of
// ±1 never borrows from or carries into the next field.
inline constexpr std::int64_t KEY_MARGIN = 2;
inline constexpr int KEY_BITS = 21;
// The largest cell index that still packs with room for a +1 neighbour: 2^21 - 4.
inline constexpr std::int64_t MAX_CELL = (std::int64_t{1} << KEY_BITS) - 4;

struct Edges {
  std::vector<std::int64_t> a;
  std::vector<std::int64_t> b;
};

struct Adjacency {
  std::vector<std::int64_t> indptr;  // n + 1 entries
  std::vector<std::int64_t> nbr;     // 2 × edges entries
};

struct Growth {
  std::vector<std::int64_t> lab;
  std::vector<std::int64_t> par;
  std::vector<std::int64_t> dist;
};

// Refuses an edge list whose ends are not nodes 0 … n − 1 or whose two arrays differ in length
// (std::invalid_argument), so that no per-node array is ever read out of bounds.
void check_edge_list(std::int64_t n, std::span<const std::int64_t> a, std::span<const std::int64_t> b);

// Cell index of one coordinate: floor(c / V) as a signed 64-bit integer.
std::int64_t voxel_cell(double c, double voxel);

// One packed key per row of `v` (n × 3, row-major).
std::vector<std::int64_t> voxel_keys(std::span<const double> v, double voxel);

// Every pair of rows whose cells touch, once: grouped by the 13 forward offsets (dx outermost,
// dz innermost), within an offset ascending by the `a` end.
Edges grid_edges(std::span<const double> v, double voxel);

// Component of each of `n` nodes, numbered in increasing order of each component's smallest node.
// With `keep` (one flag per edge), only the flagged edges count: a filtered edge list without
// its copy.
std::vector<std::int64_t> components(std::int64_t n, std::span<const std::int64_t> a,
                                     std::span<const std::int64_t> b, std::span<const std::uint8_t> keep = {});

// Both directions of every edge; the neighbours of node i: the `b` ends of edges whose `a` end is
// i in edge order, then the `a` ends of edges whose `b` end is i in edge order.
Adjacency compressed_adjacency(std::int64_t n, std::span<const std::int64_t> a,
                               std::span<const std::int64_t> b, std::span<const std::uint8_t> keep = {});

// Level-synchronous growth from `seeds`: a node reached in a step takes the smallest label
// offered, from the first frontier node offering it.
Growth grow(std::int64_t n, std::span<const std::int64_t> indptr, std::span<const std::int64_t> nbr,
            std::span<const std::int64_t> seeds, std::span<const std::int64_t> seed_lab);

}  // namespace segment
