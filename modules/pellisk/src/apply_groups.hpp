// The parallel drivers: every point of a block gets its new class under a
// flattened edit log. One parallel region per call; the points are handed out in
// units of consecutive points to whichever thread is free, so a thread that
// shares its core with another process holds up no one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flat_groups.hpp"

namespace pellisk {

struct Vec3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// Real coordinates; all arrays hold n values.
struct PointsF64 {
  const double* X = nullptr;
  const double* Y = nullptr;
  const double* Z = nullptr;
  const double* I = nullptr;
  std::uint8_t* C = nullptr;
  std::size_t n = 0;
};

// Stored integer coordinates of a point record, with the header's scale and offset.
struct PointsRaw {
  const std::int32_t* Xr = nullptr;
  const std::int32_t* Yr = nullptr;
  const std::int32_t* Zr = nullptr;
  const std::uint16_t* Iarr = nullptr;
  std::uint8_t* C = nullptr;
  std::size_t n = 0;
  Vec3 scale;
  Vec3 offset;
};

// Which operations run on which points: row b (one flag per operation row) covers
// points [b * block, (b + 1) * block). An operation flagged 0 is skipped on that
// block, as if it were not in its group; a block whose row is all 0 is not read at
// all. Without flags every operation runs on every point.
struct OpsPerBlock {
  const std::uint8_t* flags = nullptr;
  std::size_t block = 0;
  std::int64_t rows = 0;
  std::int64_t columns = 0;
};

// Throws std::invalid_argument for a thread count below 1.
void check_nthreads(std::int32_t nthreads);

// Throws std::invalid_argument unless the flags have one row per block of n points
// and one column per operation row.
void check_ops_per_block(const OpsPerBlock& ops, std::size_t n, std::int64_t op_rows);

// Both trust their input: the flat view passed check_flat_groups, every array
// holds n values, ops passed check_ops_per_block and nthreads passed
// check_nthreads. They never throw.
void apply_groups_f64(const PointsF64& points, Vec3 origin, const FlatGroupsView& flat,
                      std::int32_t nthreads, const OpsPerBlock& ops = {});
void apply_groups_raw(const PointsRaw& points, Vec3 origin, const FlatGroupsView& flat,
                      std::int32_t nthreads, const OpsPerBlock& ops = {});

}  // namespace pellisk
