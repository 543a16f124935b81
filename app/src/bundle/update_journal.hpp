#pragma once
// The journal of an in-place update of "project.json": "<bundle>.journal" beside the
// bundle holds the new document and where it goes, and is on the disk before the bundle
// is touched. A reader that finds the stored document torn (its bytes no longer match
// the CRC-32) takes the journal's; the next update first finishes the journal's. So a
// kill at any moment leaves a bundle that opens with the whole old or the whole new
// document, and its members' CRC-32s agree again after the next save.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace lumivex::bundle {

struct PendingUpdate {
  std::uint64_t data_offset = 0;  // of the stored "project.json"
  std::uint64_t member_size = 0;  // the text is padded with spaces to this size
  std::uint64_t local_crc_offset = 0;
  std::uint64_t central_crc_offset = 0;
  std::uint32_t crc = 0;  // of the padded text
  std::string text;
};

std::filesystem::path journal_path(const std::filesystem::path& bundle);

// Writes the journal for the bundle open as bundle_fd, exclusively (never through a
// link), and flushes it and its folder to the disk.
platform::Result<void> write_journal(const std::filesystem::path& bundle, int bundle_fd,
                                     const PendingUpdate& update);

// The journal's update when it is whole and was written for the file open as bundle_fd.
std::optional<PendingUpdate> read_journal(const std::filesystem::path& bundle, int bundle_fd);

void remove_journal(const std::filesystem::path& bundle);

// Writes the padded text, then the local and the central CRC-32, and flushes the file.
// The failure texts are those of the in-place save.
platform::Result<void> apply_update(int bundle_fd, const PendingUpdate& update);

// Finishes an update a killed save left in its journal, and removes the journal (also
// one that is torn or belongs to a bundle since replaced).
platform::Result<void> finish_pending_update(const std::filesystem::path& bundle, int bundle_fd);
// The same for the bundle at that path; nothing is opened when there is no journal.
platform::Result<void> finish_pending_update(const std::filesystem::path& bundle);

}  // namespace lumivex::bundle
