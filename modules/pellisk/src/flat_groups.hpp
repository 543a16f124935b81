// A read-only view of a flattened edit log: one row per group, one row per
// operation, the polygon vertices of every lasso concatenated.
#pragma once

#include <cstdint>

namespace pellisk {

inline constexpr int MATRIX_COLUMNS = 16;
inline constexpr int BOX_COLUMNS = 4;
inline constexpr int VERTEX_COLUMNS = 2;
inline constexpr int CLASS_COLUMNS = 256;

struct FlatGroupsView {
  std::int32_t ngroups = 0;
  const std::int32_t* g_target = nullptr;
  const std::int32_t* g_start = nullptr;
  const std::int32_t* g_count = nullptr;
  const std::int32_t* o_type = nullptr;
  const double* o_view = nullptr;  // MATRIX_COLUMNS per row, column-major
  const double* o_proj = nullptr;  // MATRIX_COLUMNS per row, column-major
  const double* o_w = nullptr;
  const double* o_h = nullptr;
  const double* o_bb = nullptr;  // min x, max x, min y, max y
  const std::int32_t* o_pstart = nullptr;
  const std::int32_t* o_pn = nullptr;
  const double* poly_xy = nullptr;  // VERTEX_COLUMNS per row
  const std::int32_t* o_hasnear = nullptr;
  const double* o_near = nullptr;
  const std::int32_t* o_hasfar = nullptr;
  const double* o_far = nullptr;
  const std::int32_t* o_hasimin = nullptr;
  const double* o_imin = nullptr;
  const std::int32_t* o_hasimax = nullptr;
  const double* o_imax = nullptr;
  const std::int32_t* o_hasclip = nullptr;
  const double* o_clip = nullptr;  // MATRIX_COLUMNS per row, column-major
  const std::uint8_t* o_excl = nullptr;  // CLASS_COLUMNS per row

  // Rows actually present behind the pointers; the index check bounds against them.
  std::int64_t group_rows = 0;
  std::int64_t op_rows = 0;
  std::int64_t poly_rows = 0;
};

// Throws std::invalid_argument unless every index the evaluator follows stays
// inside the arrays: ngroups within the group rows, every group's operation range
// within the operation rows, every polygon within the vertex rows, and every
// target a class code 0 to 255 (the evaluator uses the class as a column).
void check_flat_groups(const FlatGroupsView& flat);

}  // namespace pellisk
