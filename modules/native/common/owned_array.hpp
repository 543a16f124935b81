// For the Python cores: a vector handed to numpy without a copy. The array owns the vector from
// there on and frees it with its last reference.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>
#include <vector>

namespace lumivex {

// `values` as an array of `shape`, in C order.
template <class T, class Alloc>
pybind11::array_t<T> owned(std::vector<T, Alloc>&& values, std::vector<pybind11::ssize_t> shape) {
  auto heap = std::make_unique<std::vector<T, Alloc>>(std::move(values));
  pybind11::capsule owner(heap.get(), [](void* p) { delete static_cast<std::vector<T, Alloc>*>(p); });
  T* const data = heap.release()->data();
  return pybind11::array_t<T>(std::move(shape), data, owner);
}

// `values` as a one-dimensional array.
template <class T, class Alloc>
pybind11::array_t<T> owned(std::vector<T, Alloc>&& values) {
  const auto n = static_cast<pybind11::ssize_t>(values.size());
  return owned(std::move(values), {n});
}

}  // namespace lumivex
