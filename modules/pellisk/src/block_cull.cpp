#include "block_cull.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

#include "classify_point.hpp"

namespace pellisk {

namespace {

// Relative rounding allowed per stage of the projection (view, clip, divide, pixels):
// a few units in the last place per sum of four products, with room to spare.
constexpr double ROUNDING = 16 * std::numeric_limits<double>::epsilon();

// Sum of |m[k]| * |a[k]| over one row of a column-major 4x4 matrix applied to
// (a0, a1, a2, 1): a bound on the terms a product with it sums.
double magnitude(const double* m, int r, double a0, double a1, double a2) {
  return std::fabs(m[r]) * a0 + std::fabs(m[r + 4]) * a1 + std::fabs(m[r + 8]) * a2 + std::fabs(m[r + 12]);
}

// How far rounding can move a screen coordinate, of the box's points or corners,
// from its exact value: c / w scaled to `size` pixels, where |c| stays below `c_mag`,
// w stays above `w_low` and both are sums whose terms stay below the magnitudes given.
double pixel_error(double size, double c_mag, double w_low, double w_mag) {
  const double c_error = 2 * ROUNDING * c_mag, w_error = 2 * ROUNDING * w_mag;
  const double ratio = c_mag / w_low;
  const double ratio_error = (c_error + ratio * w_error) / w_low + ROUNDING * ratio;
  return std::fabs(size) * (0.5 * ratio_error + ROUNDING * (ratio + 2));
}

// Whether operation j reaches a point of the box: the projection of the box's eight
// corners through the operation's camera, by the evaluator's own formulas. Corners
// and points round differently; where the clip w of the box comes near zero (next to
// the eye) that difference grows without bound, so the margin grows with the error
// the projection can carry, and a box whose clip w may be lost to rounding keeps it.
bool reaches(const FlatGroupsView& f, std::int32_t j, const FrameBox& box) {
  const double* V = detail::row(f.o_view, j, MATRIX_COLUMNS);
  const double* P = detail::row(f.o_proj, j, MATRIX_COLUMNS);
  const double width = f.o_w[j], height = f.o_h[j];
  double sx_min = 0.0, sx_max = 0.0, sy_min = 0.0, sy_max = 0.0, d_min = 0.0, d_max = 0.0, cw_min = 0.0;
  for (int k = 0; k < 8; ++k) {
    const double x = (k & 1) != 0 ? box.hi[0] : box.lo[0];
    const double y = (k & 2) != 0 ? box.hi[1] : box.lo[1];
    const double z = (k & 4) != 0 ? box.hi[2] : box.lo[2];
    const detail::ScreenPoint q = detail::to_screen(V, P, width, height, x, y, z);
    // On or behind the eye plane the corners no longer bound the points; a
    // non-finite corner bounds nothing.
    if (q.cw <= 0.0) return true;
    if (!std::isfinite(q.sx) || !std::isfinite(q.sy) || !std::isfinite(q.depth)) return true;
    if (k == 0) {
      sx_min = sx_max = q.sx;
      sy_min = sy_max = q.sy;
      d_min = d_max = q.depth;
      cw_min = q.cw;
      continue;
    }
    sx_min = std::fmin(sx_min, q.sx);
    sx_max = std::fmax(sx_max, q.sx);
    sy_min = std::fmin(sy_min, q.sy);
    sy_max = std::fmax(sy_max, q.sy);
    d_min = std::fmin(d_min, q.depth);
    d_max = std::fmax(d_max, q.depth);
    cw_min = std::fmin(cw_min, q.cw);
  }
  // Bounds, over the whole box, of the terms each stage sums.
  const double ax = std::fmax(std::fabs(box.lo[0]), std::fabs(box.hi[0]));
  const double ay = std::fmax(std::fabs(box.lo[1]), std::fabs(box.hi[1]));
  const double az = std::fmax(std::fabs(box.lo[2]), std::fabs(box.hi[2]));
  const double vx = magnitude(V, 0, ax, ay, az), vy = magnitude(V, 1, ax, ay, az), vz = magnitude(V, 2, ax, ay, az);
  const double cx = magnitude(P, 0, vx, vy, vz), cy = magnitude(P, 1, vx, vy, vz), cw = magnitude(P, 3, vx, vy, vz);
  // The least clip w any point of the box can have, as exact or as computed.
  const double cw_low = cw_min - 4 * ROUNDING * cw;
  if (!(cw_low > 0.0)) return true;
  const double margin_x = CULL_MARGIN + 2 * pixel_error(width, cx, cw_low, cw);
  const double margin_y = CULL_MARGIN + 2 * pixel_error(height, cy, cw_low, cw);
  const double tolerance = (d_max - d_min) * 1e-6 + 1e-6 + 2 * ROUNDING * vz;
  if (!std::isfinite(margin_x) || !std::isfinite(margin_y) || !std::isfinite(tolerance)) return true;
  const double* bb = detail::row(f.o_bb, j, BOX_COLUMNS);
  bool miss = (sx_max + margin_x < bb[0]) || (sx_min - margin_x > bb[1]) ||
              (sy_max + margin_y < bb[2]) || (sy_min - margin_y > bb[3]);
  miss = miss || (f.o_hasnear[j] != 0 && d_max + tolerance < f.o_near[j]);
  miss = miss || (f.o_hasfar[j] != 0 && d_min - tolerance > f.o_far[j]);
  return !miss;
}

}  // namespace

bool ops_reaching(const FlatGroupsView& f, const FrameBox& box, std::uint8_t* keep) {
  bool finite = true;
  for (int axis = 0; axis < 3; ++axis) finite = finite && std::isfinite(box.lo[axis]) && std::isfinite(box.hi[axis]);
  bool any = false;
  for (std::int32_t j = 0; j < f.op_rows; ++j) {
    const std::int32_t type = f.o_type[j];
    const bool lasso = type != OP_INVERT && type != OP_ALL && f.o_pn[j] > 0;
    keep[j] = static_cast<std::uint8_t>(!lasso || !finite || reaches(f, j, box));
    any = any || keep[j] != 0;
  }
  return any;
}

}  // namespace pellisk
