// The Python face of the compiled kernel: checks every argument, then releases the
// interpreter lock and forwards to the parallel drivers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "apply_groups.hpp"
#include "array_arg.hpp"
#include "call_args.hpp"
#include "flat_groups_arg.hpp"

namespace py = pybind11;

namespace pellisk::bind {
namespace {

// The optional cull block: 0 (the default) evaluates every operation on every point.
std::size_t cull_block_arg(const CallArgs& a) {
  // A block left out and an explicit None look the same here, since CallArgs returns None for an
  // empty slot.
  if (a["block"].is_none()) return 0;
  const std::int32_t block = to_int32(a["block"], "block");
  // Must come before the cast: -1 as std::size_t would become a huge block size.
  if (block < 0) lumivex::throw_expected("block", "0 以上", std::to_string(block));
  return static_cast<std::size_t>(block);
}

// Checks run from the single arguments to how they fit together: dtype and layout first, then
// lengths against C, then the flat groups. C is written only by the driver at the end, so a call
// refused by a check leaves the classes untouched.
void apply_f64(const py::args& args, const py::kwargs& kwargs) {
  // 10 of the 11 names are required; only the last, block, may be left out.
  const CallArgs a("apply_groups_f64", {"X", "Y", "Z", "I", "C", "orix", "oriy", "oriz", "flat", "nthreads",
                                        "block"},
                   10, args, kwargs);
  const auto x = checked_array<double>(a["X"], "X", 1);
  const auto y = checked_array<double>(a["Y"], "Y", 1);
  const auto z = checked_array<double>(a["Z"], "Z", 1);
  const auto intensity = checked_array<double>(a["I"], "I", 1);
  // The only array asked to be writable, because the new classes go straight into the caller's
  // memory.
  auto c = checked_array<std::uint8_t>(a["C"], "C", 1, true);
  const Vec3 origin{to_double(a["orix"], "orix"), to_double(a["oriy"], "oriy"), to_double(a["oriz"], "oriz")};
  const std::int32_t nth = to_int32(a["nthreads"], "nthreads");
  check_nthreads(nth);
  // C sets the point count; every coordinate and intensity array must match it, as the driver
  // indexes them all up to n.
  const py::ssize_t n = c.shape(0);
  check_length(x, "X", n);
  check_length(y, "Y", n);
  check_length(z, "Z", n);
  check_length(intensity, "I", n);
  const FlatGroupsArg groups(py::reinterpret_borrow<py::object>(a["flat"]));
  const std::size_t cull_block = cull_block_arg(a);
  // The fields are filled by position, and the first four pointers share one type, so a swapped
  // pair would still compile.
  const PointsF64 points{x.data(), y.data(), z.data(), intensity.data(), c.mutable_data(),
                         static_cast<std::size_t>(n)};
  // Declared after the arrays and groups, so it is destroyed first: the lock is held again, also
  // when an exception unwinds, before their references are dropped. From here on no Python object
  // may be touched; the driver works on raw pointers and plain values.
  py::gil_scoped_release release;
  apply_groups_f64(points, origin, groups.view(), nth, cull_block);
}

// Same order of checks as apply_f64, but the coordinates stay int32 and the intensity uint16.
// Scale and offset travel with the points, so real coordinates are computed block by block in the
// driver and no converted copy of the arrays is made here.
void apply_raw(const py::args& args, const py::kwargs& kwargs) {
  const CallArgs a("apply_groups_raw", {"Xr", "Yr", "Zr", "scx", "scy", "scz", "ofx", "ofy", "ofz", "Iarr", "C",
                                        "orix", "oriy", "oriz", "flat", "nthreads", "block"},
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
  const std::size_t cull_block = cull_block_arg(a);
  // scale and offset have the same type too, so their order must follow the fields of PointsRaw.
  const PointsRaw points{xr.data(), yr.data(), zr.data(), intensity.data(), c.mutable_data(),
                         static_cast<std::size_t>(n), scale, offset};
  py::gil_scoped_release release;
  apply_groups_raw(points, origin, groups.view(), nth, cull_block);
}

}  // namespace
}  // namespace pellisk::bind

// Both functions are bound with bare args and kwargs, so pybind11 does no matching of its own and
// CallArgs words the errors. The drivers' count of evaluated points is dropped, and Python
// receives None.
PYBIND11_MODULE(_core, m) {
  using namespace py::literals;
  m.doc() = "Parallel edit kernel: classes of point blocks under flattened edit groups.";
  m.def("apply_groups_f64", &pellisk::bind::apply_f64,
        "apply_groups_f64(X, Y, Z, I, C, orix, oriy, oriz, flat, nthreads, block=0)\n\n"
        "Gives every point of float64 real coordinates its class under `flat`, in place in C. "
        "With `block` >= 1, on every block of `block` consecutive points a lasso that reaches none "
        "of its points (judged from the block's bounding box) is skipped; the classes stay those "
        "of the unculled run.");
  m.def("apply_groups_raw", &pellisk::bind::apply_raw,
        "apply_groups_raw(Xr, Yr, Zr, scx, scy, scz, ofx, ofy, ofz, Iarr, C, orix, oriy, oriz, flat, "
        "nthreads, block=0)\n\n"
        "Gives every point of int32 record coordinates (with scale and offset) its class under "
        "`flat`, in place in C; `block` as for apply_groups_f64.");
}
