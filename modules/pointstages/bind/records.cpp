// The Python face of the record operations: checks every array and operation against the
// layouts while holding the interpreter lock, then releases it for the work.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/argument_error.hpp"
#include "bindings.hpp"
#include "record_ops.hpp"
#include "record_stats.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace pointstages::bind {
namespace {

using Bytes = py::array_t<std::uint8_t, py::array::c_style>;
using Ints = py::array_t<std::int64_t, py::array::c_style>;
using Doubles = py::array_t<double, py::array::c_style>;

// Bytes each kind reads from its source item and writes to its destination item.
std::pair<std::int64_t, std::int64_t> widths(const FieldOp& op) {
  // checked_ops uses these widths to keep each operation inside its items, so they must agree with
  // what the record operations really read and write. A negative width marks an operation to be
  // refused.
  switch (op.kind) {
    // The width comes straight from the caller, so a negative op.a gives negative widths and is
    // refused in checked_ops.
    case OpKind::kCopy: return {op.a, op.a};
    case OpKind::kZero: return {0, 1};
    case OpKind::kScaled: return {4, 8};
    case OpKind::kAngle16: return {2, 4};
    case OpKind::kAngle8: return {1, 4};
    case OpKind::kQuantize: return {8, 4};
    // The output is 1 or 2 bytes wide, as op.c says. Any other op.c gives -1, which gets the
    // operation refused.
    case OpKind::kRoundClip: return {4, op.c == 1 || op.c == 2 ? op.c : -1};
    default: return {1, 1};
  }
}

std::vector<FieldOp> checked_ops(const Ints& ints, const Doubles& reals, std::int64_t src_len, std::int64_t dst_len) {
  // Each operation is one row in both arrays: six integers (kind, source, destination and three
  // parameters) and two reals. The row counts must agree, since both are read with the same k.
  if (ints.ndim() != 2 || ints.shape(1) != 6 || reals.ndim() != 2 || reals.shape(1) != 2 || reals.shape(0) != ints.shape(0)) {
    lumivex::throw_expected("ops の形", "(k, 6) と (k, 2)", "別の形");
  }
  std::vector<FieldOp> ops;
  for (py::ssize_t k = 0; k < ints.shape(0); ++k) {
    const std::int64_t* i = ints.data(k, 0);
    // The range is checked before the cast, and kRoundClip must stay the last kind for it to hold.
    // A number outside would otherwise reach the default case of widths() and pass as a one-byte
    // operation.
    if (i[0] < 0 || i[0] > static_cast<std::int64_t>(OpKind::kRoundClip)) {
      lumivex::throw_expected("操作の種類", "0-10", std::to_string(i[0]));
    }
    FieldOp op{static_cast<OpKind>(i[0]), i[1], i[2], i[3], i[4], i[5], *reals.data(k, 0), *reals.data(k, 1)};
    const auto [reads, writes] = widths(op);
    // Offsets are relative to one item, so one check covers all n of them. A kScaled operation
    // reads 4 bytes: with src_len 12, source offset 8 ends at 12 and passes, while 9 ends at 13
    // and is refused.
    if (reads < 0 || writes < 0 || op.src < 0 || op.dst < 0 || op.src + reads > src_len || op.dst + writes > dst_len) {
      lumivex::throw_expected("操作 " + std::to_string(k) + " の位置", "要素の内側", "外側");
    }
    ops.push_back(op);
  }
  return ops;
}

void check_size(const Bytes& a, const std::string& name, std::int64_t n, std::int64_t item) {
  // The array may be longer than n items but not shorter, so a larger buffer can be reused. With n
  // = 0 even an empty array passes, but the item length must still be positive.
  if (a.ndim() != 1 || n < 0 || item <= 0 || a.shape(0) < n * item) {
    lumivex::throw_expected(name + " のバイト数", "少なくとも " + std::to_string(n * item), std::to_string(a.size()));
  }
}

// dst is taken by value, but that copies only the Python reference; the writes land in the
// caller's array.
std::int64_t apply(const Bytes& src, std::int64_t src_len, Bytes dst, std::int64_t dst_len, std::int64_t n,
                   const Ints& ints, const Doubles& reals, int threads) {
  check_size(src, "src", n, src_len);
  check_size(dst, "dst", n, dst_len);
  if (!dst.writeable()) throw std::invalid_argument("dst は書き込める配列が必要です");
  const std::vector<FieldOp> ops = checked_ops(ints, reals, src_len, dst_len);
  const Layout layout{src.data(), static_cast<std::size_t>(src_len), dst.mutable_data(),
                      static_cast<std::size_t>(dst_len), static_cast<std::size_t>(n)};
  // The layout holds raw pointers into src and dst, which stay valid because the arguments keep
  // both arrays alive until the return. The checks come first, while the lock is still held.
  py::gil_scoped_release release;
  return apply_ops(layout, ops, threads);
}

std::string read_apply(int fd, std::uint64_t offset, std::int64_t rec_len, Bytes dst, std::int64_t dst_len,
                       std::int64_t n, const Ints& ints, const Doubles& reals, int threads) {
  check_size(dst, "dst", n, dst_len);
  if (!dst.writeable()) throw std::invalid_argument("dst は書き込める配列が必要です");
  // There is no source array here, so rec_len takes the place of src_len: the operations are
  // checked against the length of one record in the file.
  const std::vector<FieldOp> ops = checked_ops(ints, reals, rec_len, dst_len);
  std::uint8_t* out = dst.mutable_data();
  py::gil_scoped_release release;
  return read_apply_ops(fd, offset, static_cast<std::size_t>(rec_len), out, static_cast<std::size_t>(dst_len),
                        static_cast<std::size_t>(n), ops, threads);
}

py::dict stats(const Bytes& records, std::int64_t rec_len, std::int64_t n, std::int64_t return_byte,
               std::uint8_t return_mask, int return_low, int threads) {
  check_size(records, "records", n, rec_len);
  // return_byte must lie inside the record, and return_low must be a bit position within that one
  // byte, 0 to 7.
  if (rec_len < 12 || return_byte < 0 || return_byte >= rec_len || return_low < 0 || return_low > 7) {
    lumivex::throw_expected("記録の長さと帰還番号の位置", "X/Y/Z と帰還番号を含む記録", "範囲外");
  }
  const ReturnField field{static_cast<std::size_t>(return_byte), return_mask, return_low};
  RecordStats s;
  {
    py::gil_scoped_release release;
    s = record_stats(records.data(), static_cast<std::size_t>(rec_len), static_cast<std::size_t>(n), field, threads);
  }
  return py::dict("lows"_a = s.lows, "highs"_a = s.highs, "returns"_a = s.returns);
}

std::pair<double, double> bounds(const py::array_t<double>& values, int threads) {
  if (values.ndim() != 1) lumivex::throw_expected("values の次元", "1", std::to_string(values.ndim()));
  // Strides count bytes, hence the byte pointer. One column of a C-ordered (n, 3) float64 array
  // has a stride of 24, and a reversed view has a negative one, so the stride is signed. The
  // column is read in place, without a contiguous copy.
  const auto* first = reinterpret_cast<const std::uint8_t*>(values.data());
  const std::ptrdiff_t stride = values.strides(0);
  const auto n = static_cast<std::size_t>(values.shape(0));
  py::gil_scoped_release release;
  return column_bounds(first, stride, n, threads);
}

}  // namespace

