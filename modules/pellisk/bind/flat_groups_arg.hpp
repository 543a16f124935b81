// A FlatGroups mapping taken apart into a checked FlatGroupsView. It holds a
// reference to every array it points into, so the view stays valid while the
// interpreter lock is released; destroy it with the lock held.
#pragma once

#include <pybind11/numpy.h>

#include <string>
#include <vector>

#include "flat_groups.hpp"

namespace pellisk::bind {

namespace py = pybind11;

class FlatGroupsArg {
 public:
  // Reads the keys in the evaluator's order (KeyError names the first missing one),
  // checks every array's dtype, dimensions, layout and shape, then every index.
  explicit FlatGroupsArg(const py::object& flat);
  FlatGroupsArg(const FlatGroupsArg&) = delete;
  FlatGroupsArg& operator=(const FlatGroupsArg&) = delete;

  const FlatGroupsView& view() const { return view_; }

 private:
  struct Taken {
    std::string key;
    py::array array;
  };

  template <class T>
  const T* take(const py::object& flat, const char* key, int ndim, py::ssize_t columns = 0);
  py::ssize_t rows_of(const char* key) const;
  void check_rows(const char* key, py::ssize_t rows) const;

  std::vector<Taken> taken_;
  FlatGroupsView view_;
};

}  // namespace pellisk::bind
