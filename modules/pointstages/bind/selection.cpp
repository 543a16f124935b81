// The points a filter takes, narrowed by their coordinates and returns, and moved between the structured point array and the filter cores: the
// taken values of strided fields gathered into contiguous columns, and the cores' flags written
// back as classes. Chunks in a fixed order, so the result is the same on any team.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "common/argument_error.hpp"
#include "common/team_size.hpp"
#include "grid/raster.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace pointstages::bind {
namespace {

using Mask = py::array_t<bool, py::array::c_style>;
using Flags = py::array_t<std::uint8_t, py::array::c_style>;

// Threads for a pass over the point records: such passes wait on memory, which a few threads
// keep busy; more would only add threads to wait for on a busy machine.
int memory_team(std::int64_t n) { return std::min(lumivex::team_size(0, static_cast<std::size_t>(n)), 4); }

// Fixed chunks of the point range: their first points and how many points each takes.
struct Chunks {
  static constexpr std::int64_t COUNT = 256;
  std::int64_t n;
  std::vector<std::int64_t> before;  // taken points before each chunk (COUNT + 1 entries)

  int team;  // small arrays stay on one thread

  Chunks(const bool* take, std::int64_t size)
      : n(size), before(COUNT + 1, 0), team(memory_team(size)) {
#pragma omp parallel for num_threads(team) schedule(static)
    for (std::int64_t c = 0; c < COUNT; ++c) {
      std::int64_t k = 0;
      for (std::int64_t i = first(c); i < first(c + 1); ++i) k += take[i];
      before[static_cast<std::size_t>(c + 1)] = k;
    }
    for (std::size_t c = 1; c <= COUNT; ++c) before[c] += before[c - 1];
  }
  std::int64_t first(std::int64_t c) const { return n * c / COUNT; }
  std::int64_t taken() const { return before.back(); }
};

void require_field(const py::array& a, std::int64_t n, const char* what) {
  if (a.ndim() != 1 || a.shape(0) != n) {
    lumivex::throw_expected(std::string(what) + " の形", "(" + std::to_string(n) + ",)",
                            a.ndim() == 1 ? "(" + std::to_string(a.shape(0)) + ",)" : std::to_string(a.ndim()) + " 次元");
  }
}

// The values of three float64 fields (any stride) where `take` is set, as contiguous columns.
py::tuple taken_columns(const py::array_t<double>& x, const py::array_t<double>& y, const py::array_t<double>& z,
                        const Mask& take) {
  const std::int64_t n = take.ndim() == 1 ? take.shape(0) : -1;
  require_field(take, n, "take");
  const py::array_t<double>* in[3] = {&x, &y, &z};
  const char* names[3] = {"x", "y", "z"};
  const char* src[3];
  py::ssize_t stride[3];
  for (int a = 0; a < 3; ++a) {
    require_field(*in[a], n, names[a]);
    src[a] = reinterpret_cast<const char*>(in[a]->data());
    stride[a] = in[a]->strides(0);
  }
  const bool* t = take.data();
  std::optional<Chunks> chunks;
  {
    py::gil_scoped_release release;
    chunks.emplace(t, n);
  }
  py::array_t<double> out[3] = {py::array_t<double>(chunks->taken()), py::array_t<double>(chunks->taken()),
                                py::array_t<double>(chunks->taken())};
  double* dst[3] = {out[0].mutable_data(), out[1].mutable_data(), out[2].mutable_data()};
  {
    py::gil_scoped_release release;
#pragma omp parallel for num_threads(chunks->team) schedule(static)
    for (std::int64_t c = 0; c < Chunks::COUNT; ++c) {
      std::int64_t j = chunks->before[static_cast<std::size_t>(c)];
      for (std::int64_t i = chunks->first(c); i < chunks->first(c + 1); ++i) {
        if (!t[i]) continue;
        for (int a = 0; a < 3; ++a) std::memcpy(dst[a] + j, src[a] + i * stride[a], sizeof(double));
        ++j;
      }
    }
  }
  return py::make_tuple(out[0], out[1], out[2]);
}

// Classes of the points taken (a uint8 field, any stride): `hit` where their flag is set,
// `miss` (when given) where it is not; other points keep theirs.
void mark_taken(py::array_t<std::uint8_t> cls, const Mask& take, const Flags& flags, std::uint8_t hit,
                std::optional<std::uint8_t> miss) {
  const std::int64_t n = take.ndim() == 1 ? take.shape(0) : -1;
  require_field(take, n, "take");
  require_field(cls, n, "Classification");
  if (!cls.writeable()) throw py::value_error("Classification is read-only");
  auto* dst = reinterpret_cast<char*>(cls.mutable_data());
  const py::ssize_t stride = cls.strides(0);
  const bool* t = take.data();
  const std::uint8_t* f = flags.data();
  const std::int64_t m = flags.ndim() == 1 ? flags.shape(0) : -1;
  py::gil_scoped_release release;
  const Chunks chunks(t, n);
  if (chunks.taken() != m) lumivex::throw_expected("flags の長さ", std::to_string(chunks.taken()), std::to_string(m));
#pragma omp parallel for num_threads(chunks.team) schedule(static)
  for (std::int64_t c = 0; c < Chunks::COUNT; ++c) {
    std::int64_t j = chunks.before[static_cast<std::size_t>(c)];
    for (std::int64_t i = chunks.first(c); i < chunks.first(c + 1); ++i) {
      if (!t[i]) continue;
      if (f[j]) {
        dst[i * stride] = static_cast<char>(hit);
      } else if (miss) {
        dst[i * stride] = static_cast<char>(*miss);
      }
      ++j;
    }
  }
}

// Mutable flat view of a bool mask, checked.
bool* mask_data(Mask& take, std::int64_t n) {
  require_field(take, n, "take");
  if (!take.writeable()) throw py::value_error("take is read-only");
  return take.mutable_data();
}

template <class T>
T field_at(const char* base, py::ssize_t stride, std::int64_t i) {
  T v;
  std::memcpy(&v, base + i * stride, sizeof(T));
  return v;
}

// Narrows `take`, in place, to the points with finite coordinates and, given the return fields
// (`number`, `count`), to those whose returns are of the kinds set, unless the numbers cannot
// tell: a point otherwise taken with a return number or a number of returns of 0, or a return
// number above its number of returns (then every return stays). One pass over the records.
void narrow_taken(const py::array_t<double>& x, const py::array_t<double>& y, const py::array_t<double>& z,
                  const std::optional<py::array_t<std::uint8_t>>& number,
                  const std::optional<py::array_t<std::uint8_t>>& count, Mask take, bool first, bool intermediate,
                  bool last, bool only) {
  const std::int64_t n = take.ndim() == 1 ? take.shape(0) : -1;
  bool* t = mask_data(take, n);
  require_field(x, n, "x"), require_field(y, n, "y"), require_field(z, n, "z");
  const char* base[3] = {reinterpret_cast<const char*>(x.data()), reinterpret_cast<const char*>(y.data()),
                         reinterpret_cast<const char*>(z.data())};
  const py::ssize_t stride[3] = {x.strides(0), y.strides(0), z.strides(0)};
  const bool returns = number && count;
  if (returns) require_field(*number, n, "ReturnNumber"), require_field(*count, n, "NumberOfReturns");
  const char* rn = returns ? reinterpret_cast<const char*>(number->data()) : nullptr;
  const char* nr = returns ? reinterpret_cast<const char*>(count->data()) : nullptr;
  const py::ssize_t rs = returns ? number->strides(0) : 0, ns = returns ? count->strides(0) : 0;
  py::gil_scoped_release release;
  std::vector<std::uint8_t> kind(returns ? static_cast<std::size_t>(n) : 0);
  bool unclear = false;
#pragma omp parallel num_threads(memory_team(n))
  {
#pragma omp for schedule(static) reduction(|| : unclear)
    for (std::int64_t i = 0; i < n; ++i) {
      bool keep = t[i];
      for (int a = 0; a < 3; ++a) keep = keep && std::isfinite(field_at<double>(base[a], stride[a], i));
      t[i] = keep;
      if (!returns) continue;
      const auto r = field_at<std::uint8_t>(rn, rs, i), c = field_at<std::uint8_t>(nr, ns, i);
      unclear = unclear || (keep && (r == 0 || c == 0 || r > c));
      kind[static_cast<std::size_t>(i)] = (first && r == 1 && c > 1) || (intermediate && r > 1 && r < c) ||
                                          (last && r == c && c > 1) || (only && c == 1);
    }
    if (returns && !unclear) {
#pragma omp for schedule(static)
      for (std::int64_t i = 0; i < n; ++i) t[i] = t[i] && kind[static_cast<std::size_t>(i)];
    }
  }
}

}  // namespace

void bind_selection(py::module_& m) {
  m.def("narrow_taken", &narrow_taken, "x"_a.noconvert(), "y"_a.noconvert(), "z"_a.noconvert(),
        "number"_a.noconvert().none(true), "count"_a.noconvert().none(true), "take"_a.noconvert(), "first"_a,
        "intermediate"_a, "last"_a, "only"_a,
        "Narrows take, in place, to finite coordinates and the return kinds set (when the numbers can tell).");
  m.def("taken_columns", &taken_columns, "x"_a.noconvert(), "y"_a.noconvert(), "z"_a.noconvert(),
        "take"_a.noconvert(), "The x, y and z where take is set, as contiguous float64 columns.");
  m.def("mark_taken", &mark_taken, "cls"_a.noconvert(), "take"_a.noconvert(), "flags"_a.noconvert(), "hit"_a,
        "miss"_a = py::none(), "Classes of the points taken from their flags, in place.");
}

}  // namespace pointstages::bind
