#include "grid/inpaint.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "kdtree/columns.hpp"

namespace lumivex::grid {

void inpaint_nearest(std::vector<double>& z, const Raster& raster, int threads) {
  // Filled and empty cells in row-major order, each row's share counted first so that the rows
  // are listed in parallel at their places.
  const std::int64_t rows = raster.rows, cols = raster.cols;
  std::vector<std::int64_t> filled_before(static_cast<std::size_t>(rows) + 1, 0);
  std::vector<double> cx, cy, cz;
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
      cx.resize(filled), cy.resize(filled), cz.resize(filled);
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
          cx[f] = raster.centre_x(c), cy[f] = raster.centre_y(r), cz[f] = z[i];
          ++f;
        }
      }
    }
  }
  if (cz.empty() || empty.empty()) return;
  const kdtree::Columns<2> cells{{std::span<const double>(cx), std::span<const double>(cy)}};
  kdtree::Tree<2> tree(2, cells, nanoflann::KDTreeSingleIndexAdaptorParams(kdtree::LEAF_SIZE));
  const std::size_t k = std::min<std::size_t>(8, cz.size());
  const auto m = static_cast<std::int64_t>(empty.size());
  // A query costs more inside a large hole than beside a lone empty cell: handed out in runs.
#pragma omp parallel for num_threads(team_size(threads, empty.size(), 4096)) schedule(dynamic, 1024)
  for (std::int64_t e = 0; e < m; ++e) {
    const std::int64_t i = empty[static_cast<std::size_t>(e)];
    const std::array<double, 2> q{raster.centre_x(i % raster.cols), raster.centre_y(i / raster.cols)};
    std::array<std::uint32_t, 8> ids{};
    std::array<double, 8> d2{};
    const std::size_t found = tree.knnSearch(q.data(), k, ids.data(), d2.data());
    double sum = 0;
    for (std::size_t j = 0; j < found; ++j) sum += cz[ids[j]];
    z[static_cast<std::size_t>(i)] = sum / static_cast<double>(found);
  }
}

}  // namespace lumivex::grid
