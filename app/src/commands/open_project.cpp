#include "bundle/bundle_reader.hpp"
#include "bundle/layout.hpp"
#include "bundle/zip_format.hpp"
#include "bundle/zip_reader.hpp"
#include "commands/extract_commands.hpp"
#include "commands/project_commands.hpp"
#include "commands/project_file.hpp"

namespace lumivex::commands {
namespace {

// The member's range, or null. The range of a compressed member holds its compressed
// bytes, which the page cannot read as the member: it says so, and the page extracts it.
Json range_or_null(const bundle::ZipArchive& archive, std::string_view name) {
  const auto range = bundle::member_range(archive, name);
  if (!range) return Json(nullptr);
  Json reply = bundle::to_json(*range);
  if (auto entry = archive.find(name); entry && (*entry)->method != bundle::METHOD_STORED)
    reply["compressed"] = true;
  return reply;
}

Json open_reply(Json project, Json source, Json overlay, Json seg) {
  return Json{{"overlay", std::move(overlay)}, {"project", std::move(project)},
              {"seg", std::move(seg)}, {"source", std::move(source)}};
}

// The version message when the document asks for a newer reader.
std::optional<std::string> too_new(const Json& project) {
  if (!project.is_object()) return std::nullopt;
  const auto it = project.find("minReaderVersion");
  if (it == project.end() || !it->is_number_unsigned()) return std::nullopt;
  const std::uint64_t wanted = it->get<std::uint64_t>();
  if (wanted <= MAX_READER_VERSION) return std::nullopt;
  return "このプロジェクトは新しいバージョンのアプリで保存されています（要求バージョン" +
         std::to_string(wanted) + "・このアプリの対応は" + std::to_string(MAX_READER_VERSION) +
         "まで）。アプリを更新してください。";
}

Result<Json> open_bundle_project(const std::string& path) {
  Json project, overlay, seg;
  std::uint64_t copc_offset = 0, copc_length = 0;
  bool copc_stored = true;
  {
    auto opened = bundle::open_bundle(path);
    if (!opened) return Failure{opened.error()};
    const bundle::ZipArchive& archive = opened->archive;
    auto document = bundle::read_project_json(path, archive);
    if (!document) return Failure{document.error()};
    project = std::move(*document);
    if (auto message = too_new(project)) return Failure{*message};

    // Held to what every command that reads a bundle holds it to: the page reads a stored
    // COPC by range, and a compressed overlay or segment member once extracted, so a member
    // it could not read is refused now, in the words of every other command.
    if (auto sound = bundle::check_bundle(archive); !sound) return Failure{sound.error()};
    const bundle::ZipEntry& copc = **bundle::copc_member(archive);
    copc_offset = copc.data_offset;
    copc_length = copc.size;
    copc_stored = copc.method == bundle::METHOD_STORED;
    overlay = range_or_null(archive, bundle::OVERLAY_MEMBER);
    seg = range_or_null(archive, bundle::SEGMENT_MEMBER);
  }  // the bundle is closed before an extraction touches it
  if (!copc_stored) {
    // An older layout with a compressed COPC member: the page reads an extracted copy.
    auto extracted = extract_working_copc(path, CopcOwner::open_project);
    if (!extracted) return Failure{extracted.error()};
    return open_reply(std::move(project), Json{{"kind", "file"}, {"path", extracted->string()}},
                      std::move(overlay), std::move(seg));
  }
  return open_reply(std::move(project),
                    Json{{"kind", "range"}, {"length", copc_length}, {"offset", copc_offset}, {"path", path}},
                    std::move(overlay), std::move(seg));
}

}  // namespace

Result<Json> open_project(const PathArgs& args) {
  auto bundle = is_bundle_file(args.path);
  if (!bundle) return Failure{bundle.error()};
  if (*bundle) return open_bundle_project(args.path);
  auto document = read_legacy_project(args.path);
  if (!document) return document;
  const std::string copc = legacy_copc_path(*document).value_or("");
  return open_reply(std::move(*document), Json{{"kind", "file"}, {"path", copc}}, nullptr, nullptr);
}

}  // namespace lumivex::commands
