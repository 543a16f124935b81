#include "grid/inpaint.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "common/team_size.hpp"
#include "kdtree/columns.hpp"

namespace lumivex::grid {
namespace {

constexpr std::size_t NEAREST = 8;
// Candidates asked of the tree first: the eighth distance is shared by four or eight lattice
// cells, so a tie at the cut is the rule, and the whole tie has to be among the candidates.
constexpr std::size_t FIRST_ASK = 24;
// Half the side of the block of filled cells that hides its centre from every empty cell.
constexpr std::int64_t BLOCK = 2;
// Most filled cells a hole's row shares: inside a large hole of a dense raster the cells within
// reach run to thousands, and ranking them all for every cell of the row costs more than asking
// the tree cell by cell. Such a stretch of the row is not tried again before its reach ends.
constexpr std::size_t AROUND_MAX = 256;

// A filled cell as seen from the empty one: squared distance and offset in whole cells.
struct Near {
  std::int64_t d2, dr, dc;
  double z;
  bool operator<(const Near& o) const { return std::tie(d2, dr, dc) < std::tie(o.d2, o.dr, o.dc); }
};

// Every filled cell within `reach` (in cells) of the cell (row, col). A cell of that row
// `shift` columns on whose k-th nearest lies within reach - shift has all its nearest among
// them (the triangle inequality), ties at the k-th included.
struct Around {
  std::int64_t row = -1, col = 0, reach = 0;
  std::vector<Near> cells;  // offsets from (row, 0)

  bool serves(std::int64_t r, std::int64_t c) const { return r == row && c > col && c - col < reach; }
  bool holds(std::int64_t c, std::int64_t kth_d2) const {
    const std::int64_t left = reach - (c - col);
    return kth_d2 <= left * left;
  }
  // The cells as seen from column c of the row, the first k of them in order.
  void rank(std::int64_t c, std::size_t k, std::vector<Near>& near) const {
    near.clear();
    for (const Near& n : cells) {
      const std::int64_t dc = n.dc - c;
      near.push_back({n.dr * n.dr + dc * dc, n.dr, dc, n.z});
    }
    std::partial_sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(k), near.end());
  }
};

// The filled cells within a radius, as long as there are at most `cap` of them: the search
// stops at the first one more (`crowded`).
struct CappedRadius {
  double radius;
  std::size_t cap;
  std::vector<std::pair<std::uint32_t, double>>& found;
  bool crowded = false;

  std::size_t size() const { return found.size(); }
  bool full() const { return true; }
  double worstDist() const { return radius; }
  bool addPoint(double dist, std::uint32_t id) {
    if (dist >= radius) return true;
    if (found.size() == cap) return !(crowded = true);
    found.emplace_back(id, dist);
    return true;
  }
};

double mean_of_first(const std::vector<Near>& near, std::size_t k) {
  double sum = 0;
  for (std::size_t j = 0; j < k; ++j) sum += near[j].z;
  return sum / static_cast<double>(k);
}

}  // namespace

void inpaint_nearest(std::vector<double>& z, const Raster& raster, int threads) {
  // Filled cells that may be among an empty cell's nearest, and the empty cells, in row-major
  // order, each row's share counted first so that the rows are listed in parallel at their
  // places. A filled cell whose 5 × 5 block lies inside the raster and is filled throughout is
  // left out: every empty cell lies outside that block and has at least nine of its cells nearer
  // than the centre, so the centre is never among its eight. Dense rasters thus build their
  // tree of the cells around their holes alone.
  const std::int64_t rows = raster.rows, cols = raster.cols;
  std::vector<std::int64_t> filled_before(static_cast<std::size_t>(rows) + 1, 0);
  std::vector<std::int64_t> kept_before(static_cast<std::size_t>(rows) + 1, 0);
  std::vector<std::uint8_t> hole_along_row(z.size());  // an empty cell within two columns
  std::vector<double> cx, cy, cz;
  std::vector<std::int64_t> at;  // row-major index of each filled cell kept
  std::vector<std::int64_t> empty;
  const auto kept = [&](std::int64_t r, std::int64_t c) {
    if (r < BLOCK || r >= rows - BLOCK || c < BLOCK || c >= cols - BLOCK) return true;
    for (std::int64_t d = -BLOCK; d <= BLOCK; ++d) {
      if (hole_along_row[static_cast<std::size_t>((r + d) * cols + c)]) return true;
    }
    return false;
  };
#pragma omp parallel num_threads(team_size(threads, z.size()))
  {
#pragma omp for schedule(static)
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::size_t row = static_cast<std::size_t>(r * cols);
      std::int64_t last_empty = -(BLOCK + 1);
      for (std::int64_t c = 0; c < cols + BLOCK; ++c) {
        if (c < cols && std::isnan(z[row + static_cast<std::size_t>(c)])) last_empty = c;
        if (c >= BLOCK) hole_along_row[row + static_cast<std::size_t>(c - BLOCK)] = c - last_empty <= 2 * BLOCK;
      }
    }
#pragma omp for schedule(static)
    for (std::int64_t r = 0; r < rows; ++r) {
      std::int64_t filled = 0, keep = 0;
      for (std::int64_t c = 0; c < cols; ++c) {
        if (std::isnan(z[static_cast<std::size_t>(r * cols + c)])) continue;
        ++filled;
        keep += kept(r, c);
      }
      filled_before[static_cast<std::size_t>(r) + 1] = filled;
      kept_before[static_cast<std::size_t>(r) + 1] = keep;
    }
#pragma omp single
    {
      for (std::size_t r = 1; r < filled_before.size(); ++r) {
        filled_before[r] += filled_before[r - 1];
        kept_before[r] += kept_before[r - 1];
      }
      const auto kept_cells = static_cast<std::size_t>(kept_before.back());
      cx.resize(kept_cells), cy.resize(kept_cells), cz.resize(kept_cells), at.resize(kept_cells);
      empty.resize(z.size() - static_cast<std::size_t>(filled_before.back()));
    }
#pragma omp for schedule(static)
    for (std::int64_t r = 0; r < rows; ++r) {
      auto f = static_cast<std::size_t>(kept_before[static_cast<std::size_t>(r)]);
      auto e = static_cast<std::size_t>(r * cols - filled_before[static_cast<std::size_t>(r)]);
      for (std::int64_t c = 0; c < cols; ++c) {
        const std::size_t i = static_cast<std::size_t>(r * cols + c);
        if (std::isnan(z[i])) {
          empty[e++] = static_cast<std::int64_t>(i);
        } else if (kept(r, c)) {
          // Centres in cell units: the tree only proposes candidates, ranked below in integers.
          cx[f] = static_cast<double>(c), cy[f] = static_cast<double>(r), cz[f] = z[i];
          at[f] = static_cast<std::int64_t>(i);
          ++f;
        }
      }
    }
  }
  if (cz.empty() || empty.empty()) return;
  const kdtree::Columns<2> cells{{std::span<const double>(cx), std::span<const double>(cy)}};
  kdtree::Tree<2> tree(2, cells, nanoflann::KDTreeSingleIndexAdaptorParams(kdtree::LEAF_SIZE));
  const std::size_t k = std::min(NEAREST, cz.size());
  const auto m = static_cast<std::int64_t>(empty.size());
  // A query costs more inside a large hole than beside a lone empty cell: handed out in runs.
