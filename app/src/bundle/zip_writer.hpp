#pragma once
// A ZIP writer of stored members only, in the exact layout of a project bundle: no data
// descriptor, the CRC-32 and sizes filled into the local header after the data, ZIP64
// form chosen per member before its data, Unix mode 100644, UTC MS-DOS times.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bundle/zip_format.hpp"
#include "platform/clock.hpp"
#include "platform/file.hpp"
#include "platform/result.hpp"

namespace lumivex::bundle {

using platform::Result;

class ZipWriter {
 public:
  // Writes from fd's current position on (0 for a bundle); offsets in the archive are
  // file offsets. fd stays the caller's. A failure to write names saved_as, the file the
  // archive is written for (platform/file.hpp), when given.
  ZipWriter(int fd, platform::Clock clock, std::filesystem::path saved_as = {});
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the member being written, if any, and writes the next one's local header.
  Result<void> start_member(const std::string& name, bool zip64);
  Result<void> write(const char* data, std::size_t n);
  // Appends the bytes of fd from offset on (length of them, or to its end) to the member,
  // copied by platform::send_file `piece` bytes at a time; the checksum of each piece is
  // taken on another core while the next is copied.
  Result<void> copy(int fd, std::uint64_t offset, std::optional<std::uint64_t> length,
                    std::uint64_t piece = platform::COPY_PIECE);
  // Ends the last member and writes the central directory and the end records.
  Result<void> finish();

  std::uint64_t position() const { return offset_; }

 private:
  struct Member {
    std::string name;
    bool zip64;
    DosTime time;
    std::uint64_t header_offset;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
  };

  Result<void> end_member();
  Result<void> emit(const std::string& bytes);

  int fd_;
  platform::Clock clock_;
  std::filesystem::path saved_as_;
  std::uint64_t offset_ = 0;
  std::vector<Member> members_;
  bool open_ = false;
};

}  // namespace lumivex::bundle
