/*
 * Checks the indices of a flattened edit log and throws at the first one that leads outside its
 * arrays. The group count comes first, because the loop over the groups reads that many rows.
 */
#include "flat_groups.hpp"

#include <string>

#include "common/argument_error.hpp"

namespace pellisk {

namespace {

std::string indexed(const char* name, std::int64_t i) {
  return std::string(name) + "[" + std::to_string(i) + "]";
}

// A row range [start, start + count) must lie inside [0, rows].
void check_range(std::int64_t i, const char* start_name, std::int64_t start, const char* count_name,
                 std::int64_t count, std::int64_t rows, const char* rows_name) {
  // The sum cannot overflow: the callers pass 32-bit values widened to 64 bits. With 5 rows, start
  // 3 and count 2 pass (3 + 2 = 5), count 3 fails; an empty range may start at 5.
  if (start >= 0 && count >= 0 && start + count <= rows) return;
  lumivex::throw_expected(indexed(start_name, i) + ", " + indexed(count_name, i),
                          "0 以上で合計 " + std::to_string(rows) + " (" + rows_name + ") 以下",
                          std::to_string(start) + ", " + std::to_string(count));
}

}  // namespace

void check_flat_groups(const FlatGroupsView& flat) {
  if (flat.ngroups < 0 || flat.ngroups > flat.group_rows) {
    lumivex::throw_expected("ngroups", "0〜" + std::to_string(flat.group_rows) + " (グループ配列の行数)",
                            std::to_string(flat.ngroups));
  }
  for (std::int64_t i = 0; i < flat.ngroups; ++i) {
    const std::int32_t target = flat.g_target[i];
    if (target < 0 || target >= CLASS_COLUMNS) {
      lumivex::throw_expected(indexed("g_target", i), "0〜255", std::to_string(target));
    }
    check_range(i, "g_start", flat.g_start[i], "g_count", flat.g_count[i], flat.op_rows,
                "操作の行数");
  }
  // Runs over all operation rows, including rows no group refers to, so a bad polygon there is
  // refused too.
  for (std::int64_t j = 0; j < flat.op_rows; ++j) {
    if (flat.o_pn[j] <= 0) continue;  // no polygon: its start is never read
    check_range(j, "o_pstart", flat.o_pstart[j], "o_pn", flat.o_pn[j], flat.poly_rows,
                "poly_xy の行数");
  }
}

}  // namespace pellisk
