// One step of the node assignment: sample a node's points on its grid and hand the
// rest down to its eight children.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <omp.h>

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

// Buffers reused from node to node by one team; they grow to the largest node split.
// `reserve` sizes them all up front, so that a team inside a parallel region never allocates.
struct SplitScratch {
  Buffer<std::int64_t> moved;           // positions in their new order, before copying back
  Buffer<std::uint32_t> cells;          // per point of the node: its cell number
  Buffer<std::uint8_t> octants;         // per point of the node: its child's octant
  Buffer<std::uint8_t> keep;            // per point of the node: first in its cell
  Buffer<std::uint8_t> moved_octants;   // octants of the points going down, in moved order
  // Per part: one bit per cell taken by the part's own points; all clear between nodes.
  std::vector<std::vector<std::uint64_t>> seen;
  std::vector<std::int64_t> tally;      // per part: points kept, then points per octant
  std::vector<std::int64_t> keep_at;    // per part: where its kept points go
  std::vector<std::int64_t> rest_at;    // per part: where its other points go
  std::vector<std::int64_t> octant_at;  // per part and octant: next place in positions

  void reserve(std::size_t points, int parts, std::int64_t grid);
};

struct Split {
  std::int64_t retained = 0;                 // positions[0, retained) stay in the node
  std::array<std::int64_t, 8> children{};    // then the points of octant 0, 1, …, 7
};

// Who runs the passes of a split over `parts` parts of the points.
// SerialTeam: the calling thread runs every part in turn.
struct SerialTeam {
  int parts = 1;
  template <class F>
  void each(const F& f) const {
    for (int p = 0; p < parts; ++p) f(p);
  }
  template <class F>
  void one(const F& f) const {
    f();
  }
};

// ThreadTeam: every thread of the enclosing parallel region calls split_node together;
// thread p runs part p, and a barrier ends each pass. Nothing inside may throw.
struct ThreadTeam {
  int parts = 1;  // the number of threads of the region
  template <class F>
  void each(const F& f) const {
    f(omp_get_thread_num());
#pragma omp barrier
  }
  template <class F>
  void one(const F& f) const {
#pragma omp single
    f();
  }
};

// positions[0, m) are the node's point positions, ascending. Afterwards the points the
// node keeps (the first point of each occupied cell) come first, ascending, followed by
// the others grouped by octant, ascending inside each group; `split` tells where. The
// result does not depend on the number of parts. With a ThreadTeam, `scratch` and
// `split` are shared by the team and `scratch` must be reserved for m points.
template <class Team>
void split_node(const TreeFrame& frame, const NodeKey& key, std::int64_t* positions, std::int64_t m,
                SplitScratch& scratch, const Team& team, Split& split);

}  // namespace lumivex::octree
