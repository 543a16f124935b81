// Checked views of Python arguments. Nothing is ever converted: a wrong dtype,
// dimension count, layout or a read-only class array is refused with ValueError, so
// an in-place write can never land in a temporary copy.
#pragma once

#include <pybind11/numpy.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/argument_error.hpp"

namespace pellisk::bind {

namespace py = pybind11;

template <class T>
using CArray = py::array_t<T, py::array::c_style>;

template <class T>
std::string dtype_name() {
  return py::str(py::dtype::of<T>());
}

// The passing path builds no strings.
template <class T>
CArray<T> checked_array(py::handle obj, const std::string& name, int ndim, bool writable = false) {
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(lumivex::expected_message(name, "numpy 配列 (" + dtype_name<T>() + ")",
                                                   py::str(py::type::of(obj).attr("__name__")).cast<std::string>()));
  }
  const auto array = py::reinterpret_borrow<py::array>(obj);
  if (!py::array_t<T>::check_(array)) {
    lumivex::throw_expected(name + " の型", dtype_name<T>(), py::str(array.dtype()).cast<std::string>());
  }
  if (array.ndim() != ndim) {
    lumivex::throw_expected(name + " の次元数", std::to_string(ndim), std::to_string(array.ndim()));
  }
  if ((array.flags() & py::array::c_style) == 0) {
    lumivex::throw_expected(name, "C 連続の配列", "連続していない配列");
  }
  if (writable && !array.writeable()) {
    lumivex::throw_expected(name, "書き込み可能な配列", "読み取り専用");
  }
  return py::reinterpret_borrow<CArray<T>>(array);
}

template <class T>
void check_length(const CArray<T>& array, const std::string& name, py::ssize_t n) {
  if (array.shape(0) != n) {
    lumivex::throw_expected(name + " の長さ", std::to_string(n) + " (C と同じ)", std::to_string(array.shape(0)));
  }
}

// Integer conversion as Python's operator.index: TypeError without one,
// OverflowError outside the signed 32-bit range.
inline std::int32_t to_int32(py::handle obj, const std::string& name) {
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
    throw std::overflow_error(
        lumivex::expected_message(name, "符号付き 32 ビット整数", py::str(index).cast<std::string>()));
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace pellisk::bind
