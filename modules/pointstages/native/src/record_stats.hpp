// What a LAS writer learns of its points in one pass on several threads: the extremes of a
// coordinate column (which pick scale and offset), the stored X/Y/Z extremes and the points per
// return number of the records (which the header states). Minima, maxima and counts do not
// depend on the order they are met in, so results are the same on any thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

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

// Smallest and largest of `n` doubles `stride` bytes apart from `first`; both NaN when any value
// is NaN, as numpy's min and max give.
std::pair<double, double> column_bounds(const std::uint8_t* first, std::ptrdiff_t stride, std::size_t n, int threads);

}  // namespace pointstages
