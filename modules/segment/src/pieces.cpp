/*
 * Labels each voxel with a tree and then cuts the trees into a hierarchy of pieces. grow_trees
 * runs a breadth-first growth from the trunk seeds and numbers the leftovers as objects after the
 * trunks. build_pieces takes that result together with the edge list, forms and merges hop bands
 * in merged_pieces, and lets cap_split renumber the pieces in place where some are too large. The
 * edge list should be the same in both steps, because the piece parents are derived from the
 * breadth-first parents.
 */
#include "pieces.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

#include "common/argument_error.hpp"
#include "voxel_graph.hpp"

namespace segment {
namespace {

// One flag per edge: whether `keep` holds for its two ends.
template <class Keep>
std::vector<std::uint8_t> edge_mask(std::span<const std::int64_t> a, std::span<const std::int64_t> b, Keep keep) {
  // Reads `b` and the voxel arrays unchecked, so callers run check_edge_list before building a
  // mask.
  std::vector<std::uint8_t> mask(a.size());
  for (std::size_t k = 0; k < a.size(); ++k) mask[k] = keep(a[k], b[k]);
  return mask;
}

// Rank of each value among the distinct values of `values`, ascending; `distinct` receives them.
std::vector<std::int64_t> dense_rank(const std::vector<std::int64_t>& values, std::vector<std::int64_t>& distinct) {
  // For the values 7, 2, 7 `distinct` becomes 2, 7 and the ranks are 1, 0, 1.
  distinct = values;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::int64_t> rank(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    rank[k] = std::lower_bound(distinct.begin(), distinct.end(), values[k]) - distinct.begin();
  }
  return rank;
}

}  // namespace

TreeGrowth grow_trees(std::int64_t n, std::span<const std::int64_t> a, std::span<const std::int64_t> b,
                      std::span<const std::uint8_t> bad, const Trunks& trunks) {
  // Checked first because the mask below indexes `bad` by voxel number.
  if (bad.size() != static_cast<std::size_t>(n)) {
    lumivex::throw_expected("bad の長さ", std::to_string(n), std::to_string(bad.size()));
  }
  check_edge_list(n, a, b);
  // Declared outside the block so that the mask and the adjacency are freed before the components
  // are computed.
  Growth g;
  {
    const auto good = edge_mask(a, b, [&](std::int64_t x, std::int64_t y) { return !bad[x] && !bad[y]; });
    const Adjacency adj = compressed_adjacency(n, a, b, good);
    g = grow(n, adj.indptr, adj.nbr, trunks.seeds, trunks.seed_tree);
  }
  // `bad` plays no part here: a bad voxel blocks growth but still joins an object with its
  // unreached neighbours.
  const auto loose = edge_mask(a, b, [&](std::int64_t x, std::int64_t y) { return g.lab[x] < 0 && g.lab[y] < 0; });
  const std::vector<std::int64_t> comp = components(n, a, b, loose);

  TreeGrowth out;
  out.tree = std::move(g.lab);
  out.dist = std::move(g.dist);
  out.par = std::move(g.par);
  // Components are numbered by their smallest voxel, and a reached voxel is a component of its
  // own here: the unreached components, in ascending number, are the objects.
  std::vector<std::int64_t> object_of(static_cast<std::size_t>(n), -1);
  for (std::int64_t k = 0; k < n; ++k) {
    if (out.tree[k] >= 0) continue;
    // With three trunks the first object found becomes tree 3 and the next one tree 4.
    if (object_of[comp[k]] < 0) object_of[comp[k]] = out.objects++;
    out.tree[k] = trunks.count + object_of[comp[k]];
  }
  return out;
}

namespace {

// The pieces before the cap: hop bands split into connected parts, small pieces merged into
// their parents. Its working arrays (several words a voxel) are gone before the cap's own.
Pieces merged_pieces(std::span<const std::int64_t> a, std::span<const std::int64_t> b, const TreeGrowth& growth,
                     PieceSettings settings) {
  const std::size_t n = growth.tree.size();
  std::vector<std::int64_t> band(n);
  // With band_hops 10 a voxel at 23 hops falls in band 2, which spans hops 20 to 29. Unreached
  // voxels share band -1, so hop distance does not cut objects.
  for (std::size_t k = 0; k < n; ++k) band[k] = growth.dist[k] >= 0 ? growth.dist[k] / settings.band_hops : -1;
  const auto same = edge_mask(a, b, [&](std::int64_t x, std::int64_t y) {
    return growth.tree[x] == growth.tree[y] && band[x] == band[y];
  });
  const std::vector<std::int64_t> pc = components(static_cast<std::int64_t>(n), a, b, same);
  // Component numbers run from 0 without gaps, so the largest plus one is their count.
  const std::int64_t raw = pc.empty() ? 0 : *std::max_element(pc.begin(), pc.end()) + 1;

  // First voxel of each raw piece: fewest hops, then smallest voxel number.
  std::vector<std::int64_t> first(raw, -1);
  const auto hops = [&](std::int64_t k) { return growth.dist[k] >= 0 ? growth.dist[k] : UNREACHED_HOPS; };
  for (std::size_t k = 0; k < n; ++k) {
    std::int64_t& f = first[pc[k]];
    // The strict comparison keeps the smaller voxel number on equal hops, since voxels are visited
    // in ascending order.
    if (f < 0 || hops(static_cast<std::int64_t>(k)) < hops(f)) f = static_cast<std::int64_t>(k);
  }
  std::vector<std::int64_t> rawpar(raw, -1), size(raw, 0);
  for (std::int64_t p = 0; p < raw; ++p) {
    // The parent voxel is one hop nearer the trunk. Were it in the same piece, it would have been
    // the first voxel instead, so a piece is not its own parent and following parents cannot loop.
    if (growth.par[first[p]] >= 0) rawpar[p] = pc[growth.par[first[p]]];
  }
  for (const std::int64_t p : pc) ++size[p];

  std::vector<std::int64_t> root(raw);
  std::iota(root.begin(), root.end(), std::int64_t{0});
  // Each entry climbs on its own until it meets a piece that is large enough or has no parent.
  // `size` keeps the raw counts, so merged voxels do not add up: with min_piece 5, a piece of 3
  // below one of 4 below one of 50 ends in the piece of 50, and so does the piece of 4. A small
  // piece without a parent stays as it is.
  for (std::int64_t pass = 0; pass < MERGE_PASSES; ++pass) {
    bool moved = false;
    for (std::int64_t& r : root) {
      if (size[r] < settings.min_piece && rawpar[r] >= 0) {
        r = rawpar[r];
        moved = true;
      }
    }
    if (!moved) break;
  }

  Pieces out;
  out.raw = raw;
  std::vector<std::int64_t> roots;
  // Closes the gaps left by merged pieces while the surviving ones keep their relative order.
  const std::vector<std::int64_t> final_of = dense_rank(root, roots);
  out.vpiece.resize(n);
  for (std::size_t k = 0; k < n; ++k) out.vpiece[k] = final_of[pc[k]];
  out.ptree.assign(roots.size(), 0);
  // Repeated writes agree, because merging only follows parents and a grown voxel takes the tree
  // of its parent.
  for (std::size_t k = 0; k < n; ++k) out.ptree[out.vpiece[k]] = growth.tree[k];
  out.ppar.assign(roots.size(), -1);
  for (std::size_t k = 0; k < roots.size(); ++k) {
    // The raw parent may itself have been merged, so it is translated to the piece it ended in.
    if (rawpar[roots[k]] >= 0) out.ppar[k] = final_of[rawpar[roots[k]]];
  }
  return out;
}

}  // namespace

Pieces build_pieces(std::span<const double> v, std::span<const std::int64_t> a,
                    std::span<const std::int64_t> b, const TreeGrowth& growth, PieceSettings settings) {
  // Checked here because merged_pieces indexes its arrays by edge ends before any other check
  // runs.
  check_edge_list(static_cast<std::int64_t>(growth.tree.size()), a, b);
  Pieces out = merged_pieces(a, b, growth, settings);
  cap_split(v, out, settings.cap);
  return out;
}

void cap_split(std::span<const double> v, Pieces& pieces, double cap) {
  const std::size_t n = pieces.vpiece.size();
  const std::size_t np = pieces.ptree.size();
  constexpr double INF = std::numeric_limits<double>::infinity();
  // An inverted box, so the first voxel of a piece sets both bounds.
  std::vector<double> lo(3 * np, INF), hi(3 * np, -INF);
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t p = pieces.vpiece[k];
    for (int axis = 0; axis < 3; ++axis) {
      lo[3 * p + axis] = std::min(lo[3 * p + axis], v[3 * k + axis]);
      hi[3 * p + axis] = std::max(hi[3 * p + axis], v[3 * k + axis]);
    }
  }
  std::vector<std::uint8_t> big(np, 0);
  pieces.split = 0;
  for (std::size_t p = 0; p < np; ++p) {
    const double ext = std::max({hi[3 * p] - lo[3 * p], hi[3 * p + 1] - lo[3 * p + 1], hi[3 * p + 2] - lo[3 * p + 2]});
    // A piece exactly `cap` wide stays whole.
    big[p] = ext > cap;
    pieces.split += big[p];
  }
  // Nothing to cut: the existing numbering is left untouched.
  if (pieces.split == 0) return;

  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> pairs(n);  // piece, cell, voxel
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t p = pieces.vpiece[k];
    // Voxels of an uncut piece share this one value and therefore stay a single group after the
    // sort.
    std::int64_t cell = -1;
    if (big[p]) {
      // The grid is anchored at the coordinate origin, not at the piece: with cap 2 the point (5,
      // 3, 1) lies in cell (2, 1, 0). The y and z cells must fit 21 bits without a sign, or they
      // would run into the neighbouring field.
      const auto c = [&](int axis) { return static_cast<std::int64_t>(std::floor(v[3 * k + axis] / cap)); };
      cell = (c(0) << 42) | (c(1) << 21) | c(2);
    }
    pairs[k] = {p, cell, static_cast<std::int64_t>(k)};
  }
  // Sorting brings the voxels of one fragment together and orders fragments by old piece, then
  // cell, which fixes the new numbers.
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::int64_t> vpiece(n), first_new(np, -1), old_of;
  std::int64_t next = -1;
  for (std::size_t k = 0; k < n; ++k) {
    const auto [p, cell, voxel] = pairs[k];
    if (k == 0 || std::get<0>(pairs[k - 1]) != p || std::get<1>(pairs[k - 1]) != cell) {
      ++next;
      old_of.push_back(p);
      // If piece 0 stays whole and piece 1 is cut in three, the new numbers are 0 and 1 to 3, and
      // old piece 2 becomes 4.
      if (first_new[p] < 0) first_new[p] = next;
    }
    vpiece[voxel] = next;
  }
  std::vector<std::int64_t> ptree(old_of.size()), ppar(old_of.size(), -1);
  for (std::size_t q = 0; q < old_of.size(); ++q) {
    ptree[q] = pieces.ptree[old_of[q]];
    const std::int64_t parent = pieces.ppar[old_of[q]];
    // Children of a cut piece hang on its first fragment, whichever one they touch. The fragments
    // themselves take over the parent of the old piece and are not linked to each other.
    if (parent >= 0) ppar[q] = first_new[parent];
  }
  pieces.vpiece = std::move(vpiece);
  pieces.ptree = std::move(ptree);
  pieces.ppar = std::move(ppar);
}

}  // namespace segment
