/*
 * Turns voxel centroids into a neighbour graph and answers connectivity questions on it.
 * grid_edges packs cells into integer keys and finds touching cells by binary search. Its edge
 * list feeds components, which labels connected sets, and compressed_adjacency, whose arrays grow
 * walks breadth first from labelled seeds. The functions share no mutable state, and those taking
 * a graph validate node numbers before using them as indices. Results are numbered by node order,
 * not by thread timing.
 */
#include "voxel_graph.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <parallel/algorithm>
#include <string>
#include <utility>

#include "common/argument_error.hpp"

namespace segment {
namespace {

// x fills the highest bits, so keys sort by x, then y, then z. ky and kz must lie within KEY_BITS
// bits, or they would spill into the next field.
constexpr std::int64_t pack(std::int64_t kx, std::int64_t ky, std::int64_t kz) {
  return (kx << (2 * KEY_BITS)) | (ky << KEY_BITS) | kz;
}

// The 13 offsets lexicographically greater than (0, 0, 0), dx outermost, dz innermost.
constexpr std::array<std::int64_t, 13> forward_offsets() {
  std::array<std::int64_t, 13> out{};
  std::size_t k = 0;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dz = -1; dz <= 1; ++dz) {
        // Of two opposite offsets only one passes, so a pair of neighbouring cells is found from
        // one side and yields one edge.
        const bool forward = dx > 0 || (dx == 0 && (dy > 0 || (dy == 0 && dz > 0)));
        // The difference between two packed keys: (0, 1, -1) gives 2^21 - 1, which raises y by one
        // and lowers z by one when added. The shifts 42 and 21 must agree with those in pack.
        if (forward) out[k++] = dx * (std::int64_t{1} << 42) + dy * (std::int64_t{1} << 21) + dz;
      }
    }
  }
  return out;
}

constexpr auto OFFSETS = forward_offsets();

void check_nodes(std::span<const std::int64_t> ids, std::int64_t n, const char* what) {
  for (const std::int64_t id : ids) {
    if (id < 0 || id >= n) {
      lumivex::throw_expected(what, "0 以上 " + std::to_string(n) + " 未満の節点番号",
                              std::to_string(id));
    }
  }
}

void check_edges(std::int64_t n, std::span<const std::int64_t> a, std::span<const std::int64_t> b,
                 std::span<const std::uint8_t> keep) {
  check_edge_list(n, a, b);
  // An empty `keep` means that every edge counts.
  if (!keep.empty() && keep.size() != a.size()) {
    lumivex::throw_expected("keep の長さ", std::to_string(a.size()) + " (A と同じ)", std::to_string(keep.size()));
  }
}

}  // namespace

void check_edge_list(std::int64_t n, std::span<const std::int64_t> a, std::span<const std::int64_t> b) {
  if (n < 0) lumivex::throw_expected("n", "0 以上", std::to_string(n));
  if (a.size() != b.size()) {
    lumivex::throw_expected("B の長さ", std::to_string(a.size()) + " (A と同じ)", std::to_string(b.size()));
  }
  // Node checks come after the length check; `what` names the argument in the message.
  check_nodes(a, n, "A");
  check_nodes(b, n, "B");
}

std::int64_t voxel_cell(double c, double voxel) {
  // floor rounds down below zero as well: -0.2 at voxel size 0.5 lies in cell -1, where a plain
  // cast would give 0 and merge it with the cell above.
  return static_cast<std::int64_t>(std::floor(c / voxel));
}

std::vector<std::int64_t> voxel_keys(std::span<const double> v, double voxel) {
  const std::size_t n = v.size() / 3;
  std::vector<std::int64_t> keys(n);
#pragma omp parallel for schedule(static)
  for (std::size_t i = 0; i < n; ++i) {
    // KEY_MARGIN shifts all cells alike, so the difference between two keys, and with it OFFSETS,
    // is unaffected.
    keys[i] = pack(voxel_cell(v[3 * i], voxel) + KEY_MARGIN, voxel_cell(v[3 * i + 1], voxel) + KEY_MARGIN,
                   voxel_cell(v[3 * i + 2], voxel) + KEY_MARGIN);
  }
  return keys;
}

