#pragma once
// A ZIP reader (ZIP64 included) for bundles we wrote and for bundles other tools
// rewrote. Every size and offset read from the file is checked against the file's
// size before it is used, so a corrupt archive gives a message, never a huge
// allocation or a read out of bounds.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/decoders.hpp"
#include "platform/result.hpp"

namespace lumivex::bundle {

using platform::Result;

// The text of a member the archive at path does not hold.
inline std::string member_not_found(const std::filesystem::path& path, std::string_view name) {
  return "ZIP ファイル「" + path.string() + "」にメンバー「" + std::string(name) + "」がありません";
}

struct ZipEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0;
  // Absolute offset of the entry in the central directory.
  std::uint64_t central_offset = 0;
  // Header offset + 30 + the name and extra lengths of the local header itself.
  std::uint64_t data_offset = 0;
};

// A central directory larger than this is refused: a bundle's has a few entries.
inline constexpr std::uint64_t MAX_CENTRAL_DIRECTORY = 16 << 20;

class ZipArchive {
 public:
  // Reads the end records, the central directory and every local header of the archive
  // open as fd, which stays the caller's and must outlive the archive; path names it in
  // messages. An archive with two members of one name, a member whose bytes run past the
  // end of the file, whose local header records other sizes than the directory, or that
  // records a size its method cannot expand to (expansion_bound), is refused: other readers
  // would see other bytes than we do, or fill a disk.
  static Result<ZipArchive> read(int fd, const std::filesystem::path& path);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  std::uint64_t file_size() const { return file_size_; }
  const std::filesystem::path& path() const { return path_; }
  // The entry of that name, or member_not_found.
  Result<const ZipEntry*> find(std::string_view name) const;
  Result<std::uint64_t> data_offset(const ZipEntry& entry) const { return entry.data_offset; }
  // Streams the member's bytes, decompressed, to sink and checks size and CRC-32.
  Result<void> read_member(const ZipEntry& entry, const Sink& sink) const;
  // The member's first n bytes, decompressed (all of it when it is shorter); the rest is
  // neither read nor checked.
  Result<std::string> read_head(const ZipEntry& entry, std::size_t n) const;

 private:
  ZipArchive(int fd, std::uint64_t size, std::filesystem::path path)
      : fd_(fd), file_size_(size), path_(std::move(path)) {}
  Result<void> read_directory();
  Result<void> check_entries();
  // The sizes the local header (LOCAL_HEADER_SIZE bytes at header) records against the
  // directory's.
  Result<void> check_local_sizes(const ZipEntry& entry, const char* header, std::size_t name_len,
                                 std::size_t extra_len) const;
  // A damaged archive, and where: "ZIP ファイル「…」が壊れています（…）".
  platform::Failure damaged(std::string_view what) const;
  // A member that cannot be decompressed: "ZIP ファイル「…」のメンバー「…」を展開できません（…）".
  platform::Failure unreadable(const ZipEntry& entry, std::string_view why) const;

  int fd_;
  std::uint64_t file_size_;
  std::filesystem::path path_;
  std::vector<ZipEntry> entries_;
};

}  // namespace lumivex::bundle
