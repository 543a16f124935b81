#pragma once
// What an import reads of a COPC file it copies instead of converting: that the page can open
// it and the tools can read it (a LAS 1.4 header of LAZ point format 6-8 with finite, positive
// scales, the "copc" info record first with a cube of some size, every VLR before the points
// with the LAZ record among them, describing the chunks the page decodes, every EVLR inside the
// file, and a hierarchy whose pages and nodes lie inside the file, each node's key inside its
// depth's division of the cube, its count between 0 and what the page loads from one node, its
// chunk able to hold that count) and the point count, which must be the sum of the nodes'. No
// point is read. The import check (heskin.check_file) refuses the header's faults in the same
// order, and every fault in the same words.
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
