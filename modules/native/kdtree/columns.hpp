// nanoflann's k-d tree over coordinate columns held elsewhere (no copy of the points).
#pragma once

#include <nanoflann.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lumivex::kdtree {

// The dataset interface nanoflann asks for: DIM columns of equal length.
template <int DIM>
struct Columns {
  std::array<std::span<const double>, DIM> axis;

  std::size_t kdtree_get_point_count() const { return axis[0].size(); }
  double kdtree_get_pt(std::uint32_t i, std::size_t d) const { return axis[d][i]; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const { return false; }
};

template <int DIM>
using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Columns<DIM>>,
                                                 Columns<DIM>, DIM, std::uint32_t>;

// Leaves of this many points: a good balance of build and query time for radius counts.
inline constexpr std::size_t LEAF_SIZE = 16;

}  // namespace lumivex::kdtree
