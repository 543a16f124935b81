#include "grid/inpaint.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "kdtree/columns.hpp"

namespace lumivex::grid {

void inpaint_nearest(std::vector<double>& z, const Raster& raster, int threads) {
  std::vector<double> cx, cy, cz;
  std::vector<std::int64_t> empty;
  for (std::int64_t r = 0; r < raster.rows; ++r) {
    for (std::int64_t c = 0; c < raster.cols; ++c) {
      const std::size_t i = static_cast<std::size_t>(r * raster.cols + c);
      if (std::isnan(z[i])) {
        empty.push_back(static_cast<std::int64_t>(i));
      } else {
        cx.push_back(raster.centre_x(c));
        cy.push_back(raster.centre_y(r));
        cz.push_back(z[i]);
      }
    }
  }
  if (cz.empty() || empty.empty()) return;
  const kdtree::Columns<2> cells{{std::span<const double>(cx), std::span<const double>(cy)}};
  kdtree::Tree<2> tree(2, cells, nanoflann::KDTreeSingleIndexAdaptorParams(kdtree::LEAF_SIZE));
  const std::size_t k = std::min<std::size_t>(8, cz.size());
  const auto m = static_cast<std::int64_t>(empty.size());
#pragma omp parallel for num_threads(team_size(threads, empty.size())) schedule(static)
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
