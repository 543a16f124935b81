// The kinds of points a tiled ground run tells apart: what the stages around its filter make of a
// point follows from its class, its return number and count and whether its coordinates are
// finite, so they run once on one point of each kind that occurs, and every point looks its
// kind's outcome up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumivex::ground {

// class | return number << 8 | number of returns << 12 | (not finite) << 16: the return fields
// take four bits, as the records hold them.
inline constexpr std::size_t KIND_COUNT = std::size_t{1} << 17;

struct PointKinds {
  std::vector<std::uint32_t> kind;     // one per point
  std::vector<std::uint8_t> present;   // KIND_COUNT entries: 1 for a kind some point has
};

// The kind of a point that the stages after the filter see: its class | the class it entered
// with << 8.
PointKinds pair_kinds(std::span<const std::uint8_t> cls, std::span<const std::uint8_t> entered, int threads);

// Every point's kind; a return number or count above 15 is refused (std::invalid_argument).
PointKinds point_kinds(std::span<const std::uint8_t> cls, std::span<const std::uint8_t> number,
                       std::span<const std::uint8_t> count, std::span<const double> x, std::span<const double> y,
                       std::span<const double> z, int threads);

// A kind of KIND_COUNT or more is refused (std::invalid_argument) by the functions below.

// table[kind[i]] for every point i (`table`: KIND_COUNT entries).
std::vector<std::uint8_t> kind_values(std::span<const std::uint32_t> kind, std::span<const std::uint8_t> table,
                                      int threads);

// out[at[i]] = table[kind[i]] for every point i; a place outside `out` is refused
// (std::invalid_argument) before anything is written.
void put_by_kind(std::span<const std::uint32_t> kind, std::span<const std::uint8_t> table,
                 std::span<const std::int64_t> at, std::span<std::uint8_t> out, int threads);

// Per bit b of `groups` (KIND_COUNT entries, a kind's groups as bits), the box of the points of
// the kinds in group b: {min x, min y, min z, max x, max y, max z}, +inf and -inf when it has none.
using Box = std::array<double, 6>;
std::array<Box, 8> kind_boxes(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                              std::span<const std::uint32_t> kind, std::span<const std::uint8_t> groups, int threads);

}  // namespace lumivex::ground
