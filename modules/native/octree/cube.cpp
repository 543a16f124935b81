#include "octree/cube.hpp"

#include <cmath>

namespace lumivex::octree {

Cube choose_cube(const Vec3& mins, const Vec3& maxs) {
  // Like a float64 array maximum: one NaN extent makes the side NaN.
  double side = maxs[0] - mins[0];
  for (int axis = 1; axis < 3; ++axis) {
    const double extent = maxs[axis] - mins[axis];
    if (std::isnan(extent) || extent > side) side = extent;
    if (std::isnan(side)) break;
  }
  if (!(side > 0.0)) side = 1.0;
  const double half = 0.5 * side;
  return {{mins[0] + half, mins[1] + half, mins[2] + half}, half};
}

}  // namespace lumivex::octree
