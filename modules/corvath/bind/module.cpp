// The Python face of the spill: checks the arrays, releases the interpreter lock and forwards
// to the shared C++ library.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/argument_error.hpp"
#include "common/owned_array.hpp"
#include "spill/real_coords.hpp"
#include "spill/record_columns.hpp"
#include "spill/split_records.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace corvath::bind {
namespace {

namespace sp = lumivex::spill;
using lumivex::owned;
using Bytes = py::array_t<std::uint8_t, py::array::c_style>;
using Axes = std::array<double, 3>;

// → (keys int64 (g,), counts int64 (g,)); the rows go into `rows`.
py::tuple split_batch(const Bytes& records, std::int64_t first_gidx, const std::optional<Bytes>& classes,
                      const Axes& scales, const Axes& offsets, double q, std::int64_t k0x, std::int64_t k0y,
                      std::int64_t steps, std::int64_t nx, std::int64_t ny, double cut, Bytes& rows,
                      int threads) {
  // Checked before shape(1) is read, so that a one-dimensional array gets this message and not
  // pybind11's index error.
  if (records.ndim() != 2) {
    lumivex::throw_expected("records の次元", "2", std::to_string(records.ndim()));
  }
  const auto point_len = static_cast<std::size_t>(records.shape(1));
  // The binding accepts records only as C-contiguous uint8, so the rows lie end to end under one
  // flat span: 1000 records of 34 bytes give 34000 bytes.
  const std::span<const std::uint8_t> rec(records.data(), static_cast<std::size_t>(records.size()));
  std::span<const std::uint8_t> cls;
  if (classes) cls = std::span<const std::uint8_t>(classes->data(), static_cast<std::size_t>(classes->size()));
  // mutable_data throws when numpy marks the array read-only; it has to run while the interpreter
  // lock is still held.
  const std::span<std::uint8_t> out(rows.mutable_data(), static_cast<std::size_t>(rows.size()));
  const sp::TileRule rule{q, k0x, k0y, steps, nx, ny, cut};
  // Declared outside the block because the vectors become numpy arrays after it, once the lock is
  // held again.
  sp::FileGroups groups;
  {
    // Until this block ends no Python object may be touched; the call gets spans and plain values.
    // The destructor takes the lock back even when the call throws. Other Python threads can run
    // meanwhile and must leave these buffers alone.
    py::gil_scoped_release release;
    groups = sp::split_records(rec, point_len, first_gidx, cls, sp::Scaling{scales, offsets}, rule, out, threads);
  }
  return py::make_tuple(owned(std::move(groups.keys)), owned(std::move(groups.counts)));
}

// → (x, y, z float64, intensity uint16, cls, return number, number of returns uint8), each (n,).
py::tuple record_columns(const Bytes& records, const Axes& scales, const Axes& offsets, int threads) {
  if (records.ndim() != 2) {
    lumivex::throw_expected("records の次元", "2", std::to_string(records.ndim()));
  }
  const auto point_len = static_cast<std::size_t>(records.shape(1));
  const std::span<const std::uint8_t> rec(records.data(), static_cast<std::size_t>(records.size()));
  const py::ssize_t n = records.shape(0);
  py::array_t<double> x(n), y(n), z(n);
  py::array_t<std::uint16_t> intensity(n);
  py::array_t<std::uint8_t> cls(n), rn(n), nr(n);
  // Filled by position: x, y and z share a pointer type, as do the three uint8 columns, so a
  // swapped pair would still compile.
  const sp::RecordColumns out{x.mutable_data(),   y.mutable_data(),  z.mutable_data(), intensity.mutable_data(),
                              cls.mutable_data(), rn.mutable_data(), nr.mutable_data()};
  {
    py::gil_scoped_release release;
    sp::record_columns(rec, point_len, sp::Scaling{scales, offsets}, out, threads);
  }
  return py::make_tuple(x, y, z, intensity, cls, rn, nr);
}

// Describes a column without copying it: first element, step in bytes, count. Every second element
// of a packed int32 array has a step of 8, a reversed view of it -4. The result holds no
// reference, so the array must outlive it.
sp::RawColumn raw_column(const py::array& a, const char* name) {
  // The dtype is compared by identity with numpy's native int32, so byte-swapped integers are
  // refused too; the cast below relies on this.
  if (a.ndim() != 1 || !a.dtype().is(py::dtype::of<std::int32_t>())) {
    lumivex::throw_expected(std::string(name) + " の型", "1 次元の int32", std::string(py::str(a.dtype())) + " の " +
                                                                              std::to_string(a.ndim()) + " 次元");
  }
  return {static_cast<const std::uint8_t*>(a.data()), a.strides(0), static_cast<std::size_t>(a.shape(0))};
}

py::tuple real_xyz(const py::array& x, const py::array& y, const py::array& z, const Axes& scales,
                   const Axes& offsets, int threads) {
  // Braces evaluate left to right, so with several bad columns the error names the first, before
  // any output is allocated.
  const sp::RawColumn cols[3] = {raw_column(x, "x"), raw_column(y, "y"), raw_column(z, "z")};
  py::array_t<double> rx(static_cast<py::ssize_t>(cols[0].count)), ry(static_cast<py::ssize_t>(cols[1].count)),
      rz(static_cast<py::ssize_t>(cols[2].count));
  double* const out[3] = {rx.mutable_data(), ry.mutable_data(), rz.mutable_data()};
  const double s[3] = {scales[0], scales[1], scales[2]}, o[3] = {offsets[0], offsets[1], offsets[2]};
  {
    py::gil_scoped_release release;
    sp::real_coords(cols, s, o, out, threads);
  }
  return py::make_tuple(rx, ry, rz);
}

}  // namespace
}  // namespace corvath::bind

PYBIND11_MODULE(_core, m) {
  m.doc() = "The spill of a tiled run: batches of point records split by tile file, real coordinates.";
  // noconvert turns an array of another dtype or layout into a TypeError instead of passing a
  // converted copy. For rows that is essential: the output would land in the copy and never reach
  // the caller.
  m.def("split_batch", &corvath::bind::split_batch, "records"_a.noconvert(), "first_gidx"_a, "classes"_a.noconvert(),
        "scales"_a, "offsets"_a, "q"_a, "k0x"_a, "k0y"_a, "steps"_a, "nx"_a, "ny"_a, "cut"_a, "rows"_a.noconvert(),
        "threads"_a,
        "Spill rows of uint8 (n, point length) records into uint8 rows (n * 23 at least), grouped by "
        "file: (keys, counts), keys ascending, batch order within a file; classes (n,) replace the "
        "records' when given.");
  m.def("record_columns", &corvath::bind::record_columns, "records"_a.noconvert(), "scales"_a, "offsets"_a,
        "threads"_a,
        "Columns of uint8 (n, point length) records in one pass: (x, y, z, intensity, cls, "
        "return number, number of returns); x, y, z real, raw * scale + offset rounded apart.");
  // Without noconvert: a plain py::array parameter takes an array of whatever dtype and stride as
  // it is, and raw_column does the refusing.
  m.def("real_xyz", &corvath::bind::real_xyz, "x"_a, "y"_a, "z"_a, "scales"_a, "offsets"_a, "threads"_a,
        "raw * scale + offset per axis of 1-D int32 columns of any stride, in float64, product "
        "and sum rounded apart.");
}
