// The Python face of the filter cores: checks the arrays, releases the interpreter lock and
// forwards to the shared C++ libraries.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "common/argument_error.hpp"
#include "common/owned_array.hpp"
#include "ground/cloth.hpp"
#include "ground/kinds.hpp"
#include "ground/smrf.hpp"
#include "noise/elm.hpp"
#include "noise/outliers.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace pointstages::bind {
namespace {

using CDoubles = py::array_t<double, py::array::c_style>;
using Column = std::span<const double>;
using Bytes = py::array_t<std::uint8_t, py::array::c_style>;
using Kinds = py::array_t<std::uint32_t, py::array::c_style>;
using lumivex::owned;

// Column `name` of n values (refused with its shape otherwise).
template <class T>
std::span<const T> column(const py::array_t<T, py::array::c_style>& a, const char* name, py::ssize_t n) {
  // The dimension is tested first, since a zero-dimensional array has no shape(0). Callers pass n
  // = -1 when the array that sets the length is not one-dimensional, and this same test then
  // refuses it.
  if (a.ndim() != 1 || a.shape(0) != n) {
    lumivex::throw_expected(std::string(name) + " の形", "(" + std::to_string(n) + ",)",
                            a.ndim() == 1 ? "(" + std::to_string(a.shape(0)) + ",)" : std::to_string(a.ndim()) + " 次元");
  }
  // The span borrows the array's memory, so the array must stay alive while the span is in use. In
  // the bindings the caller's arguments see to that.
  return {a.data(), static_cast<std::size_t>(n)};
}

// Checks the three columns, then runs `work` on them without the interpreter lock.
template <class Work>
py::array_t<std::uint8_t> on_columns(const CDoubles& x, const CDoubles& y, const CDoubles& z, Work work) {
  // The length of x sets what y and z must match. If x is not one-dimensional, n is -1 and the
  // first column() call throws.
  const py::ssize_t n = x.ndim() == 1 ? x.shape(0) : -1;
  const Column cx = column(x, "x", n), cy = column(y, "y", n), cz = column(z, "z", n);
  // The result is declared outside the block so that it outlives the lock release: the vector is
  // filled without the lock and becomes a Python array only once the lock is held again.
  std::vector<std::uint8_t> out;
  {
    // From here to the end of the block no Python object may be created or touched. The shapes are
    // checked and the spans taken beforehand, and `work` must keep to plain C++ data. The
    // destructor takes the lock back, also when `work` throws.
    py::gil_scoped_release release;
    out = work(cx, cy, cz);
  }
  return owned(std::move(out));
}

// A raster of the filter as a rows × cols array (a copy).
template <class T>
py::array_t<T> raster_array(const std::vector<T>& values, const lumivex::grid::Raster& g) {
  // The new array is row-major, so values must hold rows × cols entries with each row's columns
  // together. The value at row r, column c comes from index r * cols + c.
  py::array_t<T> out({static_cast<py::ssize_t>(g.rows), static_cast<py::ssize_t>(g.cols)});
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

py::array_t<std::uint8_t> smrf_ground(const CDoubles& x, const CDoubles& y, const CDoubles& z, double cell,
                                      double slope, double window, double threshold, double scalar,
                                      std::size_t max_cells, int threads, double cut, const py::object& rasters,
                                      double anchor_x, double anchor_y) {
  // The settings are filled by position and their order is not that of the parameters: cut comes
  // before max_cells and threads here, but after them in the signature. The TiledSmrf constructor
  // uses the order of the settings.
  const lumivex::ground::SmrfSettings s{cell, slope, window, threshold, scalar, cut, max_cells, threads, {anchor_x, anchor_y}};
  // The type is checked before the filter runs, so a wrong argument fails at once and not after
  // the whole computation.
  if (!rasters.is_none() && !py::isinstance<py::dict>(rasters)) {
    lumivex::throw_expected("rasters", "dict または None", std::string(py::str(py::type::handle_of(rasters))));
  }
  lumivex::ground::SmrfRasters kept;
  // A null pointer tells the core that no rasters are wanted. Otherwise it fills `kept`, a plain
  // C++ object that can be written without the interpreter lock.
  lumivex::ground::SmrfRasters* keep = rasters.is_none() ? nullptr : &kept;
  auto flags = on_columns(x, y, z, [&](Column a, Column b, Column c) {
    return lumivex::ground::smrf_ground(a, b, c, s, keep);
  });
  // The dict is written only now, with the lock held again. If the core left the minimum raster
  // empty, the caller's dict stays as it was.
  if (keep && !kept.minimum.empty()) {
    auto out = rasters.cast<py::dict>();
    const auto& g = kept.raster;
    out["min_x"] = g.min_x(), out["min_y"] = g.min_y(), out["cell"] = g.cell;
    out["zimin"] = raster_array(kept.minimum, g);
    out["zilow"] = raster_array(kept.low, g);
    // zinet is set only when the core filled that raster, so a reader of the dict must allow for
    // the key being absent.
    if (!kept.net.empty()) out["zinet"] = raster_array(kept.net, g);
    out["ziobj"] = raster_array(kept.objects, g);
    out["zipro"] = raster_array(kept.provisional, g);
  }
  return flags;
}

py::array_t<std::uint8_t> csf_ground(const CDoubles& x, const CDoubles& y, const CDoubles& z, double resolution,
                                     double threshold, double hdiff, double step, int rigidness, int iterations,
                                     bool smooth, std::size_t max_cells, int threads, double anchor_x, double anchor_y,
                                     double anchor_z) {
  // Filled by position, so this list has to follow the field order of ClothSettings. Several
  // neighbours share the type double, and the compiler would not notice two of them swapped.
  const lumivex::ground::ClothSettings s{resolution, threshold, hdiff, step,      rigidness,
                                         iterations, smooth,    max_cells, threads, {anchor_x, anchor_y, anchor_z}};
  return on_columns(x, y, z, [&](Column a, Column b, Column c) { return lumivex::ground::csf_ground(a, b, c, s); });
}

py::array_t<std::uint8_t> elm_low(const CDoubles& x, const CDoubles& y, const CDoubles& z, double cell,
                                  double threshold, std::size_t max_cells, int threads, double anchor_x,
                                  double anchor_y) {
  const lumivex::noise::ElmSettings s{cell, threshold, max_cells, threads, {anchor_x, anchor_y}};
  return on_columns(x, y, z, [&](Column a, Column b, Column c) { return lumivex::noise::elm_low(a, b, c, s); });
}

// Only the points passed in count as neighbours. If a cloud is split and each part is passed
// alone, points near a cut can have fewer neighbours than in the whole and be marked for that
// reason.
py::array_t<std::uint8_t> radius_outliers(const CDoubles& x, const CDoubles& y, const CDoubles& z, double radius,
                                          std::int64_t min_k, int threads) {
  return on_columns(x, y, z, [&](Column a, Column b, Column c) {
    return lumivex::noise::radius_outliers(a, b, c, radius, min_k, threads);
  });
}

// The mean and deviation come from the points of this one call, so flags from separate calls on
// parts of a cloud can differ from those of one call on the whole.
py::array_t<std::uint8_t> statistical_outliers(const CDoubles& x, const CDoubles& y, const CDoubles& z,
                                               std::int64_t mean_k, double multiplier, int threads) {
  return on_columns(x, y, z, [&](Column a, Column b, Column c) {
    return lumivex::noise::statistical_outliers(a, b, c, mean_k, multiplier, threads);
  });
}

// A cloth over a cloud given in parts: the frame from the whole cloud's bounds, the floor from
// every part, one simulation, then any part judged against it.
class TiledCloth {
 public:
  // The bounds must be those of the whole cloud, since the frame is fixed here before any point is
  // seen. They are passed on as min x, y, z, then max x, y, z. No anchor is given, so that field
  // keeps the default of ClothSettings.
  TiledCloth(double min_x, double min_y, double min_z, double max_x, double max_y, double max_z, double resolution,
             double threshold, double hdiff, double step, int rigidness, int iterations, bool smooth,
             std::size_t max_cells, int threads)
      : s_{resolution, threshold, hdiff, step, rigidness, iterations, smooth, max_cells, threads},
        floor_(lumivex::ground::cloth_frame({min_x, min_y, min_z, max_x, max_y, max_z}, s_)) {}

  // Parts accumulate in floor_, and nothing is simulated until settle(). The ids carry each
  // point's place in the whole cloud, so they must not restart at 0 for each part.
  void add(const CDoubles& x, const CDoubles& y, const CDoubles& z, const py::array_t<std::int64_t, py::array::c_style>& ids) {
    const py::ssize_t n = x.ndim() == 1 ? x.shape(0) : -1;
    const Column cx = column(x, "x", n), cy = column(y, "y", n), cz = column(z, "z", n);
    if (ids.ndim() != 1 || ids.shape(0) != n) lumivex::throw_expected("ids の形", "(" + std::to_string(n) + ",)", "別の形");
    const std::span<const std::int64_t> cid(ids.data(), static_cast<std::size_t>(n));
    // All checks, which may throw with Python-visible messages, and all array accesses are done
    // before the lock goes. Only the spans are used after this line.
    py::gil_scoped_release release;
    floor_.add(cx, cy, cz, cid);
  }

  void settle() {
    py::gil_scoped_release release;
    // The cloth is computed from what floor_ holds at this moment; parts added later have no
    // effect on ground() until settle() runs again. The assignment happens without the interpreter
    // lock, so ground() must not run on another thread meanwhile.
    cloth_ = lumivex::ground::settle(floor_, s_);
  }

  py::array_t<std::uint8_t> ground(const CDoubles& x, const CDoubles& y, const CDoubles& z) const {
    // An empty cloth_ is the only sign that settle() has not run; there is no separate flag. The
    // check comes before the lock is released.
    if (cloth_.empty()) lumivex::throw_expected("布", "settle の後", "settle の前");
    return on_columns(x, y, z, [&](Column a, Column b, Column c) {
      // Every part is judged against the same frame and cloth, and nothing here changes them, so
      // parts may be passed in any order, whether or not they match the parts given to add().
      return lumivex::ground::near_cloth(floor_.frame(), cloth_, a, b, c, s_);
    });
  }

 private:
  // This must stay declared before floor_: members are initialised in declaration order, and the
  // initialiser of floor_ reads s_.
  lumivex::ground::ClothSettings s_;
  lumivex::ground::ClothFloor floor_;
  std::vector<double> cloth_;
};

// (every point's kind, the kinds that occur in ascending order), made by `make` without the
// interpreter lock.
template <class Make>
py::tuple kinds_tuple(Make make) {
  // Both results are plain C++ vectors declared outside the block, so they can be filled without
  // the lock and turned into arrays after it is taken back.
  lumivex::ground::PointKinds k;
  std::vector<std::uint32_t> present;
  {
    py::gil_scoped_release release;
    k = make();
    // Walking the flags by index gives the ascending order without a sort: flags set at 2 and 5
    // give the list 2, 5.
    for (std::size_t kind = 0; kind < k.present.size(); ++kind) {
      if (k.present[kind]) present.push_back(static_cast<std::uint32_t>(kind));
    }
  }
  return py::make_tuple(owned(std::move(k.kind)), owned(std::move(present)));
}

// Each kind packs a point's properties into one number. Class 2, return 1 of 3, with finite
// coordinates gives 2 + 256 + 12288 = 12546; a coordinate that is not finite adds 65536. Tables
// indexed by kind can then replace tests on each property.
py::tuple point_kinds(const Bytes& cls, const Bytes& number, const Bytes& count, const CDoubles& x, const CDoubles& y,
                      const CDoubles& z, int threads) {
  const py::ssize_t n = cls.ndim() == 1 ? cls.shape(0) : -1;
  const auto cc = column(cls, "cls", n), cn = column(number, "number", n), cr = column(count, "count", n);
  const Column cx = column(x, "x", n), cy = column(y, "y", n), cz = column(z, "z", n);
  // The lambda captures the spans by reference, which holds because kinds_tuple runs it before
  // returning and does not keep it.
  return kinds_tuple([&] { return lumivex::ground::point_kinds(cc, cn, cr, cx, cy, cz, threads); });
}

// These kinds use another packing than point_kinds: class 2 that entered as class 1 gives 2 + 256
// = 258. A table built for one packing does not fit the other, though both have KIND_COUNT
// entries.
py::tuple pair_kinds(const Bytes& cls, const Bytes& entered, int threads) {
  const py::ssize_t n = cls.ndim() == 1 ? cls.shape(0) : -1;
  const auto cc = column(cls, "cls", n), ce = column(entered, "entered", n);
  return kinds_tuple([&] { return lumivex::ground::pair_kinds(cc, ce, threads); });
}

// The box of each group of kinds, as an (8, 6) array (lumivex::ground::kind_boxes).
py::array_t<double> kind_boxes(const CDoubles& x, const CDoubles& y, const CDoubles& z, const Kinds& kind,
                               const Bytes& groups, int threads) {
  // Here `kind` sets the length, and the coordinates must match it.
  const py::ssize_t n = kind.ndim() == 1 ? kind.shape(0) : -1;
  const Column cx = column(x, "x", n), cy = column(y, "y", n), cz = column(z, "z", n);
  const auto ck = column(kind, "kind", n);
  // This array has one entry per kind, not per point. Each of the 8 bits in an entry stands for
  // one group, so a kind with the value 5 belongs to groups 0 and 2, and its points widen both
  // boxes.
  const auto cg = column(groups, "groups", static_cast<py::ssize_t>(lumivex::ground::KIND_COUNT));
  std::array<lumivex::ground::Box, 8> boxes;
  {
    py::gil_scoped_release release;
    boxes = lumivex::ground::kind_boxes(cx, cy, cz, ck, cg, threads);
  }
  py::array_t<double> out({py::ssize_t{8}, py::ssize_t{6}});
  // Box b fills row b, six values from offset b * 6, so box 2 starts at offset 12.
  for (std::size_t b = 0; b < 8; ++b) std::copy(boxes[b].begin(), boxes[b].end(), out.mutable_data() + b * 6);
  return out;
}

py::array_t<std::uint8_t> kind_values(const Kinds& kind, const Bytes& table, int threads) {
  const auto ck = column(kind, "kind", kind.ndim() == 1 ? kind.shape(0) : -1);
  // The table must have exactly KIND_COUNT entries, whichever kinds occur, so every kind below
  // KIND_COUNT has one. A table cut down to the kinds present is refused.
  const auto ct = column(table, "table", static_cast<py::ssize_t>(lumivex::ground::KIND_COUNT));
  std::vector<std::uint8_t> out;
  {
    py::gil_scoped_release release;
    out = lumivex::ground::kind_values(ck, ct, threads);
  }
  return owned(std::move(out));
}

// The result goes into the caller's own array. This relies on noconvert for `out` in bind_filters:
// a converted argument would be a temporary copy, and the writes would be lost with it.
void put_by_kind(const Kinds& kind, const Bytes& table, const py::array_t<std::int64_t, py::array::c_style>& at,
                 Bytes& out, int threads) {
  const py::ssize_t n = kind.ndim() == 1 ? kind.shape(0) : -1;
  const auto ck = column(kind, "kind", n);
  const auto ca = column(at, "at", n);
  const auto ct = column(table, "table", static_cast<py::ssize_t>(lumivex::ground::KIND_COUNT));
  // Only the dimension is checked, because the length of out may differ from n: `at` holds places
  // in out, not in kind. With kind 258 and at 4, table[258] goes to out[4].
  if (out.ndim() != 1) lumivex::throw_expected("out の次元", "1", std::to_string(out.ndim()));
  // mutable_data() throws if the array is read-only, so this has to come before the lock is
  // released and before anything is written.
  const std::span<std::uint8_t> co(out.mutable_data(), static_cast<std::size_t>(out.shape(0)));
  py::gil_scoped_release release;
  lumivex::ground::put_by_kind(ck, ct, ca, co, threads);
}

// The surface of smrf_ground over a cloud given in parts.
class TiledSmrf {
 public:
  // The bounds type takes six values, so both z places are filled with 0; no z range is asked for.
  // The settings follow by position, with cut before max_cells.
  TiledSmrf(double min_x, double min_y, double max_x, double max_y, double cell, double slope, double window,
            double threshold, double scalar, double cut, std::size_t max_cells, int threads)
      : surface_({min_x, min_y, 0, max_x, max_y, 0}, {cell, slope, window, threshold, scalar, cut, max_cells, threads}) {}

  // The unnamed argument is the ids, accepted and ignored, so a caller can make the same call here
  // as on TiledCloth.
  void add(const CDoubles& x, const CDoubles& y, const CDoubles& z, const py::object&,
           const std::optional<Bytes>& take) {
    const py::ssize_t n = x.ndim() == 1 ? x.shape(0) : -1;
    const Column cx = column(x, "x", n), cy = column(y, "y", n), cz = column(z, "z", n);
    // Without `take` an empty span is passed, which stands for all the points. When given, it
    // needs one entry per point, like the coordinates.
    const std::span<const std::uint8_t> ct = take ? column(*take, "take", n) : std::span<const std::uint8_t>{};
    py::gil_scoped_release release;
    surface_.add(cx, cy, cz, ct);
  }

  bool cut_to(double min_x, double min_y, double max_x, double max_y) {
    // Unlike add() and settle(), this keeps the interpreter lock. A False result leaves the raster
    // as it was, so the caller can go on with the wider one.
    return surface_.cut_to({min_x, min_y, 0, max_x, max_y, 0});
  }

  void settle() {
    py::gil_scoped_release release;
    surface_.settle();
  }

  py::array_t<std::uint8_t> ground(const CDoubles& x, const CDoubles& y, const CDoubles& z) const {
    return on_columns(x, y, z, [&](Column a, Column b, Column c) { return surface_.ground(a, b, c); });
  }

 private:
  // All state between the calls lives here: add() gathers into it, cut_to() may narrow it,
  // settle() finishes it and ground() reads it.
  lumivex::ground::SmrfSurface surface_;
};

}  // namespace
}  // namespace pointstages::bind

