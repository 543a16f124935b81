// The new classes of a block of up to BLOCK_POINTS points under a flattened edit
// log: classify_point's tests, one operation at a time over the whole block, each a
// branch-free loop the compiler vectorises. The formulas, their rounding order and
// the "inside holds" form of every range test are classify_point's own, so both
// forms give every point the same class bit for bit (built with -ffp-contract=off).
// A lasso's cheap tests leave survivors, moved to the front of their columns
// (compact): the projection's divisions, where they can wait, and the polygon run
// on those only. Only the walk of a long polygon goes point by point.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "classify_point.hpp"
#include "flat_groups.hpp"
#include "survivors.hpp"

namespace pellisk {

inline constexpr int BLOCK_POINTS = 256;

// Origin-relative coordinates, intensity and class of up to BLOCK_POINTS points.
struct BlockPoints {
  alignas(64) double x[BLOCK_POINTS];
  alignas(64) double y[BLOCK_POINTS];
  alignas(64) double z[BLOCK_POINTS];
  alignas(64) double intensity[BLOCK_POINTS];
  alignas(64) Lane cls[BLOCK_POINTS];
};

namespace detail {

// Per-operation scratch of one block: the mask of points still in; per point, then
// (compacted) per survivor of the cheap tests, the eye position and the screen
// position; each survivor's index, whether it lies in the polygon's bounding
// box, and whether in the polygon.
struct BlockScratch {
  alignas(64) Lane selected[BLOCK_POINTS];
  alignas(64) Lane in[BLOCK_POINTS];
  alignas(64) double vx[BLOCK_POINTS];
  alignas(64) double vy[BLOCK_POINTS];
  alignas(64) double vz[BLOCK_POINTS];
  alignas(64) double sx[BLOCK_POINTS];
  alignas(64) double sy[BLOCK_POINTS];
  alignas(64) std::int32_t survivors[BLOCK_POINTS];
  alignas(64) Lane boxed[BLOCK_POINTS];
  alignas(64) Lane inside[BLOCK_POINTS];
};
static_assert(BLOCK_POINTS % COMPACT_STEP == 0, "compaction reads and writes whole steps");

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
[[gnu::always_inline]] inline void keep_eligible(const std::uint8_t* excl, const Lane* cls, int n,
                                                 Lane* in) {
  std::uint8_t excludes = 0;
  for (int c = 0; c < CLASS_COLUMNS; ++c) excludes |= excl[c];
  if (excludes == 0) {
    for (int p = 0; p < n; ++p) in[p] = 1;
    return;
  }
  for (int p = 0; p < n; ++p) in[p] = static_cast<Lane>(excl[cls[p]] == 0);
}

[[gnu::always_inline]] inline void keep_inside_clip(const BlockPoints& b, int n, const double* m,
                                                    Lane* in) {
  for (int p = 0; p < n; ++p) in[p] = in[p] & static_cast<Lane>(in_clip_box(m, b.x[p], b.y[p], b.z[p]));
}

// An operation's matrix, copied: the scratch's address goes to the compaction, so
// the compiler could not otherwise tell that the loops' stores leave the matrix be,
// and would neither keep it in registers nor vectorise.
struct LocalMatrix {
  double m[MATRIX_COLUMNS];
  [[gnu::always_inline]] LocalMatrix(const double* rows, std::int32_t j) {
    const double* r = row(rows, j, MATRIX_COLUMNS);
    for (int i = 0; i < MATRIX_COLUMNS; ++i) m[i] = r[i];
  }
};

// Lasso j's screen box, its polygon's bounding box, inclusive.
struct ScreenBox {
  double x0, x1, y0, y1;
  [[gnu::always_inline]] bool holds(double sx, double sy) const {
    return (x0 <= sx) & (sx <= x1) & (y0 <= sy) & (sy <= y1);
  }
};

[[gnu::always_inline]] inline ScreenBox screen_box(const FlatGroupsView& f, std::int32_t j) {
  const double* bb = row(f.o_bb, j, BOX_COLUMNS);
  return {bb[0], bb[1], bb[2], bb[3]};
}

// A lasso with no clip box and no band: in front of the camera and inside the
// polygon's bounding box, in one pass over the block; then the survivors' screen
// positions to the front. Returns how many survive.
[[gnu::always_inline]] inline int keep_on_screen(const BlockPoints& b, int n, const FlatGroupsView& f,
                                                 std::int32_t j, CompactSurvivors compact, BlockScratch& s) {
  const LocalMatrix V(f.o_view, j), P(f.o_proj, j);
  const double width = f.o_w[j], height = f.o_h[j];
  const ScreenBox box = screen_box(f, j);
  for (int p = 0; p < n; ++p) {
    const ScreenPoint q = to_screen(V.m, P.m, width, height, b.x[p], b.y[p], b.z[p]);
    s.in[p] = s.in[p] & static_cast<Lane>((q.cw > 0.0) & box.holds(q.sx, q.sy));
    s.sx[p] = q.sx;
    s.sy[p] = q.sy;
  }
  double* const columns[] = {s.sx, s.sy};
  const int count = compact(s.in, n, columns, 2, s.survivors);
  for (int q = 0; q < count; ++q) s.boxed[q] = 1;
  return count;
}

// A lasso with a clip box or a band: first, over the block, the tests that need no
// division (in front of the camera, the clip box with Clip, the depth band and the
// intensity range), which in a narrowed view most points fail; then the projection
// and the bounding box for their survivors only, compacted. Returns how many survive.
template <bool Clip>
[[gnu::always_inline]] inline int keep_in_bands(const BlockPoints& b, int n, const FlatGroupsView& f,
                                                std::int32_t j, CompactSurvivors compact, BlockScratch& s) {
  const LocalMatrix V(f.o_view, j), P(f.o_proj, j), clip(f.o_clip, j);
  const bool no_near = f.o_hasnear[j] == 0, no_far = f.o_hasfar[j] == 0;
  const bool no_imin = f.o_hasimin[j] == 0, no_imax = f.o_hasimax[j] == 0;
  const double near = f.o_near[j], far = f.o_far[j], imin = f.o_imin[j], imax = f.o_imax[j];
  for (int p = 0; p < n; ++p) {
    const double x = b.x[p], y = b.y[p], z = b.z[p], intensity = b.intensity[p];
    const EyePoint e = to_eye(V.m, P.m, x, y, z);
    const double depth = -e.vz;
    bool ok = (e.cw > 0.0) & (no_near | (depth >= near)) & (no_far | (depth <= far)) &
              (no_imin | (intensity >= imin)) & (no_imax | (intensity <= imax));
    if constexpr (Clip) ok = ok & in_clip_box(clip.m, x, y, z);
    s.in[p] = s.in[p] & static_cast<Lane>(ok);
    s.vx[p] = e.vx;
    s.vy[p] = e.vy;
    s.vz[p] = e.vz;
  }
  double* const columns[] = {s.vx, s.vy, s.vz};
  const int count = compact(s.in, n, columns, 3, s.survivors);
  const double width = f.o_w[j], height = f.o_h[j];
  const ScreenBox box = screen_box(f, j);
  for (int q = 0; q < count; ++q) {
    const double vx = s.vx[q], vy = s.vy[q], vz = s.vz[q];
    const ScreenPoint sp = to_screen(P.m, width, height, EyePoint{vx, vy, vz, clip_w(P.m, vx, vy, vz)});
    s.boxed[q] = static_cast<Lane>(box.holds(sp.sx, sp.sy));
    s.sx[q] = sp.sx;
    s.sy[q] = sp.sy;
  }
  return count;
}

// The polygon of lasso j over the first count survivors, from their screen position;
// a survivor stays in where it is boxed and inside.
[[gnu::always_inline]] inline void keep_in_polygon(const FlatGroupsView& f, std::int32_t j, int count,
                                                   BlockScratch& s) {
  const double* poly = row(f.poly_xy, f.o_pstart[j], VERTEX_COLUMNS);
  const std::int32_t k = f.o_pn[j];
  if (k > SHORT_POLYGON) {
    for (int q = 0; q < count; ++q) {
      s.in[s.survivors[q]] = static_cast<Lane>(s.boxed[q] != 0 && polygon_contains(poly, k, s.sx[q], s.sy[q]));
    }
    return;
  }
  // A short polygon: polygon_contains edge by edge over all survivors at once. An
  // edge whose ends have the same height crosses no point (both ends compare
  // alike), so it is skipped; every edge walked has d != 0. On an upright edge
  // with finite ends, a point it crosses has |sy - yi| <= |d|, so xint is
  // 0 * (sy - yi) / d + xi = xi exactly (or a zero of either sign, which compares
  // alike): no division.
  for (int q = 0; q < count; ++q) s.inside[q] = 0;
  double xj = poly[2 * static_cast<std::size_t>(k - 1)];
  double yj = poly[2 * static_cast<std::size_t>(k - 1) + 1];
  for (std::int32_t v = 0; v < k; ++v) {
    const double xi = poly[2 * static_cast<std::size_t>(v)];
    const double yi = poly[2 * static_cast<std::size_t>(v) + 1];
    const double d = yj - yi;
    const bool upright = xi == xj && std::isfinite(xi) && std::isfinite(d);
    if (yi != yj) {
      for (int q = 0; q < count; ++q) {
        const double sy = s.sy[q];
        const bool crosses = (yi > sy) != (yj > sy);
        const double xint = upright ? xi : (xj - xi) * (sy - yi) / d + xi;
        s.inside[q] ^= static_cast<Lane>(crosses & (s.sx[q] < xint));
      }
    }
    xj = xi;
    yj = yi;
  }
  for (int q = 0; q < count; ++q) s.in[s.survivors[q]] = s.inside[q] & s.boxed[q];
}

// The lasso of operation j over the points still in: the cheap tests, then the
// polygon for their survivors only.
[[gnu::always_inline]] inline void keep_in_lasso(const BlockPoints& b, int n, const FlatGroupsView& f,
                                                 std::int32_t j, CompactSurvivors compact, BlockScratch& s) {
  int count;
  if (f.o_hasclip[j] != 0) {
    count = keep_in_bands<true>(b, n, f, j, compact, s);
  } else if ((f.o_hasnear[j] | f.o_hasfar[j] | f.o_hasimin[j] | f.o_hasimax[j]) != 0) {
    count = keep_in_bands<false>(b, n, f, j, compact, s);
  } else {
    count = keep_on_screen(b, n, f, j, compact, s);
  }
  keep_in_polygon(f, j, count, s);
}

}  // namespace detail

// keep: nullptr, or one flag per operation row; an operation flagged 0 is skipped,
// as if it were not in its group (the culling flags off only lassos that hold no
// point of the block, which changes no class). compact: any form gives the same
// classes.
[[gnu::always_inline]] inline void classify_block(BlockPoints& b, int n, const FlatGroupsView& f,
                                                  const std::uint8_t* keep, CompactSurvivors compact) {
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
        detail::keep_in_lasso(b, n, f, j, compact, s);
        const Lane value = type != OP_SUB ? 1 : 0;  // "add" and unknown codes add
        for (int p = 0; p < n; ++p) s.selected[p] = (s.in[p] & value) | (~s.in[p] & 1 & s.selected[p]);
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
    const Lane target = f.g_target[i];
    for (int p = 0; p < n; ++p) b.cls[p] = s.selected[p] != 0 ? target : b.cls[p];
  }
}

}  // namespace pellisk
