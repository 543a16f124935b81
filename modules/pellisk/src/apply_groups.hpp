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

// Throws std::invalid_argument for a thread count below 1.
void check_nthreads(std::int32_t nthreads);

// With cull_block >= 1 the points are cut into blocks of cull_block consecutive
// points, and on each block an operation that reaches none of its points
// (ops_reaching, from the block's box read in the same pass) is skipped as if it
// were not in its group; a block no operation reaches keeps its classes unread.
// The classes are those of the unculled run. cull_block 0 evaluates every
// operation on every point.
//
// Both trust their input: the flat view passed check_flat_groups, every array
// holds n values and nthreads passed check_nthreads. Each returns the number of
// points it evaluated (n without culling).
std::size_t apply_groups_f64(const PointsF64& points, Vec3 origin, const FlatGroupsView& flat,
                             std::int32_t nthreads, std::size_t cull_block = 0);
std::size_t apply_groups_raw(const PointsRaw& points, Vec3 origin, const FlatGroupsView& flat,
                             std::int32_t nthreads, std::size_t cull_block = 0);

}  // namespace pellisk
