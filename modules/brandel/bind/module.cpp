// brandel's record helpers: checks the arrays, releases the interpreter lock and forwards
// to the shared octree library's record operations.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/argument_error.hpp"
#include "octree/records.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace brandel::bind {
namespace {

namespace oct = lumivex::octree;
using CDoubles = py::array_t<double, py::array::c_style>;
using CBytes = py::array_t<std::uint8_t, py::array::c_style>;
using CInt64s = py::array_t<std::int64_t, py::array::c_style>;
using CInt32s = py::array_t<std::int32_t, py::array::c_style>;

// The result only points into the array's memory, so `records` has to stay alive while the rows
// are in use. The dimension is checked first because shape(1) needs a second axis.
oct::Rows rows_of(const CBytes& records) {
  if (records.ndim() != 2) {
    lumivex::throw_expected("レコードの次元", "2", std::to_string(records.ndim()));
  }
  return {records.data(), static_cast<std::size_t>(records.shape(0)), static_cast<std::size_t>(records.shape(1))};
}

// Text for error messages: {5, 30} becomes "(5, 30)".
std::string shape_text(const std::vector<py::ssize_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + ")";
}

// Reads the first two items only, so a triple for x, y and z works too and its third value is
// ignored. A shorter sequence raises an index error.
std::array<double, 2> pair_of(const py::sequence& values) {
  return {values[0].cast<double>(), values[1].cast<double>()};
}

// → (grouped uint8 (n, width), keys int64 (r,), starts int64 (r,), counts int64 (r,)); grouped is
// `out` when one is given (n rows of the same width), else a new array.
py::tuple split_by_tile(const CBytes& records, const py::sequence& scales, const py::sequence& offsets,
                        const py::object& out_scales, const py::object& out_offsets, double origin_x,
                        double origin_y, double length, std::int64_t ntiles, int threads,
                        std::optional<CBytes> out_rows) {
  const oct::Rows rows = rows_of(records);
  oct::PlanarFrame frame{pair_of(scales), pair_of(offsets)};
  // Snapping is switched on by out_scales alone. out_offsets is read only in that case and must
  // then hold a pair as well.
  if (!out_scales.is_none()) {
    frame.snap = true;
    frame.out_scale = pair_of(out_scales);
    frame.out_offset = pair_of(out_offsets);
  }
  const oct::TileGrid grid{origin_x, origin_y, length, ntiles};
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows.n), static_cast<py::ssize_t>(rows.width)};
  // Compares the number of axes along with the lengths, so a flat array with the right number of
  // bytes is refused too.
  if (out_rows && std::vector<py::ssize_t>(out_rows->shape(), out_rows->shape() + out_rows->ndim()) != shape) {
    lumivex::throw_expected("out の形", shape_text(shape),
                            shape_text({out_rows->shape(), out_rows->shape() + out_rows->ndim()}));
  }
  // Copying the handle does not copy the data: `grouped` is then the caller's own array, filled in
  // place and returned.
  CBytes grouped = out_rows ? *out_rows : CBytes(shape);
  // Fetched while the lock is held, as it raises an error for a read-only array.
  std::uint8_t* out = grouped.mutable_data();
  const std::size_t bytes = rows.n * rows.width;
  // Rows are read from one array while they are written to the other, so shared bytes could be
  // overwritten before they are read. Both ranges are half-open: with 100 bytes of records at 0,
  // an `out` at 100 is accepted and one at 60 is refused.
  if (out_rows && out < rows.data + bytes && rows.data < out + bytes) {
    lumivex::throw_expected("out", "records と重ならない配列", "records と重なる配列");
  }
  std::vector<oct::TileRun> runs;
  {
    // From here to the end of the block only plain pointers and C++ values are used; Python
    // objects may not be touched without the lock. The arguments keep the arrays' memory alive
    // meanwhile.
    py::gil_scoped_release release;
    runs = oct::split_by_tile(rows, frame, grid, threads, out);
  }
  const auto r = static_cast<py::ssize_t>(runs.size());
  // One entry per run, at the same index in all three arrays; without runs they are empty.
  CInt64s keys(r), starts(r), counts(r);
  for (py::ssize_t i = 0; i < r; ++i) {
    const oct::TileRun& run = runs[static_cast<std::size_t>(i)];
    keys.mutable_at(i) = run.key;
    starts.mutable_at(i) = run.start;
    counts.mutable_at(i) = run.count;
  }
  return py::make_tuple(grouped, keys, starts, counts);
}

// Copies the chosen rows to a new array, in the order of `positions`; a position may occur more
// than once. Negative values do not count from the end as they do in NumPy but are refused.
CBytes gather_rows(const CBytes& records, const CInt64s& positions, int threads) {
  const oct::Rows rows = rows_of(records);
  if (positions.ndim() != 1) {
    lumivex::throw_expected("positions の次元", "1", std::to_string(positions.ndim()));
  }
  const auto m = static_cast<std::size_t>(positions.shape(0));
  const std::int64_t* p = positions.data();
  const auto n = static_cast<std::int64_t>(rows.n);
  CBytes out({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(rows.width)});
  std::uint8_t* target = out.mutable_data();
  // Carries the outcome of the check out of the block, so that the error is raised with the lock
  // held again.
  bool inside = false;
  {
    py::gil_scoped_release release;
    // All positions are checked before the first row is copied, because the copy reads memory at
    // these indices. With no positions the check holds and the result has shape (0, width).
    inside = std::all_of(p, p + m, [n](std::int64_t i) { return i >= 0 && i < n; });
    if (inside) oct::gather_rows(rows, {p, m}, threads, target);
  }
  if (!inside) lumivex::throw_expected("positions", "0 以上 " + std::to_string(n) + " 未満", "範囲外の値");
  return out;
}

