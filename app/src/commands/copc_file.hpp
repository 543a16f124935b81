#pragma once
// What an import reads of a COPC file it copies instead of converting: that the page can open
// it and the tools can read it (a LAS 1.4 header of LAZ point format 6-8 with finite, positive
// scales, the "copc" info record first with a cube of some size and a spacing of at least 0,
// every VLR before the points with the LAZ record among them, describing the chunks the page
// decodes, every EVLR inside the file, and a hierarchy of at most as many pages as the page
// follows, whose pages and nodes lie inside the file, each entry's key (a node's or a child
// page link's) inside its depth's division of the cube, each node's count between 0 and what
// the page loads from one node, its chunk able to hold that count) and the point count, which
// must be the sum of the nodes'. No point is read. The import check (heskin.check_file)
// refuses the header's faults in the same order, and every fault in the same words.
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
