// The Python face of the octree: checks the arrays, releases the interpreter lock and
// forwards to the shared C++ library.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/argument_error.hpp"
#include "common/owned_array.hpp"
#include "octree/assign_nodes.hpp"
#include "octree/cube.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace copc_octree::bind {
namespace {

namespace oct = lumivex::octree;
using lumivex::owned;
using CDoubles = py::array_t<double, py::array::c_style>;

// `last` is the length required of the last axis; the first axis of a two-dimensional array may
// have any length, zero included. The expected text knows just the two shapes in use, so another
// ndim needs its own text.
void check_shape(const CDoubles& a, const std::string& name, py::ssize_t ndim, py::ssize_t last) {
  // Writes the shape the way Python shows a tuple, with the comma after a single length: "(5,)" or
  // "(5, 2)".
  const auto shape = [&] {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + (a.ndim() == 1 ? ",)" : ")");
  };
  // The number of axes is compared first, so shape(ndim - 1) asks only for an axis that exists.
  if (a.ndim() != ndim || a.shape(ndim - 1) != last) {
    lumivex::throw_expected(name + " の形", ndim == 2 ? "(n, 3)" : "(3,)", shape());
  }
}

// Copies the three values, so the result does not depend on the array's lifetime.
oct::Vec3 vec3(const CDoubles& a, const std::string& name) {
  check_shape(a, name, 1, 3);
  return {a.data()[0], a.data()[1], a.data()[2]};
}

// Returns ((x, y, z), halfsize) as plain Python numbers.
py::tuple choose_cube(const CDoubles& mins, const CDoubles& maxs) {
  const oct::Cube cube = oct::choose_cube(vec3(mins, "mins"), vec3(maxs, "maxs"));
  return py::make_tuple(py::make_tuple(cube.center[0], cube.center[1], cube.center[2]), cube.halfsize);
}

// → (positions int64 (n,), keys int32 (k, 4), starts int64 (k,), counts int64 (k,)).
py::tuple assign_nodes(const CDoubles& xyz, const CDoubles& center, double halfsize, std::int64_t grid,
                       std::int64_t max_node, std::int32_t max_depth, std::int32_t leaf_min_depth,
                       int threads) {
  check_shape(xyz, "xyz", 2, 3);
  const oct::Cube cube{vec3(center, "center"), halfsize};
  const oct::AssignSettings settings{grid, max_node, max_depth, leaf_min_depth, threads};
  // size() counts numbers, not points: 10 points give a span of 30. The span borrows the memory of
  // `xyz`, which the caller's argument keeps alive while the lock is released.
  const std::span<const double> points(xyz.data(), static_cast<std::size_t>(xyz.size()));
  // Declared outside the block so that the result outlives it and is turned into Python objects
  // with the lock held again.
  oct::Assignment a;
  {
    py::gil_scoped_release release;
    a = oct::assign_nodes(points, cube, settings);
  }
  const auto k = static_cast<py::ssize_t>(a.nodes.size());
  // Keys are laid out flat, four numbers per node: node 2 fills the places 8 to 11 in the order d,
  // x, y, z. This matches the shape {k, 4} given below.
  std::vector<std::int32_t> keys(static_cast<std::size_t>(4 * k));
  std::vector<std::int64_t> starts(static_cast<std::size_t>(k)), counts(static_cast<std::size_t>(k));
  for (py::ssize_t i = 0; i < k; ++i) {
    const oct::NodeSpan& node = a.nodes[static_cast<std::size_t>(i)];
    keys[4 * i] = node.key.d;
    keys[4 * i + 1] = node.key.x;
    keys[4 * i + 2] = node.key.y;
    keys[4 * i + 3] = node.key.z;
    starts[i] = node.start;
    counts[i] = node.count;
  }
  // The length is taken before the vector is moved from, as it can no longer be asked for
  // afterwards.
  const auto n = static_cast<py::ssize_t>(a.positions.size());
  return py::make_tuple(owned(std::move(a.positions), {n}), owned(std::move(keys), {k, 4}),
                        owned(std::move(starts), {k}), owned(std::move(counts), {k}));
}

}  // namespace
}  // namespace copc_octree::bind

PYBIND11_MODULE(_core, m) {
  m.doc() = "Octree of a COPC file: root cube and node assignment.";
  // Passes on the library's own constant, so Python callers need no second copy of the limit.
  m.attr("GRID_MAX") = lumivex::octree::kGridMax;
  // The core holds max_node as it is (a signed 64-bit count): any larger value fails to convert.
  m.attr("MAX_NODE_MAX") = std::numeric_limits<decltype(lumivex::octree::AssignSettings::max_node)>::max();
  // Because of noconvert() a float32 array or a plain list raises a TypeError instead of being
  // converted.
  m.def("choose_cube", &copc_octree::bind::choose_cube, "mins"_a.noconvert(), "maxs"_a.noconvert(),
        "Root cube (center, halfsize) of float64 bounds of shape (3,).");
  // A node with start 5 and count 3 owns positions[5:8], and these values are row numbers in
  // `xyz`.
  m.def("assign_nodes", &copc_octree::bind::assign_nodes, "xyz"_a.noconvert(), "center"_a.noconvert(),
        "halfsize"_a, "grid"_a, "max_node"_a, "max_depth"_a, "leaf_min_depth"_a, "threads"_a,
        "Node assignment of float64 (n, 3) coordinates: (positions, keys, starts, counts), nodes "
        "in ascending key order, each node's points positions[start:start + count].");
}