Edges grid_edges(std::span<const double> v, double voxel) {
  // Nodes should have a cell of their own, since a lookup returns a single node per key.
  const std::vector<std::int64_t> key = voxel_keys(v, voxel);
  const std::size_t n = key.size();
  std::vector<std::int64_t> order(n);
  std::iota(order.begin(), order.end(), std::int64_t{0});
  __gnu_parallel::sort(order.begin(), order.end(),
                       [&key](std::int64_t l, std::int64_t r) { return key[l] < key[r]; });
  std::vector<std::int64_t> sorted(n);
  // A sorted copy of the keys lets the search run over one contiguous array; `order` maps a hit
  // back to its node.
  for (std::size_t i = 0; i < n; ++i) sorted[i] = key[order[i]];

  // Two passes over fixed blocks: count the hits of every (offset, block), then write each
  // straight to its place. The output is grouped by offset, then ascending by node, and never
  // depends on the thread count; nothing is held twice.
  constexpr std::size_t BLOCK = 1 << 14;
  // Rounded up: 20000 nodes make two blocks, the second holding 3616. Without nodes there are no
  // blocks and the result is empty.
  const std::size_t blocks = (n + BLOCK - 1) / BLOCK;
  const std::size_t slots = OFFSETS.size() * blocks;
  std::vector<std::size_t> start(slots + 1, 0);
  const auto neighbour = [&](std::size_t i, std::size_t o) -> std::int64_t {
    const std::int64_t q = key[i] + OFFSETS[o];
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), q);
    return it != sorted.end() && *it == q ? order[static_cast<std::size_t>(it - sorted.begin())] : -1;
  };
  Edges edges;
#pragma omp parallel
  {
#pragma omp for schedule(dynamic, 1)
    for (std::size_t blk = 0; blk < blocks; ++blk) {
      const std::size_t end = std::min(n, (blk + 1) * BLOCK);
      for (std::size_t o = 0; o < OFFSETS.size(); ++o) {
        std::size_t hits = 0;
        for (std::size_t i = blk * BLOCK; i < end; ++i) hits += neighbour(i, o) >= 0;
        // Stored one slot late, so that the running sum turns counts into start positions. With
        // two blocks, the count for offset 1 and block 0 goes to slot 3, and its output later
        // begins at start[2].
        start[o * blocks + blk + 1] = hits;
      }
    }
#pragma omp single
    {
      // One thread sums and allocates. The loop before and this block both end in a barrier, so
      // the counts are complete here and the arrays have their final size before the writing
      // starts.
      std::partial_sum(start.begin(), start.end(), start.begin());
      edges.a.resize(start.back());
      edges.b.resize(start.back());
    }
#pragma omp for schedule(dynamic, 1)
    for (std::size_t blk = 0; blk < blocks; ++blk) {
      const std::size_t end = std::min(n, (blk + 1) * BLOCK);
      for (std::size_t o = 0; o < OFFSETS.size(); ++o) {
        // The ranges of different blocks and offsets do not overlap, so threads write without
        // locking. The repeated lookups give the same hits as the counting pass and fill each
        // range exactly.
        std::size_t at = start[o * blocks + blk];
        for (std::size_t i = blk * BLOCK; i < end; ++i) {
          const std::int64_t j = neighbour(i, o);
          if (j < 0) continue;
          edges.a[at] = static_cast<std::int64_t>(i);
          edges.b[at++] = j;
        }
      }
    }
  }
  return edges;
}

std::vector<std::int64_t> components(std::int64_t n, std::span<const std::int64_t> a,
                                     std::span<const std::int64_t> b, std::span<const std::uint8_t> keep) {
  check_edges(n, a, b, keep);
  // Union-find whose root is always the smallest node of its set.
  std::vector<std::int64_t> parent(static_cast<std::size_t>(n));
  std::iota(parent.begin(), parent.end(), std::int64_t{0});
  const auto find = [&parent](std::int64_t x) {
    std::int64_t root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) x = std::exchange(parent[x], root);
    return root;
  };
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!keep.empty() && !keep[k]) continue;
    const std::int64_t ra = find(a[k]);
    const std::int64_t rb = find(b[k]);
    // The larger root goes below the smaller one, which keeps the smallest node as root. Equal
    // roots are already joined and need nothing.
    if (ra < rb) parent[rb] = ra;
    if (rb < ra) parent[ra] = rb;
  }
  std::vector<std::int64_t> label(static_cast<std::size_t>(n));
  std::int64_t next = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t root = find(i);
    // The root is never larger than i, so its label is already set. Five nodes with the single
    // edge 1-3 get the labels 0, 1, 2, 1, 3.
    label[i] = root == i ? next++ : label[root];
  }
  return label;
}

