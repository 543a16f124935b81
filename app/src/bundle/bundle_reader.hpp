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

// What every command that reads or writes a bundle (opening, saving, extracting, exporting,
// and processing through an extraction) holds it to before it reads more of it or writes
// anything, so that they refuse the same bundles in the same words: a "project.json"
// (project_member) whose text before its padding is within the bound its readers hold it to,
// a COPC member, and the overlay and segment members, stored or compressed, sound from their
// heads (member_head.hpp), and each of the document, overlay and segment members that is
// compressed expanding to just the size and CRC-32 the directory records. That every member lies
// within the file, and that its local header records the sizes the directory does,
// ZipArchive::read has made sure of. The failure names the bundle and the member:
// "「/d/site.pcproj」の点群データ（data.copc.laz）が COPC ファイルではありません（…）".
Result<void> check_bundle(const ZipArchive& archive);
// open_bundle, then check_bundle.
Result<OpenBundle> open_checked_bundle(const std::filesystem::path& bundle_path);

Result<MemberIndex> member_index(const std::filesystem::path& bundle_path);
// The COPC member: "COPC 無し: …" when there is none.
Result<const ZipEntry*> copc_member(const ZipArchive& archive);
// The "project.json" member: "project.json 無し: …" when there is none, and refused
// (project_too_large_text) when it is larger than the program pads its largest document
// to, by its recorded size: nothing of it is read.
Result<const ZipEntry*> project_member(const ZipArchive& archive);
// None when the member is missing or its local header cannot be read.
std::optional<MemberRange> member_range(const ZipArchive& archive, std::string_view name);
std::optional<MemberRange> overlay_member_range(const ZipArchive& archive);

// The project document of the archive read from bundle_path; one whose text runs past the
// bound is refused (project_too_large_text) before any of it is held.
Result<nlohmann::json> read_project_json(const std::filesystem::path& bundle_path,
                                         const ZipArchive& archive);

// What an extraction, or a save from files, checks before it writes any of the members' bytes.
enum class MemberCheck {
  none,  // a rebuild puts the bundle's own bytes back as they were; an import stores the COPC
         // that its copy or its conversion has judged
  head,  // for the page, a tool or the user's save: the bundle extracted from must pass
         // check_bundle, the files saved what check_bundle holds members to (a fault names
         // the file); else nothing is written
};

// The extracted file's path, none when the bundle has no such member. saved_as: the file
// the user chose that the extraction is made for (a rebuild's bundle; platform/file.hpp),
// which a failure to write the extracted file names.
Result<std::optional<std::filesystem::path>> extract_member(
    const std::filesystem::path& bundle_path, std::string_view name,
    const std::filesystem::path& folder, MemberCheck check, const std::filesystem::path& saved_as = {});
Result<std::filesystem::path> extract_copc(const std::filesystem::path& bundle_path,
                                           const std::filesystem::path& folder, MemberCheck check,
                                           const std::filesystem::path& saved_as = {});

}  // namespace lumivex::bundle
