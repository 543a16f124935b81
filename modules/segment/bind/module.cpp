// The Python face of the segmentation core: checks shapes and lengths, releases the interpreter
// lock and forwards to the plain C++ functions. Arrays come back owned by numpy, never copied.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "common/argument_error.hpp"
#include "common/owned_array.hpp"
#include "ground_grid.hpp"
#include "pieces.hpp"
#include "trunks.hpp"
#include "voxel_graph.hpp"
#include "voxels.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace segment::bind {
namespace {

template <class T>
using CArray = py::array_t<T, py::array::c_style>;
using I64 = CArray<std::int64_t>;
using lumivex::owned;

// Views a numpy array as a flat span after checking its shape; width 0 asks for a 1-D array, any
// other width for that many columns. The span's size counts elements, not rows, so callers divide
// by the width: an (10, 3) array gives 30. It borrows the array's memory and is valid only while
// the array lives.
template <class T>
std::span<const T> rows(const CArray<T>& a, const char* name, py::ssize_t width) {
  const bool ok = width == 0 ? a.ndim() == 1 : (a.ndim() == 2 && a.shape(1) == width);
  if (!ok) {
    lumivex::throw_expected(std::string(name) + " の形", width == 0 ? "(n,)" : "(n, " + std::to_string(width) + ")",
                            std::to_string(a.ndim()) + " 次元");
  }
  return {a.data(), static_cast<std::size_t>(a.size())};
}

// Compares element counts, so for a flattened table n has to be rows times columns.
template <class T>
void same_length(std::span<const T> a, std::size_t n, const char* name) {
  if (a.size() != n) lumivex::throw_expected(std::string(name) + " の長さ", std::to_string(n), std::to_string(a.size()));
}

// The first axis is nx and the second ny, the same order in which ground_minimum_py shapes its
// result.
GridShape grid_shape(const CArray<float>& dem) {
  if (dem.ndim() != 2) lumivex::throw_expected("dem の形", "(nx, ny)", std::to_string(dem.ndim()) + " 次元");
  return {dem.shape(0), dem.shape(1)};
}

// Copies the arrays into a Trunks that owns its data. Boxes hold four numbers per trunk, so a
// count of 3 needs 12 values; seeds and seed_tree must pair up one to one.
Trunks trunks_from(const I64& seeds, const I64& seed_tree, std::int64_t count, const CArray<double>& boxes) {
  Trunks t;
  const auto s = rows(seeds, "seeds", 0);
  const auto st = rows(seed_tree, "seed_tree", 0);
  same_length(st, s.size(), "seed_tree");
  const auto b = rows(boxes, "boxes", 4);
  same_length(b, static_cast<std::size_t>(4 * count), "boxes");
  t.seeds.assign(s.begin(), s.end());
  t.seed_tree.assign(st.begin(), st.end());
  t.count = count;
  t.boxes.assign(b.begin(), b.end());
  return t;
}

// Shows the pattern used by the wrappers here: take and check spans while the interpreter lock is
// held, run the core in an inner scope without it, then build the numpy result once the scope's
// end has taken the lock back. The result variable is declared outside that scope so that it
// outlives it.
py::array_t<std::int64_t> vkeys(const CArray<double>& v, double voxel) {
  const auto xyz = rows(v, "v", 3);
  std::vector<std::int64_t> keys;
  {
    py::gil_scoped_release release;
    keys = voxel_keys(xyz, voxel);
  }
  return owned(std::move(keys));
}

py::tuple grid_edges_py(const CArray<double>& v, double voxel) {
  const auto xyz = rows(v, "v", 3);
  Edges e;
  {
    py::gil_scoped_release release;
    e = grid_edges(xyz, voxel);
  }
  return py::make_tuple(owned(std::move(e.a)), owned(std::move(e.b)));
}

// The vertex count n comes from the caller and is handed on next to the two columns, since neither
// column states it.
py::array_t<std::int64_t> components_py(std::int64_t n, const I64& a, const I64& b) {
  const auto sa = rows(a, "A", 0);
  const auto sb = rows(b, "B", 0);
  std::vector<std::int64_t> label;
  {
    py::gil_scoped_release release;
    label = components(n, sa, sb);
  }
  return owned(std::move(label));
}

// Returns (indptr, nbr), in the order in which bfs takes them after n.
py::tuple csr_py(std::int64_t n, const I64& a, const I64& b) {
  const auto sa = rows(a, "A", 0);
  const auto sb = rows(b, "B", 0);
  Adjacency adj;
  {
    py::gil_scoped_release release;
    adj = compressed_adjacency(n, sa, sb);
  }
  return py::make_tuple(owned(std::move(adj.indptr)), owned(std::move(adj.nbr)));
}

// The result order is label, parent, distance. It differs from grow_trees, which gives distance
// before parent, so the two tuples can't be unpacked alike.
py::tuple bfs_py(std::int64_t n, const I64& indptr, const I64& nbr, const I64& seeds, const I64& seed_lab) {
  const auto ip = rows(indptr, "indptr", 0);
  const auto nb = rows(nbr, "nbr", 0);
  const auto s = rows(seeds, "seeds", 0);
  const auto sl = rows(seed_lab, "seed_lab", 0);
  Growth g;
  {
    py::gil_scoped_release release;
    g = grow(n, ip, nb, s, sl);
  }
  return py::make_tuple(owned(std::move(g.lab)), owned(std::move(g.par)), owned(std::move(g.dist)));
}

// Gives the (nx, ny) that ground_minimum expects as separate arguments, so the caller knows the
// grid size before the grid is made.
py::tuple ground_shape_py(const CArray<float>& p) {
  const auto xyz = rows(p, "P", 3);
  GridShape shape;
  {
    py::gil_scoped_release release;
    shape = ground_shape(xyz);
  }
  return py::make_tuple(shape.nx, shape.ny);
}

py::array_t<float> ground_minimum_py(const CArray<float>& p, const CArray<std::uint8_t>& cls, std::int64_t nx,
                                     std::int64_t ny) {
  const auto xyz = rows(p, "P", 3);
  const auto c = rows(cls, "cls", 0);
  // Here xyz is flat with three floats per point, so 30 floats call for 10 classes.
  same_length(c, xyz.size() / 3, "cls");
  std::vector<float> dem;
  {
    py::gil_scoped_release release;
    dem = ground_minimum(xyz, c, {nx, ny});
  }
  // The core returns a flat vector; the shape given here makes it the 2-D grid that grid_shape
  // accepts in later calls.
  return owned(std::move(dem), {nx, ny});
}

// Changes the caller's array in place and returns nothing.
void fill_holes_py(CArray<float>& dem, std::int64_t passes) {
  const GridShape shape = grid_shape(dem);
  // Tested before mutable_data, which would raise pybind11's own error for a read-only array
  // instead of this message.
  if (!dem.writeable()) lumivex::throw_expected("dem", "書き込み可能な配列", "読み取り専用");
  const std::span<float> cells(dem.mutable_data(), static_cast<std::size_t>(dem.size()));
  // No inner scope is needed: nothing after the core call touches Python, and the lock is taken
  // back when the function returns.
  py::gil_scoped_release release;
  fill_holes(cells, shape, passes);
}

// Returns int64 numbers, the type voxelize requires for its idx argument.
py::array_t<std::int64_t> candidates_py(const CArray<float>& p, const CArray<std::uint8_t>& cls,
                                        const CArray<float>& dem, float hag) {
  const auto xyz = rows(p, "P", 3);
  const auto c = rows(cls, "cls", 0);
  same_length(c, xyz.size() / 3, "cls");
  const GridShape shape = grid_shape(dem);
  const std::span<const float> cells(dem.data(), static_cast<std::size_t>(dem.size()));
  std::vector<std::int64_t> idx;
  {
    py::gil_scoped_release release;
    idx = candidates(xyz, c, cells, shape, hag);
  }
  return owned(std::move(idx));
}

py::tuple voxelize_py(const CArray<float>& p, const I64& idx, double voxel) {
  const auto xyz = rows(p, "P", 3);
  const auto ids = rows(idx, "idx", 0);
  for (const std::int64_t i : ids) {
    // Negative numbers are caught first, so the cast to an unsigned type only sees values from 0
    // up. With 10 points, 0 to 9 pass while -1 and 10 are refused, before the core uses them as
    // indices.
    if (i < 0 || static_cast<std::size_t>(i) >= xyz.size() / 3) lumivex::throw_expected("idx", "点の番号", std::to_string(i));
  }
  Voxels vox;
  {
    py::gil_scoped_release release;
    vox = voxelize(xyz, ids, voxel);
  }
  // Taken before the vector is moved from, since its size can't be relied on afterwards. Three
  // doubles make a row, so 12 values become a (4, 3) array.
  const auto n = static_cast<py::ssize_t>(vox.v.size() / 3);
  return py::make_tuple(owned(std::move(vox.v), {n, 3}), owned(std::move(vox.inv)));
}

py::array_t<double> heights_py(const CArray<double>& v, const CArray<float>& dem) {
  const auto xyz = rows(v, "v", 3);
  const GridShape shape = grid_shape(dem);
  // A grid with no cells is refused here, because it passes the dimension check in grid_shape yet
  // holds no height to look up.
  if (shape.nx == 0 || shape.ny == 0) lumivex::throw_expected("dem の形", "空でない格子", "空");
  const std::span<const float> cells(dem.data(), static_cast<std::size_t>(dem.size()));
  std::vector<double> h;
  {
    py::gil_scoped_release release;
    h = heights(xyz, cells, shape);
  }
  return owned(std::move(h));
}

// Boxes go back as a (count, 4) table, the shape trunks_from requires when bad_voxels receives
// them.
py::tuple find_trunks_py(const CArray<double>& v, const CArray<double>& h, double voxel, std::int64_t trunk_min) {
  const auto xyz = rows(v, "v", 3);
  const auto hh = rows(h, "h", 0);
  same_length(hh, xyz.size() / 3, "h");
  Trunks t;
  {
    py::gil_scoped_release release;
    t = find_trunks(xyz, hh, voxel, trunk_min);
  }
  return py::make_tuple(owned(std::move(t.seeds)), owned(std::move(t.seed_tree)), t.count,
                        owned(std::move(t.boxes), {t.count, 4}));
}

py::array_t<std::uint8_t> bad_voxels_py(const CArray<double>& v, const CArray<double>& h, const CArray<double>& boxes) {
  const auto xyz = rows(v, "v", 3);
  const auto hh = rows(h, "h", 0);
  same_length(hh, xyz.size() / 3, "h");
  const I64 none(0);
  // Only boxes come from the caller, so seeds and seed_tree are passed as empty arrays. An array
  // that isn't 2-D gets a count of 0 merely to avoid asking for a missing axis; rows then rejects
  // it with the shape message. A (0, 4) table is valid and means no trunks.
  const Trunks t = trunks_from(none, none, boxes.ndim() == 2 ? boxes.shape(0) : 0, boxes);
  std::vector<std::uint8_t> bad;
  {
    py::gil_scoped_release release;
    bad = bad_voxels(xyz, hh, t);
  }
  return owned(std::move(bad));
}

// Fills the Trunks by hand instead of through trunks_from, as no boxes are passed in; they stay
// empty and the count is taken from ntrees.
py::tuple grow_trees_py(std::int64_t n, const I64& a, const I64& b, const CArray<std::uint8_t>& bad,
                        const I64& seeds, const I64& seed_tree, std::int64_t ntrees) {
  const auto sa = rows(a, "A", 0);
  const auto sb = rows(b, "B", 0);
  const auto sbad = rows(bad, "bad", 0);
  Trunks t;
  // The two calls make separate spans, but both view the same array, so begin and end still bound
  // one range.
  t.seeds.assign(rows(seeds, "seeds", 0).begin(), rows(seeds, "seeds", 0).end());
  t.seed_tree.assign(rows(seed_tree, "seed_tree", 0).begin(), rows(seed_tree, "seed_tree", 0).end());
  // The span is spelled out because template deduction doesn't convert a vector to one.
  same_length(std::span<const std::int64_t>(t.seed_tree), t.seeds.size(), "seed_tree");
  t.count = ntrees;
  TreeGrowth g;
  {
    py::gil_scoped_release release;
    g = grow_trees(n, sa, sb, sbad, t);
  }
  return py::make_tuple(owned(std::move(g.tree)), owned(std::move(g.dist)), owned(std::move(g.par)), g.objects);
}

// Shared by build_pieces and cap_split so that both return the same five-part tuple. It moves the
// vectors out of p, which must not be used afterwards, and creates Python objects, so the
// interpreter lock has to be held.
py::tuple pieces_result(Pieces&& p) {
  return py::make_tuple(owned(std::move(p.vpiece)), owned(std::move(p.ptree)), owned(std::move(p.ppar)), p.raw,
                        p.split);
}

py::tuple build_pieces_py(const CArray<double>& v, const I64& a, const I64& b, const I64& tree, const I64& dist,
                          const I64& par, std::int64_t band_hops, std::int64_t min_piece, double cap) {
  const auto xyz = rows(v, "v", 3);
  const std::size_t n = xyz.size() / 3;
  TreeGrowth g;
  // Runs the same check and copy for the three arrays, each paired with its name for messages and
  // the vector it fills. Each must have one entry per voxel; copying gives the TreeGrowth its own
  // data.
  for (auto [arr, name, out] : {std::tuple{&tree, "tree", &g.tree}, std::tuple{&dist, "dist", &g.dist},
                                std::tuple{&par, "par", &g.par}}) {
    const auto s = rows(*arr, name, 0);
    same_length(s, n, name);
    out->assign(s.begin(), s.end());
  }
  if (band_hops < 1) lumivex::throw_expected("band_hops", "1 以上", std::to_string(band_hops));
  for (const std::int64_t p : g.par) {
    // A parent is a voxel number or -1; with 5 voxels, -1 to 4 pass. The test runs before the core
    // sees the values.
    if (p < -1 || p >= static_cast<std::int64_t>(n)) lumivex::throw_expected("par", "ボクセルの番号か -1", std::to_string(p));
  }
  const auto sa = rows(a, "A", 0);
  const auto sb = rows(b, "B", 0);
  Pieces p;
  {
    py::gil_scoped_release release;
    // The three settings are matched by position, so their order here has to follow the core's
    // parameter type.
    p = build_pieces(xyz, sa, sb, g, {band_hops, min_piece, cap});
  }
  return pieces_result(std::move(p));
}

// Two lengths are at play: vpiece has one entry per voxel, while ptree and ppar have one per
// piece.
py::tuple cap_split_py(const CArray<double>& v, const I64& vpiece, const I64& ptree, const I64& ppar, double cap) {
  const auto xyz = rows(v, "v", 3);
  Pieces p;
  const auto vp = rows(vpiece, "vpiece", 0);
  same_length(vp, xyz.size() / 3, "vpiece");
  const auto pt = rows(ptree, "ptree", 0);
  const auto pp = rows(ppar, "ppar", 0);
  same_length(pp, pt.size(), "ppar");
  for (const std::int64_t q : vp) {
    // Each voxel has to name an existing piece, so -1 is refused here although ppar accepts it
    // below. With 3 pieces, vpiece may hold 0 to 2 and ppar -1 to 2.
    if (q < 0 || static_cast<std::size_t>(q) >= pt.size()) lumivex::throw_expected("vpiece", "塊の番号", std::to_string(q));
  }
  for (const std::int64_t q : pp) {
    if (q < -1 || q >= static_cast<std::int64_t>(pt.size())) lumivex::throw_expected("ppar", "塊の番号か -1", std::to_string(q));
  }
  // The core works on p in place, so it gets copies and the caller's arrays stay unchanged.
  p.vpiece.assign(vp.begin(), vp.end());
  p.ptree.assign(pt.begin(), pt.end());
  p.ppar.assign(pp.begin(), pp.end());
  {
    py::gil_scoped_release release;
    cap_split(xyz, p, cap);
  }
  return pieces_result(std::move(p));
}

}  // namespace
}  // namespace segment::bind

