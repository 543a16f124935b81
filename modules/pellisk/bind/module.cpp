// The Python face of the compiled kernel: checks every argument, then releases the
// interpreter lock and forwards to the parallel drivers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "apply_groups.hpp"
#include "array_arg.hpp"
#include "block_bounds.hpp"
#include "call_args.hpp"
#include "flat_groups_arg.hpp"

namespace py = pybind11;

namespace pellisk::bind {
namespace {

// The optional operation flags per block; `held` keeps their array alive.
OpsPerBlock ops_arg(const CallArgs& a, py::ssize_t n, const FlatGroupsView& flat, py::object& held) {
  if (a["keep"].is_none()) return {};
  const auto keep = checked_array<std::uint8_t>(a["keep"], "keep", 2);
  held = keep;
  const std::int32_t block = to_int32(a["block"], "block");
  OpsPerBlock ops{keep.data(), block > 0 ? static_cast<std::size_t>(block) : 0, keep.shape(0), keep.shape(1)};
  check_ops_per_block(ops, static_cast<std::size_t>(n), flat.op_rows);
  return ops;
}

void apply_f64(const py::args& args, const py::kwargs& kwargs) {
  const CallArgs a("apply_groups_f64", {"X", "Y", "Z", "I", "C", "orix", "oriy", "oriz", "flat", "nthreads",
                                        "keep", "block"},
                   10, args, kwargs);
  const auto x = checked_array<double>(a["X"], "X", 1);
  const auto y = checked_array<double>(a["Y"], "Y", 1);
  const auto z = checked_array<double>(a["Z"], "Z", 1);
  const auto intensity = checked_array<double>(a["I"], "I", 1);
  auto c = checked_array<std::uint8_t>(a["C"], "C", 1, true);
  const Vec3 origin{to_double(a["orix"], "orix"), to_double(a["oriy"], "oriy"), to_double(a["oriz"], "oriz")};
  const std::int32_t nth = to_int32(a["nthreads"], "nthreads");
  check_nthreads(nth);
  const py::ssize_t n = c.shape(0);
  check_length(x, "X", n);
  check_length(y, "Y", n);
  check_length(z, "Z", n);
  check_length(intensity, "I", n);
  const FlatGroupsArg groups(py::reinterpret_borrow<py::object>(a["flat"]));
  py::object held;
  const OpsPerBlock ops = ops_arg(a, n, groups.view(), held);
  const PointsF64 points{x.data(), y.data(), z.data(), intensity.data(), c.mutable_data(),
                         static_cast<std::size_t>(n)};
  py::gil_scoped_release release;
  apply_groups_f64(points, origin, groups.view(), nth, ops);
}

void apply_raw(const py::args& args, const py::kwargs& kwargs) {
  const CallArgs a("apply_groups_raw", {"Xr", "Yr", "Zr", "scx", "scy", "scz", "ofx", "ofy", "ofz", "Iarr", "C",
                                        "orix", "oriy", "oriz", "flat", "nthreads", "keep", "block"},
                   16, args, kwargs);
  const auto xr = checked_array<std::int32_t>(a["Xr"], "Xr", 1);
  const auto yr = checked_array<std::int32_t>(a["Yr"], "Yr", 1);
  const auto zr = checked_array<std::int32_t>(a["Zr"], "Zr", 1);
  const auto intensity = checked_array<std::uint16_t>(a["Iarr"], "Iarr", 1);
  auto c = checked_array<std::uint8_t>(a["C"], "C", 1, true);
  const Vec3 scale{to_double(a["scx"], "scx"), to_double(a["scy"], "scy"), to_double(a["scz"], "scz")};
  const Vec3 offset{to_double(a["ofx"], "ofx"), to_double(a["ofy"], "ofy"), to_double(a["ofz"], "ofz")};
  const Vec3 origin{to_double(a["orix"], "orix"), to_double(a["oriy"], "oriy"), to_double(a["oriz"], "oriz")};
  const std::int32_t nth = to_int32(a["nthreads"], "nthreads");
  check_nthreads(nth);
  const py::ssize_t n = c.shape(0);
  check_length(xr, "Xr", n);
  check_length(yr, "Yr", n);
  check_length(zr, "Zr", n);
  check_length(intensity, "Iarr", n);
  const FlatGroupsArg groups(py::reinterpret_borrow<py::object>(a["flat"]));
  py::object held;
  const OpsPerBlock ops = ops_arg(a, n, groups.view(), held);
  const PointsRaw points{xr.data(), yr.data(), zr.data(), intensity.data(), c.mutable_data(),
                         static_cast<std::size_t>(n), scale, offset};
  py::gil_scoped_release release;
  apply_groups_raw(points, origin, groups.view(), nth, ops);
}

template <class T>
py::tuple bounds(const py::array& X, const py::array& Y, const py::array& Z, const py::object& block_arg,
                 const py::object& nthreads) {
  const auto x = checked_array<T>(X, "X", 1);
  const auto y = checked_array<T>(Y, "Y", 1);
  const auto z = checked_array<T>(Z, "Z", 1);
  const py::ssize_t n = x.shape(0);
  check_length(y, "Y", n);
  check_length(z, "Z", n);
  const std::int32_t block = to_int32(block_arg, "block");
  if (block < 1) lumivex::throw_expected("block", "1 以上", std::to_string(block));
  const std::int32_t nth = to_int32(nthreads, "nthreads");
  check_nthreads(nth);
  const py::ssize_t rows = (n + block - 1) / block;
  CArray<T> lo({rows, py::ssize_t{3}});
  CArray<T> hi({rows, py::ssize_t{3}});
  T* lo_data = lo.mutable_data();
  T* hi_data = hi.mutable_data();
  {
    py::gil_scoped_release release;
    block_bounds<T>(x.data(), y.data(), z.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(block),
                    lo_data, hi_data, nth);
  }
  return py::make_tuple(lo, hi);
}

}  // namespace
}  // namespace pellisk::bind

