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

// Nodes with at least this many points (and a fair share of the cloud) are split by the
// whole team; smaller ones are whole subtrees, one thread each.
constexpr std::int64_t kParallelNodePoints = std::int64_t{1} << 15;
// A node smaller than 1 / (this × threads) of the cloud is a subtree: there are then
// enough subtrees to keep every thread busy, and few team splits (each a few barriers).
constexpr std::int64_t kSubtreesPerThread = 4;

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

struct Work {
  NodeKey key;
  std::int64_t start;
  std::int64_t count;
};

bool is_leaf(const Work& w, const AssignSettings& s) {
  return (w.count <= s.max_node && w.key.d >= s.leaf_min_depth) || w.key.d >= s.max_depth;
}

// Records a split node and pushes its non-empty children on `pending`.
void record_split(const Work& w, const Split& split, std::vector<NodeSpan>& done, std::vector<Work>& pending) {
  done.push_back({w.key, w.start, split.retained});
  std::int64_t at = w.start + split.retained;
  for (int octant = 0; octant < 8; ++octant) {
    const std::int64_t count = split.children[octant];
    if (count > 0) pending.push_back({w.key.child(octant), at, count});
    at += count;
  }
}

// A whole subtree on the calling thread.
void assign_subtree(const TreeFrame& frame, const AssignSettings& s, const Work& root, std::int64_t* positions,
                    SplitScratch& scratch, std::vector<Work>& stack, std::vector<NodeSpan>& done) {
  stack.assign(1, root);
  Split split;
  while (!stack.empty()) {
    const Work w = stack.back();
    stack.pop_back();
    if (is_leaf(w, s)) {
      done.push_back({w.key, w.start, w.count});
      continue;
    }
    split_node(frame, w.key, positions + w.start, w.count, scratch, SerialTeam{1}, split);
    record_split(w, split, done, stack);
  }
}

void throw_bad_row(std::span<const double> xyz, std::int64_t row) {
  const double* q = xyz.data() + 3 * row;
  throw_expected("xyz の " + std::to_string(row) + " 行目", "有限の座標",
                 "(" + number(q[0]) + ", " + number(q[1]) + ", " + number(q[2]) + ")");
}

}  // namespace

// One parallel region for the whole call: OpenMP's waiting threads make every extra region
// (and barrier) costly on a busy machine. In it, the team first checks the rows, then
// splits the large nodes together, then takes the subtrees below them one thread each.
Assignment assign_nodes(std::span<const double> xyz, const Cube& cube, const AssignSettings& s) {
  check_settings(xyz, cube, s);
  const auto n = static_cast<std::int64_t>(xyz.size() / 3);
  const TreeFrame frame{xyz.data(),
                        {cube.center[0] - cube.halfsize, cube.center[1] - cube.halfsize,
                         cube.center[2] - cube.halfsize},
                        cube.halfsize,
                        s.grid};
  const int threads = s.threads;
  const std::int64_t team_min = std::max(kParallelNodePoints, n / (kSubtreesPerThread * threads));
  Assignment out;
  out.positions.resize(static_cast<std::size_t>(n));
  std::int64_t* positions = out.positions.data();

  // Everything the team shares is allocated here, before the region.
  SplitScratch team_scratch;
  if (n >= team_min) team_scratch.reserve(static_cast<std::size_t>(n), threads, s.grid);
  std::vector<Work> pending{{NodeKey{}, 0, n}};
  std::vector<Work> subtrees;
  std::vector<std::vector<NodeSpan>> found(static_cast<std::size_t>(threads));
  std::exception_ptr failure;
  std::int64_t first_bad = n;
  Work current{};
  bool have_current = false;
  Split split;

#pragma omp parallel num_threads(threads)
  {
    auto& mine = found[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(static) reduction(min : first_bad)
    for (std::int64_t i = 0; i < n; ++i) {
      const double* q = xyz.data() + 3 * i;
      if (!(std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]))) first_bad = std::min(first_bad, i);
      positions[i] = i;
    }
    if (first_bad == n) {
      const ThreadTeam team{omp_get_num_threads()};
      for (;;) {
        // One thread records the last split and picks the next large node; the others wait.
#pragma omp single
        {
          try {
            if (have_current) record_split(current, split, mine, pending);
            have_current = false;
            while (!pending.empty() && !have_current) {
              const Work w = pending.back();
              pending.pop_back();
              if (is_leaf(w, s)) {
                mine.push_back({w.key, w.start, w.count});
              } else if (w.count < team_min) {
                subtrees.push_back(w);
              } else {
                current = w;
                have_current = true;
              }
            }
          } catch (...) {
            failure = std::current_exception();
            have_current = false;
          }
        }
        if (!have_current) break;
        split_node(frame, current.key, positions + current.start, current.count, team_scratch, team, split);
      }
#pragma omp single
      std::sort(subtrees.begin(), subtrees.end(), [](const Work& a, const Work& b) {
        return a.count != b.count ? a.count > b.count : a.key < b.key;
      });
      SplitScratch scratch;
      std::vector<Work> stack;
#pragma omp for schedule(dynamic, 1)
      for (std::size_t i = 0; i < subtrees.size(); ++i) {
        try {
          assign_subtree(frame, s, subtrees[i], positions, scratch, stack, mine);
        } catch (...) {
#pragma omp critical
          if (!failure) failure = std::current_exception();
        }
      }
    }
  }
  if (first_bad < n) throw_bad_row(xyz, first_bad);
  if (failure) std::rethrow_exception(failure);
  for (auto& part : found) out.nodes.insert(out.nodes.end(), part.begin(), part.end());
  std::sort(out.nodes.begin(), out.nodes.end(),
            [](const NodeSpan& a, const NodeSpan& b) { return a.key < b.key; });
  return out;
}

}  // namespace lumivex::octree
