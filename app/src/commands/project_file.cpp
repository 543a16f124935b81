#include "commands/project_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.hpp"

namespace lumivex::commands {

Result<bool> is_bundle_file(const std::filesystem::path& path) {
  auto file = platform::open_file(path, O_RDONLY);
  if (!file) return Failure{"open failed: " + file.error()};
  char magic[2] = {0, 0};
  // One read; a short or failed read leaves the rest zero, which is not "PK".
  (void)::read(file->get(), magic, sizeof magic);
  return magic[0] == 'P' && magic[1] == 'K';
}

Result<Json> read_legacy_project(const std::filesystem::path& path) {
  auto file = platform::open_file(path, O_RDONLY);
  if (!file) return Failure{"read failed: " + file.error()};
  auto size = platform::file_size(file->get());
  if (!size) return Failure{"read failed: " + size.error()};
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file->get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{"read failed: " + platform::error_text(errno)};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto document = parse_json(text);
  if (!document) return Failure{"解析失敗: " + document.error()};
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
