// The arguments of one call matched to their parameter names as Python matches
// them (positional first, then by keyword), so that a call with too few or too
// many arguments says how many were expected and how many were given.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace pellisk::bind {

namespace py = pybind11;

class CallArgs {
 public:
  // The first `required` names must be given; the rest may be left out. Throws
  // TypeError for a wrong count, an unknown keyword or a parameter given twice.
  CallArgs(const char* function, std::initializer_list<const char*> names, std::size_t required,
           const py::args& args, const py::kwargs& kwargs);

  // The argument of `name`; None for a parameter left out.
  py::handle operator[](const char* name) const;

 private:
  std::vector<std::string> names_;
  std::vector<py::handle> values_;
};

// Python's float(): TypeError for what is no real number, naming the parameter.
double to_double(py::handle value, const char* name);

}  // namespace pellisk::bind
