#pragma once
// The journal of an in-place update of "project.json": "<bundle>.journal" beside the
// bundle holds the new document and where it goes, and is on the disk before the bundle
// is touched. One rule, committed_update, says whether a journal's update stands: every
// reader then takes its document as the bundle's, and every writer (the next save, the
// next lock take) first finishes it; a journal that is not committed is discarded by the
// next writer and read by nobody. So a kill at any moment leaves a bundle that opens with
// the whole old or the whole new document, the same one before and after the lock is
// taken, and its members' CRC-32s agree again after the next save or lock take.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/zip_reader.hpp"
#include "platform/result.hpp"

namespace lumivex::bundle {

struct PendingUpdate {
  std::uint64_t data_offset = 0;  // of the stored "project.json"
  std::uint64_t member_size = 0;  // the text is padded with spaces to this size
  std::uint64_t local_crc_offset = 0;
  std::uint64_t central_crc_offset = 0;
  std::uint32_t crc = 0;      // of the padded text
  std::uint32_t old_crc = 0;  // of the document the update replaces
  std::string text;
};

std::filesystem::path journal_path(const std::filesystem::path& bundle);

// A journal written and flushed: from then on every reader shows its document. folder_error
// is what the sync of its folder said (0: synced); a folder the file system would not sync
// still holds the journal for as long as the system runs, so only a power cut could lose it.
struct WrittenJournal {
  int folder_error = 0;
};

// Writes the journal for the bundle open as bundle_fd, exclusively (never through a
// link), and flushes it and its folder to the disk. Failures name the bundle, never the
// journal, and leave none.
platform::Result<WrittenJournal> write_journal(const std::filesystem::path& bundle, int bundle_fd,
                                               const PendingUpdate& update);

// The journal's update when it is committed: whole (its checksum holds), written for the
// file open as bundle_fd (same device and inode) and for the stored "project.json" of its
// directory as it stands now (the same data offset, size and CRC-32 fields, and a CRC-32
// that is the document's from before the update or from after it).
std::optional<PendingUpdate> committed_update(const std::filesystem::path& bundle, int bundle_fd,
                                              const ZipEntry& document);

void remove_journal(const std::filesystem::path& bundle);

// The CRC-32 of text padded with spaces to member_size bytes, without holding the padding.
std::uint32_t padded_crc(std::string_view text, std::uint64_t member_size);

// Writes the padded text (the padding a piece at a time), then the local and the central
// CRC-32, and flushes the file.
// The failure texts are those of the in-place save.
platform::Result<void> apply_update(int bundle_fd, const PendingUpdate& update);
// The offset just past the last byte apply_update writes.
std::uint64_t update_end(const PendingUpdate& update);

// Finishes the committed update a killed save left in its journal, and removes the journal
// (also one that is not committed). The bundle is open as bundle_fd for writing.
platform::Result<void> finish_pending_update(const std::filesystem::path& bundle, int bundle_fd);
// The same for the bundle at that path, after the saves of it that this process runs;
// nothing is opened when there is no journal.
platform::Result<void> finish_pending_update(const std::filesystem::path& bundle);

}  // namespace lumivex::bundle