// Argument names are part of the Python interface, as callers may pass them by keyword. The
// noconvert marks make pybind11 refuse an array of another type or memory layout instead of
// quietly converting it to a temporary copy.
PYBIND11_MODULE(_core, m) {
  using namespace segment::bind;
  m.doc() = "Tree segmentation: ground grid, voxels, voxel graph, trunks, growth and pieces.";
  // The constants are published from the core's own definitions, so Python code can read the
  // values in force without keeping a second copy.
  m.attr("DEM_CELL") = static_cast<double>(segment::DEM_CELL);
  m.attr("TRUNK_Z") = py::make_tuple(segment::TRUNK_Z_LOW, segment::TRUNK_Z_HIGH);
  m.attr("TRUNK_MAX_W") = segment::TRUNK_MAX_W;
  m.attr("TRUNK_UP_Z") = py::make_tuple(segment::TRUNK_UP_Z_LOW, segment::TRUNK_UP_Z_HIGH);
  m.attr("LOW_Z") = segment::LOW_Z;
  m.attr("FOOT_PAD") = segment::FOOT_PAD;
  m.attr("MAX_CELL") = segment::MAX_CELL;
  // The tuple is created at its full length and then filled slot by slot, so its length follows
  // SKIP_CLASSES.
  py::tuple skip(segment::SKIP_CLASSES.size());
  for (std::size_t k = 0; k < segment::SKIP_CLASSES.size(); ++k) skip[k] = int{segment::SKIP_CLASSES[k]};
  m.attr("SKIP_CLASSES") = skip;
  m.def("vkeys", &vkeys, "v"_a.noconvert(), "V"_a);
  m.def("grid_edges", &grid_edges_py, "v"_a.noconvert(), "V"_a);
  m.def("components", &components_py, "n"_a, "A"_a.noconvert(), "B"_a.noconvert());
  m.def("csr", &csr_py, "n"_a, "A"_a.noconvert(), "B"_a.noconvert());
  m.def("bfs", &bfs_py, "n"_a, "indptr"_a.noconvert(), "nbr"_a.noconvert(), "seeds"_a.noconvert(),
        "seed_lab"_a.noconvert());
  m.def("ground_shape", &ground_shape_py, "P"_a.noconvert());
  m.def("ground_minimum", &ground_minimum_py, "P"_a.noconvert(), "cls"_a.noconvert(), "nx"_a, "ny"_a);
  // Here noconvert is needed for a correct result, not just for speed: a converted copy would
  // receive the filled cells and the caller's grid would stay as it was.
  m.def("fill_holes", &fill_holes_py, "dem"_a.noconvert(), "passes"_a);
  m.def("candidates", &candidates_py, "P"_a.noconvert(), "cls"_a.noconvert(), "dem"_a.noconvert(), "hag"_a);
  m.def("voxelize", &voxelize_py, "P"_a.noconvert(), "idx"_a.noconvert(), "V"_a);
  m.def("heights", &heights_py, "v"_a.noconvert(), "dem"_a.noconvert());
  m.def("find_trunks", &find_trunks_py, "v"_a.noconvert(), "h"_a.noconvert(), "V"_a, "trunk_min"_a);
  m.def("bad_voxels", &bad_voxels_py, "v"_a.noconvert(), "h"_a.noconvert(), "boxes"_a.noconvert());
  m.def("grow_trees", &grow_trees_py, "n"_a, "A"_a.noconvert(), "B"_a.noconvert(), "bad"_a.noconvert(),
        "seeds"_a.noconvert(), "seed_tree"_a.noconvert(), "ntrees"_a);
  // The arguments tree, dist and par follow the order of grow_trees' result, not that of bfs.
  m.def("build_pieces", &build_pieces_py, "v"_a.noconvert(), "A"_a.noconvert(), "B"_a.noconvert(),
        "tree"_a.noconvert(), "dist"_a.noconvert(), "par"_a.noconvert(), "band_hops"_a, "min_piece"_a, "cap"_a);
  m.def("cap_split", &cap_split_py, "v"_a.noconvert(), "vpiece"_a.noconvert(), "ptree"_a.noconvert(),
        "ppar"_a.noconvert(), "cap"_a);
}
