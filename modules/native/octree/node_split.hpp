// One step of the node assignment: sample a node's points on its grid and hand the
// rest down to its eight children.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Scratch memory that is written before it is read: grown without zero-filling, so the
// first touch of its pages happens in the parallel passes. Growing discards the contents.
template <class T>
class Buffer {
 public:
  void grow(std::size_t n) {
    if (n > size_) {
      data_ = std::make_unique_for_overwrite<T[]>(n);
      size_ = n;
    }
  }
  [[nodiscard]] T* get() const { return data_.get(); }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
};

// Buffers reused from node to node by one thread; they grow to the largest node split.
struct SplitScratch {
  Buffer<std::int64_t> moved;           // positions in their new order, before copying back
  Buffer<std::uint32_t> cells;          // per point of the node: its cell number
  Buffer<std::uint8_t> octants;         // per point of the node: its child's octant
  Buffer<std::uint8_t> keep;            // per point of the node: first in its cell
  Buffer<std::uint8_t> moved_octants;   // octants of the points going down, in moved order
  std::vector<Buffer<std::int64_t>> firsts;  // per part: first point of each of its cells
  std::vector<std::int64_t> first_counts;    // per part: how many firsts
  std::vector<std::uint64_t> taken;     // one bit per cell; all clear between nodes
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
