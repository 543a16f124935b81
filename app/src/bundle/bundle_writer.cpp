#include "bundle/bundle_writer.hpp"

#include <fcntl.h>
#include <string>

#include "bundle/bundle_reader.hpp"
#include "bundle/layout.hpp"
#include "bundle/member_head.hpp"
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

// A file stored as the overlay or segment member, open, with its size; none when not given.
using MemberFile = std::optional<std::pair<UniqueFd, std::uint64_t>>;

// A file to store: one the user gave must be a regular file and is named itself; a save's own
// copy in the cache folder (saved_as given) is named by the bundle it stands for.
Result<UniqueFd> open_source(const std::filesystem::path& path, const std::filesystem::path& saved_as) {
  if (saved_as.empty()) return platform::open_regular(path, O_RDONLY);
  return platform::open_file(path, O_RDONLY | O_NOFOLLOW, 0, saved_as);
}

Result<MemberFile> open_member_file(const std::optional<std::filesystem::path>& path, std::string_view step,
                                    const std::filesystem::path& saved_as = {}) {
  if (!path) return MemberFile();
  // What the user gave is refused before it is opened when it is no regular file.
  if (saved_as.empty())
    if (auto regular = platform::path_size(*path); !regular) return Failure{regular.error()};
  auto fd = open_source(*path, saved_as);
  if (!fd) return prefixed(step, fd.error());
  auto size = platform::file_size(fd->get());
  if (!size) return Failure{size.error()};
  return std::optional(std::pair(std::move(*fd), *size));
}

std::optional<MemberSource> member_source(const MemberFile& opened) {
  if (!opened) return std::nullopt;
  return MemberSource{ByteSource::whole_file(opened->first.get()), opened->second};
}

// The overlay or segment file as check_members reads it, named by its path.
std::optional<MemberBytes> file_member(const MemberFile& opened, const std::optional<std::filesystem::path>& path) {
  if (!opened) return std::nullopt;
  return file_bytes(opened->first.get(), opened->second, *path);
}

// The bundle written from its members' bytes.
Result<Replaced> write_members(const std::filesystem::path& given, const nlohmann::json& project,
                               const ByteSource& copc, const std::optional<MemberSource>& overlay,
                               const std::optional<MemberSource>& seg, const platform::Clock& clock) {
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

  const auto add = [&zip](std::string_view name, const std::optional<MemberSource>& source,
                          std::string_view step) -> Result<void> {
    if (!source) return {};
    if (auto s = zip.start_member(std::string(name), needs_zip64(source->size)); !s) return s;
    if (auto c = zip.copy(source->bytes.fd, source->bytes.offset, source->bytes.length); !c)
      return prefixed(step, c.error());
    return {};
  };
  if (auto added = add(OVERLAY_MEMBER, overlay, "overlay書込失敗: "); !added) return Failure{added.error()};
  if (auto added = add(SEGMENT_MEMBER, seg, "塊ファイル書込失敗: "); !added) return Failure{added.error()};

  if (auto f = zip.finish(); !f) return Failure{f.error()};
  auto replaced = tmp->commit();
  if (!replaced) return prefixed("保存の確定に失敗: ", replaced.error());
  // The new bundle supersedes an in-place update a killed save left for the old one.
  remove_journal(dest);
  return replaced;
}

}  // namespace

Result<Replaced> write_bundle(const std::filesystem::path& dest, const nlohmann::json& project,
                              const ByteSource& copc, const std::optional<MemberSource>& overlay,
                              const std::optional<std::filesystem::path>& seg_path, const platform::Clock& clock) {
  auto seg = open_member_file(seg_path, "塊ファイル open失敗: ");
  if (!seg) return Failure{seg.error()};
  return write_members(dest, project, copc, overlay, member_source(*seg), clock);
}

Result<Replaced> bundle_from_copc(const std::filesystem::path& dest, const nlohmann::json& project,
                                  const std::filesystem::path& copc_path) {
  return bundle_from_files(dest, project, copc_path, std::nullopt, std::nullopt);
}

Result<Replaced> bundle_from_files(const std::filesystem::path& dest, const nlohmann::json& project,
                                   const std::filesystem::path& copc_path,
                                   const std::optional<std::filesystem::path>& overlay_path,
                                   const std::optional<std::filesystem::path>& seg_path, MemberCheck check,
                                   const std::filesystem::path& saved_as) {
  auto copc = open_source(copc_path, saved_as);
  if (!copc) return prefixed("COPC open失敗: ", copc.error());
  auto overlay = open_member_file(overlay_path, "overlay open失敗: ", saved_as);
  if (!overlay) return Failure{overlay.error()};
  auto seg = open_member_file(seg_path, "塊ファイル open失敗: ", saved_as);
  if (!seg) return Failure{seg.error()};
  if (check == MemberCheck::head) {
    auto copc_size = platform::file_size(copc->get());
    if (!copc_size) return Failure{copc_size.error()};
    if (auto sound = check_members(file_bytes(copc->get(), *copc_size, copc_path), file_member(*overlay, overlay_path),
                                   file_member(*seg, seg_path));
        !sound)
      return Failure{sound.error()};
  }
  return write_members(dest, project, ByteSource::whole_file(copc->get()), member_source(*overlay),
                       member_source(*seg), platform::system_clock());
}

Result<Replaced> resave_with_overlay(const std::filesystem::path& bundle_path,
                                     const nlohmann::json& project,
                                     const std::optional<std::filesystem::path>& overlay_path,
                                     const std::optional<std::filesystem::path>& seg_path, MemberCheck check) {
  // Held across reading the old layout and replacing it.
  const auto serial = serialise_writes(bundle_path);
  auto old = open_bundle(bundle_path);
  if (!old) return Failure{old.error()};
  auto entry = copc_member(old->archive);
  if (!entry) return Failure{entry.error()};
  if ((*entry)->method != METHOD_STORED)
    return Failure{"旧レイアウトのため保存できません（読み直して開き直してください）"};

  auto overlay = open_member_file(overlay_path, "overlay open失敗: ");
  if (!overlay) return Failure{overlay.error()};
  auto seg = open_member_file(seg_path, "塊ファイル open失敗: ");
  if (!seg) return Failure{seg.error()};
  if (check == MemberCheck::head)
    if (auto sound = check_members(member_bytes(old->archive, **entry), file_member(*overlay, overlay_path),
                                   file_member(*seg, seg_path));
        !sound)
      return Failure{sound.error()};
  // The old bundle stays open while the new one is renamed over it: its stored COPC
  // bytes are copied raw, without extracting them first.
  return write_members(bundle_path, project, ByteSource{old->fd.get(), (*entry)->data_offset, (*entry)->size},
                       member_source(*overlay), member_source(*seg), platform::system_clock());
}

}  // namespace lumivex::bundle
