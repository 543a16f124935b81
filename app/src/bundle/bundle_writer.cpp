#include "bundle/bundle_writer.hpp"

#include <fcntl.h>
#include <string>

#include "bundle/bundle_reader.hpp"
#include "bundle/layout.hpp"
#include "bundle/project_text.hpp"
#include "bundle/update_journal.hpp"
#include "bundle/write_serial.hpp"
#include "bundle/zip_writer.hpp"
#include "platform/file.hpp"
#include "platform/replacement_file.hpp"

namespace lumivex::bundle {
namespace {

using platform::Failure;
using platform::prefixed;
using platform::UniqueFd;

bool needs_zip64(std::uint64_t size) { return size > ZIP32_LIMIT; }

}  // namespace

Result<void> write_bundle(const std::filesystem::path& given, const nlohmann::json& project,
                          const ByteSource& copc, const std::optional<OverlaySource>& overlay,
                          const std::optional<std::filesystem::path>& seg_path,
                          const platform::Clock& clock) {
  // A bundle reached through a link is replaced where the link leads (where its lock
  // lies), not by a file in the link's place.
  const std::filesystem::path dest = platform::resolved_path(given);
  const auto serial = serialise_writes(dest);
  auto text = project_text(project, given);
  if (!text) return Failure{text.error()};
  text->resize(static_cast<std::size_t>(padded_size(text->size())), ' ');

  auto tmp = platform::ReplacementFile::create(dest);
  if (!tmp) return prefixed("作成失敗: ", tmp.error());
  ZipWriter zip(tmp->fd(), clock, dest);

  if (auto s = zip.start_member(std::string(COPC_MEMBER), true); !s) return Failure{s.error()};
  if (auto c = zip.copy(copc.fd, copc.offset, copc.length); !c)
    return prefixed("COPC書込失敗: ", c.error());

  if (auto s = zip.start_member(std::string(PROJECT_MEMBER), false); !s)
    return Failure{s.error()};
  if (auto w = zip.write(text->data(), text->size()); !w) return prefixed("書込失敗: ", w.error());

  if (overlay) {
    if (auto s = zip.start_member(std::string(OVERLAY_MEMBER), needs_zip64(overlay->size)); !s)
      return Failure{s.error()};
    const ByteSource& bytes = overlay->bytes;
    if (auto c = zip.copy(bytes.fd, bytes.offset, bytes.length); !c)
      return prefixed("overlay書込失敗: ", c.error());
  }

  if (seg_path) {
    auto size = platform::path_size(*seg_path);
    if (!size) return Failure{size.error()};
    auto seg = platform::open_regular(*seg_path, O_RDONLY);
    if (!seg) return prefixed("塊ファイル open失敗: ", seg.error());
    if (auto s = zip.start_member(std::string(SEGMENT_MEMBER), needs_zip64(*size)); !s)
      return Failure{s.error()};
    if (auto c = zip.copy(seg->get(), 0, std::nullopt); !c)
      return prefixed("塊ファイル書込失敗: ", c.error());
  }

  if (auto f = zip.finish(); !f) return Failure{f.error()};
  if (auto c = tmp->commit(); !c) return prefixed("保存の確定に失敗: ", c.error());
  // The new bundle supersedes an in-place update a killed save left for the old one.
  remove_journal(dest);
  return {};
}

Result<void> bundle_from_copc(const std::filesystem::path& dest, const nlohmann::json& project,
                              const std::filesystem::path& copc_path) {
  return bundle_from_files(dest, project, copc_path, std::nullopt, std::nullopt);
}

namespace {

Result<std::optional<std::pair<UniqueFd, std::uint64_t>>> open_overlay(
    const std::optional<std::filesystem::path>& overlay_path) {
  if (!overlay_path) return std::optional<std::pair<UniqueFd, std::uint64_t>>();
  auto size = platform::path_size(*overlay_path);
  if (!size) return Failure{size.error()};
  auto fd = platform::open_regular(*overlay_path, O_RDONLY);
  if (!fd) return prefixed("overlay open失敗: ", fd.error());
  return std::optional(std::pair(std::move(*fd), *size));
}

std::optional<OverlaySource> overlay_source(
    const std::optional<std::pair<UniqueFd, std::uint64_t>>& opened) {
  if (!opened) return std::nullopt;
  return OverlaySource{ByteSource::whole_file(opened->first.get()), opened->second};
}

}  // namespace

Result<void> bundle_from_files(const std::filesystem::path& dest, const nlohmann::json& project,
                               const std::filesystem::path& copc_path,
                               const std::optional<std::filesystem::path>& overlay_path,
                               const std::optional<std::filesystem::path>& seg_path) {
  auto copc = platform::open_regular(copc_path, O_RDONLY);
  if (!copc) return prefixed("COPC open失敗: ", copc.error());
  auto overlay = open_overlay(overlay_path);
  if (!overlay) return Failure{overlay.error()};
  return write_bundle(dest, project, ByteSource::whole_file(copc->get()), overlay_source(*overlay),
                      seg_path);
}

Result<void> resave_with_overlay(const std::filesystem::path& bundle_path,
                                 const nlohmann::json& project,
                                 const std::optional<std::filesystem::path>& overlay_path,
                                 const std::optional<std::filesystem::path>& seg_path) {
  // Held across reading the old layout and replacing it.
  const auto serial = serialise_writes(bundle_path);
  auto old = open_bundle(bundle_path);
  if (!old) return Failure{old.error()};
  auto entry = copc_member(old->archive);
  if (!entry) return Failure{entry.error()};
  if ((*entry)->method != METHOD_STORED)
    return Failure{"旧レイアウトのため保存できません（読み直して開き直してください）"};

  auto overlay = open_overlay(overlay_path);
  if (!overlay) return Failure{overlay.error()};
  // The old bundle stays open while the new one is renamed over it: its stored COPC
  // bytes are copied raw, without extracting them first.
  return write_bundle(bundle_path, project,
                      ByteSource{old->fd.get(), (*entry)->data_offset, (*entry)->size},
                      overlay_source(*overlay), seg_path);
}

}  // namespace lumivex::bundle