// With noconvert, an array of another element type or one that is not C-contiguous is refused with
// a TypeError; without it pybind11 would quietly make a converted copy. Callers therefore convert
// large columns themselves, and see the cost.
void pointstages::bind::bind_filters(py::module_& m) {
  namespace b = pointstages::bind;
  // The names are matched to the parameters by position, so this list must keep the order of the
  // C++ signature. The NAN defaults mean no anchor, since only a finite one fixes the grid.
  m.def("smrf_ground", &b::smrf_ground, "x"_a.noconvert(), "y"_a.noconvert(), "z"_a.noconvert(), "cell"_a,
        "slope"_a, "window"_a, "threshold"_a, "scalar"_a, "max_cells"_a, "threads"_a, "cut"_a = 0.0, "rasters"_a = py::none(),
        "anchor_x"_a = NAN, "anchor_y"_a = NAN,
        "1 for the ground points of the simple morphological filter; a dict given as rasters receives\n"
        "min_x, min_y, cell and the intermediate rasters (rows × cols, row 0 at min_y): zimin, zilow,\n"
        "zinet (with a cut), ziobj and zipro. The raster's cells lie on the grid through a finite anchor.");
  m.def("csf_ground", &b::csf_ground, "x"_a.noconvert(), "y"_a.noconvert(), "z"_a.noconvert(), "resolution"_a,
        "threshold"_a, "hdiff"_a, "step"_a, "rigidness"_a, "iterations"_a, "smooth"_a, "max_cells"_a, "threads"_a,
        "anchor_x"_a = NAN, "anchor_y"_a = NAN, "anchor_z"_a = NAN,
        "1 for the ground points of the cloth simulation filter; its particles lie on the grid through a\n"
        "finite anchor, and it starts above anchor_z as above the lowest point when that is lower.");
  // The template list of init must match the constructor: ten doubles, then max_cells and threads.
  // Positional callers should note that cut comes before max_cells here, but after threads in
  // smrf_ground.
  py::class_<b::TiledSmrf>(m, "TiledSmrf",
                           "The surface of smrf_ground over a cloud given in parts: made from the whole cloud's bounds,\n"
                           "add() every part's points (their ids are not needed: a cell's lowest point is the same in\n"
                           "any order), settle(), then ground() of any part.")
      .def(py::init<double, double, double, double, double, double, double, double, double, double, std::size_t, int>(),
           "min_x"_a, "min_y"_a, "max_x"_a, "max_y"_a, "cell"_a, "slope"_a, "window"_a, "threshold"_a, "scalar"_a,
           "cut"_a, "max_cells"_a, "threads"_a)
      .def("add", &b::TiledSmrf::add, "x"_a.noconvert(), "y"_a.noconvert(), "z"_a.noconvert(), "ids"_a = py::none(),
           "take"_a.noconvert() = py::none(), "The points given, or those of them take (uint8) sets.")
      .def("cut_to", &b::TiledSmrf::cut_to, "min_x"_a, "min_y"_a, "max_x"_a, "max_y"_a,
           "Narrows the raster, before settle(), to the grid of these bounds when it begins at the same\n"
           "first cell and ends within the raster; False, changing nothing, otherwise.")
      .def("settle", &b::TiledSmrf::settle)
      .def("ground", &b::TiledSmrf::ground, "x"_a.noconvert(), "y"_a.noconvert(), "z"_a.noconvert());
  // The size of every lookup table by kind (kind_values, put_by_kind, kind_boxes).
  m.attr("KIND_COUNT") = py::int_(lumivex::ground::KIND_COUNT);
  m.def("point_kinds", &b::point_kinds, "cls"_a.noconvert(), "number"_a.noconvert(), "count"_a.noconvert(),
        "x"_a.noconvert(), "y"_a.noconvert(), "z"_a.noconvert(), "threads"_a,
        "(kind of every point, the kinds that occur): class | return number << 8 | number of returns << 12 |\n"
        "(a coordinate not finite) << 16; return fields above 15 are refused.");
  m.def("pair_kinds", &b::pair_kinds, "cls"_a.noconvert(), "entered"_a.noconvert(), "threads"_a,
        "(kind of every point, the kinds that occur): class | the class it entered with << 8.");
  m.def("kind_values", &b::kind_values, "kind"_a.noconvert(), "table"_a.noconvert(), "threads"_a,
        "table[kind] for every point (table: one uint8 per kind, KIND_COUNT of them).");
  m.def("put_by_kind", &b::put_by_kind, "kind"_a.noconvert(), "table"_a.noconvert(), "at"_a.noconvert(),
        "out"_a.noconvert(), "threads"_a,
        "out[at] = table[kind], in place; a place outside out is refused before anything is written.");
  m.def("kind_boxes", &b::kind_boxes, "x"_a.noconvert(), "y"_a.noconvert(), "z"_a.noconvert(), "kind"_a.noconvert(),
        "groups"_a.noconvert(), "threads"_a,
        "(8, 6) array: per bit of groups (one uint8 per kind, KIND_COUNT of them) the min x, y, z and max x, y, z\n"
        "of the points of its kinds; +inf and -inf for a group without points.");
  // The ten doubles are the six bounds followed by resolution, threshold, hdiff and step. Swapping
  // two of them would still compile, so the names below must keep the constructor's order.
  py::class_<b::TiledCloth>(m, "TiledCloth",
                            "The cloth of csf_ground over a cloud given in parts: made from the whole cloud's bounds,\n"
                            "add() every part's points with their ids in the whole, settle(), then ground() of any part.")
      .def(py::init<double, double, double, double, double, double, double, double, double, double, int, int, bool,
                    std::size_t, int>(),
           "min_x"_a, "min_y"_a, "min_z"_a, "max_x"_a, "max_y"_a, "max_z"_a, "resolution"_a, "threshold"_a, "hdiff"_a,
           "step"_a, "rigidness"_a, "iterations"_a, "smooth"_a, "max_cells"_a, "threads"_a)
      .def("add", &b::TiledCloth::add, "x"_a.noconvert(), "y"_a.noconvert(), "z"_a.noconvert(), "ids"_a.noconvert())
      .def("settle", &b::TiledCloth::settle)
      .def("ground", &b::TiledCloth::ground, "x"_a.noconvert(), "y"_a.noconvert(), "z"_a.noconvert());
  m.def("elm_low", &b::elm_low, "x"_a.noconvert(), "y"_a.noconvert(), "z"_a.noconvert(), "cell"_a, "threshold"_a,
        "max_cells"_a, "threads"_a, "anchor_x"_a = NAN, "anchor_y"_a = NAN,
        "1 for the low points the extended local minimum marks; its cells lie on the grid through a finite\n"
        "anchor.");
  m.def("radius_outliers", &b::radius_outliers, "x"_a.noconvert(), "y"_a.noconvert(), "z"_a.noconvert(),
        "radius"_a, "min_k"_a, "threads"_a, "1 for the points with fewer than min_k others closer than radius.");
  m.def("statistical_outliers", &b::statistical_outliers, "x"_a.noconvert(), "y"_a.noconvert(), "z"_a.noconvert(),
        "mean_k"_a, "multiplier"_a, "threads"_a,
        "1 for the points whose mean neighbour distance lies beyond mean + multiplier × deviation.");
}
