#include "block_cull.hpp"

#include <cmath>
#include <cstddef>

#include "classify_point.hpp"

namespace pellisk {

namespace {

// Whether operation j reaches a point of the box: the projection of the box's eight
// corners through the operation's camera, by the evaluator's own formulas.
bool reaches(const FlatGroupsView& f, std::int32_t j, const FrameBox& box) {
  const double* V = detail::row(f.o_view, j, MATRIX_COLUMNS);
  const double* P = detail::row(f.o_proj, j, MATRIX_COLUMNS);
  const double width = f.o_w[j], height = f.o_h[j];
  double sx_min = 0.0, sx_max = 0.0, sy_min = 0.0, sy_max = 0.0, d_min = 0.0, d_max = 0.0;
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
      continue;
    }
    sx_min = std::fmin(sx_min, q.sx);
    sx_max = std::fmax(sx_max, q.sx);
    sy_min = std::fmin(sy_min, q.sy);
    sy_max = std::fmax(sy_max, q.sy);
    d_min = std::fmin(d_min, q.depth);
    d_max = std::fmax(d_max, q.depth);
  }
  const double* bb = detail::row(f.o_bb, j, BOX_COLUMNS);
  bool miss = (sx_max + CULL_MARGIN < bb[0]) || (sx_min - CULL_MARGIN > bb[1]) ||
              (sy_max + CULL_MARGIN < bb[2]) || (sy_min - CULL_MARGIN > bb[3]);
  const double tolerance = (d_max - d_min) * 1e-6 + 1e-6;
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
