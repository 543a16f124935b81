// The new class of one point under a flattened edit log: the reference form of the
// evaluator, and the helpers classify_block shares with it. It reproduces the numpy
// replay point by point: the same formulas with the sums in the same order (built
// with -ffp-contract=off), and every range test written as "inside holds", so that a
// NaN coordinate, intensity or bound fails it exactly as numpy's comparisons do.
// The drivers evaluate whole blocks (classify_block) by the same tests; the tests
// hold them to this form point by point. It trusts indices checked by
// check_flat_groups.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "flat_groups.hpp"

namespace pellisk {

inline constexpr std::int32_t OP_SUB = 1;
inline constexpr std::int32_t OP_INVERT = 2;
inline constexpr std::int32_t OP_ALL = 3;

namespace detail {

inline const double* row(const double* rows, std::int32_t j, int columns) {
  return rows + static_cast<std::size_t>(j) * static_cast<std::size_t>(columns);
}

// A point (origin-relative) through an operation's camera (view V, projection P,
// both column-major): its screen position in pixels with y growing downwards, its
// depth in front of the camera, and its clip w (> 0 in front of the camera; the
// screen position means nothing otherwise). Every evaluator and the culling use
// these formulas, so they round alike.
struct ScreenPoint {
  double sx, sy, depth, cw;
};

// The first, division-free half: the point in the camera's frame and its clip w.
struct EyePoint {
  double vx, vy, vz, cw;
};

[[gnu::always_inline]] inline double clip_w(const double* P, double vx, double vy, double vz) {
  return P[3] * vx + P[7] * vy + P[11] * vz + P[15];
}

[[gnu::always_inline]] inline EyePoint to_eye(const double* V, const double* P, double x, double y, double z) {
  const double vx = V[0] * x + V[4] * y + V[8] * z + V[12];
  const double vy = V[1] * x + V[5] * y + V[9] * z + V[13];
  const double vz = V[2] * x + V[6] * y + V[10] * z + V[14];
  return {vx, vy, vz, clip_w(P, vx, vy, vz)};
}

[[gnu::always_inline]] inline ScreenPoint to_screen(const double* P, double width, double height, const EyePoint& e) {
  const double cx = P[0] * e.vx + P[4] * e.vy + P[8] * e.vz + P[12];
  const double cy = P[1] * e.vx + P[5] * e.vy + P[9] * e.vz + P[13];
  return {(cx / e.cw * 0.5 + 0.5) * width, (1.0 - (cy / e.cw * 0.5 + 0.5)) * height, -e.vz, e.cw};
}

[[gnu::always_inline]] inline ScreenPoint to_screen(const double* V, const double* P, double width,
                                                    double height, double x, double y, double z) {
  return to_screen(P, width, height, to_eye(V, P, x, y, z));
}

inline bool clip_inside(const double* m, double x, double y, double z) {
  const double r0 = m[0] * x + m[4] * y + m[8] * z + m[12];
  if (!(std::fabs(r0) <= 0.5)) return false;
  const double r1 = m[1] * x + m[5] * y + m[9] * z + m[13];
  if (!(std::fabs(r1) <= 0.5)) return false;
  const double r2 = m[2] * x + m[6] * y + m[10] * z + m[14];
  return std::fabs(r2) <= 0.5;
}

// Even-odd rule with a half-open vertical span per edge; the polygon closes from
// its last vertex to its first.
inline bool polygon_contains(const double* poly, std::int32_t k, double sx, double sy) {
  bool inside = false;
  double xj = poly[2 * static_cast<std::size_t>(k - 1)];
  double yj = poly[2 * static_cast<std::size_t>(k - 1) + 1];
  for (std::int32_t v = 0; v < k; ++v) {
    const double xi = poly[2 * static_cast<std::size_t>(v)];
    const double yi = poly[2 * static_cast<std::size_t>(v) + 1];
    if ((yi > sy) != (yj > sy)) {
      double d = yj - yi;
      if (d == 0.0) d = 1e-12;
      const double xint = (xj - xi) * (sy - yi) / d + xi;
      if (sx < xint) inside = !inside;
    }
    xj = xi;
    yj = yi;
  }
  return inside;
}

// Whether the lasso of operation j contains the point: in front of the camera, in
// the polygon's bounding box, in the depth band and intensity range, in the polygon.
// The cheap tests come first; the polygon loop runs only for the survivors.
inline bool shape_contains(const FlatGroupsView& f, std::int32_t j, double x, double y, double z,
                           double intensity) {
  const ScreenPoint s = to_screen(row(f.o_view, j, MATRIX_COLUMNS), row(f.o_proj, j, MATRIX_COLUMNS), f.o_w[j],
                                  f.o_h[j], x, y, z);
  if (!(s.cw > 0.0)) return false;  // on or behind the camera plane
  const double sx = s.sx, sy = s.sy, depth = s.depth;
  const double* bb = row(f.o_bb, j, BOX_COLUMNS);
  if (!(bb[0] <= sx && sx <= bb[1])) return false;
  if (!(bb[2] <= sy && sy <= bb[3])) return false;
  if (f.o_hasnear[j] != 0 && !(depth >= f.o_near[j])) return false;
  if (f.o_hasfar[j] != 0 && !(depth <= f.o_far[j])) return false;
  if (f.o_hasimin[j] != 0 && !(intensity >= f.o_imin[j])) return false;
  if (f.o_hasimax[j] != 0 && !(intensity <= f.o_imax[j])) return false;
  const std::int32_t k = f.o_pn[j];
  if (k <= 0) return false;
  return polygon_contains(row(f.poly_xy, f.o_pstart[j], VERTEX_COLUMNS), k, sx, sy);
}

}  // namespace detail

// x, y, z relative to the view origin; cls 0 to 255. Returns cls, or the target of
// the last group that selects the point. Every group tests the class as it stood
// when the group began.
inline std::int32_t classify_point(double x, double y, double z, double intensity, std::int32_t cls,
                                   const FlatGroupsView& f) {
  for (std::int32_t i = 0; i < f.ngroups; ++i) {
    bool selected = false;
    const std::int32_t end = f.g_start[i] + f.g_count[i];
    for (std::int32_t j = f.g_start[i]; j < end; ++j) {
      const bool eligible =
          f.o_excl[static_cast<std::size_t>(j) * CLASS_COLUMNS + static_cast<std::size_t>(cls)] == 0 &&
          (f.o_hasclip[j] == 0 || detail::clip_inside(detail::row(f.o_clip, j, MATRIX_COLUMNS), x, y, z));
      const std::int32_t type = f.o_type[j];
      if (type == OP_INVERT) {
        selected = eligible && !selected;
      } else if (type == OP_ALL) {
        selected = eligible;
      } else if (eligible && detail::shape_contains(f, j, x, y, z, intensity)) {
        selected = type != OP_SUB;  // "add" and unknown codes add
      }
    }
    if (selected) cls = f.g_target[i];
  }
  return cls;
}

}  // namespace pellisk
