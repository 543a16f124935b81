#pragma once
// extract_project_copc, extract_project_overlay, extract_project_seg: one bundle member
// copied into the per-process cache directory, for the tools that read plain files.
#include <string>

#include "commands/project_commands.hpp"
#include "commands/result.hpp"

namespace lumivex::commands {

Result<std::string> extract_project_copc(const PathArgs& args);
Result<std::string> extract_project_overlay(const PathArgs& args);
Result<std::string> extract_project_seg(const PathArgs& args);

}  // namespace lumivex::commands
