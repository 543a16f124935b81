#include "bundle/project_update.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>

#include "bundle/bundle_reader.hpp"
#include "bundle/bundle_writer.hpp"
#include "bundle/layout.hpp"
#include "bundle/project_text.hpp"
#include "bundle/update_journal.hpp"
#include "bundle/write_serial.hpp"
#include "bundle/zip_format.hpp"
#include "bundle/zip_reader.hpp"
#include "platform/file.hpp"
#include "platform/file_size_limit.hpp"
#include "platform/folders.hpp"
#include "platform/remove_tree.hpp"
#include "platform/replacement_file.hpp"

namespace lumivex::bundle {
namespace {

using platform::Failure;
using platform::prefixed;
using platform::Result;

// Where the stored document and its two CRC-32 fields lie.
struct StoredDocument {
  std::uint64_t data_offset;
  std::uint64_t size;
  std::uint64_t local_crc_offset;
  std::uint64_t central_crc_offset;
  std::uint32_t crc;
};

// The stored "project.json" of the bundle, or none when anything rules out the
// in-place way (the reason gives no message).
std::optional<StoredDocument> stored_document(const std::filesystem::path& bundle_path) {
  auto opened = open_bundle(bundle_path);
  if (!opened) return std::nullopt;
  const ZipArchive& archive = opened->archive;
  auto entry = archive.find(PROJECT_MEMBER);
  if (!entry || (*entry)->method != METHOD_STORED) return std::nullopt;
  // A data descriptor after the bytes holds a third copy of the CRC-32, which the
  // in-place way would leave stale: such a bundle (another tool's) is rebuilt.
  if ((*entry)->flags & DATA_DESCRIPTOR_FLAG) return std::nullopt;
  return StoredDocument{(*entry)->data_offset, (*entry)->size, (*entry)->header_offset + 14,
                        (*entry)->central_offset + 16, (*entry)->crc};
}

// Through the journal, so that a kill at any moment leaves the whole old or the whole
// new document; only the document's member and the journal are written, whatever the
// bundle's size. Once the journal is written the save stands: every reader shows its
// document from then on, and the next save or lock take finishes it. So nothing after it
// fails the save, which would be told as not done and come back at the next open: a folder
// that would not be synced (a power cut could still lose the journal, until the bundle is
// flushed), or a bundle that could not be written to the end now, is said with it. A write
// the file-size limit would stop is foreseen, and refused before the journal in the words of
// every other save's write past the limit.
Result<Saved> write_in_place(const std::filesystem::path& bundle_path, std::string text,
                             const StoredDocument& doc) {
  PendingUpdate update{doc.data_offset, doc.size, doc.local_crc_offset, doc.central_crc_offset,
                       0, doc.crc, std::move(text)};
  update.crc = padded_crc(update.text, doc.size);
  if (platform::past_file_size_limit(update_end(update)))
    return Failure{"書込失敗: " + platform::file_error(EFBIG, bundle_path, platform::FileAction::save)};

  auto fd = platform::open_regular(bundle_path, O_RDWR);
  if (!fd) return prefixed("open失敗: ", fd.error());
  auto journal = write_journal(bundle_path, fd->get(), update);
  if (!journal) return Failure{journal.error()};
  if (auto applied = apply_update(fd->get(), update); !applied)
    return Saved{SaveWay::in_place, "「" + bundle_path.string() + "」を保存しましたが、書き込みを最後まで終えられませんでした（" +
                                        applied.error() + "）。次にこのプロジェクトを開いたときに書き込みを終えます"};
  remove_journal(bundle_path);
  if (journal->folder_error == 0) return Saved{SaveWay::in_place, std::nullopt};
  return Saved{SaveWay::in_place,
               platform::saved_but_folder_unsynced(bundle_path, journal->folder_error) +
                   "。このフォルダーでは、保存の途中で電源が切れると、プロジェクトが壊れることがあります"};
}

Result<Replaced> rebuild_through(const std::filesystem::path& bundle_path, const nlohmann::json& project,
                                 const std::filesystem::path& folder, const std::filesystem::path& saved_as) {
  auto copc = extract_copc(bundle_path, folder, MemberCheck::none, saved_as);
  if (!copc) return Failure{copc.error()};
  auto overlay = extract_member(bundle_path, OVERLAY_MEMBER, folder, MemberCheck::none, saved_as);
  if (!overlay) return Failure{overlay.error()};
  auto seg = extract_member(bundle_path, SEGMENT_MEMBER, folder, MemberCheck::none, saved_as);
  if (!seg) return Failure{seg.error()};
  return bundle_from_files(bundle_path, project, *copc, *overlay, *seg, MemberCheck::none, saved_as);
}

// The members go through a folder of the cache directory, removed whatever the outcome; a
// failure to write them names the bundle, saved into the cache directory.
Result<Saved> rebuild(const std::filesystem::path& bundle_path, const nlohmann::json& project,
                      const std::filesystem::path& cache_dir) {
  static std::atomic<std::uint64_t> counter{0};
  const std::filesystem::path folder =
      cache_dir / (std::string(platform::REBUILD_FOLDER_PREFIX) + std::to_string(counter.fetch_add(1)));
  (void)platform::remove_tree(folder);
  auto rebuilt = rebuild_through(bundle_path, project, folder, platform::saved_in_cache(cache_dir, bundle_path));
  (void)platform::remove_tree(folder);
  if (!rebuilt) return Failure{rebuilt.error()};
  return Saved{SaveWay::rebuilt, rebuilt->folder_unsynced};
}

// Whether the stored member holds the document in place: it has room for it, and not so
// much more that every save would write room the document no longer needs.
bool fits_in_place(const StoredDocument& doc, std::uint64_t text_size) {
  return doc.size >= text_size && doc.size <= MOST_ROOM_KEPT * padded_size(text_size);
}

}  // namespace

Result<Saved> save_project_json(const std::filesystem::path& bundle_path, const nlohmann::json& project,
                                const std::filesystem::path& cache_dir) {
  const auto serial = serialise_writes(bundle_path);
  auto text = project_text(project, bundle_path);
  if (!text) return Failure{text.error()};
  // An update a kill cut short is finished first: its document is the one this save replaces.
  if (auto finished = finish_pending_update(bundle_path); !finished)
    return Failure{finished.error()};
  const auto doc = stored_document(bundle_path);
  if (doc && fits_in_place(*doc, text->size())) return write_in_place(bundle_path, std::move(*text), *doc);
  return rebuild(bundle_path, project, cache_dir);
}

nlohmann::json stamp_min_reader_version(nlohmann::json project, bool with_overlay) {
  if (!project.is_object()) return project;
  auto has_seg_op = [&project] {
    const auto log = project.find("editLog");
    if (log == project.end() || !log->is_array()) return false;
    for (const auto& group : *log) {
      if (!group.is_object()) continue;
      const auto ops = group.find("ops");
      if (ops == group.end() || !ops->is_array()) continue;
      for (const auto& op : *ops) {
        if (!op.is_object()) continue;
        const auto name = op.find("op");
        if (name != op.end() && name->is_string() && name->get_ref<const std::string&>() == "seg")
          return true;
      }
    }
    return false;
  };
  const unsigned version = has_seg_op() ? 3u : with_overlay ? 2u : 1u;
  project["minReaderVersion"] = version;
  return project;
}

}  // namespace lumivex::bundle
