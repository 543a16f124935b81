#include "commands/project_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "bundle/project_text.hpp"
#include "commands/whole_file.hpp"
#include "platform/file.hpp"

namespace lumivex::commands {

Result<bool> is_bundle_file(const std::filesystem::path& path) {
  auto file = platform::open_regular(path, O_RDONLY);
  if (!file) return Failure{"open failed: " + file.error()};
  char magic[2] = {0, 0};
  // One read; a short or failed read leaves the rest zero, which is not "PK".
  (void)::read(file->get(), magic, sizeof magic);
  return magic[0] == 'P' && magic[1] == 'K';
}

Result<Json> read_legacy_project(const std::filesystem::path& path) {
  auto text = read_whole_file(path, bundle::MAX_PROJECT_TEXT);
  if (!text) return Failure{"read failed: " + text.error()};
  // A file that is no bundle and no JSON is simply not a project (a text file renamed, say).
  auto document = parse_json(*text);
  if (!document)
    return Failure{"解析失敗: 「" + path.string() + "」はプロジェクトファイルではありません（中身が JSON として読めません）"};
  return document;
}

std::optional<std::string> legacy_copc_path(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  const auto source = document.find("source");
  if (source == document.end() || !source->is_object()) return std::nullopt;
  const auto copc = source->find("copcPath");
  if (copc == source->end() || !copc->is_string()) return std::nullopt;
  return copc->get<std::string>();
}

}  // namespace lumivex::commands
