#include "apply_groups.hpp"

#include <string>

#include "common/argument_error.hpp"
#include "classify_point.hpp"

namespace pellisk {

void check_nthreads(std::int32_t nthreads) {
  if (nthreads < 1) lumivex::throw_expected("nthreads", "1 以上", std::to_string(nthreads));
}

void apply_groups_f64(const PointsF64& p, Vec3 origin, const FlatGroupsView& flat,
                      std::int32_t nthreads) {
  const auto n = static_cast<std::int64_t>(p.n);
  if (n == 0) return;
#pragma omp parallel for num_threads(nthreads) schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    const double x = p.X[i] - origin.x;
    const double y = p.Y[i] - origin.y;
    const double z = p.Z[i] - origin.z;
    p.C[i] = static_cast<std::uint8_t>(classify_point(x, y, z, p.I[i], p.C[i], flat));
  }
}

void apply_groups_raw(const PointsRaw& p, Vec3 origin, const FlatGroupsView& flat,
                      std::int32_t nthreads) {
  const auto n = static_cast<std::int64_t>(p.n);
  if (n == 0) return;
#pragma omp parallel for num_threads(nthreads) schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    // Multiply, add the offset, subtract the origin: each rounded on its own, as
    // the float64 path sees X = Xr * scale + offset.
    const double x = (static_cast<double>(p.Xr[i]) * p.scale.x + p.offset.x) - origin.x;
    const double y = (static_cast<double>(p.Yr[i]) * p.scale.y + p.offset.y) - origin.y;
    const double z = (static_cast<double>(p.Zr[i]) * p.scale.z + p.offset.z) - origin.z;
    p.C[i] = static_cast<std::uint8_t>(
        classify_point(x, y, z, static_cast<double>(p.Iarr[i]), p.C[i], flat));
  }
}

}  // namespace pellisk
