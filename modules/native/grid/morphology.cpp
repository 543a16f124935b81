#include "grid/morphology.hpp"

#include <algorithm>

namespace lumivex::grid {
namespace {

template <class Pick>
void diamond_pass(const double* in, double* out, std::int64_t rows, std::int64_t cols, Pick pick) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const double* row = in + r * cols;
    const double* up = r > 0 ? row - cols : nullptr;
    const double* down = r + 1 < rows ? row + cols : nullptr;
    double* o = out + r * cols;
    for (std::int64_t c = 0; c < cols; ++c) {
      double v = row[c];
      if (c > 0) v = pick(v, row[c - 1]);
      if (c + 1 < cols) v = pick(v, row[c + 1]);
      if (up) v = pick(v, up[c]);
      if (down) v = pick(v, down[c]);
      o[c] = v;
    }
  }
}

}  // namespace

void erode_diamond(const double* in, double* out, std::int64_t rows, std::int64_t cols) {
  diamond_pass(in, out, rows, cols, [](double a, double b) { return std::min(a, b); });
}

void dilate_diamond(const double* in, double* out, std::int64_t rows, std::int64_t cols) {
  diamond_pass(in, out, rows, cols, [](double a, double b) { return std::max(a, b); });
}

}  // namespace lumivex::grid
