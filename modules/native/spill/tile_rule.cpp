/*
 * Refuses a rule that key_of could not evaluate, such as one with zero steps to divide by.
 */
#include "spill/tile_rule.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "common/argument_error.hpp"

namespace lumivex::spill {

void check_rule(const TileRule& rule) {
  if (!(std::isfinite(rule.q) && rule.q > 0.0)) throw_expected("格子間隔", "正の有限値", std::to_string(rule.q));
  if (rule.steps < 1) throw_expected("タイルの刻み数", "1 以上", std::to_string(rule.steps));
  if (rule.nx < 1 || rule.ny < 1) {
    throw_expected("タイル数", "各辺 1 以上", std::to_string(rule.nx) + "×" + std::to_string(rule.ny));
  }
  // Divides instead of multiplying, so the test itself cannot overflow; the check above has
  // already ruled out ny = 0.
  if (rule.nx > std::numeric_limits<std::int64_t>::max() / PARTS / rule.ny) {
    throw_expected("タイル数", "64 ビットに収まる数", std::to_string(rule.nx) + "×" + std::to_string(rule.ny));
  }
  // Negated so that a NaN width is refused too.
  if (!(rule.cut >= 0.0)) throw_expected("帯の幅", "0 以上", std::to_string(rule.cut));
}

}  // namespace lumivex::spill
