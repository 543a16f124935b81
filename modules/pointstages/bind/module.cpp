// The stage layer's Python core: record operations and the ground and noise filters.
#include <pybind11/pybind11.h>

#include "bindings.hpp"

PYBIND11_MODULE(_core, m) {
  m.doc() = "Stage layer core: point records <-> arrays by field operations; ground and noise filters.";
  pointstages::bind::bind_records(m);
  pointstages::bind::bind_filters(m);
  pointstages::bind::bind_selection(m);
}
