#include "bundle/project_update.hpp"

#include <atomic>
#include <fcntl.h>
#include <optional>
#include <string>

#include "bundle/bundle_reader.hpp"
#include "bundle/bundle_writer.hpp"
#include "bundle/layout.hpp"
#include "bundle/project_text.hpp"
#include "bundle/write_serial.hpp"
#include "bundle/zip_format.hpp"
#include "bundle/zip_reader.hpp"
#include "platform/file.hpp"
#include "platform/remove_tree.hpp"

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
  auto offset = archive.data_offset(**entry);
  if (!offset || *offset > archive.file_size() ||
      (*entry)->size > archive.file_size() - *offset)
    return std::nullopt;
  return StoredDocument{*offset, (*entry)->size, (*entry)->header_offset + 14,
                        (*entry)->central_offset + 16};
}

Result<SaveWay> write_in_place(const std::filesystem::path& bundle_path, std::string text,
                               const StoredDocument& doc) {
  text.resize(static_cast<std::size_t>(doc.size), ' ');
  std::string crc;
  put_u32(crc, crc32_update(0, text.data(), text.size()));
  auto fd = platform::open_file(bundle_path, O_WRONLY);
  if (!fd) return prefixed("open失敗: ", fd.error());
  if (auto w = platform::pwrite_all(fd->get(), text.data(), text.size(), doc.data_offset); !w)
    return prefixed("書込失敗: ", w.error());
  if (auto w = platform::pwrite_all(fd->get(), crc.data(), 4, doc.local_crc_offset); !w)
    return Failure{w.error()};
  if (auto w = platform::pwrite_all(fd->get(), crc.data(), 4, doc.central_crc_offset); !w)
    return Failure{w.error()};
  // Reported as saved only once it is on the disk.
  if (auto s = platform::sync_file(fd->get()); !s) return Failure{s.error()};
  if (auto c = fd->close(); !c) return Failure{c.error()};
  return SaveWay::in_place;
}

Result<SaveWay> rebuild(const std::filesystem::path& bundle_path, const nlohmann::json& project,
                        const std::filesystem::path& cache_dir) {
  static std::atomic<std::uint64_t> counter{0};
  const std::filesystem::path folder =
      cache_dir / ("reembed-" + std::to_string(counter.fetch_add(1)));
  (void)platform::remove_tree(folder);
  auto copc = extract_copc(bundle_path, folder);
  if (!copc) return Failure{copc.error()};
  auto overlay = extract_member(bundle_path, OVERLAY_MEMBER, folder);
  if (!overlay) return Failure{overlay.error()};
  auto seg = extract_member(bundle_path, SEGMENT_MEMBER, folder);
  if (!seg) return Failure{seg.error()};
  auto written = bundle_from_files(bundle_path, project, *copc, *overlay, *seg);
  (void)platform::remove_tree(folder);
  if (!written) return Failure{written.error()};
  return SaveWay::rebuilt;
}

}  // namespace

Result<SaveWay> save_project_json(const std::filesystem::path& bundle_path,
                                  const nlohmann::json& project,
                                  const std::filesystem::path& cache_dir) {
  const auto serial = serialise_writes(bundle_path);
  auto text = project_text(project);
  if (!text) return Failure{text.error()};
  const auto doc = stored_document(bundle_path);
  if (doc && doc->size >= text->size()) return write_in_place(bundle_path, std::move(*text), *doc);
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
