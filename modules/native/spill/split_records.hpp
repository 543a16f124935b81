// A batch of raw LAS 1.4 point records (formats 6-8) turned into packed spill rows, grouped by
// the file each point goes to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "spill/tile_rule.hpp"

namespace lumivex::spill {

// One spill row, packed: gidx int64, raw x, y, z int32, class, return number, number of returns.
inline constexpr std::size_t ROW_BYTES = 23;
// Bytes of a point record the rows take: X, Y, Z at 0, the return byte at 14, the class at 16.
inline constexpr std::size_t RECORD_MIN_BYTES = 17;

struct Scaling {
  std::array<double, 3> scales{1.0, 1.0, 1.0};
  std::array<double, 3> offsets{0.0, 0.0, 0.0};
};

struct FileGroups {
  std::vector<std::int64_t> keys;    // the files the batch touches, ascending (TileRule::key_of)
  std::vector<std::int64_t> counts;  // rows of each, in the same order
};

// Rows of the `records` (n × point_len bytes) into `rows` (n × ROW_BYTES bytes at least), file
// after file, batch order within a file: the first point tagged `first_gidx`, the next ones
// counting up, their classes from `classes` (n bytes) when it is not empty, else from the
// records. A point's file follows from its real x and y: raw * scale, then + offset, each
// rounded. The same result on any number of threads (0: OpenMP's default).
FileGroups split_records(std::span<const std::uint8_t> records, std::size_t point_len, std::int64_t first_gidx,
                         std::span<const std::uint8_t> classes, const Scaling& scaling, const TileRule& rule,
                         std::span<std::uint8_t> rows, int threads);

}  // namespace lumivex::spill
