/*
 * Tries two places in turn and returns the first that exists; the form without arguments only
 * supplies the running program's path to the other.
 */
#include "system/notices.hpp"

#include <system_error>

#include "platform/folders.hpp"

namespace lumivex::system {
namespace fs = std::filesystem;

std::optional<fs::path> notices_path() {
  const auto exe = platform::executable_path();
  // An unknown program path becomes an empty one, so the lookup still goes on.
  return notices_path_beside(exe.value_or(fs::path()));
}

std::optional<fs::path> notices_path_beside(const fs::path& exe) {
  if (auto resources = platform::resources_dir_beside(exe)) return resources;
  // cache_dir() is ".../Lumivex/cache": the portable install lies beside it.
  const fs::path portable = platform::cache_dir().parent_path() / "portable" / "resources";
  // With an error_code a failed check counts as no folder instead of throwing.
  std::error_code ec;
  if (fs::is_directory(portable, ec)) return portable;
  return std::nullopt;
}

}  // namespace lumivex::system