PYBIND11_MODULE(_core, m) {
  using namespace py::literals;
  m.doc() = "Parallel edit kernel: classes of point blocks under flattened edit groups.";
  m.def("apply_groups_f64", &pellisk::bind::apply_f64,
        "apply_groups_f64(X, Y, Z, I, C, orix, oriy, oriz, flat, nthreads, keep=None, block=0)\n\n"
        "Gives every point of float64 real coordinates its class under `flat`, in place in C. "
        "With `keep` (uint8, one row per `block` points, one column per operation row), an "
        "operation flagged 0 is skipped on that block as if it were not in its group.");
  m.def("apply_groups_raw", &pellisk::bind::apply_raw,
        "apply_groups_raw(Xr, Yr, Zr, scx, scy, scz, ofx, ofy, ofz, Iarr, C, orix, oriy, oriz, flat, "
        "nthreads, keep=None, block=0)\n\n"
        "Gives every point of int32 record coordinates (with scale and offset) its class under "
        "`flat`, in place in C; `keep` and `block` as for apply_groups_f64.");
  m.def("block_bounds_f64", &pellisk::bind::bounds<double>, "X"_a.noconvert(), "Y"_a.noconvert(),
        "Z"_a.noconvert(), "block"_a, "nthreads"_a,
        "(lo, hi): per block of `block` consecutive points, the least and greatest x, y, z "
        "(rows of 3); a NaN in a block makes both bounds of its axis NaN.");
  m.def("block_bounds_raw", &pellisk::bind::bounds<std::int32_t>, "Xr"_a.noconvert(), "Yr"_a.noconvert(),
        "Zr"_a.noconvert(), "block"_a, "nthreads"_a,
        "(lo, hi): block_bounds_f64 on int32 record coordinates.");
}
