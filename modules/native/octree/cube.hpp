// The root cube of an octree, chosen from the bounds of the points it will hold.
#pragma once

#include <array>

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

}  // namespace lumivex::octree
