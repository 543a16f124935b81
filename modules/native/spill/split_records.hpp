// A batch of raw LAS 1.4 point records (formats 6-8) turned into packed spill rows, grouped by
// the file each point goes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "spill/record_columns.hpp"
#include "spill/tile_rule.hpp"

namespace lumivex::spill {

// One spill row, packed: gidx int64, raw x, y, z int32, class, return number, number of returns.
inline constexpr std::size_t ROW_BYTES = 23;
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
