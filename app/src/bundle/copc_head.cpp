/*
 * Judges from a file's first bytes whether it is a COPC file, and reads its point count and root
 * page location from them. Only copc_head_fault checks the head's length, so the other readers
 * need a head already known to be long enough.
 */
#include "bundle/copc_head.hpp"

#include <cstdint>
#include <cstring>

namespace lumivex::bundle {
namespace {

constexpr std::size_t AT_VERSION = 24, AT_HEADER_SIZE = 94, AT_POINT_COUNT = 247;
constexpr std::size_t AT_USER_ID = 2, AT_RECORD_ID = 18, AT_RECORD_LENGTH = 20;
// The root page's offset and size in the copc info record, and the size of a hierarchy entry.
constexpr std::size_t AT_ROOT_PAGE = LAS14_HEADER_SIZE + RECORD_HEADER_SIZE + 40, HIERARCHY_ENTRY = 32;

std::uint16_t u16_at(std::string_view bytes, std::size_t at) {
  std::uint16_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);  // x86-64 is little-endian, as LAS is
  return value;
}

}  // namespace

// The head must hold at least 255 bytes (247 + 8); memcpy because the count lies unaligned.
std::uint64_t copc_head_points(std::string_view head) {
  std::uint64_t points;
  std::memcpy(&points, head.data() + AT_POINT_COUNT, sizeof points);
  return points;
}

// Comparing size with what is left after offset keeps offset + size from wrapping: in a 1000-byte
// file, a page at 900 may take 96 bytes, not 128.
bool page_in_place(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return size > 0 && size % HIERARCHY_ENTRY == 0 && offset > 0 && offset <= file_size && size <= file_size - offset;
}

bool root_page_in_place(std::string_view head, std::uint64_t file_size) {
  std::uint64_t page[2];
  std::memcpy(page, head.data() + AT_ROOT_PAGE, sizeof page);
  return page_in_place(page[0], page[1], file_size);
}

std::optional<std::string> copc_head_fault(std::string_view head) {
  if (head.size() < COPC_HEAD_SIZE) return "ファイルが短すぎます";
  if (head.substr(0, 4) != "LASF") return "LAS ファイルではありません";
  if (head[AT_VERSION] != 1 || head[AT_VERSION + 1] != 4) return "LAS 1.4 ではありません";
  if (u16_at(head, AT_HEADER_SIZE) != LAS14_HEADER_SIZE) return "見出しの長さが違います";
  const std::string_view record = head.substr(LAS14_HEADER_SIZE);
  const std::string_view user_id = record.substr(AT_USER_ID, 16);
  // An ID without a NUL is compared at its full 16 bytes, and so fails.
  if (user_id.substr(0, user_id.find('\0')) != "copc" || u16_at(record, AT_RECORD_ID) != 1 ||
      u16_at(record, AT_RECORD_LENGTH) != COPC_INFO_SIZE)
    return "最初のレコードが copc 情報ではありません";
  return std::nullopt;
}

}  // namespace lumivex::bundle
