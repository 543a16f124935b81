#pragma once
// Job files: the edit state a tool reads at start, written by the program as compact
// JSON (sorted keys, UTF-8 as is, whole floats with ".0"). No reply names one, so each lives
// only as long as its run.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "platform/file.hpp"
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

// A job file written for one run, removed when its owner goes (the run ended: a reply, a
// failure or a cancel), unless a later run of the same name has put its own file there since.
class JobFile {
 public:
  // held: the file, open, so that its inode is not given to another file while it is owned.
  JobFile(std::filesystem::path path, platform::UniqueFd held);
  JobFile(JobFile&& other) noexcept = default;
  JobFile& operator=(JobFile&&) = delete;
  JobFile(const JobFile&) = delete;
  JobFile& operator=(const JobFile&) = delete;
  ~JobFile();

  // The path as the tool is given it (valid UTF-8).
  std::string text() const;

 private:
  std::filesystem::path path_;
  platform::UniqueFd held_;  // invalid once moved from
};

// Writes document into folder/name (the folder made first) in one piece, as a new file in
// place of what was there; gives its owner or "temp書込失敗: {}".
platform::Result<JobFile> write_job_file(const std::filesystem::path& folder, std::string_view name,
                                         const json::Json& document);

}  // namespace lumivex::runner
