#include "octree/assign_nodes.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <string>

#include "common/argument_error.hpp"
#include "octree/node_split.hpp"

namespace lumivex::octree {
namespace {

// Nodes with at least this many points are split with every thread on their points;
// smaller ones are whole subtrees, one thread each.
constexpr std::int64_t kParallelNodePoints = std::int64_t{1} << 15;

std::string number(double v) {
  std::ostringstream out;
  out.precision(17);
  out << v;
  return out.str();
}

void check_settings(std::span<const double> xyz, const Cube& cube, const AssignSettings& s) {
  if (xyz.size() % 3 != 0) {
    throw_expected("xyz の要素数", "3 の倍数", std::to_string(xyz.size()));
  }
  if (s.grid < 1 || s.grid > kGridMax) {
    throw_expected("grid", "1 以上 " + std::to_string(kGridMax) + " 以下", std::to_string(s.grid));
  }
  if (s.max_depth < 0 || s.max_depth > kDepthMax) {
    throw_expected("max_depth", "0 以上 " + std::to_string(kDepthMax) + " 以下",
                   std::to_string(s.max_depth));
  }
  if (s.threads < 1) throw_expected("threads", "1 以上", std::to_string(s.threads));
  if (!(std::isfinite(cube.halfsize) && cube.halfsize > 0.0)) {
    throw_expected("halfsize", "正の有限値", number(cube.halfsize));
  }
  for (int axis = 0; axis < 3; ++axis) {
    if (!std::isfinite(cube.center[axis]) || !std::isfinite(cube.center[axis] - cube.halfsize)) {
      throw_expected("center[" + std::to_string(axis) + "]", "有限値", number(cube.center[axis]));
    }
  }
}

// Rows with NaN or infinity have no place in the cube: the first one is named.
void check_coordinates(std::span<const double> xyz, int threads) {
  const auto n = static_cast<std::int64_t>(xyz.size() / 3);
  std::int64_t first_bad = n;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(min : first_bad)
  for (std::int64_t i = 0; i < n; ++i) {
    const double* q = xyz.data() + 3 * i;
    if (!(std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]))) first_bad = std::min(first_bad, i);
  }
  if (first_bad < n) {
    const double* q = xyz.data() + 3 * first_bad;
    throw_expected("xyz の " + std::to_string(first_bad) + " 行目", "有限の座標",
                   "(" + number(q[0]) + ", " + number(q[1]) + ", " + number(q[2]) + ")");
  }
}

struct Work {
  NodeKey key;
  std::int64_t start;
  std::int64_t count;
};

bool is_leaf(const Work& w, const AssignSettings& s) {
  return (w.count <= s.max_node && w.key.d >= s.leaf_min_depth) || w.key.d >= s.max_depth;
}

// Splits w (unless it is a leaf) and pushes its non-empty children on `pending`.
void visit(const TreeFrame& frame, const AssignSettings& s, const Work& w, std::int64_t* positions,
           SplitScratch& scratch, int parts, std::vector<NodeSpan>& done, std::vector<Work>& pending) {
  if (is_leaf(w, s)) {
    done.push_back({w.key, w.start, w.count});
    return;
  }
  const Split split = split_node(frame, w.key, positions + w.start, w.count, scratch, parts);
  done.push_back({w.key, w.start, split.retained});
  std::int64_t at = w.start + split.retained;
  for (int octant = 0; octant < 8; ++octant) {
    const std::int64_t count = split.children[octant];
    if (count > 0) pending.push_back({w.key.child(octant), at, count});
    at += count;
  }
}

}  // namespace

Assignment assign_nodes(std::span<const double> xyz, const Cube& cube, const AssignSettings& s) {
  check_settings(xyz, cube, s);
  check_coordinates(xyz, s.threads);
  const auto n = static_cast<std::int64_t>(xyz.size() / 3);
  const TreeFrame frame{xyz.data(),
                        {cube.center[0] - cube.halfsize, cube.center[1] - cube.halfsize,
                         cube.center[2] - cube.halfsize},
                        cube.halfsize,
                        s.grid};
  Assignment out;
  out.positions.resize(static_cast<std::size_t>(n));
  std::int64_t* positions = out.positions.data();
#pragma omp parallel for schedule(static) num_threads(s.threads)
  for (std::int64_t i = 0; i < n; ++i) positions[i] = i;

  // Large nodes, one at a time with all threads on their points.
  std::vector<Work> pending{{NodeKey{}, 0, n}};
  std::vector<Work> subtrees;
  {
    SplitScratch scratch;
    while (!pending.empty()) {
      const Work w = pending.back();
      pending.pop_back();
      if (s.threads > 1 && w.count < kParallelNodePoints && !is_leaf(w, s)) {
        subtrees.push_back(w);
      } else {
        visit(frame, s, w, positions, scratch, s.threads, out.nodes, pending);
      }
    }
  }

  // Small subtrees, each on one thread, largest first.
  std::sort(subtrees.begin(), subtrees.end(), [](const Work& a, const Work& b) {
    return a.count != b.count ? a.count > b.count : a.key < b.key;
  });
  std::vector<std::vector<NodeSpan>> found(static_cast<std::size_t>(s.threads));
  std::exception_ptr failure;
#pragma omp parallel num_threads(s.threads)
  {
    SplitScratch scratch;
    std::vector<Work> stack;
    auto& mine = found[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 1)
    for (std::size_t i = 0; i < subtrees.size(); ++i) {
      try {
        stack.assign(1, subtrees[i]);
        while (!stack.empty()) {
          const Work w = stack.back();
          stack.pop_back();
          visit(frame, s, w, positions, scratch, 1, mine, stack);
        }
      } catch (...) {
#pragma omp critical
        if (!failure) failure = std::current_exception();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  for (auto& part : found) out.nodes.insert(out.nodes.end(), part.begin(), part.end());
  std::sort(out.nodes.begin(), out.nodes.end(),
            [](const NodeSpan& a, const NodeSpan& b) { return a.key < b.key; });
  return out;
}

}  // namespace lumivex::octree
