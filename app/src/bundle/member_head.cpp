/*
 * Checks point data and label members by their first bytes. check_members starts with the COPC,
 * because its point count decides what size the overlay and segment must have, and stops at the
 * first fault. The checks see a member only through MemberBytes, which member_bytes fills from an
 * archive entry and file_bytes from an open file.
 */
#include "bundle/member_head.hpp"

#include <algorithm>

#include "bundle/copc_head.hpp"
#include "bundle/labels_head.hpp"
#include "platform/file.hpp"

namespace lumivex::bundle {
namespace {

using platform::Failure;
using platform::Result;

// The point count of the COPC the bytes hold.
Result<std::uint64_t> copc_points(const MemberBytes& copc) {
  auto head = copc.head(COPC_HEAD_SIZE);
  if (!head) return Failure{head.error()};
  // Must come first: the root page test and the point count both presuppose a head without fault.
  if (auto fault = copc_head_fault(*head))
    return Failure{copc.subject("点群データ") + " COPC ファイルではありません（" + *fault + "）"};
  if (!root_page_in_place(*head, copc.size))
    return Failure{copc.subject("点群データ") + "壊れています（" + std::string(PAGE_OUT_OF_PLACE) + "）"};
  return copc_head_points(*head);
}

Result<void> check_labels(const MemberBytes& labels, LabelsFile kind, std::uint64_t points) {
  // The prefix first, then the header it announces; a member shorter than that is judged whole.
  std::string head;
  // With a 500-byte JSON header, the passes want 12 bytes, then 512, then stop. An announced
  // length over the limit leaves wanted at 12, so the loop ends and labels_head_fault refuses it.
  for (;;) {
    const std::size_t wanted = labels_head_size(head);
    if (head.size() >= wanted || head.size() == labels.size) break;
    auto read = labels.head(wanted);
    if (!read) return Failure{read.error()};
    // Replaced, not appended to, since each read starts again at the member's first byte.
    head = std::move(*read);
  }
  if (auto fault = labels_head_fault(kind, head, labels.size, points))
    return Failure{labels.subject(kind == LabelsFile::overlay ? "分類データ" : "塊ファイル") + "壊れています（" +
                   *fault + "）"};
  return {};
}

}  // namespace

MemberBytes member_bytes(const ZipArchive& archive, const ZipEntry& entry) {
  return {entry.size, [&archive, &entry](std::size_t n) { return archive.read_head(entry, n); },
          [&archive, &entry](std::string_view what) {
            return "「" + archive.path().string() + "」の" + std::string(what) + "（" + entry.name + "）が";
          }};
}

MemberBytes file_bytes(int fd, std::uint64_t size, const std::filesystem::path& path) {
  return {size,
          [fd, size](std::size_t n) -> Result<std::string> {
            // Cut to the file's size, so a short file yields a short head instead of a failed
            // exact read.
            std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(n, size)), '\0');
            if (auto read = platform::pread_exact(fd, head.data(), head.size(), 0); !read)
              return Failure{read.error()};
            return head;
          },
          [path](std::string_view what) { return std::string(what) + "「" + path.string() + "」が"; }};
}

Result<void> check_members(const MemberBytes& copc, const std::optional<MemberBytes>& overlay,
                           const std::optional<MemberBytes>& seg) {
  auto points = copc_points(copc);
  if (!points) return Failure{points.error()};
  // A missing overlay or segment is no fault.
  if (overlay)
    if (auto sound = check_labels(*overlay, LabelsFile::overlay, *points); !sound) return sound;
  if (seg)
    if (auto sound = check_labels(*seg, LabelsFile::segment, *points); !sound) return sound;
  return {};
}

}  // namespace lumivex::bundle
