/*
 * Turns three strided int32 columns into doubles with one OpenMP team, sized by the three counts
 * together.
 */
#include "spill/real_coords.hpp"

#include <cstring>

#include "common/team_size.hpp"

namespace lumivex::spill {

void real_coords(const RawColumn (&columns)[3], const double (&scales)[3], const double (&offsets)[3],
                 double* const (&out)[3], int threads) {
  std::size_t total = 0;
  for (const RawColumn& c : columns) total += c.count;
  const int team = team_size(threads, total);
#pragma omp parallel num_threads(team)
  // Each thread runs this whole loop and takes a share of every axis; nowait lets it start the
  // next axis early, which relies on the three outputs not overlapping.
  for (int axis = 0; axis < 3; ++axis) {
    const RawColumn& c = columns[axis];
    const double scale = scales[axis], offset = offsets[axis];
    double* const dst = out[axis];
#pragma omp for schedule(static) nowait
    for (std::size_t i = 0; i < c.count; ++i) {
      std::int32_t raw;
      std::memcpy(&raw, c.data + static_cast<std::ptrdiff_t>(i) * c.stride, sizeof raw);
      double v = static_cast<double>(raw) * scale;
      v += offset;
      dst[i] = v;
    }
  }
}

}  // namespace lumivex::spill
