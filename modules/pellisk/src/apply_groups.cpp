#include "apply_groups.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/argument_error.hpp"
#include "common/vector_clones.hpp"
#include "block_cull.hpp"
#include "classify_block.hpp"

namespace pellisk {

namespace {

// About the points a thread takes at a time: consecutive points, so that each
// thread streams its own stretch of the arrays; with culling, a whole number of
// cull blocks.
constexpr std::size_t UNIT_POINTS = 16384;

// The points [a, b) in blocks of BLOCK_POINTS: load origin-relative, classify, store.
template <class Load>
[[gnu::always_inline]] inline void classify_range(std::uint8_t* C, std::size_t a, std::size_t b,
                                                  const FlatGroupsView& f, const std::uint8_t* keep,
                                                  CompactSurvivors compact, Load load) {
  BlockPoints block;
  for (std::size_t s = a; s < b; s += BLOCK_POINTS) {
    const int n = static_cast<int>(std::min<std::size_t>(BLOCK_POINTS, b - s));
    load(block, s, n);
    for (int q = 0; q < n; ++q) block.cls[q] = C[s + q];
    classify_block(block, n, f, keep, compact);
    for (int q = 0; q < n; ++q) C[s + q] = static_cast<std::uint8_t>(block.cls[q]);
  }
}

// Every unit of points to the first free thread, in one parallel region. With
// culling, each cull block of a unit is bounded (box: its frame box, read while the
// unit's coordinates come into cache), its operations decided, and classified
// (range) only when some operation reaches it, right after, from cache.
template <class Box, class Range>
std::size_t drive(std::size_t n, std::size_t cull_block, const FlatGroupsView& f, std::int32_t nthreads, Box box,
                  Range range) {
  if (n == 0) return 0;
  const std::size_t unit =
      cull_block == 0 ? UNIT_POINTS : cull_block * std::max<std::size_t>(1, UNIT_POINTS / cull_block);
  const auto units = static_cast<std::int64_t>((n - 1) / unit + 1);
  const int threads = static_cast<int>(std::min<std::int64_t>(nthreads, units));
  std::size_t evaluated = 0;
#pragma omp parallel num_threads(threads) reduction(+ : evaluated)
  {
    std::vector<std::uint8_t> keep(cull_block == 0 ? 0 : static_cast<std::size_t>(f.op_rows));
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t u = 0; u < units; ++u) {
      const auto a = static_cast<std::size_t>(u) * unit;
      const std::size_t b = std::min(n, a + unit);
      if (cull_block == 0) {
        range(a, b, nullptr);
        evaluated += b - a;
        continue;
      }
      for (std::size_t s = a; s < b; s += cull_block) {
        const std::size_t e = std::min(b, s + cull_block);
        if (!ops_reaching(f, box(s, e), keep.data())) continue;
        range(s, e, keep.data());
        evaluated += e - s;
      }
    }
  }
  return evaluated;
}

}  // namespace

