/*
 * Checks that a byte span holds whole point records, then reads every record once and spreads its
 * fields over separate output arrays, each with room for one value per record.
 */
#include "spill/record_columns.hpp"

#include <cstring>
#include <string>

#include "common/argument_error.hpp"
#include "common/team_size.hpp"

namespace lumivex::spill {

std::size_t record_count(std::span<const std::uint8_t> records, std::size_t point_len) {
  // Tested before the modulo below, so a length of 0 throws here instead of dividing by zero. An
  // empty span passes both checks and counts 0 records.
  if (point_len < RECORD_MIN_BYTES) {
    throw_expected("点レコード長", std::to_string(RECORD_MIN_BYTES) + " バイト以上", std::to_string(point_len));
  }
  if (records.size() % point_len) {
    throw_expected("点レコードのバイト数", "点レコード長の倍数", std::to_string(records.size()));
  }
  return records.size() / point_len;
}

void record_columns(std::span<const std::uint8_t> records, std::size_t point_len, const Scaling& s,
                    const RecordColumns& out, int threads) {
  const std::size_t n = record_count(records, point_len);
  const std::uint8_t* base = records.data();
#pragma omp parallel for num_threads(team_size(threads, n)) schedule(static)
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* r = base + i * point_len;
    double* const real[3] = {out.x, out.y, out.z};
    for (int axis = 0; axis < 3; ++axis) {
      std::int32_t raw;
      std::memcpy(&raw, r + 4 * axis, 4);
      double v = static_cast<double>(raw) * s.scales[axis];
      v += s.offsets[axis];
      real[axis][i] = v;
    }
    std::memcpy(&out.intensity[i], r + 12, 2);
    // Return byte 0x52 gives return number 2 of 5 returns.
    out.return_number[i] = r[14] & 15;
    out.number_of_returns[i] = r[14] >> 4;
    out.cls[i] = r[16];
  }
}

}  // namespace lumivex::spill
