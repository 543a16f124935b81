#pragma once
// Reading a whole small file (a legacy project file, the licence summary) with a bound,
// so that a huge file gives an error instead of exhausting memory.
#include <cstdint>
#include <filesystem>
#include <string>

#include "commands/result.hpp"

namespace lumivex::commands {

inline constexpr std::uint64_t MAX_WHOLE_FILE_BYTES = std::uint64_t{256} << 20;

// The file's bytes; the failure names the file and says why, or that it is too large.
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::uint64_t max_bytes = MAX_WHOLE_FILE_BYTES);

}  // namespace lumivex::commands
