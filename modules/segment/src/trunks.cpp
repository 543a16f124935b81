/*
 * Finds trunks as connected clusters in a height slab and marks the low voxels that do not belong
 * to a trunk foot. find_trunks links the slab voxels into components, filters these by width, size
 * and support from above, and records seeds and boxes in Trunks. bad_voxels needs those boxes and
 * so runs afterwards. Both use ByX to look up voxels inside a rectangle.
 */
#include "trunks.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "voxel_graph.hpp"

namespace segment {
namespace {

// Points sorted by x, for counting those inside an axis-aligned box (bounds included).
struct ByX {
  std::vector<std::int64_t> ids;  // voxel numbers in x order
  std::vector<double> x;
  std::vector<double> y;

  // Coordinates are copied in sorted order, so entry k of `ids`, `x` and `y` describes the same
  // voxel.
  ByX(std::span<const double> v, std::vector<std::int64_t> voxels) : ids(std::move(voxels)) {
    std::stable_sort(ids.begin(), ids.end(),
                     [&v](std::int64_t l, std::int64_t r) { return v[3 * l] < v[3 * r]; });
    for (const std::int64_t k : ids) {
      x.push_back(v[3 * k]);
      y.push_back(v[3 * k + 1]);
    }
  }

  // Starts at the first x not below x0 and stops past x1, testing only y in between. `visit`
  // receives a position in the sorted arrays; `ids` turns it into a voxel number.
  template <class Visit>
  void inside(double x0, double x1, double y0, double y1, Visit visit) const {
    for (auto k = std::lower_bound(x.begin(), x.end(), x0) - x.begin();
         k < static_cast<std::ptrdiff_t>(x.size()) && x[k] <= x1; ++k) {
      if (y[k] >= y0 && y[k] <= y1) visit(k);
    }
  }
};

std::vector<std::int64_t> where(std::span<const double> h, auto keep) {
  std::vector<std::int64_t> ids;
  for (std::size_t k = 0; k < h.size(); ++k) {
    if (keep(h[k])) ids.push_back(static_cast<std::int64_t>(k));
  }
  return ids;
}

}  // namespace

Trunks find_trunks(std::span<const double> v, std::span<const double> h, double voxel,
                   std::int64_t trunk_min) {
  Trunks trunks;
  // Both bounds are exclusive: a voxel at exactly 1.6 counts as upper, not as slab.
  const std::vector<std::int64_t> slab = where(h, [](double z) { return z > TRUNK_Z_LOW && z < TRUNK_Z_HIGH; });
  if (slab.empty()) return trunks;
  // A compact copy, so edges and components below are numbered by slab position s; slab[s] leads
  // back to the voxel.
  std::vector<double> slab_v(3 * slab.size());
  for (std::size_t s = 0; s < slab.size(); ++s) {
    std::copy_n(v.begin() + 3 * slab[s], 3, slab_v.begin() + 3 * s);
  }
  const Edges edges = grid_edges(slab_v, voxel);
  const std::vector<std::int64_t> comp =
      components(static_cast<std::int64_t>(slab.size()), edges.a, edges.b);
  const std::int64_t k_comp = comp.empty() ? 0 : *std::max_element(comp.begin(), comp.end()) + 1;

  std::vector<std::int64_t> cnt(k_comp, 0);
  // Each component has at least one voxel, so these start values are always replaced.
  std::vector<double> mn_x(k_comp, 1e18), mn_y(k_comp, 1e18), mx_x(k_comp, -1e18), mx_y(k_comp, -1e18);
  for (std::size_t s = 0; s < slab.size(); ++s) {
    const std::int64_t c = comp[s];
    ++cnt[c];
    mn_x[c] = std::min(mn_x[c], slab_v[3 * s]);
    mx_x[c] = std::max(mx_x[c], slab_v[3 * s]);
    mn_y[c] = std::min(mn_y[c], slab_v[3 * s + 1]);
    mx_y[c] = std::max(mx_y[c], slab_v[3 * s + 1]);
  }
  const ByX upper(v, where(h, [](double z) { return z >= TRUNK_UP_Z_LOW && z < TRUNK_UP_Z_HIGH; }));

  std::vector<std::int64_t> tree_of(k_comp, -1);
  for (std::int64_t c = 0; c < k_comp; ++c) {
    const double ext = std::max(mx_x[c] - mn_x[c], mx_y[c] - mn_y[c]);
    if (!(ext <= TRUNK_MAX_W) || cnt[c] < trunk_min) continue;
    std::int64_t above = 0;
    // The box is widened by one voxel on each side, so a stem that leans slightly still finds its
    // continuation.
    upper.inside(mn_x[c] - voxel, mx_x[c] + voxel, mn_y[c] - voxel, mx_y[c] + voxel,
                 [&above](std::ptrdiff_t) { ++above; });
    // A component of 11 voxels needs 6 above it, as 5 is less than 5.5.
    if (static_cast<double>(above) < 0.5 * static_cast<double>(cnt[c])) continue;
    tree_of[c] = trunks.count++;
    // Appended in step with `count`, which puts the box of tree t at 4 * t.
    trunks.boxes.insert(trunks.boxes.end(), {mn_x[c], mx_x[c], mn_y[c], mx_y[c]});
  }
  for (std::size_t s = 0; s < slab.size(); ++s) {
    if (tree_of[comp[s]] < 0) continue;
    trunks.seeds.push_back(slab[s]);
    trunks.seed_tree.push_back(tree_of[comp[s]]);
  }
  return trunks;
}

std::vector<std::uint8_t> bad_voxels(std::span<const double> v, std::span<const double> h,
                                     const Trunks& trunks) {
  const std::vector<std::int64_t> low = where(h, [](double z) { return z < LOW_Z; });
  std::vector<std::uint8_t> bad(h.size(), 0);
  // All low voxels are marked first, then those around a foot are cleared. A box from x 2.0 to 2.4
  // clears low voxels from 1.8 to 2.6, if y fits too.
  for (const std::int64_t k : low) bad[k] = 1;
  const ByX feet(v, low);
  for (std::int64_t t = 0; t < trunks.count; ++t) {
    const double* box = &trunks.boxes[4 * t];
    feet.inside(box[0] - FOOT_PAD, box[1] + FOOT_PAD, box[2] - FOOT_PAD, box[3] + FOOT_PAD,
                [&](std::ptrdiff_t k) { bad[feet.ids[k]] = 0; });
  }
  return bad;
}

}  // namespace segment
