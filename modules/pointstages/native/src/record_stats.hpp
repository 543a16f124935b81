// What a LAS header states about its point records: the stored X/Y/Z extremes and the points
// per return number. One pass over the records on several threads; minima, maxima and counts
// do not depend on the order they are met in, so results are the same on any thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pointstages {

struct RecordStats {
  std::array<std::int32_t, 3> lows;   // smallest stored X, Y, Z (INT32_MAX when there are no points)
  std::array<std::int32_t, 3> highs;  // largest stored X, Y, Z (INT32_MIN when there are no points)
  std::array<std::uint64_t, 16> returns;  // points per return number 0-15
};

// Where the return number lies in a record: (byte & mask) >> low at `byte`.
struct ReturnField {
  std::size_t byte;
  std::uint8_t mask;
  int low;
};

// Stats of `n` records of `rec_len` bytes, each starting with X, Y, Z as int32.
RecordStats record_stats(const std::uint8_t* records, std::size_t rec_len, std::size_t n, ReturnField returns,
                         int threads);

}  // namespace pointstages
