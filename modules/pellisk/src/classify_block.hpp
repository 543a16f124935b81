// The new classes of a block of up to BLOCK_POINTS points under a flattened edit
// log: classify_point's tests, one operation at a time over the whole block, each a
// branch-free loop the compiler vectorises. The formulas, their rounding order and
// the "inside holds" form of every range test are classify_point's own, so both
// forms give every point the same class bit for bit (built with -ffp-contract=off).
// Only the polygon walk goes point by point, and only for the points that passed
// the cheap tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "classify_point.hpp"
#include "flat_groups.hpp"

namespace pellisk {

inline constexpr int BLOCK_POINTS = 256;

// Origin-relative coordinates, intensity and class of up to BLOCK_POINTS points.
struct BlockPoints {
  alignas(64) double x[BLOCK_POINTS];
  alignas(64) double y[BLOCK_POINTS];
  alignas(64) double z[BLOCK_POINTS];
  alignas(64) double intensity[BLOCK_POINTS];
  alignas(64) std::uint8_t cls[BLOCK_POINTS];
};

namespace detail {

// Per-operation scratch of one block: the mask of points still in, their screen
// position, the survivors of the tests and their screen position.
struct BlockScratch {
  alignas(64) std::uint8_t selected[BLOCK_POINTS];
  alignas(64) std::uint8_t in[BLOCK_POINTS];
  alignas(64) double sx[BLOCK_POINTS];
  alignas(64) double sy[BLOCK_POINTS];
  alignas(64) std::int32_t survivors[BLOCK_POINTS];
  alignas(64) double px[BLOCK_POINTS];
  alignas(64) double py[BLOCK_POINTS];
  alignas(64) std::uint8_t inside[BLOCK_POINTS];
};

// Polygons of at most this many vertices are walked edge by edge over all survivors
// (every edge's division for every point, in vector lanes); longer ones point by
// point, dividing only where an edge crosses.
inline constexpr std::int32_t SHORT_POLYGON = 16;

// clip_inside without its early exits.
[[gnu::always_inline]] inline bool in_clip_box(const double* m, double x, double y, double z) {
  const double r0 = m[0] * x + m[4] * y + m[8] * z + m[12];
  const double r1 = m[1] * x + m[5] * y + m[9] * z + m[13];
  const double r2 = m[2] * x + m[6] * y + m[10] * z + m[14];
  return (std::fabs(r0) <= 0.5) & (std::fabs(r1) <= 0.5) & (std::fabs(r2) <= 0.5);
}

// in: 1 where the class is not excluded. Most operations exclude no class; they
// skip the per-point lookup, which does not vectorise.
[[gnu::always_inline]] inline void keep_eligible(const std::uint8_t* excl, const std::uint8_t* cls, int n,
                                                 std::uint8_t* in) {
  std::uint8_t excludes = 0;
  for (int c = 0; c < CLASS_COLUMNS; ++c) excludes |= excl[c];
  if (excludes == 0) {
    for (int p = 0; p < n; ++p) in[p] = 1;
    return;
  }
  for (int p = 0; p < n; ++p) in[p] = static_cast<std::uint8_t>(excl[cls[p]] == 0);
}

[[gnu::always_inline]] inline void keep_inside_clip(const BlockPoints& b, int n, const double* m,
                                                    std::uint8_t* in) {
  for (int p = 0; p < n; ++p) in[p] = in[p] & static_cast<std::uint8_t>(in_clip_box(m, b.x[p], b.y[p], b.z[p]));
}

// The tests of lasso j before its polygon, in one pass: in front of the camera,
// inside the polygon's bounding box, the clip box (with Clip), the depth band and
// the intensity range (with Ranges); keeps the screen position for the polygon.
template <bool Clip, bool Ranges>
[[gnu::always_inline]] inline void keep_on_screen(const BlockPoints& b, int n, const FlatGroupsView& f,
                                                  std::int32_t j, BlockScratch& s) {
  const double* V = row(f.o_view, j, MATRIX_COLUMNS);
  const double* P = row(f.o_proj, j, MATRIX_COLUMNS);
  const double* bb = row(f.o_bb, j, BOX_COLUMNS);
  const double* m = row(f.o_clip, j, MATRIX_COLUMNS);
  const double width = f.o_w[j], height = f.o_h[j];
  const bool no_near = f.o_hasnear[j] == 0, no_far = f.o_hasfar[j] == 0;
  const bool no_imin = f.o_hasimin[j] == 0, no_imax = f.o_hasimax[j] == 0;
  const double near = f.o_near[j], far = f.o_far[j], imin = f.o_imin[j], imax = f.o_imax[j];
  for (int p = 0; p < n; ++p) {
    const double x = b.x[p], y = b.y[p], z = b.z[p], intensity = b.intensity[p];
    const ScreenPoint q = to_screen(V, P, width, height, x, y, z);
    const double sx = q.sx, sy = q.sy, depth = q.depth;
    bool ok = (q.cw > 0.0) & (bb[0] <= sx) & (sx <= bb[1]) & (bb[2] <= sy) & (sy <= bb[3]);
    if constexpr (Ranges) {
      ok = ok & (no_near | (depth >= near)) & (no_far | (depth <= far)) & (no_imin | (intensity >= imin)) &
           (no_imax | (intensity <= imax));
    }
    if constexpr (Clip) ok = ok & in_clip_box(m, x, y, z);
    s.in[p] = s.in[p] & static_cast<std::uint8_t>(ok);
    s.sx[p] = sx;
    s.sy[p] = sy;
  }
}

// The indices of the points still in, in order; returns how many.
[[gnu::always_inline]] inline int list_survivors(const std::uint8_t* in, int n, std::int32_t* survivors) {
  int count = 0;
  for (int p = 0; p < n; ++p) {
    survivors[count] = p;
    count += in[p];
  }
  return count;
}

// The polygon of lasso j over the first count survivors, from their screen position.
[[gnu::always_inline]] inline void keep_in_polygon(const FlatGroupsView& f, std::int32_t j, int count,
                                                   BlockScratch& s) {
  const double* poly = row(f.poly_xy, f.o_pstart[j], VERTEX_COLUMNS);
  const std::int32_t k = f.o_pn[j];
  if (k > SHORT_POLYGON) {
    for (int q = 0; q < count; ++q) {
      const std::int32_t p = s.survivors[q];
      s.in[p] = static_cast<std::uint8_t>(polygon_contains(poly, k, s.sx[p], s.sy[p]));
    }
    return;
  }
  // A short polygon: polygon_contains edge by edge over all survivors at once. An
  // edge whose ends have the same height crosses no point (both ends compare
  // alike), so it is skipped; every edge walked has d != 0. On an upright edge
  // with finite ends, a point it crosses has |sy - yi| <= |d|, so xint is
  // 0 * (sy - yi) / d + xi = xi exactly (or a zero of either sign, which compares
  // alike): no division.
  for (int q = 0; q < count; ++q) {
    s.px[q] = s.sx[s.survivors[q]];
    s.py[q] = s.sy[s.survivors[q]];
    s.inside[q] = 0;
  }
  double xj = poly[2 * static_cast<std::size_t>(k - 1)];
  double yj = poly[2 * static_cast<std::size_t>(k - 1) + 1];
  for (std::int32_t v = 0; v < k; ++v) {
    const double xi = poly[2 * static_cast<std::size_t>(v)];
    const double yi = poly[2 * static_cast<std::size_t>(v) + 1];
    const double d = yj - yi;
    const bool upright = xi == xj && std::isfinite(xi) && std::isfinite(d);
    if (yi != yj) {
      for (int q = 0; q < count; ++q) {
        const double sy = s.py[q];
        const bool crosses = (yi > sy) != (yj > sy);
        const double xint = upright ? xi : (xj - xi) * (sy - yi) / d + xi;
        s.inside[q] ^= static_cast<std::uint8_t>(crosses & (s.px[q] < xint));
      }
    }
    xj = xi;
    yj = yi;
  }
  for (int q = 0; q < count; ++q) s.in[s.survivors[q]] = s.inside[q];
}

// The lasso of operation j over the points still in: the cheap tests in one pass,
// then the polygon for their survivors only.
[[gnu::always_inline]] inline void keep_in_lasso(const BlockPoints& b, int n, const FlatGroupsView& f,
                                                 std::int32_t j, BlockScratch& s) {
  if (f.o_hasclip[j] != 0) {
    keep_on_screen<true, true>(b, n, f, j, s);
  } else if ((f.o_hasnear[j] | f.o_hasfar[j] | f.o_hasimin[j] | f.o_hasimax[j]) != 0) {
    keep_on_screen<false, true>(b, n, f, j, s);
  } else {
    keep_on_screen<false, false>(b, n, f, j, s);
  }
  keep_in_polygon(f, j, list_survivors(s.in, n, s.survivors), s);
}

}  // namespace detail

// keep: nullptr, or one flag per operation row; an operation flagged 0 is skipped,
// as if it were not in its group (the culling flags off only lassos that hold no
// point of the block, which changes no class).
[[gnu::always_inline]] inline void classify_block(BlockPoints& b, int n, const FlatGroupsView& f,
                                                  const std::uint8_t* keep) {
  detail::BlockScratch s;
  for (std::int32_t i = 0; i < f.ngroups; ++i) {
    const std::int32_t end = f.g_start[i] + f.g_count[i];
    bool any_op = false;
    for (std::int32_t j = f.g_start[i]; j < end; ++j) {
      if (keep != nullptr && keep[j] == 0) continue;
      const std::int32_t type = f.o_type[j];
      const bool lasso = type != OP_INVERT && type != OP_ALL;
      if (lasso && f.o_pn[j] <= 0) continue;  // a lasso without a polygon selects nothing
      if (!any_op) {
        for (int p = 0; p < n; ++p) s.selected[p] = 0;
        any_op = true;
      }
      // b.cls changes only once the group is done: every operation sees the class
      // as the group began.
      detail::keep_eligible(f.o_excl + static_cast<std::size_t>(j) * CLASS_COLUMNS, b.cls, n, s.in);
      if (lasso) {
        detail::keep_in_lasso(b, n, f, j, s);
        const std::uint8_t value = type != OP_SUB ? 1 : 0;  // "add" and unknown codes add
        for (int p = 0; p < n; ++p) {
          s.selected[p] = static_cast<std::uint8_t>((s.in[p] & value) | (~s.in[p] & 1 & s.selected[p]));
        }
        continue;
      }
      if (f.o_hasclip[j] != 0) detail::keep_inside_clip(b, n, detail::row(f.o_clip, j, MATRIX_COLUMNS), s.in);
      if (type == OP_INVERT) {
        for (int p = 0; p < n; ++p) s.selected[p] = s.in[p] & (s.selected[p] ^ 1);
      } else {
        for (int p = 0; p < n; ++p) s.selected[p] = s.in[p];
      }
    }
    if (!any_op) continue;
    const auto target = static_cast<std::uint8_t>(f.g_target[i]);
    for (int p = 0; p < n; ++p) b.cls[p] = s.selected[p] != 0 ? target : b.cls[p];
  }
}

}  // namespace pellisk
