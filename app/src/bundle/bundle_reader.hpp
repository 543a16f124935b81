#pragma once
// The read side of a bundle: where each member's bytes lie (for byte-range reads by the
// page), the project document, and members extracted into folders. Every call but
// open_bundle opens the bundle itself and closes it before returning.
#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "bundle/zip_reader.hpp"
#include "platform/file.hpp"
#include "platform/result.hpp"

namespace lumivex::bundle {

using platform::Result;

struct MemberRange {
  std::uint64_t offset;  // absolute offset of the member's first data byte
  std::uint64_t length;  // the member's (uncompressed) size
};

struct MemberIndex {
  std::uint64_t copc_offset;
  std::optional<MemberRange> overlay;
  std::optional<MemberRange> seg;
};

// {"offset", "length"}, and {"copcOffset", "overlay", "seg"} with null for a missing
// member.
nlohmann::json to_json(const MemberRange& range);
nlohmann::json to_json(const MemberIndex& index);

// An open bundle and its directory; the archive reads through fd, so the two stay together.
struct OpenBundle {
  platform::UniqueFd fd;
  ZipArchive archive;
};

// Fails with "open failed: …" or "zip open失敗: …".
Result<OpenBundle> open_bundle(const std::filesystem::path& bundle_path);

Result<MemberIndex> member_index(const std::filesystem::path& bundle_path);
// None when the member is missing or its local header cannot be read.
std::optional<MemberRange> member_range(const ZipArchive& archive, std::string_view name);
std::optional<MemberRange> overlay_member_range(const ZipArchive& archive);

// The project document of the archive read from bundle_path.
Result<nlohmann::json> read_project_json(const std::filesystem::path& bundle_path,
                                         const ZipArchive& archive);

// What an extraction checks of a member before it writes any of its bytes.
enum class MemberCheck {
  none,  // a rebuild puts the bundle's own bytes back as they were
  head,  // for the page or a tool: the member must begin the file it stands for, of a size
         // that file can have (member_head.hpp); else nothing is written
};

// The extracted file's path, none when the bundle has no such member.
Result<std::optional<std::filesystem::path>> extract_member(
    const std::filesystem::path& bundle_path, std::string_view name,
    const std::filesystem::path& folder, MemberCheck check);
Result<std::filesystem::path> extract_copc(const std::filesystem::path& bundle_path,
                                           const std::filesystem::path& folder, MemberCheck check);

}  // namespace lumivex::bundle
