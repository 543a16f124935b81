#pragma once
// Saving a new project document into an existing bundle: in place when the stored
// "project.json" has room (its bytes and the two CRC-32 fields are overwritten and
// flushed, the file keeps its size), else by rebuilding the whole bundle. A member far
// larger than the new document's own padding (one a much larger document left) is rebuilt
// to that padding, so a document that was once large does not keep every later save
// writing all its room.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace lumivex::bundle {

enum class SaveWay { in_place, rebuilt };

// A member more than this many times the padded size of the document it is to hold is
// rebuilt; padded_size's floor of 4 MiB keeps members up to 16 MiB as they are.
inline constexpr std::uint64_t MOST_ROOM_KEPT = 4;

struct Saved {
  SaveWay way;
  // What the save could not make sure of, told with it: a folder that could not be synced
  // after a rebuild's rename (platform::Replaced) or an in-place save's journal, or an in-place
  // save whose journal holds it and whose bundle the next lock take finishes.
  std::optional<std::string> warning;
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