#pragma omp parallel num_threads(team_size(threads, empty.size(), 4096))
  {
    std::vector<std::uint32_t> ids;
    std::vector<double> d2;
    std::vector<Near> near;
    std::vector<std::pair<std::uint32_t, double>> found_around;
    std::array<std::int64_t, 2> crowded_until{-1, -1};  // (column, row): no sharing before it
    Around around;
    const auto rank = [&](std::span<const std::uint32_t> candidates, std::int64_t r, std::int64_t c) {
      near.clear();
      for (const std::uint32_t id : candidates) {
        const std::int64_t dr = at[id] / cols - r, dc = at[id] % cols - c;
        near.push_back({dr * dr + dc * dc, dr, dc, cz[id]});
      }
    };
#pragma omp for schedule(dynamic, 1024)
    for (std::int64_t e = 0; e < m; ++e) {
      const std::int64_t i = empty[static_cast<std::size_t>(e)];
      const std::int64_t r = i / cols, c = i % cols;
      if (around.serves(r, c)) {
        around.rank(c, k, near);
        if (around.holds(c, near[k - 1].d2)) {
          z[static_cast<std::size_t>(i)] = mean_of_first(near, k);
          continue;
        }
      }
      const std::array<double, 2> q{static_cast<double>(c), static_cast<double>(r)};
      for (std::size_t ask = std::min(FIRST_ASK, cz.size());; ask = std::min(2 * ask, cz.size())) {
        ids.resize(ask), d2.resize(ask);
        const std::size_t found = tree.knnSearch(q.data(), ask, ids.data(), d2.data());
        ids.resize(found);
        rank(ids, r, c);
        std::sort(near.begin(), near.end());
        // Done unless the tie at the k-th distance may go on beyond the candidates.
        if (found < ask || ask == cz.size() || near.back().d2 > near[k - 1].d2) break;
      }
      z[static_cast<std::size_t>(i)] = mean_of_first(near, k);
      // Inside a hole (the next cell of the row empty too), the filled cells around this one
      // serve the cells after it in the row as long as their nearest lie among them.
      if (e + 1 < m && empty[static_cast<std::size_t>(e) + 1] == i + 1 && c + 1 < cols) {
        const auto d = static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(near[k - 1].d2))));
        const std::int64_t reach = d + std::max<std::int64_t>(2, d / 2);
        // Unless this stretch of the row was found crowded a moment ago.
        const bool tried = r == crowded_until[1] && c < crowded_until[0];
        CappedRadius within{static_cast<double>(reach * reach) + 0.5, AROUND_MAX, found_around};
        found_around.clear();
        if (!tried) tree.findNeighbors(within, q.data(), nanoflann::SearchParams(32, 0, false));
        if (within.crowded) crowded_until = {c + reach, r};
        const bool shared = !tried && !within.crowded;
        around.row = shared ? r : -1, around.col = c, around.reach = reach;
        around.cells.clear();
        for (std::size_t j = 0; shared && j < found_around.size(); ++j) {
          const std::uint32_t id = found_around[j].first;
          around.cells.push_back({0, at[id] / cols - r, at[id] % cols, cz[id]});
        }
      }
    }
  }
}

}  // namespace lumivex::grid
