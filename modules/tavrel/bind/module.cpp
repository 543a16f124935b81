// The Python face of tavrel's compiled core. The Python callers hand over arrays of
// exactly the right type; anything else is refused, never converted, so a mark can
// never land in a temporary copy.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "common/argument_error.hpp"
#include "duplicate_voxels.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

template <class T>
using CArray = py::array_t<T, py::array::c_style>;

std::int64_t mark_duplicates(const CArray<double>& X, const CArray<double>& Y, const CArray<double>& Z,
                             CArray<std::uint8_t>& C, double voxel, std::int32_t nthreads) {
  const py::ssize_t n = C.shape(0);
  for (const auto* a : {&X, &Y, &Z}) {
    if (a->ndim() != 1 || a->shape(0) != n) {
      lumivex::throw_expected("座標配列の長さ", std::to_string(n) + " (C と同じ)", std::to_string(a->shape(0)));
    }
  }
  if (C.ndim() != 1 || !C.writeable()) lumivex::throw_expected("C", "書き込み可能な 1 次元配列", "それ以外");
  if (!(std::isfinite(voxel) && voxel > 0.0)) lumivex::throw_expected("voxel", "正の有限値", std::to_string(voxel));
  if (nthreads < 1) lumivex::throw_expected("nthreads", "1 以上", std::to_string(nthreads));
  const tavrel::DuplicatePoints points{X.data(), Y.data(), Z.data(), C.mutable_data(), static_cast<std::size_t>(n)};
  py::gil_scoped_release release;
  return tavrel::mark_duplicates_packed(points, voxel, nthreads);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "tavrel's compiled core: duplicate marking by packed voxel keys.";
  m.def("mark_duplicates_packed", &mark_duplicates, "X"_a.noconvert(), "Y"_a.noconvert(), "Z"_a.noconvert(),
        "C"_a.noconvert(), "voxel"_a, "nthreads"_a,
        "Gives the duplicate class to every point of a voxel but the one kept, in place in C; returns "
        "the number marked, or -1 (nothing changed) when a cell is no int64 or the voxels do not pack "
        "into 128-bit elements.");
}
