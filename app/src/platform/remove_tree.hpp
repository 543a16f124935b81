#pragma once
// Removal of a folder with everything in it that never follows a symbolic link: a link
// inside the tree is removed as a link, and what it points to stays as it was.
#include <filesystem>

#include "platform/result.hpp"

namespace lumivex::platform {

// Removes path (a file, a link or a folder tree). A missing path is a success.
Result<void> remove_tree(const std::filesystem::path& path);

}  // namespace lumivex::platform
