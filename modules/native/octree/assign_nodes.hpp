// Distribution of points over the nodes of an octree: every node keeps at most one
// point per cell of a grid × grid × grid lattice over its cube and hands the others to
// its children, until a node is small or deep enough to take all of its points.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "octree/cube.hpp"
#include "octree/node_key.hpp"

namespace lumivex::octree {

// grid³ bits of "cell taken" are kept per thread; 512 keeps that at 16 MiB.
inline constexpr std::int64_t kGridMax = 512;
// Keys are int32 in a COPC hierarchy: x, y, z < 2^31.
inline constexpr std::int32_t kDepthMax = 31;

struct AssignSettings {
  std::int64_t grid = 128;         // sampling cells per node side, 1 … kGridMax
  std::int64_t max_node = 100000;  // most points a node may hold and still be a leaf
  std::int32_t max_depth = 16;     // deepest level, 0 … kDepthMax; such a node takes all
  std::int32_t leaf_min_depth = 0; // nodes shallower than this are always sampled
  int threads = 1;                 // at least 1; the result does not depend on it
};

struct NodeSpan {
  NodeKey key;
  std::int64_t start = 0;  // the node's points are positions[start, start + count)
  std::int64_t count = 0;
};

// An allocator whose new elements are left as they are: every position is written by the
// team, so zero-filling the array first would be one more pass, on one thread.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Positions = std::vector<std::int64_t, UninitialisedAllocator<std::int64_t>>;

struct Assignment {
  Positions positions;                  // every point position 0 … n − 1 exactly once
  std::vector<NodeSpan> nodes;          // ascending key; ascending positions inside each
};

// xyz holds n rows of x, y, z (size 3n). Throws std::invalid_argument, before any work,
// for settings out of range, a cube that is not finite with halfsize > 0, or a
// coordinate that is not finite.
Assignment assign_nodes(std::span<const double> xyz, const Cube& cube, const AssignSettings& settings);

}  // namespace lumivex::octree
