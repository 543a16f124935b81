#include "bundle/member_head.hpp"

#include <string>

#include "bundle/copc_head.hpp"
#include "bundle/labels_head.hpp"
#include "bundle/layout.hpp"

namespace lumivex::bundle {
namespace {

using platform::Failure;
using platform::Result;

std::string member_of(const ZipArchive& archive, std::string_view what, std::string_view member) {
  return "「" + archive.path().string() + "」の" + std::string(what) + "（" + std::string(member) + "）が";
}

// The point count of the bundle's COPC, whose header must be one.
Result<std::uint64_t> copc_points(const ZipArchive& archive) {
  auto entry = archive.find(COPC_MEMBER);
  if (!entry) return Failure{entry.error()};
  auto head = archive.read_head(**entry, COPC_HEAD_SIZE);
  if (!head) return Failure{head.error()};
  if (auto fault = copc_head_fault(*head))
    return Failure{member_of(archive, "点群データ", COPC_MEMBER) + " COPC ファイルではありません（" + *fault + "）"};
  return copc_head_points(*head);
}

Result<void> check_labels(const ZipArchive& archive, const ZipEntry& entry, LabelsFile kind, std::string_view what) {
  auto points = copc_points(archive);
  if (!points) return Failure{points.error()};
  // The prefix first, then the header it announces; a member shorter than that is judged whole.
  std::string head;
  for (;;) {
    const std::size_t wanted = labels_head_size(head);
    if (head.size() >= wanted || head.size() == entry.size) break;
    auto read = archive.read_head(entry, wanted);
    if (!read) return Failure{read.error()};
    head = std::move(*read);
  }
  if (auto fault = labels_head_fault(kind, head, entry.size, *points))
    return Failure{member_of(archive, what, entry.name) + "壊れています（" + *fault + "）"};
  return {};
}

}  // namespace

Result<void> check_member_head(const ZipArchive& archive, const ZipEntry& entry) {
  if (entry.name == COPC_MEMBER) {
    if (auto points = copc_points(archive); !points) return Failure{points.error()};
    return {};
  }
  if (entry.name == OVERLAY_MEMBER) return check_labels(archive, entry, LabelsFile::overlay, "分類データ");
  if (entry.name == SEGMENT_MEMBER) return check_labels(archive, entry, LabelsFile::segment, "塊ファイル");
  return {};
}

}  // namespace lumivex::bundle
