// The parts of the stage layer's Python core, each registering its functions on the module.
#pragma once

#include <pybind11/pybind11.h>

namespace pointstages::bind {

// Point records <-> point arrays by field operations, in parallel blocks (LAS readers, writer).
void bind_records(pybind11::module_& m);
// Ground and noise filters over float64 coordinate columns.
void bind_filters(pybind11::module_& m);
// The points a filter takes: gathered into columns, and their classes set from the cores' flags.
void bind_selection(pybind11::module_& m);

}  // namespace pointstages::bind
