#pragma once
// Writing a project bundle: "data.copc.laz" (always ZIP64 form, data at byte 63),
// the padded "project.json", then "overlay.ovl" and "segment.seg" when given, all
// stored. The bundle is written to "<dest>.tmp", flushed to disk and renamed over dest
// (over the file dest leads to when it is a link).
#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "bundle/bundle_reader.hpp"
#include "platform/clock.hpp"
#include "platform/replacement_file.hpp"
#include "platform/result.hpp"

namespace lumivex::bundle {

using platform::Result;

// Bytes of an open file from offset on: length bytes, or to the end of the file.
struct ByteSource {
  int fd;
  std::uint64_t offset;
  std::optional<std::uint64_t> length;

  static ByteSource whole_file(int fd) { return {fd, 0, std::nullopt}; }
};

// The overlay or segment member's bytes and their size.
struct MemberSource {
  ByteSource bytes;
  // Chooses the member's form only: ZIP64 above 4,294,967,295 bytes.
  std::uint64_t size;
};

// The bundle in place, and whether its folder could not be synced after (platform::Replaced):
// a save then tells the user it saved, and what it could not make sure of.
using platform::Replaced;

Result<Replaced> write_bundle(const std::filesystem::path& dest, const nlohmann::json& project,
                              const ByteSource& copc, const std::optional<MemberSource>& overlay,
                              const std::optional<std::filesystem::path>& seg_path,
                              const platform::Clock& clock = platform::system_clock());

// A new project after an import: the COPC file and the document.
Result<Replaced> bundle_from_copc(const std::filesystem::path& dest, const nlohmann::json& project,
                                  const std::filesystem::path& copc_path);

// A full save from separate files; with MemberCheck::head they are held to what opening holds
// the bundle's members to before anything is written, and a fault names the file. Files that are
// the save's own copies in the cache folder are given saved_as (platform::saved_in_cache): a
// failure to open them names the bundle, never the copies.
Result<Replaced> bundle_from_files(const std::filesystem::path& dest, const nlohmann::json& project,
                                   const std::filesystem::path& copc_path,
                                   const std::optional<std::filesystem::path>& overlay_path,
                                   const std::optional<std::filesystem::path>& seg_path,
                                   MemberCheck check = MemberCheck::none,
                                   const std::filesystem::path& saved_as = {});

// A new bundle at bundle_path from its own stored COPC member, the new document and
// the overlay and segment files given now (old ones are not carried over); with
// MemberCheck::head the files are held to the bundle's point count first, as above.
Result<Replaced> resave_with_overlay(const std::filesystem::path& bundle_path,
                                     const nlohmann::json& project,
                                     const std::optional<std::filesystem::path>& overlay_path,
                                     const std::optional<std::filesystem::path>& seg_path,
                                     MemberCheck check = MemberCheck::none);

}  // namespace lumivex::bundle
