#include "grid/morphology.hpp"

#include <algorithm>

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
  std::vector<double> other(z.size());
  // Every thread swaps its own two pointers after each pass, so all agree on which holds what.
#pragma omp parallel num_threads(team_size(threads, z.size() * static_cast<std::size_t>(radius)))
  {
    double* from = z.data();
    double* to = other.data();
    for (std::int64_t pass = 0; pass < 2 * radius; ++pass) {
#pragma omp for schedule(static)
      for (std::int64_t r = 0; r < rows; ++r) {
        if (pass < radius) {
          erode_diamond(from, to, rows, cols, r, r + 1);
        } else {
          dilate_diamond(from, to, rows, cols, r, r + 1);
        }
      }
      std::swap(from, to);
    }
  }
  // 2 × radius passes: the last one wrote back into z.
}

}  // namespace lumivex::grid
