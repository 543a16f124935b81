// Raw integer coordinates turned real: raw * scale, then + offset, each rounded to float64.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumivex::spill {

// A column of raw int32 values anywhere in memory: `count` values `stride` bytes apart, of any
// alignment (a field of packed rows, a column of point records).
struct RawColumn {
  const std::uint8_t* data = nullptr;
  std::ptrdiff_t stride = 4;
  std::size_t count = 0;
};

// out[i] = column[i] * scale + offset, the product and the sum rounded apart, for the three
// axes at once; the same result on any number of threads (0: OpenMP's default).
void real_coords(const RawColumn (&columns)[3], const double (&scales)[3], const double (&offsets)[3],
                 double* const (&out)[3], int threads);

}  // namespace lumivex::spill
