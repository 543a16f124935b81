// Test fixtures: edit groups described as values, flattened into owned arrays the
// way the Python flatten lays them out, and viewed as a FlatGroupsView.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "flat_groups.hpp"

namespace pellisk::testing {

using Matrix = std::array<double, 16>;

// Values are stored column by column: the -1 at index 11 of PERSPECTIVE is column 2, row 3, which
// is what gives cw = -vz.
inline constexpr Matrix IDENTITY = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// A perspective camera looking down -z: cw = -vz, the depth in front of the camera.
inline constexpr Matrix PERSPECTIVE = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, -1, 0, 0, 0, 0};

// An unset optional flattens to flag 0 and value 0.0, so a bound of 0.0 stays distinct from no
// bound. An empty polygon leaves its box, start and count at zero.
struct Op {
  std::int32_t type = 0;
  Matrix view = IDENTITY;
  Matrix proj = IDENTITY;
  double width = 100.0;
  double height = 100.0;
  std::vector<std::pair<double, double>> polygon;
  std::optional<double> near, far, imin, imax;
  std::optional<Matrix> clip;
  // Each entry must be 0 to 255, because add_op uses it directly as an offset into the operation's
  // 256 bytes. Duplicates are harmless.
  std::vector<int> exclude;
};

struct Group {
  std::int32_t target = 64;
  std::vector<Op> ops;
};

