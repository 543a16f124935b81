#pragma once
// A project file as the commands meet it: a bundle (it begins with "PK") or a legacy
// project file (one JSON document whose `source.copcPath` names a separate COPC file).
#include <filesystem>
#include <optional>
#include <string>

#include "commands/json.hpp"
#include "commands/result.hpp"

namespace lumivex::commands {

// Whether the file's first two bytes are "PK"; "open failed: {}" when it cannot be opened.
Result<bool> is_bundle_file(const std::filesystem::path& path);

// The whole legacy file parsed: "read failed: {}" or "解析失敗: {}".
Result<Json> read_legacy_project(const std::filesystem::path& path);

// `source.copcPath` when it is a string.
std::optional<std::string> legacy_copc_path(const Json& document);

}  // namespace lumivex::commands
