#include "grid/morphology.hpp"

#include <omp.h>

#include <algorithm>

#include "common/team_size.hpp"
#include "grid/raster.hpp"

namespace lumivex::grid {
namespace {

// A neighbour outside the grid is stood in for by the cell itself, which picking leaves as it
// is: the inner columns then run without a branch (and vectorise).
template <class Pick>
void diamond_pass(const double* in, double* out, std::int64_t rows, std::int64_t cols, std::int64_t first,
                  std::int64_t last, Pick pick) {
  if (last < 0) last = rows;
  for (std::int64_t r = first; r < last; ++r) {
    const double* row = in + r * cols;
    const double* up = r > 0 ? row - cols : row;
    const double* down = r + 1 < rows ? row + cols : row;
    double* o = out + r * cols;
    const auto at = [&](std::int64_t c, std::int64_t left, std::int64_t right) {
      return pick(pick(pick(pick(row[c], row[left]), row[right]), up[c]), down[c]);
    };
    if (cols == 1) {
      o[0] = at(0, 0, 0);
      continue;
    }
    o[0] = at(0, 0, 1);
    for (std::int64_t c = 1; c + 1 < cols; ++c) o[c] = at(c, c - 1, c + 1);
    o[cols - 1] = at(cols - 1, cols - 2, cols - 1);
  }
}

constexpr auto lower = [](double a, double b) { return std::min(a, b); };
constexpr auto higher = [](double a, double b) { return std::max(a, b); };

}  // namespace

void erode_diamond(const double* in, double* out, std::int64_t rows, std::int64_t cols, std::int64_t first,
                   std::int64_t last) {
  diamond_pass(in, out, rows, cols, first, last, lower);
}

void dilate_diamond(const double* in, double* out, std::int64_t rows, std::int64_t cols, std::int64_t first,
                    std::int64_t last) {
  diamond_pass(in, out, rows, cols, first, last, higher);
}

void open_diamond(std::vector<double>& z, std::int64_t rows, std::int64_t cols, std::int64_t radius, int threads) {
  if (radius <= 0) return;
  // A cell of the opening depends on the rows within 2 × radius of its own: each thread opens its
  // own band of rows with that margin on either side, so no pass waits for another thread (and
  // bands at least as deep as the margin keep the repeated rows below the band's own).
  const std::int64_t margin = 2 * radius;
  const int team = static_cast<int>(std::min<std::int64_t>(team_size(threads, z.size() * static_cast<std::size_t>(radius)),
                                                           std::max<std::int64_t>(rows / margin, 1)));
  std::vector<double> opened(z.size());
#pragma omp parallel num_threads(team)
  {
    const std::int64_t size = omp_get_num_threads(), me = omp_get_thread_num();
    const std::int64_t first = rows * me / size, last = rows * (me + 1) / size;
    const std::int64_t lo = std::max<std::int64_t>(first - margin, 0), hi = std::min(last + margin, rows);
    std::vector<double> band(z.begin() + lo * cols, z.begin() + hi * cols), spare(band.size());
    double* from = band.data();
    double* to = spare.data();
    for (std::int64_t pass = 0; pass < 2 * radius; ++pass) {
      if (pass < radius) {
        erode_diamond(from, to, hi - lo, cols);
      } else {
        dilate_diamond(from, to, hi - lo, cols);
      }
      std::swap(from, to);
    }
    std::copy(from + (first - lo) * cols, from + (last - lo) * cols, opened.begin() + first * cols);
  }
  z.swap(opened);
}

}  // namespace lumivex::grid
