#pragma once
// A ZIP reader (ZIP64 included) for bundles we wrote and for bundles other tools
// rewrote. Every size and offset read from the file is checked against the file's
// size before it is used, so a corrupt archive gives a message, never a huge
// allocation or a read out of bounds.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/decoders.hpp"
#include "platform/result.hpp"

namespace lumivex::bundle {

using platform::Result;

// The text of a member the archive does not hold.
inline std::string member_not_found(std::string_view name) {
  return "ZIP ファイルにメンバー「" + std::string(name) + "」がありません";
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

// A compressed member may expand at most this many times (deflate's own limit is about
// 1032), with a floor for small members; a larger recorded size is refused before
// anything is written.
inline constexpr std::uint64_t MAX_EXPANSION_RATIO = 4096;
inline constexpr std::uint64_t MIN_EXPANSION_ALLOWANCE = 16 << 20;
inline std::uint64_t max_expanded_size(std::uint64_t compressed_size) {
  return std::max(MIN_EXPANSION_ALLOWANCE,
                  compressed_size > UINT64_MAX / MAX_EXPANSION_RATIO
                      ? UINT64_MAX
                      : compressed_size * MAX_EXPANSION_RATIO);
}

class ZipArchive {
 public:
  // Reads the end records, the central directory and every local header of the archive
  // open as fd, which stays the caller's and must outlive the archive. An archive with
  // two members of one name, or a member whose bytes run past the end of the file, is
  // refused: other readers would see other bytes than we do.
  static Result<ZipArchive> read(int fd);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  std::uint64_t file_size() const { return file_size_; }
  // The entry of that name, or member_not_found.
  Result<const ZipEntry*> find(std::string_view name) const;
  Result<std::uint64_t> data_offset(const ZipEntry& entry) const { return entry.data_offset; }
  // Streams the member's bytes, decompressed, to sink and checks size and CRC-32.
  Result<void> read_member(const ZipEntry& entry, const Sink& sink) const;

 private:
  ZipArchive(int fd, std::uint64_t size) : fd_(fd), file_size_(size) {}
  Result<void> read_directory();
  Result<void> check_entries();

  int fd_;
  std::uint64_t file_size_;
  std::vector<ZipEntry> entries_;
};

}  // namespace lumivex::bundle
