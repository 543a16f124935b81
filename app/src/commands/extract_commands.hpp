#pragma once
// extract_project_copc, extract_project_overlay, extract_project_seg: one bundle member
// copied into the per-process cache directory, for the tools that read plain files.
#include <filesystem>
#include <string>

#include "commands/project_commands.hpp"
#include "commands/result.hpp"
#include "commands/working_copc.hpp"

namespace lumivex::commands {

Result<std::string> extract_project_copc(const PathArgs& args);
// The bundle's COPC member as a new working COPC of owner (see working_copc.hpp).
Result<std::filesystem::path> extract_working_copc(const std::filesystem::path& bundle_path, CopcOwner owner);
Result<std::string> extract_project_overlay(const PathArgs& args);
Result<std::string> extract_project_seg(const PathArgs& args);

}  // namespace lumivex::commands
