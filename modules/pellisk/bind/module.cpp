// The Python face of the compiled kernel: checks every argument, then releases the
// interpreter lock and forwards to the parallel drivers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "apply_groups.hpp"
#include "array_arg.hpp"
#include "flat_groups_arg.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace pellisk::bind {
namespace {

void apply_f64(const py::array& X, const py::array& Y, const py::array& Z, const py::array& I,
               const py::array& C, double orix, double oriy, double oriz, const py::object& flat,
               const py::object& nthreads) {
  const auto x = checked_array<double>(X, "X", 1);
  const auto y = checked_array<double>(Y, "Y", 1);
  const auto z = checked_array<double>(Z, "Z", 1);
  const auto intensity = checked_array<double>(I, "I", 1);
  auto c = checked_array<std::uint8_t>(C, "C", 1, true);
  const std::int32_t nth = to_int32(nthreads, "nthreads");
  check_nthreads(nth);
  const py::ssize_t n = c.shape(0);
  check_length(x, "X", n);
  check_length(y, "Y", n);
  check_length(z, "Z", n);
  check_length(intensity, "I", n);
  const FlatGroupsArg groups(flat);
  const PointsF64 points{x.data(), y.data(), z.data(), intensity.data(), c.mutable_data(),
                         static_cast<std::size_t>(n)};
  py::gil_scoped_release release;
  apply_groups_f64(points, {orix, oriy, oriz}, groups.view(), nth);
}

void apply_raw(const py::array& Xr, const py::array& Yr, const py::array& Zr, double scx, double scy,
               double scz, double ofx, double ofy, double ofz, const py::array& Iarr,
               const py::array& C, double orix, double oriy, double oriz, const py::object& flat,
               const py::object& nthreads) {
  const auto xr = checked_array<std::int32_t>(Xr, "Xr", 1);
  const auto yr = checked_array<std::int32_t>(Yr, "Yr", 1);
  const auto zr = checked_array<std::int32_t>(Zr, "Zr", 1);
  const auto intensity = checked_array<std::uint16_t>(Iarr, "Iarr", 1);
  auto c = checked_array<std::uint8_t>(C, "C", 1, true);
  const std::int32_t nth = to_int32(nthreads, "nthreads");
  check_nthreads(nth);
  const py::ssize_t n = c.shape(0);
  check_length(xr, "Xr", n);
  check_length(yr, "Yr", n);
  check_length(zr, "Zr", n);
  check_length(intensity, "Iarr", n);
  const FlatGroupsArg groups(flat);
  const PointsRaw points{xr.data(),       yr.data(),
                         zr.data(),       intensity.data(),
                         c.mutable_data(), static_cast<std::size_t>(n),
                         {scx, scy, scz}, {ofx, ofy, ofz}};
  py::gil_scoped_release release;
  apply_groups_raw(points, {orix, oriy, oriz}, groups.view(), nth);
}

}  // namespace
}  // namespace pellisk::bind

PYBIND11_MODULE(_core, m) {
  m.doc() = "Parallel edit kernel: classes of point blocks under flattened edit groups.";
  m.def("apply_groups_f64", &pellisk::bind::apply_f64, "X"_a.noconvert(), "Y"_a.noconvert(),
        "Z"_a.noconvert(), "I"_a.noconvert(), "C"_a.noconvert(), "orix"_a, "oriy"_a, "oriz"_a,
        "flat"_a, "nthreads"_a,
        "Gives every point of float64 real coordinates its class under `flat`, in place in C.");
  m.def("apply_groups_raw", &pellisk::bind::apply_raw, "Xr"_a.noconvert(), "Yr"_a.noconvert(),
        "Zr"_a.noconvert(), "scx"_a, "scy"_a, "scz"_a, "ofx"_a, "ofy"_a, "ofz"_a,
        "Iarr"_a.noconvert(), "C"_a.noconvert(), "orix"_a, "oriy"_a, "oriz"_a, "flat"_a,
        "nthreads"_a,
        "Gives every point of int32 record coordinates (with scale and offset) its class under "
        "`flat`, in place in C.");
}
