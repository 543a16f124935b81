// Which spill file a point goes to: its tile on a square grid laid on multiples of a quantum,
// and, when strips are on, which of the tile's nine parts.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace lumivex::spill {

// Parts of a tile with strips: (part along x) + 3 * (part along y), each 0 (within the strip
// of the low edge), 1 (between) or 2 (within the strip of the high edge).
inline constexpr std::int64_t PARTS = 9;

struct TileRule {
  double q = 1.0;          // quantum: tiles begin on multiples of it
  std::int64_t k0x = 0;    // quantum coordinate of the grid's low corner
  std::int64_t k0y = 0;
  std::int64_t steps = 1;  // quanta along a tile's side
  std::int64_t nx = 1;
  std::int64_t ny = 1;
  double cut = 0.0;        // width of the strips as cut (a hair wider than asked); 0: no strips

  // Number of distinct keys: tiles, times the parts when strips are on.
  std::int64_t key_count() const;
  // The file of the point at (x, y): ix * ny + iy, times PARTS plus the part with strips.
  // A point outside the grid goes to the nearest edge tile; so does one with a coordinate
  // that is not finite or whose quantum coordinate overflows, as the float64 array formula
  // gives it (its integer conversion yields the lowest 64-bit value, which then wraps).
  std::int64_t key_of(double x, double y) const;
};

namespace rule_detail {

// float64 → int64 as the processor's truncating conversion does: NaN and values beyond the
// range give the lowest value.
inline std::int64_t to_int64(double v) {
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Tile index along one axis, clamped into [0, n): floor((k - k0) / steps) with k - k0 wrapping
// as 64-bit integers do.
inline std::int64_t axis_index(double v, double q, std::int64_t k0, std::int64_t steps, std::int64_t n) {
  const auto d = static_cast<std::int64_t>(static_cast<std::uint64_t>(to_int64(std::floor(v / q))) -
                                           static_cast<std::uint64_t>(k0));
  if (d < 0) return 0;  // every negative quotient floors below 0
  const std::int64_t k = d / steps;
  return k >= n ? n - 1 : k;
}

// 0, 1 or 2: within `cut` of the tile's low edge, between, within `cut` of its high edge.
inline std::int64_t axis_part(double v, std::int64_t i, double q, std::int64_t k0, std::int64_t steps, double cut) {
  const double low = static_cast<double>(k0 + i * steps) * q;  // the tile's edges as the grid has them
  const double high = low + static_cast<double>(steps) * q;
  return static_cast<std::int64_t>(v >= low + cut) + static_cast<std::int64_t>(v >= high - cut);
}

}  // namespace rule_detail

inline std::int64_t TileRule::key_count() const { return nx * ny * (cut > 0.0 ? PARTS : 1); }

inline std::int64_t TileRule::key_of(double x, double y) const {
  using namespace rule_detail;
  const std::int64_t ix = axis_index(x, q, k0x, steps, nx);
  const std::int64_t iy = axis_index(y, q, k0y, steps, ny);
  const std::int64_t tile = ix * ny + iy;
  if (!(cut > 0.0)) return tile;
  return tile * PARTS + axis_part(x, ix, q, k0x, steps, cut) + 3 * axis_part(y, iy, q, k0y, steps, cut);
}

// Throws std::invalid_argument when the rule cannot place points (quantum not positive and
// finite, steps or sides below 1, keys beyond 64 bits, negative cut).
void check_rule(const TileRule& rule);

}  // namespace lumivex::spill
