#include "bundle/labels_head.hpp"

#include <cstring>

#include "json/json.hpp"

namespace lumivex::bundle {
namespace {

struct Format {
  std::string_view magic;
  std::optional<std::uint32_t> version;  // the one accepted; none: not read
  std::uint64_t label_size;
  const char* not_this;  // the phrase for a file that is something else
};

Format format_of(LabelsFile kind) {
  if (kind == LabelsFile::overlay) return {"PCOV", 1, 1, "オーバーレイファイルではありません"};
  return {"PCSG", std::nullopt, 4, "塊ファイルではありません"};
}

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);  // x86-64 is little-endian, as the files are
  return value;
}

}  // namespace

std::size_t labels_head_size(std::string_view head) {
  if (head.size() < LABELS_PREFIX_SIZE) return LABELS_PREFIX_SIZE;
  const std::uint32_t header = u32_at(head, 8);
  return header > MAX_LABELS_HEADER ? LABELS_PREFIX_SIZE : LABELS_PREFIX_SIZE + header;
}

std::optional<std::string> labels_head_fault(LabelsFile kind, std::string_view head, std::uint64_t size,
                                             std::uint64_t points) {
  const Format format = format_of(kind);
  if (head.size() < LABELS_PREFIX_SIZE || size < LABELS_PREFIX_SIZE) return "途中で切れています";
  if (head.substr(0, 4) != format.magic) return format.not_this;
  const std::uint32_t version = u32_at(head, 4), header = u32_at(head, 8);
  if (format.version && version != *format.version)
    return "版 " + std::to_string(version) + " には対応していません";
  if (header > MAX_LABELS_HEADER || header > size - LABELS_PREFIX_SIZE) return "見出しの長さが正しくありません";
  // Labels for the COPC's points, and nothing after them: the only size such a file has.
  const std::uint64_t labels = size - LABELS_PREFIX_SIZE - header;
  if (labels % format.label_size != 0 || labels / format.label_size != points)
    return "大きさが点群の点の数（" + std::to_string(points) + " 点）と合いません";
  if (head.size() < LABELS_PREFIX_SIZE + header) return "途中で切れています";
  auto parsed = json::parse_json(head.substr(LABELS_PREFIX_SIZE, header));
  if (!parsed || !parsed->is_object() || !parsed->contains("points")) return "見出しが読めません";
  // The tools read the count as a number, 1000.0 as 1000.
  const json::Json& labelled = (*parsed)["points"];
  if (!labelled.is_number() || (labelled.is_number_integer() && labelled.get<std::uint64_t>() != points) ||
      (labelled.is_number_float() && labelled.get<double>() != static_cast<double>(points)))
    return "点の数が点群（" + std::to_string(points) + " 点）と合いません";
  return std::nullopt;
}

}  // namespace lumivex::bundle
