#pragma once
// Saving a new project document into an existing bundle: in place when the stored
// "project.json" has room (its bytes and the two CRC-32 fields are overwritten and
// flushed, the file keeps its size), else by rebuilding the whole bundle.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace lumivex::bundle {

enum class SaveWay { in_place, rebuilt };

struct Saved {
  SaveWay way;
  // A rebuilt bundle whose folder could not be synced after its rename (platform::Replaced).
  std::optional<std::string> folder_unsynced;
};

// cache_dir is the per-process cache directory, which holds the rebuild folders
// "reembed-<n>".
platform::Result<Saved> save_project_json(const std::filesystem::path& bundle_path,
                                          const nlohmann::json& project,
                                          const std::filesystem::path& cache_dir);

// The document with minReaderVersion set: 3 when an edit-log op is "seg", else 2 with
// an overlay, else 1. A document that is not an object comes back unchanged.
nlohmann::json stamp_min_reader_version(nlohmann::json project, bool with_overlay);

}  // namespace lumivex::bundle
