// The key of an octree node in a COPC hierarchy: depth d from 0 at the root, and the
// node's place x, y, z (0 … 2^d − 1) in the division of the root cube at that depth.
#pragma once

#include <compare>
#include <cstdint>

namespace lumivex::octree {

struct NodeKey {
  std::int32_t d = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;

  // Octant bits: 1 is x, 2 is y, 4 is z (set = upper half of that axis).
  [[nodiscard]] NodeKey child(int octant) const {
    return {d + 1, 2 * x + (octant & 1), 2 * y + ((octant >> 1) & 1), 2 * z + ((octant >> 2) & 1)};
  }
  [[nodiscard]] NodeKey parent() const { return {d - 1, x / 2, y / 2, z / 2}; }

  // Depth first, then x, y, z: the order of a node assignment.
  friend auto operator<=>(const NodeKey&, const NodeKey&) = default;
};

}  // namespace lumivex::octree