CDoubles row_coordinates(const CBytes& records, const std::array<std::size_t, 3>& at,
                         const std::array<double, 3>& scales, const std::array<double, 3>& offsets, int threads) {
  const oct::Rows rows = rows_of(records);
  for (const std::size_t a : at) {
    // Each coordinate is an int32 of 4 bytes that has to end within the row: at a width of 20,
    // offset 16 is the last one allowed and 17 is refused.
    if (a + 4 > rows.width) {
      lumivex::throw_expected("座標の位置", std::to_string(rows.width - 4) + " 以下", std::to_string(a));
    }
  }
  CDoubles xyz({static_cast<py::ssize_t>(rows.n), py::ssize_t{3}});
  double* out = xyz.mutable_data();
  {
    py::gil_scoped_release release;
    oct::row_coordinates(rows, at, scales, offsets, threads, out);
  }
  return xyz;
}

// → int64 (k,): per node, its rows more than half a step outside its cube.
CInt64s rows_outside_nodes(const CBytes& records, const CInt32s& keys, const CInt64s& counts,
                           const std::array<double, 3>& center, double halfsize, const std::array<double, 3>& scales,
                           const std::array<double, 3>& offsets, int threads) {
  const oct::Rows rows = rows_of(records);
  // The order of the tests matters: the number of axes comes before shape(1) and shape(0), which
  // raise an index error of their own if the axis does not exist.
  if (keys.ndim() != 2 || keys.shape(1) != 4 || counts.ndim() != 1 || counts.shape(0) != keys.shape(0)) {
    lumivex::throw_expected("keys と counts の形", "(k, 4) と (k,)",
                            shape_text({keys.shape(), keys.shape() + keys.ndim()}) + " と " +
                                shape_text({counts.shape(), counts.shape() + counts.ndim()}));
  }
  const auto k = static_cast<std::size_t>(keys.shape(0));
  std::vector<oct::NodeRun> runs(k);
  for (std::size_t i = 0; i < k; ++i) {
    // The array type demands C order, so the four numbers of a key lie next to each other and can
    // be read from one pointer.
    const std::int32_t* key = keys.data(static_cast<py::ssize_t>(i), 0);
    // Nodes follow the order of the records: with counts 3 and 2, rows 0 to 2 belong to the first
    // node and rows 3 and 4 to the second.
    runs[i] = {{key[0], key[1], key[2], key[3]}, counts.data()[i]};
  }
  std::vector<std::int64_t> outside;
  {
    py::gil_scoped_release release;
    outside = oct::rows_outside_nodes(rows, runs, {center, halfsize}, scales, offsets, threads);
  }
  // Has k entries, one per node in the order of `keys`, so the copy below relies on the library
  // returning as many.
  CInt64s result(static_cast<py::ssize_t>(k));
  std::copy(outside.begin(), outside.end(), result.mutable_data());
  return result;
}

}  // namespace
}  // namespace brandel::bind

// The name has to match that of the built extension, since Python looks for PyInit__core on
// import.
PYBIND11_MODULE(_core, m) {
  m.doc() = "Point records by tile, gathered by position, their coordinates, and those outside their nodes.";
  m.attr("SPLIT_TILES_MAX") = lumivex::octree::kSplitTilesMax;
  // noconvert() refuses an array of another type or memory layout instead of quietly converting
  // it. For `out` this matters most: a converted copy would be filled and the caller's array left
  // as it was.
  m.def("split_by_tile", &brandel::bind::split_by_tile, "records"_a.noconvert(), "scales"_a, "offsets"_a,
        "out_scales"_a, "out_offsets"_a, "origin_x"_a, "origin_y"_a, "length"_a, "ntiles"_a, "threads"_a,
        "out"_a.noconvert() = py::none(),
        "Records (n, width) grouped by tile, tiles ascending, input order inside each: (grouped, keys, "
        "starts, counts); grouped into `out` when given (reused from call to call, its memory is not "
        "allocated and cleared anew).");
  m.def("gather_rows", &brandel::bind::gather_rows, "records"_a.noconvert(), "positions"_a.noconvert(),
        "threads"_a, "records[positions] as a new (m, width) array.");
  // `at`, `scales` and `offsets` arrive as arrays of fixed size: a sequence without exactly three
  // items is turned down before the function runs.
  m.def("row_coordinates", &brandel::bind::row_coordinates, "records"_a.noconvert(), "at"_a, "scales"_a,
        "offsets"_a, "threads"_a, "Real (n, 3) coordinates of the int32 X, Y, Z at byte offsets `at`.");
  m.def("rows_outside_nodes", &brandel::bind::rows_outside_nodes, "records"_a.noconvert(), "keys"_a.noconvert(),
        "counts"_a.noconvert(), "center"_a, "halfsize"_a, "scales"_a, "offsets"_a, "threads"_a,
        "Per node (keys (k, 4), counts (k,): the records' nodes in order), its records whose real X, Y or Z "
        "lies more than half a step outside its cube in the octree of (center, halfsize).");
}
