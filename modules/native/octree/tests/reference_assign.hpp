// A direct transcription of the node assignment, one node at a time with plain
// containers: the oracle the optimised, parallel assignment must match exactly.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "octree/assign_nodes.hpp"

namespace lumivex::octree::testing {

using ReferenceNodes = std::vector<std::pair<NodeKey, std::vector<std::int64_t>>>;

// The upper limit matters for points on a far face: 4.0 with limits 0 and 3 gives 3.
inline std::int64_t floor_clip(double q, std::int64_t lo, std::int64_t hi) {
  const auto v = static_cast<std::int64_t>(std::floor(q));
  return std::clamp(v, lo, hi);
}

// Works through a stack of nodes, each with its positions in ascending order. The order of visits
// does not affect the result, which is sorted by key at the end.
inline ReferenceNodes reference_assign(const std::vector<double>& xyz, const Cube& cube,
                                       const AssignSettings& s) {
  const std::int64_t n = static_cast<std::int64_t>(xyz.size() / 3);
  const double root_min[3] = {cube.center[0] - cube.halfsize, cube.center[1] - cube.halfsize,
                              cube.center[2] - cube.halfsize};
  ReferenceNodes result;
  std::vector<std::pair<NodeKey, std::vector<std::int64_t>>> work;
  std::vector<std::int64_t> all(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) all[i] = i;
  work.emplace_back(NodeKey{}, all);
  while (!work.empty()) {
    // A copy, not a reference: pop_back destroys the entry on the next line.
    auto [key, idx] = work.back();
    work.pop_back();
    const auto m = static_cast<std::int64_t>(idx.size());
    // The depth limit overrides both other rules, so a node there takes all its points, however
    // many.
    if ((m <= s.max_node && key.d >= s.leaf_min_depth) || key.d >= s.max_depth) {
      result.emplace_back(key, idx);
      continue;
    }
    const double side = 2.0 * cube.halfsize / std::pow(2.0, key.d);
    const std::int64_t c[3] = {key.x, key.y, key.z};
    double nmin[3];
    for (int a = 0; a < 3; ++a) nmin[a] = root_min[a] + static_cast<double>(c[a]) * side;
    const double vsize = side / static_cast<double>(s.grid);
    std::map<std::int64_t, std::int64_t> first;  // cell number → first position
    for (const std::int64_t p : idx) {
      std::int64_t cell = 0;
      for (int a = 0; a < 3; ++a) {
        cell = cell * s.grid + floor_clip((xyz[3 * p + a] - nmin[a]) / vsize, 0, s.grid - 1);
      }
      // emplace leaves an existing entry alone, and idx ascends, so the lowest position in a cell
      // is the one kept.
      first.emplace(cell, p);
    }
    std::vector<std::int64_t> kept;
    for (const auto& entry : first) kept.push_back(entry.second);
    // The map yields positions in cell order, while set_difference needs both ranges sorted by
    // position.
    std::sort(kept.begin(), kept.end());
    std::vector<std::int64_t> rest;
    std::set_difference(idx.begin(), idx.end(), kept.begin(), kept.end(), std::back_inserter(rest));
    result.emplace_back(key, kept);
    const double cw = side / 2.0;
    std::vector<std::int64_t> children[8];
    for (const std::int64_t p : rest) {
      int code = 0;
      for (int a = 0; a < 3; ++a) {
        // Measured from the root at the child's width, not from this node's corner, so rounding
        // matches a child's own cell number. With c = 2 and gi = 5 the difference 5 − 4 = 1 picks
        // the upper half.
        const auto gi = static_cast<std::int64_t>(std::floor((xyz[3 * p + a] - root_min[a]) / cw));
        // Axis a sets bit a: code 5 is upper x, lower y, upper z.
        code |= static_cast<int>(std::clamp<std::int64_t>(gi - 2 * c[a], 0, 1)) << a;
      }
      children[code].push_back(p);
    }
    for (int b = 0; b < 8; ++b) {
      // Empty octants are not queued, so only the root can be empty.
      if (!children[b].empty()) work.emplace_back(key.child(b), children[b]);
    }
  }
  std::sort(result.begin(), result.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return result;
}

// The assignment in the reference's shape.
inline ReferenceNodes as_lists(const Assignment& a) {
  ReferenceNodes out;
  for (const NodeSpan& node : a.nodes) {
    // A node's positions are the slice of `count` entries from `start` in the shared array.
    const auto* begin = a.positions.data() + node.start;
    out.emplace_back(node.key, std::vector<std::int64_t>(begin, begin + node.count));
  }
  return out;
}

}  // namespace lumivex::octree::testing
