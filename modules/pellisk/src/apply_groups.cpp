#include "apply_groups.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/argument_error.hpp"
#include "classify_block.hpp"

namespace pellisk {

namespace {

// Points a thread takes at a time when no flags cut the points into blocks.
constexpr std::size_t UNIT_POINTS = 16384;

// The points [a, b) in blocks of BLOCK_POINTS: load origin-relative, classify, store.
template <class Load>
[[gnu::always_inline]] inline void classify_range(std::uint8_t* C, std::size_t a, std::size_t b,
                                                  const FlatGroupsView& f, const std::uint8_t* keep,
                                                  Load load) {
  BlockPoints block;
  for (std::size_t s = a; s < b; s += BLOCK_POINTS) {
    const int n = static_cast<int>(std::min<std::size_t>(BLOCK_POINTS, b - s));
    load(block, s, n);
    for (int q = 0; q < n; ++q) block.cls[q] = C[s + q];
    classify_block(block, n, f, keep);
    for (int q = 0; q < n; ++q) C[s + q] = block.cls[q];
  }
}

// Every point's unit (a range of consecutive points and its operation flags) from
// a work list, to the first free thread.
template <class Range>
void drive(std::size_t n, const OpsPerBlock& ops, std::int32_t nthreads, Range range) {
  if (n == 0) return;
  if (ops.flags == nullptr) {
    const auto units = static_cast<std::int64_t>((n + UNIT_POINTS - 1) / UNIT_POINTS);
    const int threads = static_cast<int>(std::min<std::int64_t>(nthreads, units));
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (std::int64_t u = 0; u < units; ++u) {
      const auto a = static_cast<std::size_t>(u) * UNIT_POINTS;
      range(a, std::min(n, a + UNIT_POINTS), nullptr);
    }
    return;
  }
  const auto columns = static_cast<std::size_t>(ops.columns);
  std::vector<std::int64_t> work;
  for (std::size_t r = 0; r < static_cast<std::size_t>(ops.rows); ++r) {
    const std::uint8_t* row = ops.flags + r * columns;
    if (std::any_of(row, row + columns, [](std::uint8_t flag) { return flag != 0; })) {
      work.push_back(static_cast<std::int64_t>(r));
    }
  }
  const auto units = static_cast<std::int64_t>(work.size());
  if (units == 0) return;
  const int threads = static_cast<int>(std::min<std::int64_t>(nthreads, units));
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (std::int64_t u = 0; u < units; ++u) {
    const auto r = static_cast<std::size_t>(work[static_cast<std::size_t>(u)]);
    const std::size_t a = r * ops.block;
    range(a, std::min(n, a + ops.block), ops.flags + r * columns);
  }
}

}  // namespace

namespace detail {

// One clone per instruction set; the loader picks the widest the processor has.
// None of them contracts a multiply and an add (-ffp-contract=off), so every clone
// rounds as classify_point does.
[[gnu::target_clones("avx512f", "avx2", "default")]] void classify_range_f64(
    const PointsF64& p, Vec3 o, const FlatGroupsView& f, const std::uint8_t* keep, std::size_t a,
    std::size_t b) {
  classify_range(p.C, a, b, f, keep, [&](BlockPoints& block, std::size_t s, int n) {
    for (int q = 0; q < n; ++q) {
      block.x[q] = p.X[s + q] - o.x;
      block.y[q] = p.Y[s + q] - o.y;
      block.z[q] = p.Z[s + q] - o.z;
      block.intensity[q] = p.I[s + q];
    }
  });
}

[[gnu::target_clones("avx512f", "avx2", "default")]] void classify_range_raw(
    const PointsRaw& p, Vec3 o, const FlatGroupsView& f, const std::uint8_t* keep, std::size_t a,
    std::size_t b) {
  classify_range(p.C, a, b, f, keep, [&](BlockPoints& block, std::size_t s, int n) {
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

}  // namespace detail

void check_nthreads(std::int32_t nthreads) {
  if (nthreads < 1) lumivex::throw_expected("nthreads", "1 以上", std::to_string(nthreads));
}

void check_ops_per_block(const OpsPerBlock& ops, std::size_t n, std::int64_t op_rows) {
  if (ops.block < 1) lumivex::throw_expected("block", "1 以上", std::to_string(ops.block));
  const std::size_t blocks = (n + ops.block - 1) / ops.block;
  if (ops.rows != static_cast<std::int64_t>(blocks) || ops.columns != op_rows) {
    lumivex::throw_expected("keep の形",
                            "(" + std::to_string(blocks) + ", " + std::to_string(op_rows) +
                                ") (ブロック数, 操作の行数)",
                            "(" + std::to_string(ops.rows) + ", " + std::to_string(ops.columns) + ")");
  }
}

void apply_groups_f64(const PointsF64& p, Vec3 origin, const FlatGroupsView& flat, std::int32_t nthreads,
                      const OpsPerBlock& ops) {
  drive(p.n, ops, nthreads, [&](std::size_t a, std::size_t b, const std::uint8_t* keep) {
    detail::classify_range_f64(p, origin, flat, keep, a, b);
  });
}

void apply_groups_raw(const PointsRaw& p, Vec3 origin, const FlatGroupsView& flat, std::int32_t nthreads,
                      const OpsPerBlock& ops) {
  drive(p.n, ops, nthreads, [&](std::size_t a, std::size_t b, const std::uint8_t* keep) {
    detail::classify_range_raw(p, origin, flat, keep, a, b);
  });
}

}  // namespace pellisk