Adjacency compressed_adjacency(std::int64_t n, std::span<const std::int64_t> a,
                               std::span<const std::int64_t> b, std::span<const std::uint8_t> keep) {
  check_edges(n, a, b, keep);
  const auto kept = [&keep](std::size_t k) { return keep.empty() || keep[k]; };
  Adjacency adj;
  adj.indptr.assign(static_cast<std::size_t>(n) + 1, 0);
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!kept(k)) continue;
    // Counted one place further on, so the running sum leaves the start of node i in indptr[i] and
    // its end in indptr[i + 1].
    ++adj.indptr[a[k] + 1];
    ++adj.indptr[b[k] + 1];
  }
  std::partial_sum(adj.indptr.begin(), adj.indptr.end(), adj.indptr.begin());
  adj.nbr.resize(static_cast<std::size_t>(adj.indptr.back()));
  // The next free place of each node; a copy, because indptr itself must keep the starts.
  std::vector<std::int64_t> fill(adj.indptr.begin(), adj.indptr.end() - 1);
  // Each edge is entered in both directions. With three nodes and the edges 0-1 and 0-2, indptr is
  // 0, 2, 3, 4 and nbr is 1, 2, 0, 0.
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (kept(k)) adj.nbr[fill[a[k]]++] = b[k];
  }
  for (std::size_t k = 0; k < b.size(); ++k) {
    if (kept(k)) adj.nbr[fill[b[k]]++] = a[k];
  }
  return adj;
}

Growth grow(std::int64_t n, std::span<const std::int64_t> indptr, std::span<const std::int64_t> nbr,
            std::span<const std::int64_t> seeds, std::span<const std::int64_t> seed_lab) {
  if (n < 0) lumivex::throw_expected("n", "0 以上", std::to_string(n));
  if (indptr.size() != static_cast<std::size_t>(n) + 1) {
    lumivex::throw_expected("indptr の長さ", std::to_string(n + 1), std::to_string(indptr.size()));
  }
  if (seeds.size() != seed_lab.size()) {
    lumivex::throw_expected("seed_lab の長さ", std::to_string(seeds.size()) + " (seeds と同じ)",
                            std::to_string(seed_lab.size()));
  }
  // Establishes that each range is ordered and lies within nbr, which the growth loop relies on
  // without further checks.
  for (std::size_t i = 0; i + 1 < indptr.size(); ++i) {
    if (indptr[i] < 0 || indptr[i] > indptr[i + 1] || static_cast<std::size_t>(indptr[i + 1]) > nbr.size()) {
      lumivex::throw_expected("indptr", "nbr に収まる非減少の列", "範囲外の値");
    }
  }
  check_nodes(nbr, n, "nbr");
  check_nodes(seeds, n, "seeds");
  // Negative labels are refused because -1 marks an unreached node.
  for (const std::int64_t label : seed_lab) {
    if (label < 0) lumivex::throw_expected("seed_lab", "0 以上のラベル", std::to_string(label));
  }

  Growth g;
  g.lab.assign(static_cast<std::size_t>(n), -1);
  g.par.assign(static_cast<std::size_t>(n), -1);
  g.dist.assign(static_cast<std::size_t>(n), -1);
  for (std::size_t s = 0; s < seeds.size(); ++s) {
    // If a node is given as a seed twice, its last label stands.
    g.lab[seeds[s]] = seed_lab[s];
    g.dist[seeds[s]] = 0;
  }
  // Offers of the current step: the best source per target (smallest label, first in
  // frontier order on equal labels); labels are set only after the whole frontier is seen.
  std::vector<std::int64_t> offer(static_cast<std::size_t>(n), -1);
  std::vector<std::int64_t> frontier(seeds.begin(), seeds.end());
  std::vector<std::int64_t> reached;
  // Each turn handles one hop. A node enters the frontier when it is labelled, so the loop ends
  // once no unlabelled neighbour is left.
  for (std::int64_t step = 1; !frontier.empty(); ++step) {
    reached.clear();
    for (const std::int64_t s : frontier) {
      for (std::int64_t k = indptr[s]; k < indptr[s + 1]; ++k) {
        const std::int64_t t = nbr[k];
        // Labelled in an earlier step, hence at no greater distance; it is not taken over, even by
        // a smaller label.
        if (g.lab[t] >= 0) continue;
        if (offer[t] < 0) {
          // The first offer also records the target, so it appears in `reached` once however many
          // sources touch it.
          offer[t] = s;
          reached.push_back(t);
        } else if (g.lab[s] < g.lab[offer[t]]) {
          // A target next to node 4 with label 2 and node 9 with label 0 takes node 9 as its
          // source.
          offer[t] = s;
        }
      }
    }
    // Ascending order makes the next tie go to the smallest source node, whatever order the
    // neighbours were listed in. In the first step the order of `seeds` decides.
    std::sort(reached.begin(), reached.end());
    for (const std::int64_t t : reached) {
      // The source was labelled in an earlier step, so its label is final and the order of this
      // loop does not matter.
      g.lab[t] = g.lab[offer[t]];
      g.par[t] = offer[t];
      g.dist[t] = step;
      offer[t] = -1;
    }
    frontier.swap(reached);
  }
  return g;
}

}  // namespace segment