void bind_records(py::module_& m) {
  // dst needs noconvert for more than speed: a converted dst would be a temporary copy, and the
  // caller's array would stay unchanged.
  m.def("apply_ops", &apply, "src"_a.noconvert(), "src_len"_a, "dst"_a.noconvert(), "dst_len"_a, "n"_a,
        "ops"_a.noconvert(), "scales"_a.noconvert(), "threads"_a = 0,
        "Apply the operations to n items; the index of the first packed value above its limit, or -1.");
  m.def("read_apply_ops", &read_apply, "fd"_a, "offset"_a, "rec_len"_a, "dst"_a.noconvert(), "dst_len"_a, "n"_a,
        "ops"_a.noconvert(), "scales"_a.noconvert(), "threads"_a = 0,
        "Read n records from fd at offset and apply the operations; '' or what went wrong.");
  m.def("record_stats", &stats, "records"_a.noconvert(), "rec_len"_a, "n"_a, "return_byte"_a, "return_mask"_a,
        "return_low"_a, "threads"_a = 0,
        "The stored X/Y/Z extremes (lows, highs) and the points per return number 0-15 (returns) of n records.");
  m.def("column_bounds", &bounds, "values"_a.noconvert(), "threads"_a = 0,
        "(min, max) of a float64 column, strided or not; NaN when any value is NaN.");
}

}  // namespace pointstages::bind
