// One step of the node assignment: sample a node's points on its grid and hand the
// rest down to its eight children.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "octree/cube.hpp"
#include "octree/node_key.hpp"

namespace lumivex::octree {

// What every node of one assignment shares.
struct TreeFrame {
  const double* xyz;  // n rows of x, y, z
  Vec3 root_min;      // center − halfsize
  double halfsize;
  std::int64_t grid;  // sampling cells per node side
};

// Buffers reused from node to node by one thread; they grow to the largest node split.
struct SplitScratch {
  std::vector<std::int64_t> moved;          // positions in their new order, before copying back
  std::vector<std::uint32_t> cells;         // per point of the node: its cell number
  std::vector<std::uint8_t> octants;        // per point of the node: its child's octant
  std::vector<std::uint8_t> keep;           // per point of the node: first in its cell
  std::vector<std::uint8_t> moved_octants;  // octants of the points going down, in moved order
  std::vector<std::vector<std::int64_t>> firsts;  // per part: first point of each of its cells
  std::vector<std::uint64_t> taken;         // one bit per cell; all clear between nodes
};

struct Split {
  std::int64_t retained = 0;                 // positions[0, retained) stay in the node
  std::array<std::int64_t, 8> children{};    // then the points of octant 0, 1, …, 7
};

// positions[0, m) are the node's point positions, ascending. Afterwards the points the
// node keeps (the first point of each occupied cell) come first, ascending, followed by
// the others grouped by octant, ascending inside each group. `parts` > 1 splits every
// pass over the points into that many parallel parts; the result does not depend on it.
Split split_node(const TreeFrame& frame, const NodeKey& key, std::int64_t* positions,
                 std::int64_t m, SplitScratch& scratch, int parts);

}  // namespace lumivex::octree
