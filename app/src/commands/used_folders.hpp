#pragma once
// The cache directories of other runs that a command's arguments name (an extracted COPC that
// a processing run reads and writes beside, an overlay an export reads), held while the
// command runs, so that no clean-up removes them under it (platform/process_folder.hpp).
#include <vector>

#include "commands/payload.hpp"
#include "platform/process_folder.hpp"

namespace lumivex::commands {

// Holds the process folder of the cache folder `cache` that each path argument lies in: the
// payload's strings and the strings of its lists, where the commands take their paths. This
// process's own folder is its own already.
std::vector<platform::FolderHold> hold_used_folders(const Payload& payload, const std::filesystem::path& cache);

}  // namespace lumivex::commands