namespace detail {

// One clone per instruction set; the loader picks the widest the processor has.
// None of them contracts a multiply and an add (-ffp-contract=off), so every clone
// rounds as classify_point does.
LUMIVEX_VECTOR_CLONES void classify_range_f64(
    const PointsF64& p, Vec3 o, const FlatGroupsView& f, const std::uint8_t* keep, CompactSurvivors compact,
    std::size_t a, std::size_t b) {
  classify_range(p.C, a, b, f, keep, compact, [&](BlockPoints& block, std::size_t s, int n) {
    for (int q = 0; q < n; ++q) {
      block.x[q] = p.X[s + q] - o.x;
      block.y[q] = p.Y[s + q] - o.y;
      block.z[q] = p.Z[s + q] - o.z;
      block.intensity[q] = p.I[s + q];
    }
  });
}

LUMIVEX_VECTOR_CLONES void classify_range_raw(
    const PointsRaw& p, Vec3 o, const FlatGroupsView& f, const std::uint8_t* keep, CompactSurvivors compact,
    std::size_t a, std::size_t b) {
  classify_range(p.C, a, b, f, keep, compact, [&](BlockPoints& block, std::size_t s, int n) {
    // Multiply, add the offset, subtract the origin: each rounded on its own, as
    // the float64 path sees X = Xr * scale + offset.
    for (int q = 0; q < n; ++q) {
      block.x[q] = (static_cast<double>(p.Xr[s + q]) * p.scale.x + p.offset.x) - o.x;
      block.y[q] = (static_cast<double>(p.Yr[s + q]) * p.scale.y + p.offset.y) - o.y;
      block.z[q] = (static_cast<double>(p.Zr[s + q]) * p.scale.z + p.offset.z) - o.z;
      block.intensity[q] = static_cast<double>(p.Iarr[s + q]);
    }
  });
}

// The frame box of points [a, b): the least and greatest stored value per axis,
// converted as the points are, which keeps their order (each rounding step is
// monotone); a negative scale swaps the ends, a NaN makes the axis NaN.
LUMIVEX_VECTOR_CLONES FrameBox frame_box_f64(const PointsF64& p, Vec3 o,
                                                                           std::size_t a, std::size_t b) {
  const double origin[3] = {o.x, o.y, o.z};
  FrameBox box;
  range_bounds(p.X, p.Y, p.Z, a, b, box.lo, box.hi);
  for (int k = 0; k < 3; ++k) {
    box.lo[k] -= origin[k];
    box.hi[k] -= origin[k];
  }
  return box;
}

LUMIVEX_VECTOR_CLONES FrameBox frame_box_raw(const PointsRaw& p, Vec3 o,
                                                                           std::size_t a, std::size_t b) {
  const double scale[3] = {p.scale.x, p.scale.y, p.scale.z};
  const double offset[3] = {p.offset.x, p.offset.y, p.offset.z};
  const double origin[3] = {o.x, o.y, o.z};
  std::int32_t lo[3], hi[3];
  range_bounds(p.Xr, p.Yr, p.Zr, a, b, lo, hi);
  FrameBox box;
  for (int k = 0; k < 3; ++k) {
    const double A = (static_cast<double>(lo[k]) * scale[k] + offset[k]) - origin[k];
    const double B = (static_cast<double>(hi[k]) * scale[k] + offset[k]) - origin[k];
    const bool nan = std::isnan(A) || std::isnan(B);
    box.lo[k] = nan ? A + B : std::min(A, B);
    box.hi[k] = nan ? A + B : std::max(A, B);
  }
  return box;
}

}  // namespace detail

void check_nthreads(std::int32_t nthreads) {
  if (nthreads < 1) lumivex::throw_expected("nthreads", "1 以上", std::to_string(nthreads));
}

std::size_t apply_groups_f64(const PointsF64& p, Vec3 origin, const FlatGroupsView& flat, std::int32_t nthreads,
                             std::size_t cull_block) {
  const CompactSurvivors compact = compact_survivors_for_cpu();
  return drive(
      p.n, cull_block, flat, nthreads,
      [&](std::size_t a, std::size_t b) { return detail::frame_box_f64(p, origin, a, b); },
      [&](std::size_t a, std::size_t b, const std::uint8_t* keep) {
        detail::classify_range_f64(p, origin, flat, keep, compact, a, b);
      });
}

std::size_t apply_groups_raw(const PointsRaw& p, Vec3 origin, const FlatGroupsView& flat, std::int32_t nthreads,
                             std::size_t cull_block) {
  const CompactSurvivors compact = compact_survivors_for_cpu();
  return drive(
      p.n, cull_block, flat, nthreads,
      [&](std::size_t a, std::size_t b) { return detail::frame_box_raw(p, origin, a, b); },
      [&](std::size_t a, std::size_t b, const std::uint8_t* keep) {
        detail::classify_range_raw(p, origin, flat, keep, compact, a, b);
      });
}

}  // namespace pellisk
