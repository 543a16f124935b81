#pragma once
// What the page and the tools rely on of a bundle's point data, overlay and segment members
// before any of their bytes are handed on or written out, judged alike whether the bytes lie
// in a bundle or in files a save is about to store as its members: the COPC member begins a
// COPC file whose root hierarchy page lies inside it (copc_head.hpp); the overlay and segment
// members begin their files and have the one size that their header and the COPC's point
// count leave them (labels_head.hpp), so that a member recording more is refused before it is
// expanded. Judged on each member's first bytes, so a compressed member is decompressed no
// further than its head.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/zip_reader.hpp"
#include "platform/result.hpp"

namespace lumivex::bundle {

// A member's bytes as its check reads them.
struct MemberBytes {
  std::uint64_t size = 0;
  // Its first n bytes, all of it when it is shorter.
  std::function<platform::Result<std::string>(std::size_t n)> head;
  // The subject of a fault's sentence, given what the member holds ("点群データ"):
  // "「/d/site.pcproj」の点群データ（data.copc.laz）が" for a bundle's member,
  // "点群データ「/d/points.las」が" for a file a save stores as one.
  std::function<std::string(std::string_view what)> subject;
};

// The entry's bytes as the archive reads them; both must outlive the result.
MemberBytes member_bytes(const ZipArchive& archive, const ZipEntry& entry);
// The file of size bytes open as fd, named as path; fd must outlive the result.
MemberBytes file_bytes(int fd, std::uint64_t size, const std::filesystem::path& path);

// The point data, and the overlay and segment files that label its points, held to what the
// page and the tools rely on; the first fault found, in one sentence naming the member:
// "「/d/site.pcproj」の分類データ（overlay.ovl）が壊れています（…）".
platform::Result<void> check_members(const MemberBytes& copc, const std::optional<MemberBytes>& overlay,
                                     const std::optional<MemberBytes>& seg);

}  // namespace lumivex::bundle
