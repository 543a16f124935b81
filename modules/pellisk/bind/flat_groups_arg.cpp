/*
 * Takes a mapping of flat arrays apart into one view of raw pointers and row counts. The
 * constructor fetches each array through take, which checks it, stores a reference in taken_ and
 * returns its data pointer. The row counts are then read back from taken_ by key, compared, and
 * put into the view. check_flat_groups runs last, because it gets the finished view with its
 * counts.
 */
#include "flat_groups_arg.hpp"

#include <algorithm>

#include "common/argument_error.hpp"
#include "array_arg.hpp"

namespace pellisk::bind {

template <class T>
const T* FlatGroupsArg::take(const py::object& flat, const char* key, int ndim, py::ssize_t columns) {
  const py::object value = flat[key];
  const CArray<T> array = checked_array<T>(value, key, ndim);
  // `columns` counts only for two-dimensional arrays; one-dimensional callers leave it at 0.
  if (ndim == 2 && array.shape(1) != columns) {
    lumivex::throw_expected(std::string(key) + " の列数", std::to_string(columns),
                            std::to_string(array.shape(1)));
  }
  // This reference keeps the returned pointer valid, even if the mapping later drops or replaces
  // the array.
  taken_.push_back({key, array});
  return array.data();
}

// `key` must already have gone through take; the search result is dereferenced without a check for
// the end.
py::ssize_t FlatGroupsArg::rows_of(const char* key) const {
  return std::find_if(taken_.begin(), taken_.end(), [&](const Taken& t) { return t.key == key; })
      ->array.shape(0);
}

// Every per-operation array must have as many rows as o_type.
void FlatGroupsArg::check_rows(const char* key, py::ssize_t rows) const {
  if (rows_of(key) != rows) {
    lumivex::throw_expected(std::string(key) + " の行数", std::to_string(rows) + " (o_type と同じ)",
                            std::to_string(rows_of(key)));
  }
}

FlatGroupsArg::FlatGroupsArg(const py::object& flat) {
  FlatGroupsView& v = view_;
  v.ngroups = to_int32(flat["ngroups"], "ngroups");
  v.g_target = take<std::int32_t>(flat, "g_target", 1);
  v.g_start = take<std::int32_t>(flat, "g_start", 1);
  v.g_count = take<std::int32_t>(flat, "g_count", 1);
  v.o_type = take<std::int32_t>(flat, "o_type", 1);
  v.o_pstart = take<std::int32_t>(flat, "o_pstart", 1);
  v.o_pn = take<std::int32_t>(flat, "o_pn", 1);
  v.o_hasnear = take<std::int32_t>(flat, "o_hasnear", 1);
  v.o_hasfar = take<std::int32_t>(flat, "o_hasfar", 1);
  v.o_hasimin = take<std::int32_t>(flat, "o_hasimin", 1);
  v.o_hasimax = take<std::int32_t>(flat, "o_hasimax", 1);
  v.o_hasclip = take<std::int32_t>(flat, "o_hasclip", 1);
  v.o_view = take<double>(flat, "o_view", 2, MATRIX_COLUMNS);
  v.o_proj = take<double>(flat, "o_proj", 2, MATRIX_COLUMNS);
  v.o_bb = take<double>(flat, "o_bb", 2, BOX_COLUMNS);
  v.poly_xy = take<double>(flat, "poly_xy", 2, VERTEX_COLUMNS);
  v.o_clip = take<double>(flat, "o_clip", 2, MATRIX_COLUMNS);
  v.o_w = take<double>(flat, "o_w", 1);
  v.o_h = take<double>(flat, "o_h", 1);
  v.o_near = take<double>(flat, "o_near", 1);
  v.o_far = take<double>(flat, "o_far", 1);
  v.o_imin = take<double>(flat, "o_imin", 1);
  v.o_imax = take<double>(flat, "o_imax", 1);
  v.o_excl = take<std::uint8_t>(flat, "o_excl", 2, CLASS_COLUMNS);

  // The three group arrays may differ in length; the shortest counts, so lengths 5, 5 and 4 give 4
  // group rows.
  v.group_rows = std::min({rows_of("g_target"), rows_of("g_start"), rows_of("g_count")});
  v.op_rows = rows_of("o_type");
  // poly_xy is left out because it has a row count of its own, poly_rows.
  for (const char* key : {"o_pstart", "o_pn", "o_hasnear", "o_hasfar", "o_hasimin", "o_hasimax",
                          "o_hasclip", "o_view", "o_proj", "o_bb", "o_clip", "o_w", "o_h", "o_near",
                          "o_far", "o_imin", "o_imax", "o_excl"}) {
    check_rows(key, v.op_rows);
  }
  v.poly_rows = rows_of("poly_xy");
  check_flat_groups(v);
}

}  // namespace pellisk::bind