class FlatGroupsData {
 public:
  explicit FlatGroupsData(const std::vector<Group>& groups) {
    // At least one row is allocated even without groups, so the arrays are never empty. The view
    // then has ngroups 0 and group_rows 1; the operation arrays follow the same rule.
    const std::size_t g_rows = std::max<std::size_t>(groups.size(), 1);
    std::size_t nops = 0;
    for (const Group& g : groups) nops += g.ops.size();
    const std::size_t o_rows = std::max<std::size_t>(nops, 1);
    g_target.assign(g_rows, 0);
    g_start.assign(g_rows, 0);
    g_count.assign(g_rows, 0);
    o_type.assign(o_rows, 0);
    o_view.assign(o_rows * 16, 0.0);
    o_proj.assign(o_rows * 16, 0.0);
    o_w.assign(o_rows, 0.0);
    o_h.assign(o_rows, 0.0);
    o_bb.assign(o_rows * 4, 0.0);
    o_pstart.assign(o_rows, 0);
    o_pn.assign(o_rows, 0);
    o_hasnear.assign(o_rows, 0);
    o_near.assign(o_rows, 0.0);
    o_hasfar.assign(o_rows, 0);
    o_far.assign(o_rows, 0.0);
    o_hasimin.assign(o_rows, 0);
    o_imin.assign(o_rows, 0.0);
    o_hasimax.assign(o_rows, 0);
    o_imax.assign(o_rows, 0.0);
    o_hasclip.assign(o_rows, 0);
    o_clip.assign(o_rows * 16, 0.0);
    o_excl.assign(o_rows * 256, 0);
    // The row number runs on across groups, so each group owns a consecutive range. Groups of 1
    // and 2 operations get g_start 0 and 1, g_count 1 and 2.
    std::int32_t r = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      g_target[i] = groups[i].target;
      g_start[i] = r;
      g_count[i] = static_cast<std::int32_t>(groups[i].ops.size());
      for (const Op& op : groups[i].ops) add_op(r++, op);
    }
    // This must follow the loop: a filler vertex added earlier would take vertex row 0 and count
    // in every later o_pstart.
    if (poly_xy.empty()) poly_xy.assign(2, 0.0);
    // Only the counts are stored here. The pointers are filled in by view(), so copying or moving
    // the object leaves none aimed at another object's vectors.
    view_.ngroups = static_cast<std::int32_t>(groups.size());
    view_.group_rows = static_cast<std::int64_t>(g_rows);
    view_.op_rows = static_cast<std::int64_t>(o_rows);
  }

  // Rebuilt on every call so that a test may edit the vectors first.
  FlatGroupsView view() {
    // The view borrows this object's vectors: it must not outlive the object, and resizing a
    // vector can leave its pointer dangling. An element changed in place after the call still
    // shows through the view.
    FlatGroupsView v = view_;
    v.g_target = g_target.data();
    v.g_start = g_start.data();
    v.g_count = g_count.data();
    v.o_type = o_type.data();
    v.o_view = o_view.data();
    v.o_proj = o_proj.data();
    v.o_w = o_w.data();
    v.o_h = o_h.data();
    v.o_bb = o_bb.data();
    v.o_pstart = o_pstart.data();
    v.o_pn = o_pn.data();
    v.poly_xy = poly_xy.data();
    v.o_hasnear = o_hasnear.data();
    v.o_near = o_near.data();
    v.o_hasfar = o_hasfar.data();
    v.o_far = o_far.data();
    v.o_hasimin = o_hasimin.data();
    v.o_imin = o_imin.data();
    v.o_hasimax = o_hasimax.data();
    v.o_imax = o_imax.data();
    v.o_hasclip = o_hasclip.data();
    v.o_clip = o_clip.data();
    v.o_excl = o_excl.data();
    // This is recomputed from the present size, two values per vertex, while group_rows and
    // op_rows keep their values from construction.
    v.poly_rows = static_cast<std::int64_t>(poly_xy.size() / 2);
    return v;
  }

  std::vector<std::int32_t> g_target, g_start, g_count, o_type, o_pstart, o_pn;
  std::vector<std::int32_t> o_hasnear, o_hasfar, o_hasimin, o_hasimax, o_hasclip;
  std::vector<double> o_view, o_proj, o_w, o_h, o_bb, poly_xy, o_near, o_far, o_imin, o_imax, o_clip;
  std::vector<std::uint8_t> o_excl;

 private:
  void add_op(std::int32_t r, const Op& op) {
    const auto row = static_cast<std::size_t>(r);
    o_type[row] = op.type;
    std::copy(op.view.begin(), op.view.end(), o_view.begin() + row * 16);
    std::copy(op.proj.begin(), op.proj.end(), o_proj.begin() + row * 16);
    o_w[row] = op.width;
    o_h[row] = op.height;
    if (!op.polygon.empty()) {
      // The box starts from the first vertex and is stored as min x, max x, min y, max y. Vertices
      // (0,0), (10,0), (0,10) give 0, 10, 0, 10.
      double minx = op.polygon[0].first, maxx = minx, miny = op.polygon[0].second, maxy = miny;
      for (const auto& [x, y] : op.polygon) {
        minx = std::min(minx, x);
        maxx = std::max(maxx, x);
        miny = std::min(miny, y);
        maxy = std::max(maxy, y);
        poly_xy.push_back(x);
        poly_xy.push_back(y);
      }
      o_bb[row * 4] = minx;
      o_bb[row * 4 + 1] = maxx;
      o_bb[row * 4 + 2] = miny;
      o_bb[row * 4 + 3] = maxy;
      o_pn[row] = static_cast<std::int32_t>(op.polygon.size());
      // The vertices are already appended, so the start is the total less this polygon's own
      // count. After a triangle, a square makes 7 vertices in all and starts at 7 - 4 = 3.
      o_pstart[row] = static_cast<std::int32_t>(poly_xy.size() / 2) - o_pn[row];
    }
    const auto bound = [row](const std::optional<double>& value, std::vector<std::int32_t>& flag,
                             std::vector<double>& column) {
      if (!value) return;
      flag[row] = 1;
      column[row] = *value;
    };
    bound(op.near, o_hasnear, o_near);
    bound(op.far, o_hasfar, o_far);
    bound(op.imin, o_hasimin, o_imin);
    bound(op.imax, o_hasimax, o_imax);
    if (op.clip) {
      o_hasclip[row] = 1;
      std::copy(op.clip->begin(), op.clip->end(), o_clip.begin() + row * 16);
    }
    for (int k : op.exclude) o_excl[row * 256 + static_cast<std::size_t>(k)] = 1;
  }

  FlatGroupsView view_;
};

}  // namespace pellisk::testing
