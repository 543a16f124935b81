#pragma once
// acquire_project_lock and release_project_lock: the page takes and gives back a
// bundle's edit lock.
#include <optional>
#include <string>
#include <tuple>

#include "commands/args.hpp"
#include "commands/json.hpp"
#include "commands/project_commands.hpp"

namespace lumivex::commands {

struct AcquireLockArgs {
  std::string path;
  std::optional<bool> force;
  static constexpr auto fields() {
    return std::tuple{field("path", &AcquireLockArgs::path), field("force", &AcquireLockArgs::force)};
  }
};

Json acquire_project_lock(const AcquireLockArgs& args);
void release_project_lock(const PathArgs& args);

}  // namespace lumivex::commands
