#pragma once
// Removal of a folder with everything in it that never follows a symbolic link: a link
// inside the tree is removed as a link, and what it points to stays as it was.
#include <filesystem>

#include "platform/result.hpp"

namespace lumivex::platform {

// Removes path (a file, a link or a folder tree). A missing path is a success.
Result<void> remove_tree(const std::filesystem::path& path);

// The folder at path made anew and empty: whatever was there is removed first (a failure
// to remove is ignored); the failure to make it names it (or saved_as, as in file.hpp) and
// why.
Result<void> recreate_folder(const std::filesystem::path& path, const std::filesystem::path& saved_as = {});

}  // namespace lumivex::platform
