#pragma once
// What an import reads of a COPC file it copies instead of converting: that the page can open
// it (a LAS 1.4 header of point format 6-8 with finite, positive scales, the "copc" info
// record first with a cube of some size, and a hierarchy whose pages and nodes lie inside the
// file, each node's key inside its depth's division of the cube, its count between 0 and what
// the page loads from one node, its chunk able to hold that count) and the point count, which
// must be the sum of the nodes'. No point is read.
#include <cstdint>
#include <filesystem>

#include "commands/result.hpp"

namespace lumivex::commands {

// The most points the page loads from one node.
inline constexpr std::int64_t VIEWER_NODE_POINTS = 4'000'000;

// The point count of the COPC file at path; a file the page could not open fails with the
// reason, a Japanese phrase.
Result<std::uint64_t> copc_point_count(const std::filesystem::path& path);

}  // namespace lumivex::commands
