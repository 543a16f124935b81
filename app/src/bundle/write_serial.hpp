#pragma once
// Saves of one bundle within this process run one after another: they would otherwise
// share one ".tmp" or patch a file that another save is replacing. Recursive, since a
// save that rebuilds the bundle writes it through the same entry points.
#include <filesystem>
#include <mutex>

namespace lumivex::bundle {

std::unique_lock<std::recursive_mutex> serialise_writes(const std::filesystem::path& bundle);

}  // namespace lumivex::bundle
