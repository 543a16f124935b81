#pragma once
// open_project and read_range: what the page needs to show a project, read by byte range.
#include <cstdint>
#include <string>
#include <tuple>

#include "commands/args.hpp"
#include "commands/json.hpp"
#include "commands/payload.hpp"
#include "commands/result.hpp"

namespace lumivex::commands {

// Commands whose one argument is a file path.
struct PathArgs {
  std::string path;
  static constexpr auto fields() { return std::tuple{field("path", &PathArgs::path)}; }
};

struct ReadRangeArgs {
  std::string path;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  static constexpr auto fields() {
    using A = ReadRangeArgs;
    return std::tuple{field("path", &A::path), field("begin", &A::begin), field("end", &A::end)};
  }
};

// The most one read_range call returns; a larger range is refused rather than allocated.
inline constexpr std::uint64_t MAX_RANGE_BYTES = std::uint64_t{512} << 20;

// The highest minReaderVersion this program opens.
inline constexpr std::uint64_t MAX_READER_VERSION = 3;

Result<Json> open_project(const PathArgs& args);
Result<Bytes> read_range(const ReadRangeArgs& args);

}  // namespace lumivex::commands
