#pragma once
// What an import reads of a COPC file it copies instead of converting: that it is one
// (a LAS 1.4 header whose first record is the "copc" info record, with the hierarchy
// inside the file) and the point count its header states. No point is read.
#include <cstdint>
#include <filesystem>

#include "commands/result.hpp"

namespace lumivex::commands {

// The point count of the COPC file at path; a file that is no whole COPC file fails
// with the reason. The count is at most INT64_MAX.
Result<std::uint64_t> copc_point_count(const std::filesystem::path& path);

}  // namespace lumivex::commands
