// The root cube of an octree, chosen from the bounds of the points it will hold.
#pragma once

#include <array>
#include <cmath>

#include "octree/node_key.hpp"

namespace lumivex::octree {

using Vec3 = std::array<double, 3>;

struct Cube {
  Vec3 center;
  double halfsize;
};

// Anchored at the minimum corner; the side is the largest extent, or 1.0 when the
// points have none (zero, negative or NaN). The cube fits the points exactly along
// the axis of largest extent and reaches beyond maxs along the two others.
Cube choose_cube(const Vec3& mins, const Vec3& maxs);

// The cube of the node `key` in the octree whose root cube has its minimum corner at
// root_min and half a side of halfsize: its minimum corner and side.
struct NodeCube {
  Vec3 min;
  double side;
};
// The product first, then the division by the power of two: every depth's cube edges are
// exact scalings of the root's, so the assignment, the tiler and every check of a node's
// points meet the same edges.
inline NodeCube node_cube(const Vec3& root_min, double halfsize, const NodeKey& key) {
  const double side = 2.0 * halfsize / std::ldexp(1.0, key.d);
  return {{root_min[0] + static_cast<double>(key.x) * side, root_min[1] + static_cast<double>(key.y) * side,
           root_min[2] + static_cast<double>(key.z) * side},
          side};
}

}  // namespace lumivex::octree
