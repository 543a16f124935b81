#include "grid/inpaint.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <tuple>

#include "kdtree/columns.hpp"

namespace lumivex::grid {
namespace {

constexpr std::size_t NEAREST = 8;
// Candidates asked of the tree first: the eighth distance is shared by four or eight lattice
// cells, so a tie at the cut is the rule, and the whole tie has to be among the candidates.
constexpr std::size_t FIRST_ASK = 24;

// A filled cell as seen from the empty one: squared distance and offset in whole cells.
struct Near {
  std::int64_t d2, dr, dc;
  double z;
  bool operator<(const Near& o) const { return std::tie(d2, dr, dc) < std::tie(o.d2, o.dr, o.dc); }
};

}  // namespace

void inpaint_nearest(std::vector<double>& z, const Raster& raster, int threads) {
  // Filled and empty cells in row-major order, each row's share counted first so that the rows
  // are listed in parallel at their places.
  const std::int64_t rows = raster.rows, cols = raster.cols;
  std::vector<std::int64_t> filled_before(static_cast<std::size_t>(rows) + 1, 0);
  std::vector<double> cx, cy, cz;
  std::vector<std::int64_t> at;  // row-major index of each filled cell
  std::vector<std::int64_t> empty;
#pragma omp parallel num_threads(team_size(threads, z.size()))
  {
#pragma omp for schedule(static)
    for (std::int64_t r = 0; r < rows; ++r) {
      std::int64_t k = 0;
      for (std::int64_t c = 0; c < cols; ++c) k += !std::isnan(z[static_cast<std::size_t>(r * cols + c)]);
      filled_before[static_cast<std::size_t>(r) + 1] = k;
    }
#pragma omp single
    {
      for (std::size_t r = 1; r < filled_before.size(); ++r) filled_before[r] += filled_before[r - 1];
      const auto filled = static_cast<std::size_t>(filled_before.back());
      cx.resize(filled), cy.resize(filled), cz.resize(filled), at.resize(filled);
      empty.resize(z.size() - filled);
    }
#pragma omp for schedule(static)
    for (std::int64_t r = 0; r < rows; ++r) {
      auto f = static_cast<std::size_t>(filled_before[static_cast<std::size_t>(r)]);
      auto e = static_cast<std::size_t>(r * cols - filled_before[static_cast<std::size_t>(r)]);
      for (std::int64_t c = 0; c < cols; ++c) {
        const std::size_t i = static_cast<std::size_t>(r * cols + c);
        if (std::isnan(z[i])) {
          empty[e++] = static_cast<std::int64_t>(i);
        } else {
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
#pragma omp for schedule(dynamic, 1024)
    for (std::int64_t e = 0; e < m; ++e) {
      const std::int64_t i = empty[static_cast<std::size_t>(e)];
      const std::int64_t r = i / cols, c = i % cols;
      const std::array<double, 2> q{static_cast<double>(c), static_cast<double>(r)};
      for (std::size_t ask = std::min(FIRST_ASK, cz.size());; ask = std::min(2 * ask, cz.size())) {
        ids.resize(ask), d2.resize(ask);
        const std::size_t found = tree.knnSearch(q.data(), ask, ids.data(), d2.data());
        near.clear();
        for (std::size_t j = 0; j < found; ++j) {
          const std::int64_t dr = at[ids[j]] / cols - r, dc = at[ids[j]] % cols - c;
          near.push_back({dr * dr + dc * dc, dr, dc, cz[ids[j]]});
        }
        std::sort(near.begin(), near.end());
        // Done unless the tie at the k-th distance may go on beyond the candidates.
        if (found < ask || ask == cz.size() || near.back().d2 > near[k - 1].d2) break;
      }
      double sum = 0;
      for (std::size_t j = 0; j < k; ++j) sum += near[j].z;
      z[static_cast<std::size_t>(i)] = sum / static_cast<double>(k);
    }
  }
}

}  // namespace lumivex::grid
