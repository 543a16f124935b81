// Columns of a batch of raw LAS 1.4 point records (formats 6-8), all in one pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lumivex::spill {

// Bytes of a point record the spill reads: X, Y, Z at 0, intensity at 12, the return byte at
// 14, the class at 16.
inline constexpr std::size_t RECORD_MIN_BYTES = 17;

struct Scaling {
  std::array<double, 3> scales{1.0, 1.0, 1.0};
  std::array<double, 3> offsets{0.0, 0.0, 0.0};
};

// One value per point for each column.
struct RecordColumns {
  double* x;
  double* y;
  double* z;
  std::uint16_t* intensity;
  std::uint8_t* cls;
  std::uint8_t* return_number;      // low four bits of the return byte
  std::uint8_t* number_of_returns;  // high four bits
};

// The columns of the `records` (n × point_len bytes); real coordinates are raw * scale, then
// + offset, each rounded. The same result on any number of threads (0: OpenMP's default).
void record_columns(std::span<const std::uint8_t> records, std::size_t point_len, const Scaling& scaling,
                    const RecordColumns& out, int threads);

// Throws std::invalid_argument unless `records` are whole records of at least RECORD_MIN_BYTES.
std::size_t record_count(std::span<const std::uint8_t> records, std::size_t point_len);

}  // namespace lumivex::spill
