/*
 * Builds the JSON a tool reads at start and ties its file to the life of a JobFile. write_job_file
 * serializes the document, creates the file and hands back its owner, or gives the failure as
 * text. The destructor unlinks the path only while it still names the file that was written.
 */
#include "runner/job_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "platform/file.hpp"
#include "runner/tool_result.hpp"

namespace lumivex::runner {

using platform::Failure;
using json::Json;

Json edit_document(Json groups, const std::optional<std::string>& input, Json origin,
                   const std::optional<std::string>& seg) {
  Json doc = Json::object();
  doc["groups"] = std::move(groups);
  if (input) doc["input"] = *input;
  doc["origin"] = std::move(origin);
  doc["seg"] = seg ? Json(*seg) : Json(nullptr);
  return doc;
}

Json origin_array(const std::vector<double>& origin) {
  Json array = Json::array();
  for (double value : origin) array.push_back(value);
  return array;
}

JobFile::JobFile(std::filesystem::path path, platform::UniqueFd held)
    : path_(std::move(path)), held_(std::move(held)) {}

JobFile::~JobFile() {
  // A moved-from owner holds no descriptor, so the file stays for the new owner.
  if (!held_.valid()) return;
  // Device and inode must both match; lstat looks at the entry itself, so a link put at the path
  // is not followed.
  struct stat now {}, own {};
  if (::lstat(path_.c_str(), &now) == 0 && ::fstat(held_.get(), &own) == 0 && now.st_dev == own.st_dev &&
      now.st_ino == own.st_ino)
    ::unlink(path_.c_str());
}

std::string JobFile::text() const { return valid_utf8(path_.string()); }

platform::Result<JobFile> write_job_file(const std::filesystem::path& folder, std::string_view name,
                                         const Json& document) {
  const std::string text = json::compact_json(document);
  // A folder that cannot be made (no home folder, a read-only one) is named itself.
  if (auto made = platform::create_folders(folder); !made) return Failure{"temp書込失敗: " + made.error()};
  const std::filesystem::path path = folder / name;
  auto file = platform::create_fresh(path);
  if (!file) return Failure{"temp書込失敗: " + file.error()};
  // The owner exists before the write, so a failed write or close removes the file; its duplicate
  // descriptor stays open past file->close().
  JobFile job(path, platform::UniqueFd(::fcntl(file->get(), F_DUPFD_CLOEXEC, 0)));
  if (auto written = platform::write_all(file->get(), text.data(), text.size()); !written)
    return Failure{"temp書込失敗: " + written.error()};
  if (auto closed = file->close(); !closed) return Failure{"temp書込失敗: " + closed.error()};
  return job;
}

}  // namespace lumivex::runner
