// Duplicate marking: one point kept per occupied voxel, the others given the
// duplicate class. A point's voxel (hashed), priority and place are packed into
// one 64- or 128-bit element, the elements spread over buckets by the voxel's hash
// and each bucket's voxels grouped in a hash table, no sort needed: each voxel
// keeps the point of lowest priority, then lowest index. One parallel region per
// call; the result never depends on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel {

inline constexpr std::uint8_t NEVER_CLASSIFIED = 0;
inline constexpr std::uint8_t UNCLASSIFIED = 1;
inline constexpr std::uint8_t NOISE_CLASS = 7;
inline constexpr std::uint8_t DELETE_CLASS = 64;
inline constexpr std::uint8_t DUPLICATE_CLASS = 65;

struct DuplicatePoints {
  const double* X = nullptr;
  const double* Y = nullptr;
  const double* Z = nullptr;
  std::uint8_t* C = nullptr;
  std::size_t n = 0;
};

// Deleted and duplicate points take no part, nor do points with a coordinate that
// is not finite. Priority: 0 for real classes, 1 for noise, 2 for never classified
// and unclassified. Returns the number of points marked, or -1, with nothing
// changed, when a cell index floor(coordinate / voxel) is no signed 64-bit integer
// or the voxels of the cells' bounding box need more than about 100 bits to
// number (128-bit elements). voxel must be finite and positive, nthreads at least 1.
std::int64_t mark_duplicates_packed(const DuplicatePoints& points, double voxel, std::int32_t nthreads);

}  // namespace tavrel
