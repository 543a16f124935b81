#pragma once
// Job files: the edit state a tool reads at start, written by the program as compact
// JSON (sorted keys, UTF-8 as is, whole floats with ".0").
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "platform/result.hpp"

namespace lumivex::runner {

inline constexpr std::string_view PROCESS_JOB = "zanith_process.json";
inline constexpr std::string_view EXPORT_JOB = "zanith_export.json";
inline constexpr std::string_view BATCH_JOB = "zanith_batch.json";

// The job object: `groups`, `input` (export job files only), `origin`, `seg` (null when
// none).
json::Json edit_document(json::Json groups, const std::optional<std::string>& input,
                             json::Json origin, const std::optional<std::string>& seg);

// An origin taken from a command argument: every element a float.
json::Json origin_array(const std::vector<double>& origin);

// Writes document into folder/name (the folder made first) in one piece, replacing what
// the file held; gives the file's path as text or "temp書込失敗: {}".
platform::Result<std::string> write_job_file(const std::filesystem::path& folder,
                                             std::string_view name,
                                             const json::Json& document);

}  // namespace lumivex::runner
