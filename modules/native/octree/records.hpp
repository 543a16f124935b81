// Point records as the COPC build moves them: fixed-width LAS rows (X, Y, Z little-endian
// int32 at bytes 0, 4, 8) split into the columns of the tile grid, gathered into node order,
// read out as coordinates, and held against the cubes of the nodes a COPC file puts them in.
// Each call is one parallel region; its result does not depend on the thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "octree/cube.hpp"
#include "octree/node_key.hpp"

namespace lumivex::octree {

// A block of rows: n rows of `width` bytes back to back.
struct Rows {
  const std::uint8_t* data;
  std::size_t n;
  std::size_t width;
};

// The real x, y of a stored X, Y: stored × scale + offset, then, when `snap` is set, snapped
// to the output frame (round half to even of (v − out_offset) / out_scale, × out_scale +
// out_offset) as the output will store it.
struct PlanarFrame {
  std::array<double, 2> scale{1.0, 1.0};
  std::array<double, 2> offset{0.0, 0.0};
  bool snap = false;
  std::array<double, 2> out_scale{1.0, 1.0};
  std::array<double, 2> out_offset{0.0, 0.0};
};

// Square tiles `length` wide from (origin_x, origin_y), ntiles × ntiles of them.
struct TileGrid {
  double origin_x = 0.0;
  double origin_y = 0.0;
  double length = 1.0;
  std::int64_t ntiles = 1;
};

// Most tiles per side the split takes: it counts rows per tile and thread in dense tables.
inline constexpr std::int64_t kSplitTilesMax = 1024;

// One tile's rows in a split.
struct TileRun {
  std::int64_t key = 0;    // ix · 2^32 xor iy
  std::int64_t start = 0;  // first row in the grouped output
  std::int64_t count = 0;
};

// The rows grouped by tile into `grouped` (n × width bytes): tiles in ascending key, each
// tile's rows in their input order. Throws std::invalid_argument for a grid out of range.
std::vector<TileRun> split_by_tile(Rows rows, const PlanarFrame& frame, const TileGrid& grid, int threads,
                                   std::uint8_t* grouped);

// rows[positions[i]] into out[i] (positions.size() × width bytes); positions must lie in range.
void gather_rows(Rows rows, std::span<const std::int64_t> positions, int threads, std::uint8_t* out);

// Real x, y, z of every row into xyz (n × 3): the int32 at byte at[axis] × scale + offset.
void row_coordinates(Rows rows, const std::array<std::size_t, 3>& at, const std::array<double, 3>& scale,
                     const std::array<double, 3>& offset, int threads, double* xyz);

// `count` rows in a row that a COPC file's hierarchy gives to the node `key`.
struct NodeRun {
  NodeKey key;
  std::int64_t count = 0;
};

// Per run, the rows whose real x, y or z (the int32 at bytes 0, 4, 8 × scale + offset) lies
// more than half a step outside the cube of the run's node in the octree of `root`, the cube's
// edges computed as the assignment computes them. A point placed in its cube before it was
// rounded to the step lies at most half a step outside; one further out is not where the
// hierarchy says. The runs' counts must sum to rows.n.
std::vector<std::int64_t> rows_outside_nodes(Rows rows, std::span<const NodeRun> runs, const Cube& root,
                                             const std::array<double, 3>& scale,
                                             const std::array<double, 3>& offset, int threads);

}  // namespace lumivex::octree
